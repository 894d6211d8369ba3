// Served networks, instances, paths, tags and the artifact record.
#include "dhcpdns/dnsmasq/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/config.h"

namespace corvane::dnsmasq {
namespace {

// Has DHCP off, so it is served only when the configuration wants DNS or router advertisements.
config::NetworkConfig Network(std::string id, std::string name, std::string address,
                              std::string role = "lan") {
  config::NetworkConfig network;
  network.id = std::move(id);
  network.interface.name = std::move(name);
  network.interface.role = std::move(role);
  network.interface.mode = "static";
  network.interface.address = std::move(address);
  return network;
}

// The range is the same whatever the address, since the tests here check instances, paths and
// interfaces rather than leases.
config::NetworkConfig DHCPNetwork(std::string id, std::string name, std::string address) {
  config::NetworkConfig network = Network(std::move(id), std::move(name), std::move(address));
  network.dhcp.enabled = true;
  network.dhcp.range_start = "10.0.0.10";
  network.dhcp.range_end = "10.0.0.20";
  return network;
}

// Takes the network by value so that it can wrap the result of another builder directly.
config::NetworkConfig InVRF(config::NetworkConfig network, std::string vrf, int64_t table) {
  network.interface.vrf = config::VRFConfig{std::move(vrf), table};
  return network;
}

// Keeps the artifact's order, so comparing the result checks the order of the instances as well as
// their presence.
std::vector<std::string> IDs(const Artifact& artifact) {
  std::vector<std::string> ids;
  for (const Instance& instance : artifact.instances) ids.push_back(instance.id);
  return ids;
}

// The cases reach each branch of the encoder: bytes kept as they are, the two short escapes,
// characters of two and four bytes, undecodable bytes and the empty text.
TEST(DnsmasqTag, EncodesEveryCharacterOutsideLettersDigitsAndDash) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"lan", "lan"},
      {"Guest-2", "Guest-2"},
      {"guest_wifi", "guest_x5fwifi"},
      {"iot.lan", "iot_x2elan"},
      {" ", "_u0020"},
      {"\xc3\xbc", "_u00fc"},             // ü
      {"a\xf0\x9f\x98\x80", "a_u1f600"},  // a non-BMP character keeps all its digits
      {"x\xff"
       "y",
       "x_ufffdy"},                  // an invalid byte is U+FFFD
      {"\xe2\x82", "_ufffd_ufffd"},  // a cut sequence: each byte on its own
      {"a/b#c", "a_u002fb_u0023c"},
      {"", "network"},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, as all the cases share one expectation.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DnsmasqTag(c.in), c.want);
  }
}

// Each network drops out for a different reason: "wan" by its role, "lan" because nothing asks for
// it to be served, and "noaddr" because it has no address.
TEST(Render, WantingNothingGivesDisabledArtifactWithDefaultPaths) {
  config::Config config;
  config::NetworkConfig wan = DHCPNetwork("wan", "eth0", "203.0.113.2/24");
  // DHCP is on here, so the role alone keeps this network from being served.
  wan.interface.role = "wan";
  config.networks = {wan, Network("lan", "eth1", "192.168.1.1/24"),
                     DHCPNetwork("noaddr", "eth2", "")};
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  // "enabled" is written even when false, while the empty config, interfaces and instances are
  // omitted, so the whole record is these four keys.
  EXPECT_EQ(json::Encode(*artifact),
            R"({"enabled":false,"config_path":"/run/vantel-router/dnsmasq/vantel-dnsmasq.conf",)"
            R"("pid_path":"/run/vantel-router/dnsmasq/vantel-dnsmasq.pid",)"
            R"("lease_path":"/run/vantel-router/dnsmasq/vantel-dnsmasq.leases"})");
}

// Three separate wishes, a domain, router advertisements and DNS64, each meet a configuration with
// no network to serve, and each must give the same error instead of a disabled artifact.
TEST(Render, RefusesDNSServiceWithoutServedNetwork) {
  const std::string want =
      "DNS service records or security filtering require at least one bindable LAN/OPT network";
  config::Config domain_only;
  domain_only.dns.domain = "lan";
  config::Config advertisements;
  // Without an address this network cannot be served, although its role fits.
  advertisements.networks = {Network("lan", "eth1", "")};
  advertisements.ipv6.enabled = true;
  advertisements.ipv6.mode = "dhcpv6-pd";
  // The prefix names a network that is not configured. RenderFrom still sees it, because it asks
  // with a null network id, and so reports the error.
  advertisements.ipv6.lan_prefixes = {{"elsewhere", true, 0, false, false, true}};
  config::Config nat64;
  nat64.nat.nat64.enabled = true;  // DNS64 is on unless switched off
  for (const config::Config* config : {&domain_only, &advertisements, &nat64}) {
    auto artifact = Render(*config);
    ASSERT_FALSE(artifact);
    EXPECT_EQ(artifact.error().Text(), want);
  }
}

