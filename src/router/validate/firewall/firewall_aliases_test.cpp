/*
 * Feeds alias lists written as JSON through decoding, normalisation and lookup building, then
 * compares the validator's errors and warnings as exact, ordered lists. Going through a whole
 * config means the reserved network and WireGuard ids and the device ids come from BuildLookup, as
 * the validator expects them. Most tests are tables run by RunCases; those about the returned sets
 * call Validate directly and inspect what it hands back. The last test calls the entry parser on
 * its own.
 */
#include "router/validate/firewall/firewall_aliases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/default.h"
#include "config/normalize.h"

namespace corvane::validate {
namespace {

using Texts = std::vector<std::string>;

// The normalised default with `aliases_json` as firewall.aliases, a device identity "tv" and
// a disabled WireGuard interface "wg0", normalised again.
config::Config WithAliases(std::string_view aliases_json) {
  // Starts from the default config because the id tests need its networks: "lan" has to exist for
  // an alias of that name to be refused.
  config::Config cfg = config::Normalize(config::Default());
  auto aliases = json::Decode<config::FirewallAliases>(aliases_json, json::Mode::kStrict);
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  // After a decoding failure the run goes on with the default aliases, so look at this message
  // before the mismatches that follow it.
  EXPECT_TRUE(aliases.has_value()) << aliases_json;
  if (aliases.has_value()) cfg.firewall.aliases = *aliases;
  // Leaves exactly one device, so "tv" is the only device id an alias can refer to and "ghost" is
  // sure to be unknown.
  cfg.devices.resize(1);
  cfg.devices[0].id = "tv";
  cfg.vpn.wireguard.interfaces.resize(1);
  // The blanks are there on purpose: an alias named "wg0" must still be refused, so they have to
  // be gone before ids are compared.
  cfg.vpn.wireguard.interfaces[0].id = " wg0 ";
  return config::Normalize(cfg);
}

// Takes both id sets from the same config as the aliases, so a test cannot pair aliases with a
// foreign lookup.
FirewallAliasSets Validate(const config::Config& cfg, Result& result) {
  Lookup lookup = BuildLookup(cfg);
  return ValidateFirewallAliases(cfg.firewall.aliases.addresses, cfg.firewall.aliases.ports,
                                 lookup.alias_base_selectors, lookup.device_ids, result);
}

// Both lists are compared whole and in order. A case that leaves out `warnings` asserts that there
// are none.
struct Case {
  const char* name;
  const char* aliases;
  Texts errors;
  Texts warnings = {};
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result result;
    (void)Validate(WithAliases(c.aliases), result);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

// Each id reports only its first failure. In the last case "_x" takes index 0, so the first
// claimant sits at index 1. Both later ids name that alias, because the refused "office_lan" at
// index 2 makes no claim for "Office.LAN" to run into.
TEST(ValidateFirewallAliases, AddressAliasIDChain) {
  RunCases({
      {"valid ids, any included",
       R"({"addresses":[{"id":"web","values":["10.0.0.1"]},
           {"id":"any","values":["10.0.0.2"]}]})",
       {}},
      {"empty id",
       R"({"addresses":[{"id":"  ","values":["10.0.0.1"]}]})",
       {"firewall.aliases.addresses[0].id is required"}},
      {"identifier rule",
       R"({"addresses":[{"id":"_web","values":["10.0.0.1"]}]})",
       {"firewall.aliases.addresses[0].id must start with an ASCII letter or digit"}},
      {"network and WireGuard ids",
       R"({"addresses":[{"id":"lan","values":["10.0.0.1"]},{"id":"wg0","values":["10.0.0.2"]}]})",
       {"firewall.aliases.addresses[0].id must not duplicate configured address selector id "
        "\"lan\"",
        "firewall.aliases.addresses[1].id must not duplicate configured address selector id "
        "\"wg0\""}},
      {"repeated id",
       R"({"addresses":[{"id":"web","values":["10.0.0.1"]},{"id":"web","values":["10.0.0.2"]}]})",
       {"duplicate firewall address alias id \"web\""}},
      {"ids sharing a set name name the first claimant",
       R"({"addresses":[{"id":"_x","values":["10.0.0.9"]},{"id":"office-lan","values":["10.0.0.1"]},
           {"id":"office_lan","values":["10.0.0.2"]},{"id":"Office.LAN","values":["10.0.0.3"]}]})",
       {"firewall.aliases.addresses[0].id must start with an ASCII letter or digit",
        "firewall.aliases.addresses[2].id maps to the same firewall set name as "
        "firewall.aliases.addresses[1]",
        "firewall.aliases.addresses[3].id maps to the same firewall set name as "
        "firewall.aliases.addresses[1]"}},
  });
}

