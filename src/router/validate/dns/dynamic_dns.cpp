/*
 * Checks the dns.dynamic section and gathers its findings in a Result, so one run can report
 * several problems. ValidateDynamicDNS settles the section-wide cases first, then walks the
 * provider list once, checking ids for enabled and disabled entries alike. Enabled entries go on
 * to CheckEnabledProvider, which tests the shared fields and ends in CheckCredentials for what the
 * chosen service needs.
 */
#include "router/validate/dns/dynamic_dns.h"

#include "config/dns_rules.h"
#include "router/validate/names.h"
#include "router/validate/network/routing_selectors.h"

namespace corvane::validate {
namespace {

// A service word outside the three branches adds nothing here, since CheckEnabledProvider has
// already reported it through OneOf. The comparison is exact, so the word must arrive in lower
// case.
void CheckCredentials(const config::DynamicDNSProvider& provider, const std::string& path,
                      Result& result) {
  if (provider.provider == "duckdns") {
    if (provider.token.empty()) result.AddErrorFragment(path, ".token is required for duckdns");
  } else if (provider.provider == "cloudflare") {
    if (provider.token.empty()) {
      result.AddErrorFragment(path, ".token is required for cloudflare");
    }
    if (provider.zone_id.empty()) {
      result.AddErrorFragment(path, ".zone_id is required for cloudflare");
    }
  } else if (provider.provider == "noip") {
    if (provider.username.empty()) {
      result.AddErrorFragment(path, ".username is required for noip");
    }
    if (provider.password.empty()) {
      result.AddErrorFragment(path, ".password is required for noip");
    }
  }
}

void CheckEnabledProvider(const config::DynamicDNSProvider& provider, const std::string& path,
                          const IdMap<std::string>& roles,
                          const IdMap<std::string>& interface_owners, Result& result) {
  result.Check(path + ".provider", OneOf(provider.provider, {"cloudflare", "duckdns", "noip"}));
  if (provider.hostname.empty()) {
    result.AddErrorFragment(path, ".hostname is required");
  } else {
    result.Check(path + ".hostname", ValidateHostname(provider.hostname));
  }
  // The interface is optional. Both maps are passed because the selector may be a network id or an
  // interface name.
  if (!provider.interface.empty()) {
    result.Check(path + ".interface",
                 ValidateWANInterfaceSelector(provider.interface, roles, interface_owners));
  }
  if (!provider.interval.empty()) {
    if (auto interval = config::DynamicDNSRefreshInterval(provider.interval);
        !interval.has_value()) {
      result.AddError(path + ".interval", interval.error());
    }
  }
  CheckCredentials(provider, path, result);
}

}  // namespace

void ValidateDynamicDNS(const IdMap<std::string>& roles, const IdMap<std::string>& interface_owners,
                        const config::Config& normalized, Result& result) {
  const config::DynamicDNSConfig& dynamic = normalized.dns.dynamic;
  if (!dynamic.enabled) {
    // Entries of a disabled section are not inspected, so even a malformed provider yields just
    // this warning.
    if (!dynamic.providers.empty()) {
      result.AddWarningMessage(
          "dns.dynamic providers are ignored unless dns.dynamic.enabled is true");
    }
    return;
  }
  if (dynamic.providers.empty()) {
    result.AddWarningMessage("dns.dynamic.enabled is true but no providers are configured");
    return;
  }
  IdSet ids;
  int enabled = 0;
  for (size_t i = 0; i < dynamic.providers.size(); ++i) {
    const config::DynamicDNSProvider& provider = dynamic.providers[i];
    const std::string path = IndexPath("dns.dynamic.providers", i);
    // The id enters the set only after ValidateID accepts it, so two copies of a malformed id each
    // get the syntax error and no duplicate error.
    if (provider.id.empty()) {
      result.AddErrorFragment(path, ".id is required");
    } else if (result.Check(path + ".id", ValidateID(provider.id)) &&
               !ids.insert(provider.id).second) {
      result.AddErrorFragment(path, ".id duplicates another dynamic DNS provider");
    }
    // Skipping comes after the id checks, so a disabled entry still occupies its id and an enabled
    // one that reuses it is reported.
    if (!provider.enabled) continue;
    ++enabled;
    CheckEnabledProvider(provider, path, roles, interface_owners, result);
  }
  if (enabled == 0) {
    result.AddWarningMessage("dns.dynamic has providers configured but none are enabled");
  }
}

}  // namespace corvane::validate
