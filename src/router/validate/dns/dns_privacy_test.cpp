/*
 * Table tests of the provider and transport rules, both forms of upstream server and the DNS
 * zones, each compared with the exact messages expected. The cases edit the normalised default
 * document through the Privacy and Zone helpers, and RunCases then calls ValidateDNSPrivacy or
 * ValidateDNSZones on the result. The separate list checks are reached through those two
 * functions, so the tables also cover which entries are passed on and how they are numbered.
 */
#include "router/validate/dns/dns_privacy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Strings = std::vector<std::string>;

using Case = detail::Case<>;

// Also holds `valid` to the errors the check gave.
void RunCases(const std::vector<Case>& cases, void (*check)(const config::Config&, Result&)) {
  // Wraps the plain function pointer so that the test of `valid` runs for each case without a line
  // in the tables.
  detail::RunEditCases(cases, config::Normalize(config::Default()),
                       [check](const config::Config& cfg, Result& result) {
                         check(cfg, result);
                         EXPECT_EQ(result.valid, result.errors.empty());
                       });
}

// Sets all three fields together, because the provider and transport decide whether the server
// list is read at all.
void Privacy(config::Config& cfg, std::string provider, std::string transport, Strings servers) {
  cfg.dns.privacy.provider = std::move(provider);
  cfg.dns.privacy.transport = std::move(transport);
  cfg.dns.upstream_servers = std::move(servers);
}

// Expected for custom and preset providers over plain transport; isp has a warning of its own
// instead.
constexpr const char* kPlainWarning =
    "dns.privacy.transport plain does not encrypt upstream DNS traffic";
constexpr const char* kIgnoredWarning =
    "dns.upstream_servers are ignored unless dns.privacy.provider is custom or isp";

// Goes through the branches of ValidateDNSPrivacy. Where "bogus" or "not an address" is listed
// without an address error, the case proves that the list was not read. The empty provider and
// transport, like "ISP" below, pass only if the edited document is normalised before the check,
// since the check itself compares exact lower-case names.
TEST(ValidateDNSPrivacy, ProviderAndTransportCombinations) {
  RunCases(
      {
          {"default", [](config::Config&) {}, {}, {}},
          {"absent privacy is quad9 over dot",
           [](config::Config& c) { Privacy(c, "", "", {"9.9.9.9"}); },
           {},
           {kIgnoredWarning}},
          {"unknown provider and transport stop before the list",
           [](config::Config& c) { Privacy(c, "nextdns", "doh", {"not an address"}); },
           {"dns.privacy.provider must be one of isp, quad9, cloudflare, google, custom",
            "dns.privacy.transport must be one of plain, dot"},
           {}},
          {"isp over dot leaves the list unchecked",
           [](config::Config& c) { Privacy(c, "isp", "dot", {"bogus"}); },
           {"dns.privacy.provider isp cannot use DNS-over-TLS transport"},
           {}},
          {"custom over dot with only blank entries",
           [](config::Config& c) {
             // Blank entries do not count, so two of them are the same as an empty list and the
             // missing server is reported.
             Privacy(c, "custom", "dot", {"", "  "});
           },
           {"dns.upstream_servers requires at least one DNS-over-TLS server when "
            "dns.privacy.provider is custom"},
           {}},
          {"custom over plain without servers",
           [](config::Config& c) { Privacy(c, "custom", "plain", {}); },
           {"dns.upstream_servers requires at least one server when dns.privacy.provider is "
            "custom"},
           {kPlainWarning}},
          {"custom over plain with a private server",
           [](config::Config& c) { Privacy(c, "custom", "plain", {"192.168.1.53"}); },
           {},
           {kPlainWarning}},
          {"isp over plain checks the list",
           [](config::Config& c) {
             // Mixed case in both names, as in a document written by hand. "bogus" keeps index 1
             // because neither entry is blank.
             Privacy(c, "ISP", "Plain", {"192.168.1.53", "bogus"});
           },
           {"dns.upstream_servers[1] must be a valid IP address"},
           {"dns.privacy.provider isp may expose DNS queries to the upstream network"}},
          {"preset over plain ignores the list",
           [](config::Config& c) { Privacy(c, "cloudflare", "plain", {"bogus"}); },
           {},
           {kIgnoredWarning, kPlainWarning}},
      },
      ValidateDNSPrivacy);
}

