/*
 * Checks the nftables text helpers from single tokens up to whole rule matches. The plain tests
 * feed literal tables to free functions for quoting, sets, families, actions, alias elements and
 * schedule windows. The fixture tests first pass one hand-made configuration through Normalize and
 * NewBuilder, then ask the resulting builder for selectors and rule lines, so their expected
 * values depend on the ids, interfaces and addresses set up there. In the selector results an
 * empty list means that no rule can be written, while a list with one empty entry means a rule
 * without that restriction.
 */
#include "firewall/nft/detail/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "firewall/nft/detail/builder.h"
#include "firewall/nft/test_fixtures.h"

namespace corvane::nft::detail {
namespace {

TEST(NftText, QuoteEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", R"("plain")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
           {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
           {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
           {"\xc2\xa0|\xe2\x80\xa8", R"("\u00a0|\u2028")"},
           {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
           {"bad\xff\xc3", R"("bad\xff\xc3")"},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// One element is written bare and several go in braces. Ports lose the spaces around the number
// and around the dash before they are joined. UniqueStrings trims first and then compares, so "
// eth1" and "eth1" count as one, blanks vanish and the first occurrence sets the order.
TEST(NftText, SetsAndPorts) {
  EXPECT_EQ(NftSet({"eth0"}), R"("eth0")");
  EXPECT_EQ(NftSet({"eth0", "eth1"}), R"({ "eth0", "eth1" })");
  EXPECT_EQ(NormalizePort(" 1000 - 2000 "), "1000-2000");
  EXPECT_EQ(NormalizePort(" 22 "), "22");
  EXPECT_EQ(PortSet({"1000 - 2000"}), "1000-2000");
  EXPECT_EQ(PortSet({"80", " 443"}), "{ 80, 443 }");
  EXPECT_EQ(UniqueStrings({" eth1", "", "eth1", "vrf", " "}), (std::vector<std::string>{"eth1", "vrf"}));
}

TEST(NftText, AliasSetNames) {
  // The alias id is lower-cased, and "-" and "." turn into "_". The mapping is not one-to-one:
  // "A.b" and "a-B" both end in a_b, so a set name cannot be turned back into its id.
  EXPECT_EQ(AliasSetName("addr_alias", "Office-LAN", "v4"), "addr_alias_office_lan_v4");
  EXPECT_EQ(AliasSetName("addr_alias", "A.b", "v4"), "addr_alias_a_b_v4");
  EXPECT_EQ(AliasSetName("addr_alias", "a-B", "v4"), "addr_alias_a_b_v4");
  EXPECT_EQ(AliasSetName("addr_alias", "x9_Z", "v6"), "addr_alias_x9_z_v6");
}

TEST(NftText, Families) {
  struct Case {
    std::string in;
    std::string nat;
    std::string address;
  };
  for (const Case& c : std::vector<Case>{{"4", "ip", ""},
                                         {" IPv4", "ip", ""},
                                         {"ip6", "ip6", ""},
                                         {"IPv6 ", "ip6", ""},
                                         {"6", "ip6", ""},
                                         {"inet", "", ""},
                                         {" 192.0.2.1 ", "", "ip"},
                                         {"2001:db8::1", "", "ip6"},
                                         {"::ffff:192.0.2.1", "", "ip6"},
                                         {"fe80::1%eth0", "", "ip6"},
                                         {"192.0.2.0/24", "", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NatFamily(c.in), c.nat);
    EXPECT_EQ(FamilyForAddress(c.in), c.address);
  }
}

TEST(NftText, LogFilterAndVariantDedupe) {
  // The dropped characters are controls, up to U+009F. U+00A0 is the first one past that range and
  // is kept, as is U+2028, although Quote escapes both.
  for (char32_t cp : {U'\t', U'\n', U'\x7f', U'\x85', U'\x9f', U'\0'}) EXPECT_FALSE(KeepLogCharacter(cp));
  for (char32_t cp : {U' ', U'a', U'\xe9', U'\xa0', U'\x2028'}) EXPECT_TRUE(KeepLogCharacter(cp));
  EXPECT_EQ(DedupeSelectorVariants({{"", ""}, {" ", "ip"}, {"ip saddr 1.2.3.4", "ip"},
                                    {"ether saddr 00:11:22:33:44:55", ""},
                                    {"ip saddr 1.2.3.4", "ip"}, {"ip saddr 1.2.3.4", ""}}),
            (std::vector<SelectorVariant>{{"ip saddr 1.2.3.4", "ip"},
                                          {"ether saddr 00:11:22:33:44:55", ""},
                                          {"ip saddr 1.2.3.4", ""}}));
  // No protocol and "all" both give one empty pass rather than an empty list, so a loop over the
  // passes still runs once.
  EXPECT_EQ(ProtocolPasses(""), (std::vector<std::string>{""}));
  EXPECT_EQ(ProtocolPasses("all"), (std::vector<std::string>{""}));
  EXPECT_EQ(ProtocolPasses("tcp_udp"), (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(ProtocolPasses("icmp"), (std::vector<std::string>{"icmp"}));
}

// The log flag puts a log statement in front of the verdict. The action "log" writes that
// statement alone, whatever the flag says. Actions are matched by exact case, so "Allow" gives the
// empty text, and still as a success: a caller has to look at the text as well as at the error.
TEST(NftText, RuleActions) {
  struct Case {
    std::string action;
    bool log;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"allow", false, "accept"},
           {"deny", false, "drop"},
           {"reject", false, "reject"},
           {"allow", true, R"(log prefix "vantel r1 " accept)"},
           {"deny", true, R"(log prefix "vantel r1 " drop)"},
           {"reject", true, R"(log prefix "vantel r1 " reject)"},
           {"log", false, R"(log prefix "vantel r1 ")"},
           {"log", true, R"(log prefix "vantel r1 ")"},
           {"Allow", false, ""},
           {"", true, ""}}) {
    SCOPED_TRACE(c.action + (c.log ? " log" : ""));
    config::FirewallRule rule;
    rule.id = "r1";
    rule.action = c.action;
    rule.log = c.log;
    auto got = RuleAction(rule, "firewall.rules[0].id");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

// A builder over the default LAN and WAN, a WireGuard interface and two aliases.
class NftBuilderTest : public ::testing::Test {
 protected:
  // Builds the inputs for the edge cases below: a network without a CIDR, an enabled and a
  // disabled copy of one WireGuard interface, an alias whose only value is no address, and groups
  // with repeated or unknown members. A changed value here shifts the expected lines in the tests
  // that follow.
  void SetUp() override {
    config::Config c = config::Default();
    config::NetworkConfig nocidr = c.networks[0];
    nocidr.id = "nocidr";
    nocidr.interface.name = "eth5";
    nocidr.cidr = "";
    c.networks.push_back(nocidr);
    config::WireGuardInterface wg;
    wg.id = "wg";
    wg.enabled = true;
    wg.name = "wg0";
    // The IPv6 address comes first on purpose for the check that the network's CIDR is still taken
    // from the IPv4 one.
    wg.addresses = {"fd00::1/64", "10.8.0.1/24"};
    config::WireGuardInterface off = wg;
    off.id = "off";
    off.enabled = false;
    c.vpn.wireguard.interfaces = {wg, off};
    c.firewall.aliases.addresses = {
        testing::Alias("both", {"10.0.0.0/8", "2001:db8::/32"}),
        testing::Alias("v4", {"192.0.2.1"}),
        testing::Alias("empty", {"nothing"})};
    c.firewall.aliases.ports = {{.id = "web", .description = "", .ports = {"80", " 443 ", ""}}};
    c.interface_groups = {{.id = "internal", .description = "", .interfaces = {" lan", "wg", "lan", "x"}},
                          {.id = "ghost", .description = "", .interfaces = {"x"}}};
    cfg_ = config::Normalize(c);
    auto b = NewBuilder(cfg_);
    // A fatal failure in SetUp keeps the test body from running, so no test works on a
    // default-constructed builder.
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    b_ = std::move(*b);
  }

  // Joins the tokens of each variant with single spaces, giving one line per variant. It returns a
  // value, so it can't use a fatal ASSERT: an error is recorded by EXPECT_TRUE and the result is
  // then empty. A test that expects no lines therefore also proves that the call succeeded.
  std::vector<std::string> Lines(const config::FirewallRule& rule, std::string_view direction,
                                 std::string_view protocol) {
    auto variants = b_.RuleExpressionVariants(rule, 0, direction, protocol);
    EXPECT_TRUE(variants.has_value());
    std::vector<std::string> out;
    for (const auto& tokens : variants.value_or(std::vector<std::vector<std::string>>{})) {
      std::string line;
      for (const auto& t : tokens) line += (line.empty() ? "" : " ") + t;
      out.push_back(line);
    }
    return out;
  }

  // Declared before b_, so it is destroyed after the builder made from it.
  config::Config cfg_;
  Builder b_;
};

TEST_F(NftBuilderTest, NetworksAndGroups) {
  ASSERT_TRUE(b_.networks.contains("wg"));
  EXPECT_FALSE(b_.networks.contains("off"));
  EXPECT_EQ(b_.networks.at("wg").role, "vpn");
  EXPECT_EQ(b_.networks.at("wg").profile.text, "vpn");
  EXPECT_EQ(b_.networks.at("wg").cidr, "10.8.0.0/24");
  EXPECT_EQ(b_.networks.at("wg").interface.path, "vpn.wireguard.interfaces[0].name");
  ASSERT_TRUE(b_.interface_groups.contains("internal"));
  // Unknown members are dropped, and a group left with no member is dropped whole. In "internal"
  // the repeated "lan" and the unknown "x" leave two interfaces.
  EXPECT_FALSE(b_.interface_groups.contains("ghost"));
  std::vector<std::string> names;
  for (const auto& n : b_.interface_groups.at("internal")) names.push_back(n.text);
  EXPECT_EQ(names, (std::vector<std::string>{"eth1", "wg0"}));
  // The alias is still present, with both families empty. This is what lets a selector tell an
  // alias without addresses from an unknown name.
  EXPECT_EQ(b_.address_aliases.at("empty").v4.size() + b_.address_aliases.at("empty").v6.size(), 0u);
}

TEST_F(NftBuilderTest, SelectorVariants) {
  struct Case {
    std::string kind;
    std::string selector;
    std::vector<SelectorVariant> want;
  };
  for (const Case& c : std::vector<Case>{
           {"source", "", {{"", ""}}},
           {"source", "any", {{"", ""}}},
           {"destination", "both", {{"ip daddr @addr_alias_both_v4", "ip"}, {"ip6 daddr @addr_alias_both_v6", "ip6"}}},
           {"source", "empty", {}},
           {"source", "lan", {{"ip saddr 192.168.10.0/24", "ip"}}},
           {"source", "wan", {{"", ""}}},
           {"source", "nocidr", {{"", ""}}},
           {"source", "wg", {{"ip saddr 10.8.0.0/24", "ip"}}},
           {"destination", "192.168.10.1/24", {{"ip daddr 192.168.10.1/24", "ip"}}},
           {"destination", "2001:DB8:0:0::1", {{"ip6 daddr 2001:db8::1", "ip6"}}},
           {"source", "::ffff:192.0.2.1", {{"ip6 saddr ::ffff:192.0.2.1", "ip6"}}},
           {"source", "::/0", {{"", ""}}},
           {"source", "not-a-thing", {{"", ""}}},
       }) {
    SCOPED_TRACE(c.kind + " " + c.selector);
    EXPECT_EQ(b_.SelectorExpressionVariants(c.kind, c.selector), c.want);
  }
  // The single-expression form has no room for two families, so "both" gives the empty text.
  EXPECT_EQ(b_.SelectorExpression("source", "both"), "");
  EXPECT_EQ(b_.SelectorExpression("source", "192.0.2.9"), "ip saddr 192.0.2.9");
}

// One rule is changed step by step, so each expectation depends on the fields left by the steps
// before it. A line survives only if source, destination and protocol agree on a family.
TEST_F(NftBuilderTest, RuleExpressionVariantsCombineFamilies) {
  config::FirewallRule r;
  r.id = "r";
  r.source = "lan";
  r.ports = {"22"};
  EXPECT_EQ(Lines(r, "in", "tcp"),
            (std::vector<std::string>{R"(iifname "eth1" ip saddr 192.168.10.0/24 tcp dport 22 counter)"}));
  r.source = "both";
  r.ports = {"web", "8080"};
  EXPECT_EQ(Lines(r, "in", "tcp"),
            (std::vector<std::string>{"ip saddr @addr_alias_both_v4 tcp dport { 80, 443, 8080 } counter",
                                      "ip6 saddr @addr_alias_both_v6 tcp dport { 80, 443, 8080 } counter"}));
  // icmpv6 removes the IPv4 variant, and the ports still set on the rule are left out because ICMP
  // has none.
  EXPECT_EQ(Lines(r, "in", "icmpv6"),
            (std::vector<std::string>{"ip6 saddr @addr_alias_both_v6 ip6 nexthdr icmpv6 counter"}));
  r.source = "v4";
  EXPECT_TRUE(Lines(r, "in", "icmpv6").empty());
  r.source = "192.0.2.1";
  r.destination = "2001:db8::1";
  // An IPv4 source and an IPv6 destination share no family, so nothing is left to write.
  EXPECT_TRUE(Lines(r, "forward", "").empty());
  r.source = "wan";
  r.destination = "lan";
  r.interfaces = {"internal"};
  r.ports = {};
  // The rule's interfaces fill iifname and the destination network supplies oifname. With no ports
  // to name the protocol, it is matched by meta l4proto.
  EXPECT_EQ(Lines(r, "forward", "udp"),
            (std::vector<std::string>{R"(iifname { "eth1", "wg0" } oifname "eth1" ip daddr 192.168.10.0/24 meta l4proto udp counter)"}));
  // For "out" the same interfaces move to oifname, and they take precedence over the destination's
  // own eth1, which returns once the list is cleared.
  EXPECT_EQ(Lines(r, "out", ""),
            (std::vector<std::string>{R"(oifname { "eth1", "wg0" } ip daddr 192.168.10.0/24 counter)"}));
  r.interfaces = {};
  EXPECT_EQ(Lines(r, "out", ""), (std::vector<std::string>{R"(oifname "eth1" ip daddr 192.168.10.0/24 counter)"}));
  r.source = "nocidr";
  r.destination = "";
  EXPECT_EQ(Lines(r, "in", ""), (std::vector<std::string>{R"(iifname "eth5" counter)"}));
  r.schedule = "missing";
  // A schedule id that is not configured yields no line, rather than a rule that holds at all
  // times.
  EXPECT_TRUE(Lines(r, "in", "").empty());
}

TEST(NftSets, AliasElementsDropCoveredKeepDuplicates) {
  auto sets = BuildAddressAliasSets(
      {testing::Alias("Office-LAN", {"10.0.0.5", "10.1.2.3/16", " ", "junk"}, {"2001:db8::1%eth0", "10.0.0.5"}),
       testing::Alias("over", {"10.1.2.3", "10.0.0.0/8", "192.0.2.7", "10.0.0.0/8", "10.200.0.0/16"})});
  EXPECT_EQ(sets.at("Office-LAN").v4, (std::vector<std::string>{"10.0.0.5/32", "10.1.0.0/16", "10.0.0.5/32"}));
  EXPECT_EQ(sets.at("Office-LAN").v6, (std::vector<std::string>{"2001:db8::1/128"}));
  EXPECT_EQ(sets.at("Office-LAN").set_v6, "addr_alias_office_lan_v6");
  EXPECT_EQ(sets.at("over").v4, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.7/32", "10.0.0.0/8"}));
}

// Unlike alias elements, these come out sorted and without duplicates.
TEST(NftSets, CanonicalReputationElements) {
  auto parse = [](std::vector<std::string> texts) {
    std::vector<netaddr::Prefix> out;
    // Dereferenced unchecked, so every text given to this helper must be a valid prefix.
    for (const auto& t : texts) out.push_back(*netaddr::ParsePrefix(t));
    return out;
  };
  EXPECT_EQ(CanonicalReputationElements(parse({"10.0.0.1/32", "10.0.0.1/32"})),
            (std::vector<std::string>{"10.0.0.1/32"}));
  EXPECT_EQ(CanonicalReputationElements(parse({"10.1.0.0/16", "10.0.0.0/8"})),
            (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_EQ(CanonicalReputationElements(parse({"192.168.1.1/32", "10.0.0.0/8", "10.0.0.128/25", "10.0.0.0/25", "11.0.0.0/8"})),
            (std::vector<std::string>{"10.0.0.0/8", "11.0.0.0/8", "192.168.1.1/32"}));
  EXPECT_EQ(CanonicalReputationElements(parse({"10.0.0.128/25", "10.0.0.0/25", "10.0.0.1/24"})),
            (std::vector<std::string>{"10.0.0.0/24"}));
  // Mapped addresses stay IPv6: /104 is 96 mapping bits plus 8, so it covers ::ffff:10.1.1.1.
  EXPECT_EQ(CanonicalReputationElements(parse({"2001:db8::/32", "2001:db8:1::/48", "::ffff:10.0.0.0/104", "::ffff:10.1.1.1/128"})),
            (std::vector<std::string>{"::ffff:10.0.0.0/104", "2001:db8::/32"}));
  EXPECT_TRUE(CanonicalReputationElements({}).empty());
}

// A window that ends before it starts crosses midnight and becomes two alternatives. The second
// part belongs to the following day: Monday and Friday at 22:00 to 06:00 need Tuesday and Saturday
// for the hours after midnight. Day names are sorted alphabetically and deduplicated, so "sat" and
// "Saturday" give one. With neither days nor times there is one alternative without conditions,
// which always holds.
TEST(NftSchedules, WindowAlternatives) {
  struct Case {
    std::vector<std::string> days;
    std::string start, end;
    ScheduleAlternatives want;
  };
  for (const Case& c : std::vector<Case>{
           {{"mon", "fri"}, "22:00", "06:00",
            {{"meta day { Friday, Monday }", R"(meta hour "22:00:00"-"23:59:59")"},
             {"meta day { Saturday, Tuesday }", R"(meta hour "00:00:00"-"06:00:00")"}}},
           {{}, "22:00", "06:00", {{R"(meta hour "22:00:00"-"23:59:59")"}, {R"(meta hour "00:00:00"-"06:00:00")"}}},
           {{"sat", "Saturday"}, "", "", {{"meta day Saturday"}}},
           {{"SAT"}, "08:00", "17:00:30", {{"meta day Saturday", R"(meta hour "08:00:00"-"17:00:30")"}}},
           {{}, "", "", {{}}},
       }) {
    SCOPED_TRACE(c.start + "-" + c.end);
    auto got = FirewallScheduleWindowExpressions(c.days, c.start, c.end);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace corvane::nft::detail