TEST(Render, ServesNetworkWithoutDHCPWhenDNSIsWanted) {
  config::Config config;
  config.networks = {Network("lan", "eth1", "192.168.1.1/24"),
                     Network("guest", "eth2", "192.168.2.1/24", "opt"),
                     Network("dmz", "eth3", "192.168.3.1/24", "LAN")};  // the role is exact
  // The domain alone makes DNS wanted, which is what gets the two networks without DHCP served.
  config.dns.domain = "lan";
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  EXPECT_TRUE(artifact->enabled);
  EXPECT_EQ(artifact->interfaces, (std::vector<std::string>{"eth1", "eth2"}));
  EXPECT_NE(artifact->config.str().find("interface=eth1\nlisten-address=192.168.1.1\n"),
            std::string::npos);
  EXPECT_EQ(artifact->config.str().find("dhcp-range="), std::string::npos);
}

// The networks are listed out of order on purpose: blue/200 comes before blue/100, and the default
// group's first network is third. The expected ids therefore come from the sorting of the group
// keys, not from the configuration.
TEST(Render, GroupsByVRFNameAndTableWithDefaultFirst) {
  config::Config config;
  config.networks = {
      InVRF(DHCPNetwork("b1", "eth5", "10.1.0.1/24"), "blue", 200),
      InVRF(DHCPNetwork("a1", "eth4", "10.2.0.1/24"), "blue", 100),
      DHCPNetwork("lan", "eth2", "192.168.1.1/24"),
      InVRF(DHCPNetwork("a2", "eth3", "10.3.0.1/24"), "blue", 100),
      InVRF(DHCPNetwork("spaces", "eth1", "192.168.9.1/24"), "   ", 5),
      InVRF(DHCPNetwork("red", "eth6", "10.4.0.1/24"), "red.zone", 7),
  };
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  EXPECT_EQ(IDs(*artifact), (std::vector<std::string>{"default", "dhcp", "vrf-blue-100",
                                                      "vrf-blue-200", "vrf-red_x2ezone-7"}));
  // The default group's DHCP beside it, its leases where one instance kept them.
  const Instance& dhcp = artifact->instances[1];
  // eth1 comes from "spaces", whose blank VRF name puts it in the default group beside "lan". It
  // is configured after eth2 but listed first, as the list is sorted.
  EXPECT_EQ(dhcp.interfaces, (std::vector<std::string>{"eth1", "eth2"}));
  EXPECT_EQ(dhcp.config_path, "/run/vantel-router/dnsmasq/vantel-dnsmasq-dhcp.conf");
  EXPECT_EQ(dhcp.pid_path, "/run/vantel-router/dnsmasq/vantel-dnsmasq-dhcp.pid");
  EXPECT_EQ(dhcp.lease_path, "/run/vantel-router/dnsmasq/vantel-dnsmasq.leases");
  // Unlike the lease file, the query log is not shared with the default instance: this instance
  // names none.
  EXPECT_EQ(dhcp.log_path, "");
  EXPECT_EQ(dhcp.vrf_name, "");
  const Instance& blue = artifact->instances[2];
  // a1 (eth4) and a2 (eth3) share name and table, so they share an instance although another
  // network stands between them. This list is sorted, unlike the text checked next.
  EXPECT_EQ(blue.interfaces, (std::vector<std::string>{"eth3", "eth4"}));
  // Configuration order inside the group: a1 before a2.
  EXPECT_LT(blue.config.str().find("interface=eth4"), blue.config.str().find("interface=eth3"));
  EXPECT_EQ(blue.vrf_name, "blue");
  EXPECT_EQ(blue.vrf_table, 100);
  EXPECT_EQ(blue.config_path, "/run/vantel-router/dnsmasq/vantel-dnsmasq-vrf-blue-100.conf");
  EXPECT_EQ(blue.pid_path, "/run/vantel-router/dnsmasq/vantel-dnsmasq-vrf-blue-100.pid");
  EXPECT_EQ(blue.lease_path, "/run/vantel-router/dnsmasq/vantel-dnsmasq-vrf-blue-100.leases");
  EXPECT_EQ(blue.log_path, "/var/log/vantel-router/dnsmasq/vantel-dnsmasq-vrf-blue-100.log");
  const Instance& def = artifact->instances[0];
  // The default and DHCP instances cover the same two interfaces, one for DNS and the other for
  // DHCP.
  EXPECT_EQ(def.interfaces, (std::vector<std::string>{"eth1", "eth2"}));
  EXPECT_EQ(artifact->config, def.config);
  EXPECT_EQ(artifact->config.str().data(), def.config.str().data());  // one buffer, not a copy
  EXPECT_EQ(artifact->interfaces, def.interfaces);
  for (const Instance& instance : artifact->instances) EXPECT_TRUE(instance.enabled);
}