TEST(ValidateDNSPrivacy, PlainUpstreamEntries) {
  RunCases({{"entries counted among the non-empty ones",
             [](config::Config& c) {
               Privacy(c, "custom", "plain",
                       {" ", "bogus", "127.0.0.1", "2001:DB8::1", "2001:db8:0:0::1", "10.0.0.1",
                        "::ffff:10.0.0.1", "fe80::1", "10.0.0.1/32", "0.0.0.0", "0.0.0.0"});
             },
             {"dns.upstream_servers[0] must be a valid IP address",
              "dns.upstream_servers[1] must be a usable upstream DNS server address",
              "dns.upstream_servers[3] duplicates another upstream DNS server",
              "dns.upstream_servers[6] must be a usable upstream DNS server address",
              "dns.upstream_servers[7] must be a valid IP address",
              "dns.upstream_servers[8] must be a usable upstream DNS server address",
              "dns.upstream_servers[9] must be a usable upstream DNS server address",
              "dns.upstream_servers[9] duplicates another upstream DNS server"},
             {kPlainWarning}}},
           ValidateDNSPrivacy);
}

TEST(ValidateDNSPrivacy, TLSUpstreamEntries) {
  RunCases(
      {{"parser, address, server name and duplicate key",
        [](config::Config& c) {
          // Entries 0 and 1 share one key, as the missing port means 853 and letter case is
          // ignored; entry 2 differs by name and entry 3 by address and port, so both pass.
          // Entries 4 to 6 fail in the parser and get its message alone. Entry 8 writes the port
          // as 0853, which still equals the default port of entry 7, so it is reported as unusable
          // and as a repeat.
          Privacy(c, "custom", "dot",
                  {"9.9.9.9#dns.quad9.net", "9.9.9.9@853#DNS.Quad9.net", "9.9.9.9#other.example",
                   "[2620:fe::fe]@8853#dns.quad9.net", "1.1.1.1", "1.1.1.1@0#one.one",
                   "bogus#x.example", "127.0.0.1#lo.example", "127.0.0.1@0853#lo.example",
                   "8.8.8.8#bad_name.example"});
        },
        {"dns.upstream_servers[1] duplicates another DNS-over-TLS upstream",
         "dns.upstream_servers[4] DNS-over-TLS upstream \"1.1.1.1\" must include a TLS server "
         "name after #",
         "dns.upstream_servers[5] DNS-over-TLS upstream \"1.1.1.1@0#one.one\" has invalid port",
         "dns.upstream_servers[6] DNS-over-TLS upstream \"bogus#x.example\" has invalid IP "
         "address",
         "dns.upstream_servers[7] must use a usable upstream DNS server address",
         "dns.upstream_servers[8] must use a usable upstream DNS server address",
         "dns.upstream_servers[8] duplicates another DNS-over-TLS upstream",
         "dns.upstream_servers[9] TLS server name may contain only ASCII letters, digits, '-' "
         "and '.'"},
        {}}},
      ValidateDNSPrivacy);
}

// `enabled` has no default because both the need for servers and the warning about ignored ones
// depend on it, so a case has to state it.
config::DNSZone Zone(std::string id, std::string domain, std::string mode, bool enabled,
                     Strings servers = {}) {
  config::DNSZone zone;
  zone.id = std::move(id);
  zone.domain = std::move(domain);
  zone.mode = std::move(mode);
  zone.enabled = enabled;
  zone.upstream_servers = std::move(servers);
  return zone;
}

TEST(ValidateDNSZones, IdentityDomainModeAndDuplicates) {
  RunCases(
      {
          {"valid local and forward zones for one domain",
           [](config::Config& c) {
             // Both domains normalise to "corp.example", but the modes differ, so they do not
             // clash.
             c.dns.zones = {Zone("a", "corp.example", "local", true),
                            Zone("b", "Corp.Example.", "forward", true, {"10.0.0.53"})};
           },
           {},
           {}},
          {"id, domain and mode errors",
           [](config::Config& c) {
             // The local zones show that the errors for id and domain add up. The third has an
             // unknown mode, which ends its checks before "bogus" is looked at.
             c.dns.zones = {Zone("", "", "local", false), Zone("-x", "bad_name", "local", false),
                            Zone("c", "x.example", "stub", true, {"bogus"})};
           },
           {"dns.zones[0].id is required", "dns.zones[0].domain is required",
            "dns.zones[1].id must start with an ASCII letter or digit",
            "dns.zones[1].domain may contain only ASCII letters, digits, '-' and '.'",
            "dns.zones[2].mode must be one of local, forward"},
           {}},
          {"repeated id and a disabled repeated forward zone",
           [](config::Config& c) {
             // The leading dot is dropped, so the second zone repeats the first. It is disabled,
             // which excuses the missing servers but not the duplicate.
             c.dns.zones = {Zone("corp", "corp.example", "forward", true, {"10.0.0.53"}),
                            Zone("corp", ".corp.example", "forward", false)};
           },
           {"duplicate DNS zone id \"corp\"", "dns.zones[1] duplicates another DNS zone"},
           {}},
          {"a domain that fails the name rule still counts for duplicates",
           [](config::Config& c) {
             // Both names break the host name rule through the underscore, and they still become
             // the same key once lower-cased.
             c.dns.zones = {Zone("a", "x_y", "local", false), Zone("b", "X_Y", "local", false)};
           },
           {"dns.zones[0].domain may contain only ASCII letters, digits, '-' and '.'",
            "dns.zones[1].domain may contain only ASCII letters, digits, '-' and '.'",
            "dns.zones[1] duplicates another DNS zone"},
           {}},
      },
      ValidateDNSZones);
}