// Covers the content tests one source kind at a time. Cases about FQDNs, devices and tables
// include a resolved value, because without one the missing-address error would be added to the
// expected list.
TEST(ValidateFirewallAliases, AddressAliasContent) {
  RunCases({
      {"dynamic alias not yet resolved",
       R"({"addresses":[{"id":"a","fqdns":["nas.example"]}]})",
       {"firewall.aliases.addresses[0].resolved_values requires at least one resolved IP "
        "address or CIDR prefix for dynamic alias entries"}},
      {"dynamic alias with a static value",
       R"({"addresses":[{"id":"a","values":["10.0.0.1"],"fqdns":["nas.example"]}]})",
       {}},
      {"resolved values without a source",
       R"({"addresses":[{"id":"a","resolved_values":["10.0.0.1"]}]})",
       {"firewall.aliases.addresses[0].resolved_values requires at least one dynamic alias "
        "source"}},
      {"nothing at all",
       R"({"addresses":[{"id":"a"}]})",
       {"firewall.aliases.addresses[0].values requires at least one IP address or CIDR prefix"}},
      {"short interval on a static alias",
       R"({"addresses":[{"id":"a","values":["10.0.0.1"],"refresh_interval":"1m"}]})",
       {"firewall.aliases.addresses[0].refresh_interval must be at least 5m0s"},
       {"firewall.aliases.addresses[0].refresh_interval is ignored unless dynamic alias sources "
        "are configured"}},
      {"interval of a dynamic alias",
       R"({"addresses":[{"id":"a","fqdns":["x.example"],"resolved_values":["10.0.0.1"],
           "refresh_interval":"30m"}]})",
       {}},
      {"address entries",
       R"({"addresses":[{"id":"a","values":["10.0.0.1/24","0.0.0.0/0","127.0.0.0/8",
           "224.0.0.0/4","fe80::1%eth0","host.example","10.0.0.1"],
           "fqdns":["x.example"],"resolved_values":["fe80::1","10.0.0.1/32","10.1.0.0/16"]}]})",
       {"firewall.aliases.addresses[0].values[0] CIDR prefix must have host bits set to zero",
        "firewall.aliases.addresses[0].values[1] must be a usable unicast address or prefix",
        "firewall.aliases.addresses[0].values[2] must be a usable unicast address or prefix",
        "firewall.aliases.addresses[0].values[3] must be a usable unicast address or prefix",
        "firewall.aliases.addresses[0].values[5] must be an IP address or CIDR prefix",
        "firewall.aliases.addresses[0].resolved_values[0] duplicates another value in this alias",
        "firewall.aliases.addresses[0].resolved_values[1] duplicates another value in this "
        "alias"}},
      {"fqdns",
       R"({"addresses":[{"id":"a","resolved_values":["10.0.0.1"],
           "fqdns":["nas.example","NAS.Example.","..","bad_name.example","-x.example"]}]})",
       {"firewall.aliases.addresses[0].fqdns[1] duplicates another FQDN in this alias",
        "firewall.aliases.addresses[0].fqdns[2] is required",
        "firewall.aliases.addresses[0].fqdns[3] may contain only ASCII letters, digits, '-' and "
        "'.'",
        "firewall.aliases.addresses[0].fqdns[4] labels must not start or end with '-'"}},
      {"device sources",
       R"({"addresses":[{"id":"a","resolved_values":["10.0.0.1"],
           "device_macs":["00:1A:2B:3C:4D:5E","00-1a-2b-3c-4d-5e","001a.2b3c.4d5f","00:1a:2b"],
           "device_ids":["tv","ghost","tv"]}]})",
       {"firewall.aliases.addresses[0].device_macs[1] duplicates another device MAC in this "
        "alias",
        "firewall.aliases.addresses[0].device_macs[3] must be a valid MAC address",
        "firewall.aliases.addresses[0].device_ids[1] must reference a configured device "
        "identity id",
        "firewall.aliases.addresses[0].device_ids[2] duplicates another device identity in this "
        "alias"}},
      {"url tables",
       R"({"addresses":[{"id":"a","resolved_values":["10.0.0.1"],"url_tables":[
           {"url":"https://feeds.example/list.txt"},{"url":"https://feeds.example/list.txt"},
           {"url":"https://feeds.example/list.txt","path":"/var/lib/list.txt"},{},
           {"url":"ftp://feeds.example/list.txt"},{"url":"https://u:p@feeds.example/"},
           {"path":"/var/lib/list.txt"},{"path":"/var/lib/list.txt"}]}]})",
       {"firewall.aliases.addresses[0].url_tables[1] duplicates another URL table source in "
        "this alias",
        "firewall.aliases.addresses[0].url_tables[2] must set exactly one of url or path",
        "firewall.aliases.addresses[0].url_tables[3] must set exactly one of url or path",
        "firewall.aliases.addresses[0].url_tables[4].url must use http or https",
        "firewall.aliases.addresses[0].url_tables[5].url must not include credentials",
        "firewall.aliases.addresses[0].url_tables[7] duplicates another URL table source in "
        "this alias"}},
      {"geo tables",
       R"({"addresses":[{"id":"a","resolved_values":["10.0.0.1"],"geo_tables":[
           {"country":"de","path":"/geo/de"},{"country":"DE","path":"/geo/de"},
           {"country":"FR","path":"/geo/de"},{"country":"d1","path":"/geo/x"},
           {"country":"DEU","path":"/geo/y"},{"country":"NL"}]}]})",
       {"firewall.aliases.addresses[0].geo_tables[1] duplicates another geo table source for "
        "country DE",
        "firewall.aliases.addresses[0].geo_tables[3].country must use uppercase ASCII letters",
        "firewall.aliases.addresses[0].geo_tables[4].country must be an ISO 3166-1 alpha-2 "
        "country code",
        "firewall.aliases.addresses[0].geo_tables[5] must set exactly one of url or path"}},
  });
}

