/*
 * Checks comment classification and listing parsing by comparing results with fixed tables and
 * JSON texts. The classification test feeds single comments to ClassifyCounter. The parsing tests
 * cover one mixed listing, listings that yield nothing, and malformed ones that must fail with a
 * given error text. Between them they go through both ParseCounters overloads, because some
 * listings are held as std::string and others as std::string_view.
 */
#include "firewall/nft/counters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"

namespace corvane::nft {
namespace {

using metrics::RuleCounter;

// Builds an expected row from positional arguments. The first four are all texts, in the order
// kind, id, chain, comment, so a swapped pair still compiles and shows up only as a failed
// comparison.
RuleCounter Counter(std::string kind, std::string id, std::string chain, std::string comment,
                    uint64_t packets, uint64_t bytes) {
  return RuleCounter{.kind = std::move(kind),
                     .id = std::move(id),
                     .chain = std::move(chain),
                     .comment = std::move(comment),
                     .packets = packets,
                     .bytes = bytes};
}

// The kinds are written out as plain texts instead of the metrics constants, so changing the value
// of a constant fails here. A new prefix row needs a case of its own; nothing derives the cases
// from the table.
TEST(ClassifyCounter, EveryPrefixFallbackAndNearMiss) {
  struct Case {
    std::string_view comment;
    std::string_view kind;
    std::string_view id;
  };
  // The near misses pin down the edges of matching. "rule " loses its blank to trimming and so no
  // longer holds the prefix "rule "; "profile" likewise lacks the blank that the fallback text
  // needs. "guest profile WAN inbound policy" satisfies two fallback rows and fixes their order.
  const Case cases[] = {
      {"rule ssh-admin", "firewall_rule", "ssh-admin"},
      {"wan-privacy unsolicited DNS probe", "wan_privacy", "unsolicited DNS probe"},
      {"allow port-forward-reflection web", "port_forward_reflection_allow", "web"},
      {"allow port-forward web", "port_forward_allow", "web"},
      {"allow one-to-one-nat-reflection o1", "one_to_one_nat_reflection_allow", "o1"},
      {"allow one-to-one-nat o1", "one_to_one_nat_allow", "o1"},
      {"one-to-one-nat-reflection-snat o1", "one_to_one_nat_reflection_snat", "o1"},
      {"one-to-one-nat-reflection o1", "one_to_one_nat_reflection", "o1"},
      {"one-to-one-nat-snat o1", "one_to_one_nat_snat", "o1"},
      {"one-to-one-nat o1", "one_to_one_nat", "o1"},
      {"allow nptv6 n1", "nptv6_allow", "n1"},
      {"nptv6-snat n1", "nptv6_snat", "n1"},
      {"nptv6 n1", "nptv6", "n1"},
      {"allow nat64 wan", "nat64_allow", "wan"},
      {"nat64 wan", "nat64", "wan"},
      {"port-forward-reflection-snat web", "port_forward_reflection_snat", "web"},
      {"port-forward-reflection web", "port_forward_reflection", "web"},
      {"port-forward web", "port_forward", "web"},
      {"nat-bypass bypass-vpn", "outbound_nat_bypass", "bypass-vpn"},
      {"nat nat-lan-to-wan", "outbound_nat", "nat-lan-to-wan"},
      {"protection-gate source block", "protection_gate", "source block"},
      {"ip-reputation block", "ip_reputation", "block"},
      {"dns-custody lan", "dns_custody", "lan"},
      // Blanks around the comment and the id are not part of either.
      {"  rule ssh-admin  ", "firewall_rule", "ssh-admin"},
      {"rule   spaced   id ", "firewall_rule", "spaced   id"},
      // Near misses: the trailing blank belongs to the prefix, case matters.
      {"rule", "system_rule", ""},
      {"rule ", "system_rule", ""},
      {"Rule ssh-admin", "system_rule", ""},
      {"rules x", "system_rule", ""},
      {"nat-bypassed x", "system_rule", ""},
      {"allow port-forwarding x", "system_rule", ""},
      {"dns-custody", "system_rule", ""},
      // A prefix must open the comment.
      {"x rule ssh-admin", "system_rule", ""},
      // Fallbacks, in order.
      {"default WAN inbound policy", "default_wan_policy", ""},
      {"default LAN to WAN policy", "default_lan_wan_policy", ""},
      {"profile router access", "profile_policy", ""},
      {"guest profile WAN inbound policy", "default_wan_policy", ""},
      {"default LAN/OPT access to router", "system_rule", ""},
      {"allow loopback", "system_rule", ""},
      {"mss-clamp eth0", "system_rule", ""},
      {"profile", "system_rule", ""},
      {"", "unknown", ""},
      {" \t\n", "unknown", ""},
  };
  for (const Case& c : cases) {
    // Names the comment in any failure, as the loop would otherwise report the same source
    // position for every case.
    SCOPED_TRACE(c.comment);
    CounterClass got = ClassifyCounter(c.comment);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.id, c.id);
  }
}

// Mixes rules with other objects to show which are kept. Of the six rules, the one with a zero
// counter and no comment is dropped and the other five come back in listing order. The postrouting
// rule has two counters and a later comment expression: the second counter and that comment must
// win over the first counter and "nat old".
TEST(ParseCounters, ReadsCountedRulesInListingOrder) {
  const std::string listing = R"({"nftables": [
    {"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
    {"table": {"family": "inet", "name": "vantel", "handle": 1}},
    {"chain": {"family": "inet", "table": "vantel", "name": "input", "handle": 2}},
    {"set": {"family": "inet", "name": "protection_block_v4", "table": "vantel", "type": "ipv4_addr"}},
    {"rule": {"family": "inet", "table": "vantel", "chain": "input", "handle": 5,
              "comment": "  rule ssh-admin  ",
              "expr": [{"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "eth0"}},
                       {"counter": {"packets": 12, "bytes": 3400}}, {"accept": null}]}},
    {"rule": {"chain": "input", "expr": [{"counter": {"packets": 0, "bytes": 0}}]}},
    {"rule": {"chain": "forward", "expr": [{"counter": {"packets": 3, "bytes": 180}}]}},
    {"rule": {"chain": "postrouting", "comment": "nat old",
              "expr": [{"counter": {"packets": 1, "bytes": 1}},
                       {"counter": {"packets": 18446744073709551615, "bytes": 9}},
                       {"comment": "nat-bypass bypass-vpn"}]}},
    {"rule": {"chain": "output", "comment": "allow loopback"}},
    {"rule": {"chain": "input", "expr": [{"counter": {"packets": 7, "bytes": 70}, "comment": "wan-privacy cwmp probe"}]}}
  ]})";
  // The listing is a std::string, so overload resolution picks the template in the header, which
  // goes through ParseCountersInPlace.
  auto got = ParseCounters(listing);
  // ASSERT, not EXPECT: it leaves the test on failure, before *got is read from a result that
  // holds only an error.
  ASSERT_TRUE(got) << got.error().Text();
  // The comment column keeps the blanks of "  rule ssh-admin  " while the id is trimmed.
  // 18446744073709551615 is the largest uint64_t; a reader that went through double would round it
  // and fail the comparison.
  const std::vector<RuleCounter> want = {
      Counter("firewall_rule", "ssh-admin", "input", "  rule ssh-admin  ", 12, 3400),
      Counter("unknown", "", "forward", "", 3, 180),
      Counter("outbound_nat_bypass", "bypass-vpn", "postrouting", "nat-bypass bypass-vpn",
              18446744073709551615ULL, 9),
      Counter("system_rule", "", "output", "allow loopback", 0, 0),
      Counter("wan_privacy", "cwmp probe", "input", "wan-privacy cwmp probe", 7, 70),
  };
  // Compares whole vectors, so a missing, extra or reordered row fails as well as a wrong field.
  EXPECT_EQ(*got, want);
}