// "zeta" is configured first and has the lower table, yet "vrf-alpha-2" sorts before "vrf-zeta-1"
// and supplies the top-level fields. A VRF group also gets no DHCP instance of its own: two groups
// give two ids.
TEST(Render, TakesTopLevelFieldsFromLowestVRFInstanceWithoutDefault) {
  config::Config config;
  config.networks = {InVRF(DHCPNetwork("b", "eth2", "10.1.0.1/24"), "zeta", 1),
                     InVRF(DHCPNetwork("a", "eth1", "10.2.0.1/24"), "alpha", 2)};
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  EXPECT_EQ(IDs(*artifact), (std::vector<std::string>{"vrf-alpha-2", "vrf-zeta-1"}));
  EXPECT_EQ(artifact->config_path, artifact->instances[0].config_path);
  EXPECT_EQ(artifact->lease_path, "/run/vantel-router/dnsmasq/vantel-dnsmasq-vrf-alpha-2.leases");
  EXPECT_EQ(artifact->interfaces, (std::vector<std::string>{"eth1"}));
}

// Two networks on eth1 must give two entries, so the list keeps one per network; collecting the
// names in a set would lose one.
TEST(Render, ListsEveryNetworksInterfaceSortedWithoutDeduplication) {
  config::Config config;
  config.networks = {DHCPNetwork("c", "eth2", "10.3.0.1/24"),
                     DHCPNetwork("a", "eth1", "10.1.0.1/24"),
                     DHCPNetwork("b", "eth1", "10.2.0.1/24")};
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  EXPECT_EQ(artifact->interfaces, (std::vector<std::string>{"eth1", "eth1", "eth2"}));
}

TEST(Render, EncodesInstanceRecordWithItsKeys) {
  config::Config config;
  config.networks = {InVRF(DHCPNetwork("a", "eth1", "10.1.0.1/24"), "blue", 100)};
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  // A copy, so that the text can be replaced without touching the artifact.
  Instance instance = artifact->instances[0];
  // A short fixed text keeps the expected JSON independent of what the renderer writes.
  instance.config = "x\n";
  EXPECT_EQ(json::Encode(instance),
            R"({"id":"vrf-blue-100","enabled":true,"config":"x\n",)"
            R"("config_path":"/run/vantel-router/dnsmasq/vantel-dnsmasq-vrf-blue-100.conf",)"
            R"("pid_path":"/run/vantel-router/dnsmasq/vantel-dnsmasq-vrf-blue-100.pid",)"
            R"("lease_path":"/run/vantel-router/dnsmasq/vantel-dnsmasq-vrf-blue-100.leases",)"
            R"("log_path":"/var/log/vantel-router/dnsmasq/vantel-dnsmasq-vrf-blue-100.log",)"
            R"("interfaces":["eth1"],"vrf_name":"blue","vrf_table":100})");
  Instance bare;
  bare.id = "default";
  // Only id and enabled lack kOmitEmpty, so they alone remain; a vrf_table of 0 counts as empty.
  EXPECT_EQ(json::Encode(bare), R"({"id":"default","enabled":false})");
}

TEST(Render, NeverChangesItsInput) {
  config::Config config;
  // The blanks around the id and the name give normalisation something to trim, so a render that
  // worked on its input in place would show up in the comparison below.
  config.networks = {DHCPNetwork(" lan ", " eth1 ", "10.1.0.1/24")};
  const config::Config before = config;
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  EXPECT_EQ(config, before);
  // The trimmed name shows that normalisation did run, on the copy.
  EXPECT_NE(artifact->config.str().find("interface=eth1\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane::dnsmasq