TEST(ValidateFirewallAliases, AliasPrefixMapKeepsEveryUsableEntry) {
  Result result;
  FirewallAliasSets sets = Validate(WithAliases(R"({"addresses":[
      {"id":"a","values":["10.0.0.1","bogus","127.0.0.1"],"fqdns":["x.example"],
       "resolved_values":["10.0.0.1/32","fe80::1%eth0"]},
      {"id":"lan","values":["192.168.10.5"]},
      {"id":"a","values":["10.2.0.0/16"]},
      {"id":"names","fqdns":["y.example"]}]})"),
                                    result);
  // Uses at(), which throws for an absent id, so it suits only aliases that have an entry; a
  // missing one is tested with contains().
  auto texts = [&](const char* id) {
    Texts out;
    for (const auto& p : sets.alias_prefixes.at(id)) out.push_back(p.String());
    return out;
  };
  // The first three prefixes come from the first "a", static before resolved. The fourth comes
  // from the later alias with the same id, which is refused as a duplicate but still adds to the
  // shared list.
  EXPECT_EQ(texts("a"), (Texts{"10.0.0.1/32", "10.0.0.1/32", "fe80::1/128", "10.2.0.0/16"}));
  // Kept although the id failed its tests; an alias without prefixes has no entry.
  EXPECT_EQ(texts("lan"), (Texts{"192.168.10.5/32"}));
  EXPECT_FALSE(sets.alias_prefixes.contains("names"));
  // "lan" is left out because it is a network id. "names" is in although it lacks resolved
  // addresses, since only the id tests decide membership here.
  EXPECT_EQ(sets.address_alias_ids, (IdSet{"a", "names"}));
}

// Port ids are tested apart from address ids, so "web" may be used for both, and "any" is allowed.
TEST(ValidateFirewallAliases, PortAliases) {
  // In "entries", " 443 " is trimmed and repeats "443", but blanks around the dash make "80 - 90"
  // an invalid port. "80" and "080" are both accepted and count as different entries, as they
  // still differ in text.
  RunCases({
      {"valid, sharing an address alias id",
       R"({"addresses":[{"id":"web","values":["10.0.0.1"]}],
           "ports":[{"id":"web","ports":["80","443","8000-8100"]},{"id":"any","ports":["22"]}]})",
       {}},
      {"id chain",
       R"({"ports":[{"id":"","ports":["80"]},{"id":"a b","ports":["80"]},
           {"id":"p","ports":["80"]},{"id":"p","ports":["81"]}]})",
       {"firewall.aliases.ports[0].id is required",
        "firewall.aliases.ports[1].id may contain only ASCII letters, digits, '-', '_' and '.'",
        "duplicate firewall port alias id \"p\""}},
      {"entries",
       R"({"ports":[{"id":"p"},{"id":"q","ports":["443"," 443 ","80 - 90","90-80","80","080"]}]})",
       {"firewall.aliases.ports[0].ports requires at least one port or port range",
        "firewall.aliases.ports[1].ports[1] duplicates another port in this alias",
        "firewall.aliases.ports[1].ports[2] port must be between 1 and 65535",
        "firewall.aliases.ports[1].ports[3] range start must be lower than or equal to range "
        "end"}},
  });
  // Checks the returned set instead of messages: "-q" breaks the identifier rule and must be
  // missing, even though its port entry is fine.
  Result result;
  FirewallAliasSets sets = Validate(
      WithAliases(R"({"ports":[{"id":"p","ports":["80"]},{"id":"-q","ports":["81"]}]})"), result);
  EXPECT_EQ(sets.port_alias_ids, (IdSet{"p"}));
}

// A zone is dropped from a plain address, which then becomes a /128, while a given prefix keeps
// its length. Empty input is an error, not an empty prefix.
TEST(ParseAliasAddressPrefix, TrimsAndDropsZones) {
  EXPECT_EQ(ParseAliasAddressPrefix(" fe80::1%eth0 ").value().String(), "fe80::1/128");
  EXPECT_EQ(ParseAliasAddressPrefix("2001:db8::/48").value().String(), "2001:db8::/48");
  EXPECT_EQ(ParseAliasAddressPrefix("").error().Text(), "must be an IP address or CIDR prefix");
}

}  // namespace
}  // namespace corvane::validate
