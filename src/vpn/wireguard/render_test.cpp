/*
 * Checks Render from a configuration to the finished texts, and ConfigComment on its own. One test
 * compares a decoded sample with golden files; the others build small configurations with
 * Interface and Peer, which give enabled entries that render without error, and then spoil or
 * disable something. The refusal cases and the case with disabled entries belong together: the
 * same kind of bad value must fail the render when it would be written and must be ignored when it
 * would not.
 */
#include "vpn/wireguard/render.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/codec.h"
#include "config/codec.h"
#include "config/config.h"
#include "testing/golden.h"

namespace corvane::wireguard {
namespace {

using corvane::testing::ExpectGolden;
using corvane::testing::ReadTestdata;

// Decodes strictly, so a sample the decoder refuses is reported here with the decoder's own
// message. The caller then goes on with an empty configuration.
config::Config Load(const std::string& name) {
  auto config = config::DecodeStrict(ReadTestdata(WIREGUARD_TESTDATA, name));
  EXPECT_TRUE(config) << config.error().Text();
  return config.value_or(config::Config{});
}

// Port, MTU, addresses and peers keep their defaults, so the rendered text has just the key and
// the SaveConfig line.
config::WireGuardInterface Interface(std::string id, std::string name) {
  config::WireGuardInterface iface;
  iface.id = std::move(id);
  iface.enabled = true;
  iface.name = std::move(name);
  iface.private_key = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
  return iface;
}

// Has no allowed IPs, endpoint or preshared key, so a test sets just the field it is about.
config::WireGuardPeer Peer(std::string id) {
  config::WireGuardPeer peer;
  peer.id = std::move(id);
  peer.enabled = true;
  peer.public_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  return peer;
}

// Peers enabled and disabled, optional lines left out, an interface without enabled
// peers, a disabled interface; the whole set and each file against their goldens.
TEST(RenderWireGuard, MatchesGoldenSetAndFiles) {
  auto set = Render(Load("peers.json"));
  ASSERT_TRUE(set) << set.error().Text();
  ExpectGolden(WIREGUARD_TESTDATA, "peers.set.json", json::Encode(*set, json::Format::kIndent));
  // Guards the loop below: with an empty set, no file would be compared and the test would still
  // pass that part.
  ASSERT_EQ(set->interfaces.size(), 2u);
  for (const InterfaceConfig& iface : set->interfaces) {
    SCOPED_TRACE(iface.name);
    // The final line feed is asserted separately and then cut off, as the golden comparison is
    // made on the text without it.
    ASSERT_TRUE(iface.config.ends_with("\n"));
    std::string text = iface.config;
    text.pop_back();
    ExpectGolden(WIREGUARD_TESTDATA, "peers." + iface.name + ".conf", text);
  }
}

TEST(RenderWireGuard, NothingEnabledGivesEmptySet) {
  config::Config config;
  config::WireGuardInterface off = Interface("off", "wg0");
  off.enabled = false;
  // No interface at all and one disabled interface must give the same result.
  for (const auto& interfaces :
       {std::vector<config::WireGuardInterface>{}, std::vector<config::WireGuardInterface>{off}}) {
    config.vpn.wireguard.interfaces = interfaces;
    auto set = Render(config);
    ASSERT_TRUE(set) << set.error().Text();
    // The empty interface list is left out of the JSON, while "enabled" is written even when
    // false.
    EXPECT_EQ(json::Encode(*set),
              R"({"enabled":false,"config_dir":"/run/vantel-router/wireguard"})");
  }
}

TEST(RenderWireGuard, ZeroPortAndMTULeaveTheirLinesOut) {
  config::Config config;
  config.vpn.wireguard.interfaces = {Interface("a", "wg0")};
  auto set = Render(config);
  ASSERT_TRUE(set) << set.error().Text();
  ASSERT_EQ(set->interfaces.size(), 1u);
  EXPECT_EQ(set->interfaces[0].config,
            "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
            "SaveConfig = false\n");
  // The two forms differ on purpose: the text drops a zero port, whereas the JSON still reports
  // it.
  EXPECT_NE(json::Encode(set->interfaces[0]).find(R"("listen_port":0)"), std::string::npos);
  EXPECT_EQ(set->interfaces[0].peer_count, 0);
}

// wg-quick hands parts of the file to a shell as root: a line break in any written value
// would add a line, and so a command.
TEST(RenderWireGuard, RefusesControlCharactersInWrittenValues) {
  // The mutation gets the interface, whose one peer is reached through peers[0]. The expected text
  // names the field and, for lists, the place of the bad item.
  struct Case {
    const char* name;
    void (*mutate)(config::WireGuardInterface&);
    const char* want;
  };
  const Case cases[] = {
      {"private key",
       [](config::WireGuardInterface& i) { i.private_key = "k\nPostUp = touch /tmp/owned"; },
       R"(WireGuard interface "road" private_key must not contain control characters)"},
      {"address",
       [](config::WireGuardInterface& i) {
         // The first address is fine, so the index must be 1. A lone carriage return is enough to
         // be refused, as is the escape character in the preshared key row.
         i.addresses = {"10.8.0.1/24", "10.9.0.1/24\rx"};
       },
       R"(WireGuard interface "road" addresses[1] must not contain control characters)"},
      {"public key",
       [](config::WireGuardInterface& i) { i.peers[0].public_key = "a\nPostUp = id"; },
       R"(WireGuard interface "road" peer "laptop" public_key must not contain control characters)"},
      {"preshared key", [](config::WireGuardInterface& i) { i.peers[0].preshared_key = "a\x1b"; },
       R"(WireGuard interface "road" peer "laptop" preshared_key must not contain control characters)"},
      {"allowed ips",
       [](config::WireGuardInterface& i) {
         i.peers[0].allowed_ips = {"10.8.0.2/32\nDNS = 1.1.1.1"};
       },
       R"(WireGuard interface "road" peer "laptop" allowed_ips[0] must not contain control characters)"},
      {"endpoint",
       [](config::WireGuardInterface& i) { i.peers[0].endpoint = "h:1\nPreDown = reboot"; },
       R"(WireGuard interface "road" peer "laptop" endpoint must not contain control characters)"},
      {"name becomes the file name", [](config::WireGuardInterface& i) { i.name = "wg/0"; },
       R"(WireGuard interface "road" name may contain only ASCII letters, digits, '-', '_' and '.')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config;
    config::WireGuardInterface iface = Interface("road", "wg0");
    // The peer has to be in place before the mutation runs, because several rows change peers[0].
    iface.peers = {Peer("laptop")};
    c.mutate(iface);
    // A good interface comes first, so it has already been rendered when "road" fails. The call
    // must still return an error and not a set holding "first".
    config.vpn.wireguard.interfaces = {Interface("first", "wg1"), iface};
    auto set = Render(config);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Text(), c.want);
  }
}

TEST(RenderWireGuard, ControlCharactersOfDisabledPeersAndInterfacesAreIgnored) {
  config::Config config;
  config::WireGuardInterface iface = Interface("road", "wg0");
  config::WireGuardPeer off = Peer("off");
  off.enabled = false;
  // This value would be refused in an enabled peer; here it must not even be looked at.
  off.public_key = "a\nb";
  iface.peers = {off};
  // The name is no valid interface name, so the render succeeds only if disabled interfaces are
  // skipped before their name is checked.
  config::WireGuardInterface disabled = Interface("spare", "bad\nname");
  disabled.enabled = false;
  config.vpn.wireguard.interfaces = {iface, disabled};
  auto set = Render(config);
  ASSERT_TRUE(set) << set.error().Text();
  // "road" itself remains in the set, although its only peer is disabled.
  EXPECT_EQ(set->interfaces.size(), 1u);
}

TEST(ConfigComment, KeepsTheLabelOnOneLine) {
  // In the third row the text after the line breaks survives, but on the same line, where it is
  // still part of the comment.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"laptop", "laptop"},
      {" a\r\n  b\t", "a b"},
      {"x\n\nPostUp = id", "x PostUp = id"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ConfigComment(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvane::wireguard
