/*
 * Runs the checks of the feature sections and provides the small value checks for roles, prefixes,
 * durations and hosts. ValidateProductOrgans calls the section checks one after another with the
 * lookup maps each needs, and ValidateAccessOrgans does the same for the access section. A failure
 * in one section does not stop the next, because these checks append to a shared Result. The value
 * checks mostly return a Status instead and leave it to the caller to attach a path.
 */
#include "router/validate/features/features.h"

#include <expected>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "base/netaddr/hostport.h"
#include "base/netaddr/url.h"
#include "base/text.h"
#include "base/time.h"
#include "router/validate/detail/checks.h"
#include "router/validate/features/features_auth.h"
#include "router/validate/features/features_cellular.h"
#include "router/validate/features/features_ha.h"
#include "router/validate/features/features_portal.h"
#include "router/validate/features/features_qos.h"
#include "router/validate/features/features_vpn.h"
#include "router/validate/features/features_wifi.h"
#include "router/validate/names.h"
#include "router/validate/ports.h"
#include "router/validate/url.h"

namespace corvane::validate {
namespace {

// Serves both public role checks, with `wan` choosing the accepted roles and the wording. An
// unknown id and a known id with the wrong role give different texts: with `wan` set, a network of
// role "lan" yields "must reference a WAN network".
base::Status ValidateNetworkRole(std::string_view id, const IdMap<std::string>& network_roles,
                                 bool wan) {
  auto it = network_roles.find(id);
  if (it == network_roles.end()) {
    return detail::Fail(wan ? "must reference a configured WAN network id"
                            : "must reference a configured LAN/OPT network id");
  }
  const std::string& role = it->second;
  if (wan && role != "wan") return detail::Fail("must reference a WAN network");
  if (!wan && role != "lan" && role != "opt")
    return detail::Fail("must reference a LAN/OPT network");
  return {};
}

}  // namespace

void ValidateProductOrgans(const IdMap<std::string>& network_roles,
                           const IdMap<std::string>& interface_owners,
                           const IdMap<netaddr::Prefix>& internal_prefixes, const IdSet& device_ids,
                           const config::Config& normalized, Result& result) {
  ValidateAccessOrgans(network_roles, normalized, result);
  ValidateQoS(network_roles, interface_owners, device_ids, normalized, result);
  ValidateHA(network_roles, interface_owners, internal_prefixes, normalized, result);
  ValidateTelemetry(network_roles, interface_owners, normalized, result);
  ValidateOpenVPN(interface_owners, normalized, result);
  ValidateIPsec(network_roles, internal_prefixes, normalized, result);
  ValidateAuthSecurity(normalized.security.auth, result);
}

void ValidateAccessOrgans(const IdMap<std::string>& network_roles, const config::Config& normalized,
                          Result& result) {
  const config::AccessConfig& access = normalized.access;
  ValidateCapabilityState("access.wifi.capability", access.wifi.capability, result);
  ValidateCapabilityState("access.cellular.capability", access.cellular.capability, result);
  ValidateWiFi(network_roles, access.wifi, result);
  ValidateCellular(network_roles, access.cellular, result);
  ValidateCaptivePortal(access.captive_portal.portals, network_roles, result);
}

base::Status ValidateCapabilityStateWord(std::string_view state) {
  return OneOf(state, {"unsupported", "unavailable", "detected", "manageable", "configured",
                       "active", "degraded"});
}

void ValidateCapabilityState(std::string_view path, const config::CapabilityStateConfig& record,
                             Result& result) {
  const std::string base_path(path);
  result.Check(base_path + ".state", ValidateCapabilityStateWord(record.state));
  if (record.reason.size() > 512) {
    result.AddErrorFragment(path, ".reason must be 512 characters or fewer");
  }
  // An empty time is accepted as not recorded; only a text that is present has to parse.
  if (!record.observed_at.empty() && !base::ParseRFC3339(record.observed_at).has_value()) {
    result.AddErrorFragment(path, ".observed_at must be RFC3339");
  }
}

base::Status ValidateLANOrOPTNetwork(std::string_view id, const IdMap<std::string>& network_roles) {
  return ValidateNetworkRole(id, network_roles, false);
}

base::Status ValidateWANNetwork(std::string_view id, const IdMap<std::string>& network_roles) {
  return ValidateNetworkRole(id, network_roles, true);
}

// The returned text already begins with `path`, unlike that of the role and host checks, so a
// caller must not put the path in front again.
base::Status ValidateNetworkPrefix(std::string_view path, std::string_view value) {
  auto prefix = netaddr::ParsePrefix(value);
  if (!prefix.has_value())
    return detail::Fail(base::Sprintf("%s must be a valid CIDR prefix", path));
  if (prefix->Masked() != *prefix) {
    return detail::Fail(base::Sprintf("%s must have host bits set to zero", path));
  }
  const netaddr::Addr& addr = prefix->Addr();
  if (addr.IsUnspecified() || addr.IsMulticast()) {
    return detail::Fail(base::Sprintf("%s must be a usable network prefix", path));
  }
  return {};
}

// Both limits are inclusive: with a minimum of 5m, "5m" passes and "4m" is reported. An empty
// value means the setting is left out, and at most one message is added.
void ValidateOptionalDuration(std::string_view path, std::string_view value,
                              std::chrono::nanoseconds min, std::chrono::nanoseconds max,
                              Result& result) {
  if (value.empty()) return;
  auto duration = base::ParseDuration(value);
  if (!duration.has_value()) {
    result.AddErrorFragment(path, " must be a duration such as 30m");
  } else if (*duration < min) {
    result.AddErrorMessage(
        base::Sprintf("%s must be at least %s", path, base::FormatDuration(min)));
  } else if (*duration > max) {
    result.AddErrorMessage(
        base::Sprintf("%s must be no more than %s", path, base::FormatDuration(max)));
  }
}

base::Status ValidateHostPort(std::string_view text) {
  auto parts = netaddr::SplitHostPort(text);
  if (!parts.has_value()) return detail::Fail("must use host:port format");
  // The host is judged before the port, so an input with both wrong reports only the host.
  if (auto host = ValidateHostOrAddress(parts->host); !host.has_value()) return host;
  auto port = ParsePort(parts->port);
  // The error is wrapped anew because ParsePort's result carries a port value and cannot be
  // returned as a Status.
  if (!port.has_value()) return std::unexpected(port.error());
  return {};
}

base::Status ValidateHostOrAddress(std::string_view text) {
  // Spaces go first so that the brackets are outermost when TrimBrackets runs: " [::1] " becomes
  // "::1".
  std::string_view host = netaddr::TrimBrackets(base::TrimSpace(text));
  if (host.empty()) return detail::Fail("host is required");
  // Any literal that parses is accepted, including one with a zone, which ValidateListenAddress
  // would refuse.
  if (netaddr::ParseAddr(host).has_value()) return {};
  return ValidateHostname(host);
}

base::Status ValidateHTTPSURL(std::string_view text) {
  // The general URL rules speak first, so a malformed URL gets their message and "must use https"
  // is left for a URL that passes them with another scheme. The second parse is there to read the
  // scheme.
  if (auto http = ValidateHTTPURL(text); !http.has_value()) return http;
  auto url = netaddr::ParseURL(text);
  if (!url.has_value() || url->scheme != "https") return detail::Fail("must use https");
  return {};
}

}  // namespace corvane::validate
