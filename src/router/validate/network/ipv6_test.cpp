/*
 * Runs ValidateIPv6 over tables of cases, each row holding a name, an edit, the expected errors
 * and, last and optional, the expected warnings. RunCases gives each edit only the ipv6 section of
 * the WithGuest() configuration, then builds the lookup from the configuration it is handed and
 * validates against that. Enabled() wraps a row's edit in a valid section, so such a row shows
 * nothing but its departure from one.
 */
#include "router/validate/network/ipv6.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Change = std::function<void(config::IPv6Config&)>;

using Case = detail::Case<config::IPv6Config>;

// The defaults shape the cases: prefix_id 0 means that two entries without an explicit id collide,
// and with dhcpv6 off, clearing slaac and router_advertisements leaves an entry that hands out
// nothing.
config::IPv6LANPrefixConfig LANPrefix(std::string network_id, int64_t prefix_id = 0,
                                      bool enabled = true) {
  return {.network_id = network_id,
          .enabled = enabled,
          .prefix_id = prefix_id,
          .slaac = true,
          .dhcpv6 = false,
          .router_advertisements = true};
}

// The smallest valid enabled section; mode and prefix length come from normalisation.
Change Enabled(Change then = [](config::IPv6Config&) {}) {
  // Captures by value because the returned function outlives the parameter `then`.
  return [=](config::IPv6Config& ipv6) {
    ipv6.enabled = true;
    ipv6.wan_interface = "wan";
    ipv6.prefix_delegation.enabled = true;
    ipv6.lan_prefixes = {LANPrefix("lan")};
    // Runs last, so that a case can overwrite what was set above, the whole lan_prefixes list
    // included.
    then(ipv6);
  };
}

// The normalised default with an OPT network "guest" on eth2, a copy of the LAN.
config::Config WithGuest() {
  config::Config cfg = config::Normalize(config::Default());
  cfg.networks.push_back(cfg.networks[0]);
  // Only id, interface name and role are changed. The addresses still equal the LAN's, which does
  // no harm here because ValidateIPv6 is the one validator run.
  cfg.networks.back().id = "guest";
  cfg.networks.back().interface.name = "eth2";
  cfg.networks.back().interface.role = "opt";
  return cfg;
}

void RunCases(const std::vector<Case>& cases) {
  detail::RunEditCases(
      cases, WithGuest(), [](config::Config& cfg) -> config::IPv6Config& { return cfg.ipv6; },
      [](const config::Config& cfg, Result& result) {
        // The lookup supplies the role of each network id and the owner of each interface name,
        // which the selector rules need.
        const Lookup lookup = BuildLookup(cfg);
        ValidateIPv6(lookup.network_roles, lookup.interface_owners, cfg, result);
      });
}

TEST(ValidateIPv6, SectionAndDelegation) {
  RunCases({
      {"default", [](auto&) {}, {}},
      {"smallest enabled section", Enabled(), {}},
      {"WAN by interface name, lengths 48 and 64",
       Enabled([](auto& v) {
         // The WAN may be selected by interface name as well as by network id. LAN prefixes have
         // no such choice: "eth1" is refused as a network_id further down.
         v.wan_interface = "eth0";
         v.prefix_delegation.prefix_length = 48;
       }),
       {}},
      {"mode other than delegation skips the delegation rules",
       Enabled([](auto& v) {
         // With delegation off as well, dhcpv6-pd would give a second error. Expecting the mode
         // error alone shows that the rule depends on the mode.
         v.mode = "SLAAC";
         v.prefix_delegation.enabled = false;
       }),
       {"ipv6.mode must be one of: dhcpv6-pd"}},
      {"WAN selector",
       Enabled([](auto& v) { v.wan_interface = "eth1"; }),
       {"ipv6.wan_interface must reference a WAN interface"}},
      {"WAN selector missing",
       Enabled([](auto& v) { v.wan_interface = ""; }),
       {"ipv6.wan_interface is required"}},
      {"delegation off, length out of range",
       Enabled([](auto& v) {
         // Both errors are expected together: a delegation that is off does not stop the length
         // check. 47 is one below the lowest accepted length.
         v.prefix_delegation.enabled = false;
         v.prefix_delegation.prefix_length = 47;
       }),
       {"ipv6.prefix_delegation.enabled must be true when ipv6.mode is dhcpv6-pd",
        "ipv6.prefix_delegation.prefix_length must be between 48 and 64"}},
      {"length 65",
       Enabled([](auto& v) { v.prefix_delegation.prefix_length = 65; }),
       {"ipv6.prefix_delegation.prefix_length must be between 48 and 64"}},
      {"disabled with a leftover length",
       [](auto& v) { v.prefix_delegation.prefix_length = 60; },
       {},
       {"ipv6 fields are ignored unless ipv6.enabled is true"}},
  });
}

TEST(ValidateIPv6, PrefixHint) {
  // Sets hint and length together, so that each row decides whether the two agree.
  auto hint = [](std::string text, int64_t length) {
    return Enabled([=](auto& v) {
      v.prefix_delegation.prefix_hint = text;
      v.prefix_delegation.prefix_length = length;
    });
  };
  const char* kMismatch =
      "ipv6.prefix_delegation.prefix_hint prefix length must match "
      "ipv6.prefix_delegation.prefix_length";
  RunCases({
      {"matching hint", hint("2001:db8:1::/56", 56), {}},
      {"length mismatch", hint("2001:db8:1::/56", 60), {kMismatch}},
      {"host bits",
       hint("2001:db8:1::1/56", 56),
       {"ipv6.prefix_delegation.prefix_hint must have host bits set to zero"}},
      {"host bits and mismatch",
       hint("2001:db8:1::1/56", 60),
       {"ipv6.prefix_delegation.prefix_hint must have host bits set to zero", kMismatch}},
      {"IPv4",
       hint("192.0.2.0/24", 56),
       {"ipv6.prefix_delegation.prefix_hint must be an IPv6 prefix", kMismatch}},
      {"not a prefix",
       hint("2001:db8:1::", 56),
       {"ipv6.prefix_delegation.prefix_hint must be a valid IPv6 prefix"}},
  });
}

