/*
 * Table tests for ValidateDynamicDNS. Each case holds a name, an edit of the dns.dynamic section,
 * the expected errors and then the expected warnings. RunCases supplies the normalized default
 * configuration and the check to run, while Provider and With build entries that differ from a
 * valid one in chosen fields. SectionWarnings covers the disabled, empty and none-enabled paths;
 * ProviderFields covers the checks of enabled entries.
 */
#include "router/validate/dns/dynamic_dns.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Case = detail::Case<config::DynamicDNSConfig>;

void RunCases(const std::vector<Case>& cases) {
  detail::RunEditCases(
      cases, config::Normalize(config::Default()),
      [](config::Config& cfg) -> config::DynamicDNSConfig& { return cfg.dns.dynamic; },
      [](const config::Config& cfg, Result& result) {
        // The lookup is built from the same configuration that is checked, so roles and interface
        // owners agree with it.
        const Lookup lookup = BuildLookup(cfg);
        ValidateDynamicDNS(lookup.network_roles, lookup.interface_owners, cfg, result);
      });
}

// An enabled duckdns provider that passes every check; cases change one field.
config::DynamicDNSProvider Provider(std::string id) {
  config::DynamicDNSProvider p;
  p.id = std::move(id);
  p.enabled = true;
  p.provider = "duckdns";
  p.hostname = "home.duckdns.org";
  // A token is the sole credential the duckdns branch asks for, so username, password and zone id
  // stay unset.
  p.token = "tok";
  return p;
}

// The provider is taken by value, so the change reaches only this case's copy, and the result can
// stand directly in a list of providers.
config::DynamicDNSProvider With(config::DynamicDNSProvider p,
                                std::function<void(config::DynamicDNSProvider&)> change) {
  change(p);
  return p;
}

TEST(ValidateDynamicDNS, SectionWarnings) {
  RunCases({
      {"default", [](auto&) {}, {}},
      {"disabled with providers",
       [](auto& d) {
         // The empty id and the service word "x" would both be errors in an enabled section.
         // Expecting none proves that the disabled section returns before the provider loop.
         d.providers = {With(Provider(""), [](auto& p) { p.provider.assign(1, 'x'); })};
       },
       {},
       {"dns.dynamic providers are ignored unless dns.dynamic.enabled is true"}},
      {"enabled without providers",
       [](auto& d) { d.enabled = true; },
       {},
       {"dns.dynamic.enabled is true but no providers are configured"}},
      {"none enabled; a disabled provider gets only its id checked",
       [](auto& d) {
         d.enabled = true;
         // The id "-a" breaks the id rule and is reported although the entry is disabled. The
         // service word and the empty host name are just as wrong but expect no message, because
         // the loop moves on before CheckEnabledProvider.
         d.providers = {With(Provider("-a"), [](auto& p) {
           p.enabled = false;
           p.provider = "bogus";
           p.hostname = "";
         })};
       },
       {"dns.dynamic.providers[0].id must start with an ASCII letter or digit"},
       {"dns.dynamic has providers configured but none are enabled"}},
  });
}

TEST(ValidateDynamicDNS, ProviderFields) {
  // Returns an edit that switches the section on and installs the given list. The inner lambda
  // captures the list by copy, since it runs after this call has returned.
  auto enabled = [](std::vector<config::DynamicDNSProvider> providers) {
    return [=](config::DynamicDNSConfig& d) {
      d.enabled = true;
      d.providers = providers;
    };
  };
  // Expected errors stand in provider order. In "ids" the second "ddns" (index 2) is the
  // duplicate, while "wan" passes although a network has that id, because provider ids are
  // compared only with one another. The interface cases accept "wan" and "eth0", a network id and
  // an interface name, and refuse "lan" and "eth1" with different texts. The interval limits are
  // inclusive at the lower end: "5m" passes and "4m" fails.
  RunCases({
      {"ids",
       enabled({Provider(""), Provider("ddns"), Provider("ddns"), Provider("wan")}),
       {"dns.dynamic.providers[0].id is required",
        "dns.dynamic.providers[2].id duplicates another dynamic DNS provider"}},
      {"service and host name",
       enabled({With(Provider("a"), [](auto& p) { p.provider = ""; }),
                With(Provider("b"), [](auto& p) { p.provider = "DynDNS"; }),
                With(Provider("c"), [](auto& p) { p.hostname = ""; }),
                With(Provider("d"), [](auto& p) { p.hostname = "home_router.example"; })}),
       {"dns.dynamic.providers[0].provider is required, allowed values: cloudflare, duckdns, noip",
        "dns.dynamic.providers[1].provider must be one of: cloudflare, duckdns, noip",
        "dns.dynamic.providers[2].hostname is required",
        "dns.dynamic.providers[3].hostname may contain only ASCII letters, digits, '-' and '.'"}},
      {"interface names a WAN network",
       enabled({With(Provider("a"), [](auto& p) { p.interface = "wan"; }),
                With(Provider("b"), [](auto& p) { p.interface = "eth0"; }),
                With(Provider("c"), [](auto& p) { p.interface = "lan"; }),
                With(Provider("d"), [](auto& p) { p.interface = "eth1"; }),
                With(Provider("e"), [](auto& p) { p.interface = "ppp0"; })}),
       {"dns.dynamic.providers[2].interface must reference a WAN network",
        "dns.dynamic.providers[3].interface must reference a WAN interface",
        "dns.dynamic.providers[4].interface must reference a configured WAN network id or "
        "interface name"}},
      {"interval",
       enabled({With(Provider("a"), [](auto& p) { p.interval = "5m"; }),
                With(Provider("b"), [](auto& p) { p.interval = "4m"; }),
                With(Provider("c"), [](auto& p) { p.interval = "25h"; }),
                With(Provider("d"), [](auto& p) { p.interval = "hourly"; })}),
       {"dns.dynamic.providers[1].interval must be at least 5m0s",
        "dns.dynamic.providers[2].interval must be no more than 24h0m0s",
        "dns.dynamic.providers[3].interval time: invalid duration \"hourly\""}},
      {"credentials by service",
       enabled({With(Provider("duck"),
                     [](auto& p) {
                       p.token = "";
                       // The duckdns branch reads only the token, so a stray username must not add
                       // a message.
                       p.username = "ignored";
                     }),
                With(Provider("cf"),
                     [](auto& p) {
                       // Neither token nor zone id is set, and both errors are expected: the two
                       // tests are independent, so the first does not hide the second.
                       p.provider = "cloudflare";
                       p.token = "";
                     }),
                With(Provider("cf-ok"),
                     [](auto& p) {
                       // The capital letter is expected to be accepted. Provider already set a
                       // token, so the zone id completes the credentials.
                       p.provider = "Cloudflare";
                       p.zone_id = "zone";
                     }),
                With(Provider("noip"),
                     [](auto& p) {
                       // Provider leaves username and password unset, which gives the two errors.
                       // The cleared token gives none, as this service does not use it.
                       p.provider = "noip";
                       p.token = "";
                     })}),
       {"dns.dynamic.providers[0].token is required for duckdns",
        "dns.dynamic.providers[1].token is required for cloudflare",
        "dns.dynamic.providers[1].zone_id is required for cloudflare",
        "dns.dynamic.providers[3].username is required for noip",
        "dns.dynamic.providers[3].password is required for noip"}},
  });
}

}  // namespace
}  // namespace corvane::validate
