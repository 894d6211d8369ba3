// Port forwards with reflection, one-to-one NAT, NPTv6 and NAT64, as exact lines of the
// prerouting, forward and postrouting chains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/netaddr/ip.h"
#include "config/config.h"
#include "config/default.h"
#include "firewall/nft/detail/builder.h"
#include "firewall/nft/render.h"
#include "firewall/nft/test_fixtures.h"

namespace corvane::nft {
namespace {

using Lines = std::vector<std::string>;

// One rendered table split by hook, so a test can hold a translation in prerouting against its
// accept in forward and its source rewrite in postrouting. The order within a chain is kept, and
// comparisons depend on it.
struct NATChains {
  Lines prerouting;
  Lines forward;      // the NAT accepts only
  Lines postrouting;  // without the default outbound masquerade
};

// The leading quote ties the match to the start of the comment. The first two words end without a
// blank and so also take the "-reflection" forms, while the NPTv6 and NAT64 words end in a blank
// and take just the plain form.
bool IsNATAccept(const std::string& line) {
  for (const char* word :
       {"\"allow port-forward", "\"allow one-to-one-nat", "\"allow nptv6 ", "\"allow nat64 "}) {
    if (line.find(word) != std::string::npos) return true;
  }
  return false;
}

// Renders and splits in one step. A failed render is recorded by EXPECT and yields three empty
// chains, so a test that expects no lines still fails.
NATChains NATLines(const config::Config& c) {
  auto r = Render(c);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  if (!r) return {};
  NATChains out;
  // Taken whole, so a line that does not come from the tested entry would show up as a difference.
  out.prerouting = testing::ChainLines(r->text, "prerouting");
  for (auto& line : testing::ChainLines(r->text, "forward")) {
    if (IsNATAccept(line)) out.forward.push_back(line);
  }
  for (auto& line : testing::ChainLines(r->text, "postrouting")) {
    // Found by the quoted comment of the default outbound entry; with that line left in, each
    // postrouting expectation would have to repeat it.
    if (line.find("\"nat nat-lan-to-wan\"") == std::string::npos) out.postrouting.push_back(line);
  }
  return out;
}

// The default LAN (eth1, 192.168.10.0/24) with a static WAN address 203.0.113.5/24 on eth0.
config::Config StaticWAN() {
  config::Config c = config::Default();
  c.networks[1].interface.mode = "static";
  c.networks[1].interface.address = "203.0.113.5/24";
  c.networks[1].cidr = "203.0.113.0/24";
  return c;
}

// The external port 8080 and the internal port 80 differ, so an expected line shows which of them
// it uses: 8080 before translation, 80 after it. Reflection, family and external address keep
// their defaults for the tests to change.
config::PortForwardRule Forward(std::string protocol, std::string target) {
  config::PortForwardRule f;
  f.id = "web";
  f.enabled = true;
  f.wan_interface = "wan";
  f.protocol = std::move(protocol);
  f.external_port = "8080";
  f.internal_target = std::move(target);
  f.internal_port = "80";
  return f;
}

// wg0 with one enabled peer whose allowed IPs hold 192.168.10.20.
config::WireGuardInterface PeerHolding(std::string allowed, bool peer_enabled = true) {
  config::WireGuardInterface wg;
  wg.id = "road";
  wg.enabled = true;
  wg.name = "wg0";
  wg.addresses = {"10.8.0.1/24"};
  config::WireGuardPeer peer;
  peer.id = "site";
  peer.enabled = peer_enabled;
  peer.allowed_ips = {"10.99.0.0/16", std::move(allowed)};
  wg.peers = {peer};
  return wg;
}

TEST(RenderPortForwards, StaticWANWithReflectionThroughLANAndPeer) {
  config::Config c = StaticWAN();
  auto f = Forward("tcp_udp", "192.168.10.20");
  f.reflection = true;
  // Blanks around the dash are allowed in the input and must be gone in the output, which has
  // 8000-8100.
  f.external_port = "8000 - 8100";
  f.internal_port = "8000-8100";
  c.nat.forwards = {f};
  // The peer's range holds the target as the LAN does, so wg0 joins eth1 in the set of reflecting
  // interfaces.
  c.vpn.wireguard.interfaces = {PeerHolding("192.168.10.0/24")};
  NATChains got = NATLines(c);
  // Per protocol the WAN line comes first and the reflection line second, and the tcp pair stands
  // before the udp pair.
  EXPECT_EQ(
      got.prerouting,
      (Lines{
          R"(iifname "eth0" ip daddr 203.0.113.5 tcp dport 8000-8100 counter dnat ip to 192.168.10.20:8000-8100 comment "port-forward web")",
          R"(iifname { "eth1", "wg0" } ip daddr 203.0.113.5 tcp dport 8000-8100 counter dnat ip to 192.168.10.20:8000-8100 comment "port-forward-reflection web")",
          R"(iifname "eth0" ip daddr 203.0.113.5 udp dport 8000-8100 counter dnat ip to 192.168.10.20:8000-8100 comment "port-forward web")",
          R"(iifname { "eth1", "wg0" } ip daddr 203.0.113.5 udp dport 8000-8100 counter dnat ip to 192.168.10.20:8000-8100 comment "port-forward-reflection web")"}));
  // The forward chain runs after the destination was rewritten, so the accepts match the internal
  // target and not 203.0.113.5. "ct status dnat" keeps them from opening the target to packets
  // that were addressed to it directly.
  EXPECT_EQ(
      got.forward,
      (Lines{
          R"(iifname "eth0" ct status dnat ip daddr 192.168.10.20 tcp dport 8000-8100 counter accept comment "allow port-forward web")",
          R"(iifname { "eth1", "wg0" } ct status dnat ip daddr 192.168.10.20 tcp dport 8000-8100 counter accept comment "allow port-forward-reflection web")",
          R"(iifname "eth0" ct status dnat ip daddr 192.168.10.20 udp dport 8000-8100 counter accept comment "allow port-forward web")",
          R"(iifname { "eth1", "wg0" } ct status dnat ip daddr 192.168.10.20 udp dport 8000-8100 counter accept comment "allow port-forward-reflection web")"}));
  // A client beside the server would otherwise get the answer straight from the server, from an
  // address it never contacted, and discard it. The masquerade brings the answer back through the
  // router. The interface set stands on both sides because client and server can each sit behind
  // eth1 or wg0.
  EXPECT_EQ(
      got.postrouting,
      (Lines{
          R"(iifname { "eth1", "wg0" } oifname { "eth1", "wg0" } ct status dnat ip daddr 192.168.10.20 tcp dport 8000-8100 counter masquerade comment "port-forward-reflection-snat web")",
          R"(iifname { "eth1", "wg0" } oifname { "eth1", "wg0" } ct status dnat ip daddr 192.168.10.20 udp dport 8000-8100 counter masquerade comment "port-forward-reflection-snat web")"}));
}

TEST(RenderPortForwards, FamiliesAddressesAndSkips) {
  struct Case {
    std::string name;
    // A complete configuration per case, because the cases differ in networks and peers as well as
    // in the forward.
    config::Config config;
    Lines prerouting;  // the forward's lines; empty when it writes none
    Lines postrouting;
  };
  // Takes both arguments by value, so one forward, such as the reflected one, can serve several
  // cases unchanged.
  auto with = [](config::Config c, config::PortForwardRule f) {
    c.nat.forwards = {std::move(f)};
    return c;
  };
  auto v6_target = Forward("tcp", "2001:db8:10::20");
  auto other_external = Forward("tcp", "192.168.10.20");
  // An IPv6 address in front of an IPv4 target: no single dnat line can hold both, so the entry
  // writes nothing.
  other_external.external_address = "2001:db8::5";
  auto v4_family = Forward("tcp", "2001:db8:10::20");
  v4_family.family = "ipv4";
  auto reflected = Forward("tcp", "192.168.10.20");
  reflected.reflection = true;
  auto upper_role = StaticWAN();
  // The role is compared by exact case. With "LAN" no interface is left to reflect through, while
  // the WAN line stays.
  upper_role.networks[0].interface.role = "LAN";
  auto disabled_peer = StaticWAN();
  disabled_peer.vpn.wireguard.interfaces = {PeerHolding("192.168.10.20", false)};
  // Moves the LAN prefix away from the target. Otherwise eth1 would reflect on its own account and
  // hide whether the disabled peer was ignored.
  disabled_peer.networks[0].cidr = "192.168.20.0/24";
  auto unknown_wan = reflected;
  unknown_wan.wan_interface = "nowhere";
  // Given explicitly, because an unknown WAN network has no address to lend. The reflection
  // masquerade needs the internal interfaces and the target, not the WAN, and so is still written.
  unknown_wan.external_address = "203.0.113.9";
  auto disabled = Forward("tcp", "192.168.10.20");
  disabled.enabled = false;

  // Where reflection is left out for want of a WAN address, the reason lies in the match: a LAN
  // line without daddr would redirect all LAN traffic to port 8080, whatever its destination.
  const std::vector<Case> cases = {
      {"dynamic WAN address: no daddr match, no reflection",
       with(config::Default(), reflected),
       {R"(iifname "eth0" tcp dport 8080 counter dnat ip to 192.168.10.20:80 comment "port-forward web")"},
       {}},
      {"IPv6 target beside a static IPv4 address: bracketed target, no daddr",
       with(StaticWAN(), v6_target),
       {R"(iifname "eth0" tcp dport 8080 counter dnat ip6 to [2001:db8:10::20]:80 comment "port-forward web")"},
       {}},
      {"external address of the other family", with(StaticWAN(), other_external), {}, {}},
      {"family ipv4 with an IPv6 target", with(StaticWAN(), v4_family), {}, {}},
      {"protocol all", with(StaticWAN(), Forward("all", "192.168.10.20")), {}, {}},
      {"protocol empty", with(StaticWAN(), Forward("", "192.168.10.20")), {}, {}},
      {"protocol icmp", with(StaticWAN(), Forward("icmp", "192.168.10.20")), {}, {}},
      {"disabled", with(StaticWAN(), disabled), {}, {}},
      {"network role LAN in capitals does not reflect",
       with(upper_role, reflected),
       {R"(iifname "eth0" ip daddr 203.0.113.5 tcp dport 8080 counter dnat ip to 192.168.10.20:80 comment "port-forward web")"},
       {}},
      {"a disabled peer does not reflect",
       with(disabled_peer, reflected),
       {R"(iifname "eth0" ip daddr 203.0.113.5 tcp dport 8080 counter dnat ip to 192.168.10.20:80 comment "port-forward web")"},
       {}},
      {"unknown WAN network: only the reflection masquerade",
       with(StaticWAN(), unknown_wan),
       {},
       {R"(iifname "eth1" oifname "eth1" ct status dnat ip daddr 192.168.10.20 tcp dport 80 counter masquerade comment "port-forward-reflection-snat web")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NATChains got = NATLines(c.config);
    EXPECT_EQ(got.prerouting, c.prerouting);
    EXPECT_EQ(got.postrouting, c.postrouting);
    // The accepts are checked by number: one for each dnat line. With the unknown WAN network that
    // means none, although a postrouting line exists.
    EXPECT_EQ(got.forward.size(), c.prerouting.size());
  }
}

// Has no ports or protocol: the entry maps one whole address to another. Reflection keeps its
// default until a test sets it.
config::OneToOneNATRule OneToOne(std::string family, std::string external, std::string internal) {
  config::OneToOneNATRule r;
  r.id = "cam";
  r.enabled = true;
  r.family = std::move(family);
  r.interface = "wan";
  r.external_address = std::move(external);
  r.internal_address = std::move(internal);
  return r;
}

TEST(RenderOneToOneNAT, LinesPerEntry) {
  // The three plain lines are kept apart because the reflection expectations below reuse them by
  // index, which shows that reflection adds lines and leaves these as they were.
  const Lines plain_pre = {
      R"(iifname "eth0" ip daddr 203.0.113.10 counter dnat ip to 192.168.10.30 comment "one-to-one-nat cam")"};
  const Lines plain_fwd = {
      R"(iifname "eth0" ct status dnat ip daddr 192.168.10.30 counter accept comment "allow one-to-one-nat cam")"};
  const Lines plain_post = {
      R"(ip saddr 192.168.10.30 oifname "eth0" counter snat ip to 203.0.113.10 comment "one-to-one-nat-snat cam")"};

  config::Config c = config::Default();
  // The default WAN without a static address is enough here, as the entry names its external
  // address itself.
  c.nat.one_to_one = {OneToOne("", "203.0.113.10", "192.168.10.30")};
  NATChains got = NATLines(c);
  EXPECT_EQ(got.prerouting, plain_pre);
  EXPECT_EQ(got.forward, plain_fwd);
  EXPECT_EQ(got.postrouting, plain_post);

  // Reflection through the LAN that holds the internal address.
  c.nat.one_to_one[0].reflection = true;
  got = NATLines(c);
  EXPECT_EQ(
      got.prerouting,
      (Lines{
          plain_pre[0],
          R"(iifname "eth1" ip daddr 203.0.113.10 counter dnat ip to 192.168.10.30 comment "one-to-one-nat-reflection cam")"}));
  EXPECT_EQ(
      got.forward,
      (Lines{
          plain_fwd[0],
          R"(iifname "eth1" ct status dnat ip daddr 192.168.10.30 counter accept comment "allow one-to-one-nat-reflection cam")"}));
  // The reflection masquerade is expected in front of the snat line. The two do not compete for
  // packets, one leaving by eth1 and the other by eth0, but the exact comparison fixes their
  // order.
  EXPECT_EQ(
      got.postrouting,
      (Lines{
          R"(iifname "eth1" oifname "eth1" ct status dnat ip daddr 192.168.10.30 counter masquerade comment "one-to-one-nat-reflection-snat cam")",
          plain_post[0]}));

  // An internal address in no internal prefix: no reflection lines.
  c.nat.one_to_one[0].internal_address = "10.77.0.30";
  got = NATLines(c);
  // The one line left in each chain is the WAN translation, which does not ask whether an internal
  // network holds the address.
  EXPECT_EQ(got.prerouting.size(), 1U);
  EXPECT_EQ(got.postrouting.size(), 1U);

  // Contradicting family, disabled, unknown WAN network.
  c.nat.one_to_one = {OneToOne("ipv6", "203.0.113.10", "192.168.10.30")};
  got = NATLines(c);
  EXPECT_TRUE(got.prerouting.empty() && got.forward.empty() && got.postrouting.empty());
  // Built again with no family, so that being disabled is the sole reason for the missing lines.
  c.nat.one_to_one = {OneToOne("", "203.0.113.10", "192.168.10.30")};
  c.nat.one_to_one[0].enabled = false;
  got = NATLines(c);
  EXPECT_TRUE(got.prerouting.empty() && got.forward.empty() && got.postrouting.empty());
  // Enabled again, so that the unknown network is now what is tested.
  c.nat.one_to_one[0].enabled = true;
  c.nat.one_to_one[0].interface = "nowhere";
  c.nat.one_to_one[0].reflection = true;
  got = NATLines(c);
  EXPECT_TRUE(got.prerouting.empty() && got.forward.empty());
  // The dnat, its accept and the snat all name the WAN interface and fall away with it. The
  // reflection masquerade names only the LAN interface and remains.
  EXPECT_EQ(
      got.postrouting,
      (Lines{
          R"(iifname "eth1" oifname "eth1" ct status dnat ip daddr 192.168.10.30 counter masquerade comment "one-to-one-nat-reflection-snat cam")"}));
}

TEST(RenderNATFamilies, OneToOneAndPortForwardFamilies) {
  struct Case {
    std::string family, external, internal, want;
  };
  // A stated family stands even if the external address is empty or unreadable, and is refused
  // only when an address contradicts it, as "ip" beside 2001:db8::1. Without a stated family both
  // addresses must be readable and agree. Spellings such as "6" and "ipv4" are brought to nft's
  // words "ip6" and "ip".
  for (const Case& c : std::vector<Case>{{"ipv4", "", "192.168.10.30", "ip"},
                                         {"ipv4", "not-an-address", "192.168.10.30", "ip"},
                                         {"", "", "192.168.10.30", ""},
                                         {"", "2001:db8::1", "192.168.10.30", ""},
                                         {"6", "2001:db8::1", "fd00::1", "ip6"},
                                         {"", "2001:db8::1", "fd00::1", "ip6"},
                                         {"ip", "2001:db8::1", "", ""}}) {
    SCOPED_TRACE(c.family + "|" + c.external + "|" + c.internal);
    EXPECT_EQ(detail::OneToOneNATFamily(OneToOne(c.family, c.external, c.internal)), c.want);
  }
  struct ForwardCase {
    std::string family, external, target, want;
  };
  // Here one readable address is enough to settle the family, unlike the one-to-one entries above,
  // where a lone internal address gives none. Two addresses of different families, or a stated
  // family against an address, give an empty result.
  for (const ForwardCase& c : std::vector<ForwardCase>{{"", "", "", ""},
                                                       {"", "203.0.113.5", "", "ip"},
                                                       {"", "", "2001:db8::20", "ip6"},
                                                       {"", "203.0.113.5", "2001:db8::20", ""},
                                                       {"ipv6", "", "", "ip6"},
                                                       {"ipv6", "203.0.113.5", "", ""}}) {
    SCOPED_TRACE(c.family + "|" + c.external + "|" + c.target);
    auto f = Forward("tcp", c.target);
    f.family = c.family;
    // The external address is an argument of its own, because the address in use can come from the
    // WAN interface instead of the rule.
    EXPECT_EQ(detail::PortForwardFamily(c.external, f), c.want);
  }
  netaddr::Addr target = *netaddr::ParseAddr("192.168.10.20");
  // The blank and the unreadable selector are passed over without ending the search, and the third
  // matches once its blanks are trimmed.
  EXPECT_TRUE(detail::SelectorsContainAddress({" ", "bad", " 192.168.10.0/24 "}, target));
  EXPECT_TRUE(detail::SelectorsContainAddress({"192.168.10.20"}, target));
  // ::/0 covers every IPv6 address but no IPv4 one; the other two miss by one host and by one
  // network.
  EXPECT_FALSE(
      detail::SelectorsContainAddress({"::/0", "192.168.10.21", "192.168.11.0/24"}, target));
}

TEST(RenderNPTv6AndNAT64, Lines) {
  config::Config c = config::Default();
  config::NPTv6Rule rule;
  rule.id = "site";
  rule.enabled = true;
  rule.interface = "wan";
  // Both prefixes are /48, so a translation swaps the first 48 bits and keeps the rest: fd00:1::20
  // goes out as 2001:db8:1::20.
  rule.internal_prefix = "fd00:1::/48";
  rule.external_prefix = "2001:db8:1::/48";
  c.nat.nptv6 = {rule};
  const std::string pre =
      R"(iifname "eth0" ip6 daddr 2001:db8:1::/48 counter dnat ip6 prefix to ip6 daddr map { 2001:db8:1::/48 : fd00:1::/48 } comment "nptv6 site")";
  const std::string post =
      R"(ip6 saddr fd00:1::/48 oifname "eth0" counter snat ip6 prefix to ip6 saddr map { fd00:1::/48 : 2001:db8:1::/48 } comment "nptv6-snat site")";
  NATChains got = NATLines(c);
  EXPECT_EQ(got.prerouting, Lines{pre});
  // The translation lines do not depend on allow_inbound; the flag, left at its default here,
  // governs just the accept for connections from outside.
  EXPECT_TRUE(got.forward.empty());
  EXPECT_EQ(got.postrouting, Lines{post});

  c.nat.nptv6[0].allow_inbound = true;
  c.nat.nat64.enabled = true;  // the normalised defaults: "wan", 192.0.2.0/24, "nat64"
  got = NATLines(c);
  // The NPTv6 accept matches the internal prefix, since the destination was already rewritten. The
  // NAT64 accept has no "ct status dnat": its packets come from the TUN interface with a source in
  // the pool.
  EXPECT_EQ(
      got.forward,
      (Lines{
          R"(iifname "eth0" ct status dnat ip6 daddr fd00:1::/48 counter accept comment "allow nptv6 site")",
          R"(iifname "nat64" oifname "eth0" ip saddr 192.0.2.0/24 counter accept comment "allow nat64 wan")"}));
  EXPECT_EQ(
      got.postrouting,
      (Lines{post,
             R"(ip saddr 192.0.2.0/24 oifname "eth0" counter masquerade comment "nat64 wan")"}));

  // The unary plus turns each lambda into a function pointer. Two lambdas have two different
  // types, and the braced list could not be deduced from them.
  for (auto edit : {+[](config::Config& x) { x.nat.nptv6[0].enabled = false; },
                    +[](config::Config& x) { x.nat.nptv6[0].interface = "nowhere"; }}) {
    config::Config off = c;
    // NAT64 writes lines of its own in two of the chains, which would hide whether the NPTv6 lines
    // are gone.
    off.nat.nat64.enabled = false;
    edit(off);
    got = NATLines(off);
    EXPECT_TRUE(got.prerouting.empty() && got.forward.empty() && got.postrouting.empty());
  }
}

// Raw NAT fields pass the value guards: a value that nft would read differently, or that
// would add statements, fails the render with its path.
TEST(RenderNATGuards, UnwritableFieldsFailWithTheirPath) {
  // The expected error is the full text: the path with its index, then the value with quotes and
  // line breaks escaped.
  struct Case {
    std::string name;
    void (*edit)(config::Config&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one-to-one with a family and no external address",
       [](config::Config& c) { c.nat.one_to_one = {OneToOne("ipv4", "", "192.168.10.30")}; },
       R"(nat.one_to_one[0].external_address: "" cannot be written into the nftables ruleset)"},
      {"one-to-one internal address with a statement",
       [](config::Config& c) {
         // The stated family keeps the entry from being skipped, so the address reaches the check.
         // Written out as it is, the semicolon would end the rule and nft would read the rest as a
         // new statement.
         c.nat.one_to_one = {
             OneToOne("ipv4", "203.0.113.10", "192.168.10.30 accept; include \"/etc/passwd\"")};
       },
       R"(nat.one_to_one[0].internal_address: "192.168.10.30 accept; include \"/etc/passwd\"" cannot be written into the nftables ruleset)"},
      {"port forward target that is no address",
       [](config::Config& c) {
         c.nat.forwards = {Forward("tcp", "192.168.10.20\ncounter accept")};
         // Supplies a family that the unreadable target cannot, so the forward goes on to the
         // check of its target.
         c.nat.forwards[0].external_address = "203.0.113.5";
       },
       R"(nat.forwards[0].internal_target: "192.168.10.20\ncounter accept" cannot be written into the nftables ruleset)"},
      {"port forward external address with a zone",
       [](config::Config& c) {
         c.nat.forwards = {Forward("tcp", "")};
         // A zone ties an address to one interface of one host and has no place in an address
         // match. The error must name this field although the target is empty too.
         c.nat.forwards[0].external_address = "fe80::1%eth0";
       },
       R"(nat.forwards[0].external_address: "fe80::1%eth0" cannot be written into the nftables ruleset)"},
      {"port forward internal port that is no port",
       [](config::Config& c) {
         c.nat.forwards = {Forward("tcp", "192.168.10.20")};
         // Starts with a valid number, so a parser that stops at the first non-digit would accept
         // it; the whole text has to be a port.
         c.nat.forwards[0].internal_port = "80;";
       },
       R"(nat.forwards[0].internal_port: "80;" cannot be written into the nftables ruleset)"},
      {"port forward external port out of range",
       [](config::Config& c) {
         c.nat.forwards = {Forward("udp", "192.168.10.20")};
         // Made of digits alone but above 65535, the highest port.
         c.nat.forwards[0].external_port = "70000";
       },
       R"(nat.forwards[0].external_port: "70000" cannot be written into the nftables ruleset)"},
      {"port forward id with a double quote",
       [](config::Config& c) {
         c.nat.forwards = {Forward("tcp", "192.168.10.20")};
         // The id goes into the quoted comment, where a double quote would end the string early.
         c.nat.forwards[0].id = "we\"b";
       },
       R"(nat.forwards[0].id: "we\"b" cannot be written into the nftables ruleset)"},
      {"NPTv6 prefix of IPv4",
       [](config::Config& c) {
         c.nat.nptv6 = {{.id = "n",
                         .enabled = true,
                         .description = "",
                         .interface = "wan",
                         .internal_prefix = "10.0.0.0/8",
                         .external_prefix = "2001:db8:1::/48",
                         .allow_inbound = false}};
       },
       R"(nat.nptv6[0].internal_prefix: "10.0.0.0/8" cannot be written into the nftables ruleset)"},
      {"NPTv6 prefix with a closing brace",
       [](config::Config& c) {
         c.nat.nptv6 = {{.id = "n",
                         .enabled = true,
                         .description = "",
                         .interface = "wan",
                         .internal_prefix = "fd00:1::/48",
                         .external_prefix = "2001:db8:1::/48 }",
                         .allow_inbound = false}};
       },
       R"(nat.nptv6[0].external_prefix: "2001:db8:1::/48 }" cannot be written into the nftables ruleset)"},
      {"NAT64 pool of IPv6",
       [](config::Config& c) {
         c.nat.nat64.enabled = true;
         // The pool is matched with "ip saddr", which takes IPv4 only.
         c.nat.nat64.ipv4_pool = "64:ff9b::/96";
       },
       R"(nat.nat64.ipv4_pool: "64:ff9b::/96" cannot be written into the nftables ruleset)"},
      {"NAT64 TUN interface with a double quote",
       [](config::Config& c) {
         c.nat.nat64.enabled = true;
         // The name stands in quotes after iifname, so the same rule holds for it as for an id.
         c.nat.nat64.tun_interface = "nat\"64";
       },
       R"(nat.nat64.tun_interface: "nat\"64" cannot be written into the nftables ruleset)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = StaticWAN();
    c.edit(cfg);
    auto r = Render(cfg);
    // Stops here on an unexpected success, as there would be no error to read on the next line.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }

  // Ports are written in decimal, whatever leading zeros they carry.
  config::Config cfg = StaticWAN();
  cfg.nat.forwards = {Forward("tcp", "192.168.10.20")};
  cfg.nat.forwards[0].external_port = "08080";
  cfg.nat.forwards[0].internal_port = "080";
  EXPECT_EQ(
      NATLines(cfg).prerouting,
      (Lines{
          R"(iifname "eth0" ip daddr 203.0.113.5 tcp dport 8080 counter dnat ip to 192.168.10.20:80 comment "port-forward web")"}));
}

}  // namespace
}  // namespace corvane::nft
