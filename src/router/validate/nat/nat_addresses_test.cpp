/*
 * Pins the messages of the NAT address checks, their wording and their order. Value checks run
 * through RunValueCases under the made-up path "x.v". The NAT64 section runs through RunNAT64,
 * which puts a JSON fragment into the default configuration, lets the case edit the result,
 * normalises it and builds the lookup from it. Both compare whole message lists, so an unexpected
 * extra message fails a case just as a missing one does. Many rows lean on the defaults for
 * settings their JSON leaves out, so changing a default can break them.
 */
#include "router/validate/nat/nat_addresses.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/default.h"
#include "config/normalize.h"

namespace corvane::validate {
namespace {

using Texts = std::vector<std::string>;

// For literals in the tables only; value() requires that the text parses.
netaddr::Prefix P(std::string_view text) { return netaddr::ParsePrefix(text).value(); }

// The messages of one value check, and whether it returned a value.
struct Outcome {
  bool passed;
  Texts errors;
};

// A template because the checks return different types, an optional address or an optional prefix;
// has_value() is all that is needed of either.
template <typename Check>
Outcome RunValue(Check check, std::string_view text) {
  Result result;
  bool passed = check(text, "x.v", result).has_value();
  // Value checks report through errors alone. The warnings of the section come from ValidateNAT64
  // and its cross checks.
  EXPECT_TRUE(result.warnings.empty());
  return {passed, result.errors};
}

// `want` starts with the blank that follows the path in a message, since the path itself is put in
// front by RunValueCases.
struct ValueCase {
  std::string_view text;
  const char* want;  // "" when the value passes
};

template <typename Check>
void RunValueCases(Check check, std::initializer_list<ValueCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Outcome got = RunValue(check, c.text);
    if (*c.want == '\0') {
      EXPECT_TRUE(got.passed);
      EXPECT_EQ(got.errors, Texts{});
    } else {
      // The two results must agree: a refused value returns nothing and leaves exactly one error.
      // A check that reported an error and still returned its value would fail here.
      EXPECT_FALSE(got.passed);
      EXPECT_EQ(got.errors, Texts{std::string("x.v") + c.want});
    }
  }
}

TEST(NATValueChecks, OneToOneAddress) {
  RunValueCases(ValidateOneToOneNATAddress, {{"169.254.10.1", ""},
                                             {"2001:db8::10", ""},
                                             {"0.0.0.0", " must be a usable unicast address"},
                                             {"127.0.0.1", " must be a usable unicast address"},
                                             {"ff02::1", " must be a usable unicast address"},
                                             {"", " must be a valid IP address"},
                                             {"10.0.0.0/24", " must be a valid IP address"}});
}

TEST(NATValueChecks, NPTv6Prefix) {
  // "2001:db8:1::1/32" breaks both the host-bit and the length rule and fixes that host bits are
  // reported first. The /80 row has no host bits set, so it does reach the length test.
  RunValueCases(ValidateNPTv6Prefix,
                {{"2001:db8:1::/48", ""},
                 {"2001:db8:1:2::/64", ""},
                 {"2001:db8::/32", " prefix length must be between 48 and 64"},
                 {"2001:db8:1:2:3::/80", " prefix length must be between 48 and 64"},
                 {"2001:db8:1::1/48", " must have host bits set to zero"},
                 {"2001:db8:1::1/32", " must have host bits set to zero"},
                 {"10.0.0.0/24", " must be an IPv6 prefix"},
                 {"fe80::/64", " must be a usable unicast prefix"},
                 {"2001:db8::1", " must be a valid IPv6 CIDR prefix"},
                 {"", " must be a valid IPv6 CIDR prefix"}});
}

TEST(NATValueChecks, NAT64Prefix) {
  // 64:ff9b:: has only its first 32 bits in use, so it is free of host bits at /64, /80 and /96
  // alike, and those rows differ by length alone. The last three prefixes refused as unusable are
  // link-local, multicast and unspecified.
  RunValueCases(ValidateNAT64Prefix,
                {{"64:ff9b::/96", ""},
                 {"64:ff9b::/64", ""},
                 {"2001:db8::/32", ""},
                 {"64:ff9b::/80", " prefix length must be one of 32, 40, 48, 56, 64, or 96"},
                 {"64:ff9b::1/96", " must have host bits set to zero"},
                 {"192.0.2.0/24", " must be an IPv6 prefix"},
                 {"fe80::/64", " must be a usable unicast prefix"},
                 {"ff00::/96", " must be a usable unicast prefix"},
                 {"::/96", " must be a usable unicast prefix"},
                 {"64:ff9b::", " must be a valid IPv6 CIDR prefix"}});
}

TEST(NATValueChecks, NAT64Pool) {
  RunValueCases(ValidateNAT64IPv4Pool, {{"10.64.0.0/31", ""},
                                        {"169.254.0.0/16", ""},
                                        {"10.64.0.0/32", " prefix length must be between 8 and 31"},
                                        {"10.0.0.0/7", " prefix length must be between 8 and 31"},
                                        {"0.0.0.0/8", " must be a usable IPv4 translation pool"},
                                        {"224.0.0.0/8", " must be a usable IPv4 translation pool"},
                                        {"127.0.0.0/8", " must be a usable IPv4 translation pool"},
                                        {"10.64.0.1/24", " must have host bits set to zero"},
                                        {"::ffff:192.0.2.0/120", " must be an IPv4 prefix"},
                                        {"192.0.2.1", " must be a valid IPv4 CIDR prefix"}});
}

TEST(NATValueChecks, NAT64Address) {
  RunValueCases(ValidateNAT64IPv4Address, {{"192.0.2.1", ""},
                                           {"::ffff:192.0.2.1", " must be an IPv4 address"},
                                           {"2001:db8::1", " must be an IPv4 address"},
                                           {"127.0.0.1", " must be a usable unicast address"},
                                           {"nat64.example", " must be a valid IPv4 address"}});
}

TEST(NAT64IPv4PoolLooksInternal, PrivateSharedAndDocumentationBlocks) {
  struct Case {
    const char* pool;
    bool want;
  };
  const Case cases[] = {
      {"10.64.0.0/16", true},    {"172.31.0.0/16", true},   {"192.168.64.0/24", true},
      {"100.64.0.0/16", true},   {"100.64.0.0/10", true},   {"100.0.0.0/8", false},
      {"198.51.100.0/25", true}, {"192.0.2.0/24", true},    {"192.0.0.0/16", false},
      {"8.8.8.0/24", false},     {"169.254.0.0/16", false}, {"fd00::/64", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NAT64IPv4PoolLooksInternal(P(c.pool)), c.want) << c.pool;
}

// The normalised default with `nat64_json` as nat.nat64 and `change` applied, normalised
// again; then the NAT64 check with the lookup built from it.
Result RunNAT64(std::string_view nat64_json,
                const std::function<void(config::Config&)>& change = nullptr) {
  // Normalising before the edits gives `change` a filled-in configuration, in which it can address
  // networks by index: the cases use networks[0] as "lan" and networks[1] as the WAN network.
  config::Config cfg = config::Normalize(config::Default());
  auto nat64 = json::Decode<config::NAT64Config>(nat64_json, json::Mode::kStrict);
  // ASSERT cannot be used in a function that returns a value, so a failed decode is recorded here
  // and the assignment below is guarded by hand.
  EXPECT_TRUE(nat64.has_value()) << nat64_json;
  if (nat64.has_value()) cfg.nat.nat64 = *nat64;
  if (change) change(cfg);
  // The second pass covers whatever the JSON and `change` put in, so the check gets a normalised
  // configuration as its parameter name promises.
  cfg = config::Normalize(cfg);
  Result result;
  // The lookup must come from the same edited configuration; one built earlier would miss the
  // networks that a case changed.
  ValidateNAT64(BuildLookup(cfg), cfg, result);
  return result;
}

// `addresses` may be empty when a case needs only the interface's name. Their positions matter,
// because overlap messages quote the index in this list.
void AddWireGuard(config::Config& cfg, std::vector<std::string> addresses) {
  config::WireGuardInterface wg;
  wg.id = "wg0";
  wg.name = "wg0";
  wg.addresses = std::move(addresses);  // disabled interfaces count too
  cfg.vpn.wireguard.interfaces.push_back(std::move(wg));
}

struct NAT64Case {
  const char* name;
  const char* nat64;
  std::function<void(config::Config&)> change;
  Texts errors;
  // The default lets rows that expect no warning leave the field out; the list is still compared,
  // so an unexpected warning fails them.
  Texts warnings = {};
};

TEST(ValidateNAT64, DefaultsDisabledAndWANReference) {
  // The "disabled" row gives four bad values and no "enabled", and must stay silent. Renaming
  // networks[1] to "uplink" leaves the default interface reference pointing at nothing. The last
  // row has three bad values and expects exactly three messages, in the order prefix, pool,
  // address, with no cross-check message after them.
  const NAT64Case cases[] = {
      {"defaults fill a valid section", R"({"enabled":true})", nullptr, {}},
      {"disabled ignores everything",
       R"({"prefix":"x","ipv4_pool":"y","ipv4_address":"z","tun_interface":"lo"})",
       nullptr,
       {}},
      {"interface not a WAN network",
       R"({"enabled":true,"interface":"lan"})",
       nullptr,
       {"nat.nat64.interface must reference a configured WAN network id"}},
      {"no network named wan",
       R"({"enabled":true})",
       [](config::Config& c) { c.networks[1].id = "uplink"; },
       {"nat.nat64.interface must reference a configured WAN network id"}},
      {"every value check runs",
       R"({"enabled":true,"prefix":"64:ff9b::/80","ipv4_pool":"10.0.0.0/7",
           "ipv4_address":"::ffff:192.0.2.1"})",
       nullptr,
       {"nat.nat64.prefix prefix length must be one of 32, 40, 48, 56, 64, or 96",
        "nat.nat64.ipv4_pool prefix length must be between 8 and 31",
        "nat.nat64.ipv4_address must be an IPv4 address"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result result = RunNAT64(c.nat64, c.change);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

TEST(ValidateNAT64, CrossChecks) {
  // Rows that expect two messages also fix that one finding does not stop the next test. In the
  // /31 row the address is the first of only two in the pool; it passes, since neither of them
  // counts as a network or broadcast address.
  const NAT64Case cases[] = {
      {"tun interface used by a network and a WireGuard interface",
       R"({"enabled":true,"tun_interface":"eth1"})",
       [](config::Config& c) {
         // "eth1" is already the device of the default "lan" network, so giving the WireGuard
         // interface the same name produces both duplicates at once.
         AddWireGuard(c, {});
         c.vpn.wireguard.interfaces[0].name = "eth1";
       },
       {"nat.nat64.tun_interface duplicates interface used by network \"lan\"",
        "nat.nat64.tun_interface duplicates WireGuard interface \"wg0\""}},
      {"invalid tun interface skips the duplicate tests",
       R"({"enabled":true,"tun_interface":"lo"})",
       [](config::Config& c) { c.networks[0].interface.name = "lo"; },
       {"nat.nat64.tun_interface must not be the loopback interface"}},
      {"pool overlaps a LAN and a WireGuard address",
       R"({"enabled":true})",
       [](config::Config& c) {
         c.networks[0].cidr = "192.0.2.0/25";
         // "bogus" does not parse and fd00::1/64 is of the other family, so neither is reported.
         // The expected index is 1 and not 0, because skipped entries still count.
         AddWireGuard(c, {"bogus", "192.0.2.129/25", "fd00::1/64"});
       },
       {"nat.nat64.ipv4_pool overlaps configured network \"lan\"",
        "nat.nat64.ipv4_pool overlaps WireGuard interface \"wg0\" address 1"}},
      {"address boundaries and interface addresses",
       R"({"enabled":true,"ipv4_pool":"192.168.10.0/24","ipv4_address":"192.168.10.1"})",
       nullptr,
       {"nat.nat64.ipv4_pool overlaps configured network \"lan\"",
        "nat.nat64.ipv4_address duplicates interface address for network \"lan\""}},
      {"pool broadcast address",
       R"({"enabled":true,"ipv4_address":"192.0.2.255"})",
       nullptr,
       {"nat.nat64.ipv4_address must not be the pool network or broadcast address"}},
      {"address outside the pool",
       R"({"enabled":true,"ipv4_address":"192.0.3.1"})",
       nullptr,
       {"nat.nat64.ipv4_address must be inside ipv4_pool"}},
      {"a /31 pool has no boundary",
       R"({"enabled":true,"ipv4_pool":"10.64.0.0/31","ipv4_address":"10.64.0.0"})",
       nullptr,
       {}},
      {"prefix overlaps an IPv6 network and a WireGuard address",
       R"({"enabled":true})",
       [](config::Config& c) {
         // A /112 at the start of the default 64:ff9b::/96 lies wholly inside it.
         c.networks[0].cidr = "64:ff9b::/112";
         // The first entry masks to 64:ff9b::1:0/120. It is outside the network's /112 but inside
         // the /96, so it overlaps only the NAT64 prefix; the IPv4 entry is passed over.
         AddWireGuard(c, {"64:ff9b::1:1/120", "192.168.77.1/24"});
       },
       {"nat.nat64.prefix overlaps configured IPv6 network \"lan\"",
        "nat.nat64.prefix overlaps WireGuard interface \"wg0\" address 0"}},
      {"a bad pool skips its cross checks",
       R"({"enabled":true,"ipv4_pool":"8.8.8.1/24","ipv4_address":"9.9.9.9"})",
       nullptr,
       {"nat.nat64.ipv4_pool must have host bits set to zero"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result result = RunNAT64(c.nat64, c.change);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

TEST(ValidateNAT64, Warnings) {
  const NAT64Case cases[] = {
      {"public-looking pool",
       R"({"enabled":true,"ipv4_pool":"8.8.8.0/24","ipv4_address":"8.8.8.8"})",
       nullptr,
       {},
       {"nat.nat64.ipv4_pool should be a private, CGNAT, or documentation-only pool that is never "
        "routed without masquerade"}},
      {"DNS64 off",
       R"({"enabled":true,"dns64":false})",
       nullptr,
       {},
       {"nat.nat64.dns64 is disabled; IPv6-only clients need another DNS64 resolver for "
        "IPv4-only names"}},
      {"private targets on the well-known prefix",
       R"({"enabled":true,"allow_private_wkp_targets":true})",
       nullptr,
       {}},
      {"private targets compared by text",
       R"({"enabled":true,"prefix":"64:FF9B::/96","allow_private_wkp_targets":true})",
       nullptr,
       {},
       {"nat.nat64.allow_private_wkp_targets only affects the well-known NAT64 prefix"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result result = RunNAT64(c.nat64, c.change);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

}  // namespace
}  // namespace corvane::validate
