/*
 * Checks captive portals in list order and adds errors to one shared Result, so the order of calls
 * is the order of messages. For each portal the exported function first refuses the enabled flag,
 * then runs the id checks, then hands over to the field checks. An error does not end the walk, so
 * one portal can collect several messages.
 */
#include "router/validate/features/features_portal.h"

#include <chrono>

#include "base/format.h"
#include "router/validate/endpoints.h"
#include "router/validate/features/detail/feature_checks.h"
#include "router/validate/features/features.h"
#include "router/validate/network/routing_selectors.h"
#include "router/validate/url.h"

namespace corvane::validate {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

void CheckPortal(const std::string& path, const config::CaptivePortalInstance& portal,
                 const IdMap<std::string>& network_roles, Result& result) {
  // An empty id is reported only as missing; it never reaches the reference check.
  if (portal.network_id.empty()) {
    result.AddErrorFragment(path, ".network_id is required");
  } else {
    result.Check(path + ".network_id", ValidateLANOrOPTNetwork(portal.network_id, network_roles));
  }
  if (!portal.listen_address.empty()) {
    result.Check(path + ".listen_address", ValidateListenAddress(portal.listen_address));
  }
  if (portal.enabled && !portal.https) {
    result.AddErrorFragment(path, ".https must be true when enabled");
  }
  detail::CheckOptionalWord(path, ".auth_mode", portal.auth_mode,
                            {"terms_only", "local", "voucher", "external"}, result);
  // The word check above lets an empty mode pass, so a draft may leave it out; this adds the
  // requirement for enabled portals.
  if (portal.auth_mode.empty() && portal.enabled) {
    result.AddErrorFragment(path, ".auth_mode is required when enabled");
  }
  if (!portal.terms_url.empty())
    result.Check(path + ".terms_url", ValidateHTTPURL(portal.terms_url));
  if (!portal.external_url.empty()) {
    result.Check(path + ".external_url", ValidateHTTPURL(portal.external_url));
  }
  // Both bounds are inclusive: "1m" and "24h" pass, while "59s" and "25h" are refused.
  ValidateOptionalDuration(path + ".idle_timeout", portal.idle_timeout, minutes(1), hours(24),
                           result);
  ValidateOptionalDuration(path + ".session_timeout", portal.session_timeout, minutes(1),
                           hours(720), result);
  for (size_t k = 0; k < portal.allowed_sources.size(); ++k) {
    result.Check(IndexPath(path + ".allowed_sources", k),
                 ValidateAddressSelector(portal.allowed_sources[k]));
  }
}

}  // namespace

void ValidateCaptivePortal(const std::vector<config::CaptivePortalInstance>& portals,
                           const IdMap<std::string>& network_roles, Result& result) {
  // Shared by all iterations: with ids "x" and "x" at 1 and 2, the error lands on portals[2].
  IdSet seen;
  for (size_t i = 0; i < portals.size(); ++i) {
    const std::string path = IndexPath("access.captive_portal.portals", i);
    // Refusal does not skip the checks below, so an enabled portal without https and auth_mode
    // gets three errors.
    if (portals[i].enabled) {
      result.AddErrorFragment(path,
                              ".enabled requires the captive portal adapter before live apply; "
                              "keep this portal disabled as a validated draft");
    }
    detail::CheckElementID(path, portals[i].id, ".id duplicates another captive portal", seen,
                           result);
    CheckPortal(path, portals[i], network_roles, result);
  }
}

}  // namespace corvane::validate