// Having nothing to count is a success with an empty list, whether the "nftables" member is
// absent, empty or null, or holds no rules. The last listing does hold a rule, but one with
// neither comment nor counter, which is dropped.
TEST(ParseCounters, ListingsWithoutRulesGiveAnEmptyList) {
  for (
      std::string_view listing :
      {R"({})", R"({"nftables": []})", R"({"nftables": null})",
       R"({"nftables": [{"metainfo": {}}, {"table": {"name": "vantel"}}, {"chain": {"name": "input"}}]})",
       R"({"nftables": [{"rule": {"chain": "input"}}]})"}) {
    SCOPED_TRACE(listing);
    // A std::string_view argument does not meet the template's constraint, so this takes the plain
    // overload.
    auto got = ParseCounters(listing);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->empty());
  }
}

// Each case breaks one level of the listing, from the root down to a counter value, and expects
// the error to name the stage and the path to the offending value.
TEST(ParseCounters, MalformedListingFailsWhole) {
  struct Case {
    std::string_view name;
    std::string listing;
    // Compared as a prefix, so a case can leave the tail of the JSON parser's own message open, as
    // "not json" does.
    std::string_view want_prefix;
  };
  // A valid rule put before the broken one. It moves the failure to nftables[1], which checks the
  // index in the path, and shows that a rule already read does not rescue the listing. It ends in
  // a comma so that the next object can be appended directly.
  const std::string good = R"({"rule": {"chain": "input", "comment": "rule a", "expr": []}}, )";
  const Case cases[] = {
      {"not json", "nft: no such table", "parse nftables json: json: "},
      {"empty", "", "parse nftables json: json: unexpected end of JSON input"},
      {"array root", "[]", "parse nftables json: listing is not an object"},
      {"list not a list", R"({"nftables": {}})",
       R"(parse nftables json: "nftables" is not a list)"},
      {"object not an object", R"({"nftables": [1]})",
       "parse nftables json: nftables[0]: not an object"},
      {"rule not an object", R"({"nftables": [)" + good + R"({"rule": "x"}]})",
       "parse nftables rule: nftables[1].rule: not an object"},
      {"chain not a text", R"({"nftables": [{"rule": {"chain": 5}}]})",
       "parse nftables rule: nftables[0].rule.chain: not a text"},
      {"expr not a list", R"({"nftables": [{"rule": {"expr": {}}}]})",
       "parse nftables rule: nftables[0].rule.expr: not a list"},
      {"counter by name",
       R"({"nftables": [)" + good +
           R"({"rule": {"expr": [{"accept": null}, {"counter": "c1"}]}}]})",
       "parse nftables counter: nftables[1].rule.expr[1].counter: not an object"},
      {"negative packets",
       R"({"nftables": [{"rule": {"expr": [{"counter": {"packets": -1, "bytes": 0}}]}}]})",
       "parse nftables counter: nftables[0].rule.expr[0].counter.packets: not an unsigned integer"},
      {"fractional bytes",
       R"({"nftables": [{"rule": {"expr": [{"counter": {"packets": 1, "bytes": 1.5}}]}}]})",
       "parse nftables counter: nftables[0].rule.expr[0].counter.bytes: not an unsigned integer"},
      {"comment not a text", R"({"nftables": [{"rule": {"expr": [{"comment": ["x"]}]}}]})",
       "parse nftables comment: nftables[0].rule.expr[0].comment: not a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCounters(c.listing);
    // Must stop the case on an unexpected success, because the next line reads error(), which is
    // valid only when the result holds no value.
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with(c.want_prefix)) << got.error().Text();
  }
}

}  // namespace
}  // namespace corvane::nft
