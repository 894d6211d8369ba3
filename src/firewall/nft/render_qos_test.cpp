// The QoS classify chain and DNS custody, as exact lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/netaddr/ip.h"
#include "config/config.h"
#include "config/default.h"
#include "firewall/nft/render.h"
#include "firewall/nft/test_fixtures.h"

namespace corvane::nft {
namespace {

using Lines = std::vector<std::string>;

using testing::RenderedText;

// Enabled and tied to the class that WithQoS defines. With an empty protocol and no further field
// set, the rule matches all packets.
config::QoSRule QoSRule(std::string id, std::string protocol) {
  config::QoSRule r;
  r.id = std::move(id);
  r.enabled = true;
  r.protocol = std::move(protocol);
  r.class_id = "realtime";
  return r;
}

// The default networks stay in place, and the tests use lan on eth1 from them. The class sits at
// index 0, as the expected error path qos.classes[0] needs.
config::Config WithQoS(std::vector<config::QoSRule> rules) {
  config::Config c = config::Default();
  c.qos.classes = {{.id = "realtime",
                    .description = "",
                    .priority = 1,
                    .bandwidth_min_kbps = 0,
                    .bandwidth_max_kbps = 0,
                    .dscp = "ef"}};
  c.qos.rules = std::move(rules);
  return c;
}

// The id has to be the one the rules use as device_id; with another id they would find no device
// and write no line.
config::DeviceIdentity Device(std::vector<config::DeviceIdentityBinding> bindings) {
  config::DeviceIdentity d;
  d.id = "phone";
  d.bindings = std::move(bindings);
  return d;
}

// Nothing in the rule fixes a family, so it gives an ip and an ip6 line. The text searched for
// runs on into the head of the input chain, which pins the chain's position directly before it as
// well as the spacing.
TEST(RenderQoS, WorkedExampleAndChainFrame) {
  auto voip = QoSRule("voip", "udp");
  voip.ports = {"5060"};
  voip.network_id = "lan";
  std::string text = RenderedText(WithQoS({voip}));
  EXPECT_NE(text.find("  chain qos_classify {\n"
                      "    type filter hook prerouting priority -150; policy accept;\n"
                      "    iifname \"eth1\" udp dport 5060 counter ip dscp set ef comment \"qos "
                      "voip class realtime\"\n"
                      "    iifname \"eth1\" udp dport 5060 counter ip6 dscp set ef comment \"qos "
                      "voip class realtime\"\n"
                      "  }\n\n"
                      "  chain input {\n"),
            std::string::npos);
  EXPECT_LT(text.find("chain protection_gate"), text.find("chain qos_classify"));
}

TEST(RenderQoS, ClassifierVariants) {
  struct Case {
    std::string name;
    config::Config config;
    Lines want;  // the chain's rule lines; empty: no chain at all
  };
  auto only_network = QoSRule("r", "");
  only_network.network_id = "lan";
  auto v4_source = QoSRule("r", "");
  v4_source.source = "192.168.10.20";
  // An IPv4 source and an IPv6 protocol cannot both hold, so the only combination is dropped, and
  // the chain with it.
  auto icmpv6_v4 = QoSRule("r", "icmpv6");
  icmpv6_v4.source = "192.168.10.20";
  auto both = QoSRule("r", "tcp_udp");
  // The spaces and the leading zero must not reach the ruleset: " 0443 " is written as 443.
  both.ports = {"80", " 0443 "};
  auto all_with_ports = QoSRule("r", "all");
  all_with_ports.ports = {"80"};
  auto device = QoSRule("r", "icmp");
  device.device_id = "phone";
  auto on_lan = device;
  on_lan.network_id = "lan";
  // Without icmp a MAC match is open to both families, which is why the lease cases expect an ip
  // and an ip6 line for one MAC.
  on_lan.protocol = "";

  auto bound = WithQoS({device});
  // Two of the four bindings remain. The MAC is rewritten with colons in lower case and takes the
  // family ip from icmp; the IPv6 address filed under "ipv4" disagrees with icmp, and a hostname
  // gives no match.
  bound.devices = {Device({{"mac", "00-11-22-AA-BB-CC", "", ""},
                           {"ipv4", " 192.168.10.20 ", "", ""},
                           {"ipv4", "2001:db8::20", "", ""},
                           {"hostname", "phone.lan", "", ""}})};
  auto leased = WithQoS({on_lan});
  leased.networks[0].dhcp.static_leases = {{"l1", "00:11:22:aa:bb:cc", "192.168.10.21", ""}};
  // The copy gets a lease with the same id l1, so only the network tells the two leases apart.
  config::NetworkConfig other = leased.networks[0];
  other.id = "iot";
  other.interface.name = "eth2";
  other.dhcp.static_leases = {{"l1", "00:11:22:33:44:55", "10.20.0.21", ""}};
  leased.networks.push_back(other);
  leased.devices = {Device({{"static_lease", "l1", "", ""},
                            {"mac", "00:11:22:aa:bb:cc", "", ""},
                            {"ipv4", "192.168.10.99", "iot", ""},
                            {"mac", "00:11:22:33:44:55:66:77", "", ""}})};
  auto all_networks = leased;
  all_networks.qos.rules[0].network_id = "";
  auto unknown_device = WithQoS({device});
  unknown_device.devices = {Device({{"hostname", "phone.lan", "", ""}})};
  auto no_such_device = WithQoS({device});
  auto later_class = WithQoS({QoSRule("r", "")});
  // Shares its id with the class from WithQoS; the expected 1 shows that le has replaced ef.
  later_class.qos.classes.push_back({.id = "realtime",
                                     .description = "",
                                     .priority = 2,
                                     .bandwidth_min_kbps = 0,
                                     .bandwidth_max_kbps = 0,
                                     .dscp = "le"});
  auto disabled = QoSRule("r", "");
  disabled.enabled = false;
  auto unknown_class = QoSRule("r", "");
  unknown_class.class_id = "bulk";

  const std::vector<Case> cases = {
      {"network only, written for both families",
       WithQoS({only_network}),
       {R"(iifname "eth1" counter ip dscp set ef comment "qos r class realtime")",
        R"(iifname "eth1" counter ip6 dscp set ef comment "qos r class realtime")"}},
      {"an IPv4 source, IPv4 only",
       WithQoS({v4_source}),
       {R"(ip saddr 192.168.10.20 counter ip dscp set ef comment "qos r class realtime")"}},
      {"icmpv6 with an IPv4 source", WithQoS({icmpv6_v4}), {}},
      {"icmpv6 alone, IPv6 only",
       WithQoS({QoSRule("r", "icmpv6")}),
       {R"(ip6 nexthdr icmpv6 counter ip6 dscp set ef comment "qos r class realtime")"}},
      {"tcp_udp: all tcp lines first; ports in decimal",
       WithQoS({both}),
       {R"(tcp dport { 80, 443 } counter ip dscp set ef comment "qos r class realtime")",
        R"(tcp dport { 80, 443 } counter ip6 dscp set ef comment "qos r class realtime")",
        R"(udp dport { 80, 443 } counter ip dscp set ef comment "qos r class realtime")",
        R"(udp dport { 80, 443 } counter ip6 dscp set ef comment "qos r class realtime")"}},
      {"protocol all ignores ports; no match at all",
       WithQoS({all_with_ports}),
       {R"(counter ip dscp set ef comment "qos r class realtime")",
        R"(counter ip6 dscp set ef comment "qos r class realtime")"}},
      {"device bindings in order; icmp is IPv4 only",
       bound,
       {R"(ether saddr 00:11:22:aa:bb:cc ip protocol icmp counter ip dscp set ef comment "qos r class realtime")",
        R"(ip saddr 192.168.10.20 ip protocol icmp counter ip dscp set ef comment "qos r class realtime")"}},
      {"static lease of the rule's network, its MAC once; other networks' bindings ignored",
       leased,
       {R"(iifname "eth1" ip saddr 192.168.10.21 counter ip dscp set ef comment "qos r class realtime")",
        R"(iifname "eth1" ether saddr 00:11:22:aa:bb:cc counter ip dscp set ef comment "qos r class realtime")",
        R"(iifname "eth1" ether saddr 00:11:22:aa:bb:cc counter ip6 dscp set ef comment "qos r class realtime")"}},
      {"without a network, leases of every network in network order",
       all_networks,
       {R"(ip saddr 192.168.10.21 counter ip dscp set ef comment "qos r class realtime")",
        R"(ether saddr 00:11:22:aa:bb:cc counter ip dscp set ef comment "qos r class realtime")",
        R"(ether saddr 00:11:22:aa:bb:cc counter ip6 dscp set ef comment "qos r class realtime")",
        R"(ip saddr 10.20.0.21 counter ip dscp set ef comment "qos r class realtime")",
        R"(ether saddr 00:11:22:33:44:55 counter ip dscp set ef comment "qos r class realtime")",
        R"(ether saddr 00:11:22:33:44:55 counter ip6 dscp set ef comment "qos r class realtime")",
        R"(ip saddr 192.168.10.99 counter ip dscp set ef comment "qos r class realtime")"}},
      {"a device with only a hostname binding", unknown_device, {}},
      {"a device id that names no device", no_such_device, {}},
      {"the later of two classes with one id; le written as its number",
       later_class,
       {R"(counter ip dscp set 1 comment "qos r class realtime")",
        R"(counter ip6 dscp set 1 comment "qos r class realtime")"}},
      {"disabled rule", WithQoS({disabled}), {}},
      {"unknown class", WithQoS({unknown_class}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = RenderedText(c.config);
    EXPECT_EQ(testing::ChainLines(text, "qos_classify"), c.want);
    // An empty want must mean that the chain is missing, not that its frame stands there without
    // rules, so the name is searched for in the whole text.
    EXPECT_EQ(text.find("qos_classify") != std::string::npos, !c.want.empty());
  }
}

TEST(RenderQoS, UnwritableValuesFailAndLongCommentsAreCut) {
  struct Case {
    std::string name;
    void (*edit)(config::Config&);
    std::string error;
  };
  // Each edit spoils a value of a rule that would otherwise render. That matters because ids and
  // DSCP are checked only for rules that have a line to write.
  const std::vector<Case> cases = {
      {"unknown DSCP name", [](config::Config& c) { c.qos.classes[0].dscp = "x;"; },
       R"(qos.classes[0].dscp: "x;" cannot be written into the nftables ruleset)"},
      {"rule id with a double quote", [](config::Config& c) { c.qos.rules[0].id = "a\"b"; },
       R"(qos.rules[0].id: "a\"b" cannot be written into the nftables ruleset)"},
      {"class id with a backslash",
       [](config::Config& c) {
         // Both ids change together; if only one did, the rule would name an unknown class and be
         // skipped without an error.
         c.qos.classes[0].id = "a\\b";
         c.qos.rules[0].class_id = "a\\b";
       },
       R"(qos.rules[0].class_id: "a\\b" cannot be written into the nftables ruleset)"},
      {"port alias id", [](config::Config& c) { c.qos.rules[0].ports = {"web"}; },
       R"(qos.rules[0].ports[0]: "web" cannot be written into the nftables ruleset)"},
      {"zoned device address",
       [](config::Config& c) {
         // An address with a zone is not passed over like a hostname: it parses but cannot be
         // written, and the error names the binding it came from.
         c.qos.rules[0].device_id = "phone";
         c.devices = {Device({{"ipv6", "fe80::1%eth1", "", ""}})};
       },
       R"(devices[0].bindings[0].value: "fe80::1%eth1" cannot be written into the nftables ruleset)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = WithQoS({QoSRule("r", "tcp")});
    c.edit(cfg);
    auto r = Render(cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }

  // Uncut, the text would have 4 + 64 + 7 + 64 = 139 characters. At the limit of 128 the class id
  // keeps 53 of its 64 characters, and the rule id, which comes first, stays whole.
  config::Config cfg = WithQoS({QoSRule(std::string(64, 'r'), "")});
  cfg.qos.classes[0].id = std::string(64, 'c');
  cfg.qos.rules[0].class_id = cfg.qos.classes[0].id;
  Lines lines = testing::ChainLines(RenderedText(cfg), "qos_classify");
  ASSERT_EQ(lines.size(), 2U);
  const std::string comment = "qos " + std::string(64, 'r') + " class " + std::string(53, 'c');
  ASSERT_EQ(comment.size(), 128U);
  EXPECT_EQ(lines[0], "counter ip dscp set ef comment \"" + comment + "\"");
}

// The default configuration has leak protection on.
config::Config LeakProtected() {
  config::Config c = config::Default();
  c.dns.privacy.leak_protection = true;
  return c;
}

TEST(RenderDNSCustody, SetsAndDrops) {
  std::string text = RenderedText(LeakProtected());
  // Each of the two strings ends right before the first element, so its length is also the offset
  // at which the list starts.
  const std::string v4 =
      "  set dns_custody_doh_v4 {\n    type ipv4_addr\n    flags interval\n    elements = { ";
  const std::string v6 =
      "  set dns_custody_doh_v6 {\n    type ipv6_addr\n    flags interval\n    elements = { ";
  size_t at4 = text.find(v4);
  size_t at6 = text.find(v6);
  ASSERT_NE(at4, std::string::npos);
  ASSERT_NE(at6, std::string::npos);
  EXPECT_LT(at6, text.find("  set protection_block_v4 {"));
  // Takes the text up to the next " }\n" and splits it at ", ". For "a, b" the first round finds
  // the comma at 1, keeps "a" and goes on at 3; the second finds none, keeps the rest and stops.
  // The lambda refers to text, so it must run before text is assigned again below.
  auto elements = [&](size_t at, size_t skip) {
    std::string line = text.substr(at + skip, text.find(" }\n", at) - at - skip);
    std::vector<std::string> out;
    for (size_t from = 0; from <= line.size();) {
      size_t comma = line.find(", ", from);
      out.push_back(line.substr(from, comma - from));
      if (comma == std::string::npos) break;
      from = comma + 2;
    }
    return out;
  };
  auto e4 = elements(at4, v4.size());
  auto e6 = elements(at6, v6.size());
  // The counts change with each address added or removed, so the address lists and this test have
  // to be edited together.
  EXPECT_EQ(e4.size(), 38U);
  EXPECT_EQ(e6.size(), 27U);
  EXPECT_EQ(e4.front(), "1.0.0.1/32");
  EXPECT_TRUE(std::is_sorted(e4.begin(), e4.end(), [](const std::string& a, const std::string& b) {
    return netaddr::ParsePrefix(a)->Addr() < netaddr::ParsePrefix(b)->Addr();
  }));
  for (const auto& e : e6) EXPECT_TRUE(e.ends_with("/128")) << e;

  // Six lines for one source: two for the DNS ports, with no family in the match, and two per
  // address set for port 443, once TCP and once UDP.
  const Lines want = {
      R"(iifname "eth1" oifname "eth0" udp dport { 53, 853 } counter drop comment "dns-custody UDP/53 and DoQ bypass")",
      R"(iifname "eth1" oifname "eth0" tcp dport { 53, 853 } counter drop comment "dns-custody TCP/53 and DoT bypass")",
      R"(iifname "eth1" oifname "eth0" ip daddr @dns_custody_doh_v4 tcp dport 443 counter drop comment "dns-custody public DoH HTTPS bypass")",
      R"(iifname "eth1" oifname "eth0" ip daddr @dns_custody_doh_v4 udp dport 443 counter drop comment "dns-custody public DoH HTTP3 bypass")",
      R"(iifname "eth1" oifname "eth0" ip6 daddr @dns_custody_doh_v6 tcp dport 443 counter drop comment "dns-custody public DoH HTTPS bypass")",
      R"(iifname "eth1" oifname "eth0" ip6 daddr @dns_custody_doh_v6 udp dport 443 counter drop comment "dns-custody public DoH HTTP3 bypass")"};
  Lines forward = testing::ChainLines(text, "forward");
  EXPECT_EQ(testing::LinesWith(forward, "dns-custody"), want);
  // Before the established accept, so established flows are cut too.
  EXPECT_EQ(forward[1], want[0]);

  // A second WAN network: every rule leaves through both.
  config::Config two = LeakProtected();
  // The default WAN is networks[1]. The copy keeps its role and differs in id and interface, so
  // both names must join in one set instead of doubling the rules.
  config::NetworkConfig wan2 = two.networks[1];
  wan2.id = "wan2";
  wan2.interface.name = "eth3";
  two.networks.push_back(wan2);
  for (const auto& line :
       testing::LinesWith(testing::ChainLines(RenderedText(two), "forward"), "dns-custody")) {
    EXPECT_TRUE(line.starts_with(R"(iifname "eth1" oifname { "eth0", "eth3" } )")) << line;
  }

  // No WAN interface, or no source interface: the sets stay, the rules go.
  for (auto edit : {+[](config::Config& c) { c.networks[1].interface.name = ""; },
                    +[](config::Config& c) { c.networks[0].interface.role = "wan2"; }}) {
    // Each edit empties one side of the match: the first the WAN side, the second the source side.
    // Starting from a new configuration keeps the first edit out of the second round.
    config::Config c = LeakProtected();
    edit(c);
    std::string t = RenderedText(c);
    EXPECT_NE(t.find("set dns_custody_doh_v4"), std::string::npos);
    // Set names use underscores and the rule comments a hyphen, so this search sees only the
    // rules.
    EXPECT_EQ(t.find("comment \"dns-custody"), std::string::npos);
  }

  // Off: neither sets nor rules.
  config::Config off = config::Default();
  off.dns.privacy.leak_protection = false;
  text = RenderedText(off);
  EXPECT_EQ(text.find("dns_custody"), std::string::npos);
  EXPECT_EQ(text.find("dns-custody"), std::string::npos);
}

}  // namespace
}  // namespace corvane::nft