// A forward zone is refused when its domain equals or contains the local domain, which would send
// queries for the router's own names elsewhere.
TEST(ValidateDNSZones, ForwardZonesMustNotTakeTheLocalDomain) {
  RunCases(
      {
          {"the local domain itself in any form",
           [](config::Config& c) {
             // Relies on the default local domain being "lan"; the outer dots and capitals are
             // removed before the comparison.
             c.dns.zones = {Zone("a", ".LAN.", "forward", true, {"10.0.0.53"})};
           },
           {"dns.zones[0] must not forward the local DNS domain"},
           {}},
          {"a parent of a two-label local domain, a child is fine, local zones too",
           [](config::Config& c) {
             // "lan" covers "office.lan" and is refused. "sub.office.lan" lies below the local
             // domain and leaves its other names alone, and a local zone for the domain itself
             // forwards nothing.
             c.dns.domain = "office.lan";
             c.dns.zones = {Zone("a", "lan", "forward", true, {"10.0.0.53"}),
                            Zone("b", "sub.office.lan", "forward", true, {"10.0.0.53"}),
                            Zone("c", "office.lan", "local", true)};
           },
           {"dns.zones[0] must not forward the local DNS domain"},
           {}},
          {"no local domain",
           [](config::Config& c) {
             // With no local domain there is nothing to protect, so the zone "lan" that would
             // otherwise be refused is accepted.
             c.dns.domain = "";
             c.dns.zones = {Zone("a", "lan", "forward", true, {"10.0.0.53"})};
           },
           {},
           {}},
      },
      ValidateDNSZones);
}

TEST(ValidateDNSZones, ZoneServers) {
  RunCases(
      {
          {"forward zone servers, counted among the non-empty ones",
           [](config::Config& c) {
             c.dns.zones = {Zone("a", "corp.example", "forward", true,
                                 {"", "127.0.0.1", "8.8.8.8", "10.0.0.53", "10.0.0.53", "nope"}),
                            Zone("b", "other.example", "forward", true, {"10.0.0.53"})};
           },
           {"dns.zones[0].upstream_servers[0] must be a usable split-DNS server address",
            "dns.zones[0].upstream_servers[3] duplicates another split-DNS server",
            "dns.zones[0].upstream_servers[4] must be an IP address"},
           {"dns.zones[0].upstream_servers[0] is not a private address; split DNS may leak local "
            "names outside the trusted network",
            "dns.zones[0].upstream_servers[1] is not a private address; split DNS may leak local "
            "names outside the trusted network"}},
          {"enabled forward zone without servers; disabled one still checked",
           [](config::Config& c) {
             // The blank entry leaves the first zone without a server. The second has none either
             // but is disabled, and the third shows that being disabled does not spare an entry
             // from the address check.
             c.dns.zones = {Zone("a", "a.example", "forward", true, {" "}),
                            Zone("b", "b.example", "forward", false),
                            Zone("c", "c.example", "forward", false, {"bogus"})};
           },
           {"dns.zones[0].upstream_servers requires at least one server for forward zones",
            "dns.zones[2].upstream_servers[0] must be an IP address"},
           {}},
          {"servers of local zones are ignored, and warned about only when enabled",
           [](config::Config& c) {
             // Neither "bogus" gives an address error, because the servers of a local zone are not
             // parsed.
             c.dns.zones = {Zone("a", "a.example", "local", true, {"bogus"}),
                            Zone("b", "b.example", "local", false, {"bogus"})};
           },
           {},
           {"dns.zones[0].upstream_servers are ignored for local zones"}},
      },
      ValidateDNSZones);
}

}  // namespace
}  // namespace corvane::validate