TEST(ValidateIPv6, DelegatedDNSServers) {
  RunCases({
      {"servers",
       Enabled([](auto& v) {
         // The server list is checked even though delegation is off.
         v.prefix_delegation.enabled = false;
         v.mode = "dhcpv6-pd";
         // Entries 4, 6, 7 and 8 pass, so loopback, link-local and IPv4-mapped addresses are
         // accepted. Entry 5 repeats entry 4 in another letter case, which shows that addresses
         // are compared by value. Entry 9 breaks two rules and gets both errors, family first.
         v.prefix_delegation.dns_servers = {"dns.example",       "192.0.2.53",   "::",  "ff02::fb",
                                            "2001:DB8::53",      "2001:db8::53", "::1", "fe80::1",
                                            "::ffff:192.0.2.53", "0.0.0.0"};
       }),
       {"ipv6.prefix_delegation.enabled must be true when ipv6.mode is dhcpv6-pd",
        "ipv6.prefix_delegation.dns_servers[0] must be a valid IPv6 address",
        "ipv6.prefix_delegation.dns_servers[1] must be an IPv6 address",
        "ipv6.prefix_delegation.dns_servers[2] must be a usable DNS server address",
        "ipv6.prefix_delegation.dns_servers[3] must be a usable DNS server address",
        "ipv6.prefix_delegation.dns_servers[5] duplicates another IPv6 DNS server",
        "ipv6.prefix_delegation.dns_servers[9] must be an IPv6 address",
        "ipv6.prefix_delegation.dns_servers[9] must be a usable DNS server address"}},
  });
}

TEST(ValidateIPv6, LANPrefixes) {
  RunCases({
      {"WAN network twice, default prefix ids collide",
       Enabled([](auto& v) {
         // Both entries keep prefix_id 0. The first is refused for its WAN network but still
         // counts as taken, so the second is reported as a duplicate by network and by prefix id.
         v.lan_prefixes = {LANPrefix("wan"), LANPrefix("wan")};
       }),
       {"ipv6.lan_prefixes[0].network_id must not reference a WAN network",
        "ipv6.lan_prefixes[1].network_id must not reference a WAN network",
        "ipv6.lan_prefixes[1].network_id duplicates another IPv6 LAN prefix",
        "ipv6.lan_prefixes[1].prefix_id duplicates IPv6 LAN prefix for network \"wan\""}},
      {"unknown, empty and interface-name references; prefix id range",
       Enabled([](auto& v) {
         // 256 and -1 lie one step outside the range at either end. The disabled "nope" entry
         // still claims id 255, so the enabled "guest" entry collides with it and the message
         // names "nope".
         v.lan_prefixes = {LANPrefix("lan", 0), LANPrefix("", 256), LANPrefix("eth1", -1),
                           LANPrefix("nope", 255, false), LANPrefix("guest", 255)};
       }),
       {"ipv6.lan_prefixes[1].network_id is required",
        "ipv6.lan_prefixes[1].prefix_id must be between 0 and 255",
        "ipv6.lan_prefixes[2].network_id must reference a configured LAN/OPT network id",
        "ipv6.lan_prefixes[2].prefix_id must be between 0 and 255",
        "ipv6.lan_prefixes[3].network_id must reference a configured LAN/OPT network id",
        "ipv6.lan_prefixes[4].prefix_id duplicates IPv6 LAN prefix for network \"nope\""}},
      {"flags of enabled entries only",
       Enabled([](auto& v) {
         // Distinct prefix ids keep the collision rule out of this case.
         v.lan_prefixes = {LANPrefix("lan", 1), LANPrefix("guest", 2), LANPrefix("x", 3, false)};
         // slaac stays on and needs router advertisements, hence an error. Entry 1 loses both
         // flags and so draws the warning instead.
         v.lan_prefixes[0].router_advertisements = false;
         v.lan_prefixes[1].slaac = false;
         v.lan_prefixes[1].router_advertisements = false;
         // The same flags as entry 0, but the entry is disabled, so only its unknown network id is
         // reported.
         v.lan_prefixes[2].router_advertisements = false;
       }),
       {"ipv6.lan_prefixes[0].router_advertisements must be true when slaac is true",
        "ipv6.lan_prefixes[2].network_id must reference a configured LAN/OPT network id"},
       {"ipv6.lan_prefixes[1] is enabled but SLAAC, DHCPv6, and router advertisements are all "
        "disabled"}},
      {"none enabled",
       Enabled([](auto& v) { v.lan_prefixes = {LANPrefix("lan", 0, false)}; }),
       {},
       {"ipv6.lan_prefixes are configured but none are enabled"}},
      {"none configured",
       Enabled([](auto& v) { v.lan_prefixes = {}; }),
       {"ipv6.enabled requires at least one LAN/OPT prefix assignment"}},
  });
}

}  // namespace
}  // namespace corvane::validate
