// The rendered tables against the real nft, inside namespaces of the test's own, and one
// traffic test across three of them. Traffic only flows between these namespaces, at
// documentation-range addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/config.h"
#include "config/default.h"
#include "firewall/nft/render.h"
#include "firewall/nft/test_fixtures.h"
#include "testing/golden.h"
#include "testing/netns.h"

namespace corvane::nft {
namespace {

using std::chrono::milliseconds;

TEST(RenderHost, EveryGoldenTextPassesTheNftCheck) {
  // Skips the test, instead of failing it, on a machine where namespaces cannot be made.
  CORVANE_SKIP_WITHOUT_NETNS();
  corvane::testing::NetnsLab lab;
  auto ns = lab.Add("check");
  ASSERT_TRUE(ns) << ns.error().Text();
  for (const auto& f : testing::GoldenFixtures()) {
    SCOPED_TRACE(f.name);
    std::string golden = corvane::testing::ReadTestdata(NFT_TESTDATA, f.name + ".nft") + "\n";
    // With -c nft parses and checks the text but applies nothing, so all fixtures can share one
    // namespace without their tables meeting.
    auto out = (*ns)->Run({"nft", "-c", "-f", "-"}, golden);
    // EXPECT, so one rejected fixture does not hide the result of the others.
    EXPECT_TRUE(out) << (out ? "" : out.error().Text());
  }
}

TEST(RenderHost, CombinedTableLoadsAndListsBack) {
  CORVANE_SKIP_WITHOUT_NETNS();
  corvane::testing::NetnsLab lab;
  auto ns = lab.Add("load");
  ASSERT_TRUE(ns) << ns.error().Text();
  auto ruleset = Render(testing::CombinedFixture());
  ASSERT_TRUE(ruleset) << ruleset.error().Text();
  // Loads for real this time, which a later listing needs: it then shows what the kernel holds,
  // not the text that was sent.
  auto load = (*ns)->Run({"nft", "-f", "-"}, ruleset->text);
  ASSERT_TRUE(load) << load.error().Text();
  auto list = (*ns)->Run({"nft", "list", "table", "inet", "vantel"});
  ASSERT_TRUE(list) << list.error().Text();
  // A sample of each kind: sets, chains, and rules from several sections. The strings follow the
  // way nft prints them back.
  for (std::string_view want :
       {"set addr_alias_office_lan_v4", "set addr_alias_blocked_v4", "set protection_block_v6",
        "set ip_reputation_block_v4", "chain ip_reputation", "chain input", "chain forward",
        "chain output", "chain prerouting", "chain postrouting",
        R"(comment "rule ssh-admin")", R"(log prefix "vantel block-iot " drop)",
        R"(comment "nat-bypass bypass-vpn")", "snat ip to 203.0.113.10",
        R"(comment "default WAN inbound policy")"}) {
    EXPECT_NE(list->output.find(want), std::string::npos) << want;
  }
  // Loading the same text again replaces nothing it should not: the listing is stable.
  ASSERT_TRUE((*ns)->Run({"nft", "-f", "-"}, "delete table inet vantel\n" + ruleset->text));
  // The delete and the new table went in as one input, which nft applies as one transaction.
  // Without the delete the rules would have been appended to the existing chains a second time.
  auto again = (*ns)->Run({"nft", "list", "table", "inet", "vantel"});
  ASSERT_TRUE(again);
  // The listing includes the counters, so equality also relies on no traffic passing in this
  // namespace between the two listings.
  EXPECT_EQ(again->output, list->output);
}

TEST(RenderHost, OverlappingAliasValuesLoad) {
  CORVANE_SKIP_WITHOUT_NETNS();
  corvane::testing::NetnsLab lab;
  auto ns = lab.Add("alias");
  ASSERT_TRUE(ns) << ns.error().Text();
  config::Config cfg = config::Default();
  config::AddressAlias alias;
  alias.id = "overlap";
  alias.values = {"10.0.0.0/8", "2001:db8::/32", "10.0.0.0/8"};
  alias.resolved_values = {"10.1.2.3", "2001:db8::5", "192.0.2.1"};
  cfg.firewall.aliases.addresses = {alias};
  config::FirewallRule rule;
  rule.id = "from-overlap";
  rule.enabled = true;
  rule.direction = "in";
  // Refers to the alias by its id, so the rule makes use of the set.
  rule.source = "overlap";
  rule.action = "allow";
  cfg.firewall.rules = {rule};
  auto ruleset = Render(cfg);
  ASSERT_TRUE(ruleset) << ruleset.error().Text();
  auto load = (*ns)->Run({"nft", "-f", "-"}, ruleset->text);
  EXPECT_TRUE(load) << load.error().Text();
}

// LAN client -- router -- WAN side, with the default table and its masquerade entry.
TEST(RenderHost, DefaultTableMasqueradesLANAndDropsWANInbound) {
  CORVANE_SKIP_WITHOUT_NETNS();
  corvane::testing::NetnsLab lab;
  auto client = lab.Add("client");
  ASSERT_TRUE(client) << client.error().Text();
  auto router = lab.Add("router");
  ASSERT_TRUE(router) << router.error().Text();
  auto wan = lab.Add("wan");
  ASSERT_TRUE(wan) << wan.error().Text();
  for (auto status : {lab.Link(**client, "eth0", **router, "eth1"),
                      lab.Link(**router, "eth0", **wan, "eth0"),
                      (*client)->AddAddress("eth0", "198.51.100.2/24"),
                      (*client)->AddRoute("default", "198.51.100.1"),
                      (*router)->AddAddress("eth1", "198.51.100.1/24"),
                      (*router)->AddAddress("eth0", "203.0.113.1/24"),
                      (*router)->SetSysctl("net.ipv4.ip_forward", "1"),
                      (*wan)->AddAddress("eth0", "203.0.113.2/24")}) {
    ASSERT_TRUE(status) << status.error().Text();
  }

  config::Config cfg = config::Default();
  // The default networks are moved onto the lab's addresses: index 0 is the LAN on eth1, index 1
  // the WAN on eth0.
  cfg.networks[0].interface.address = "198.51.100.1/24";
  cfg.networks[0].cidr = "198.51.100.0/24";
  cfg.networks[1].interface.mode = "static";
  cfg.networks[1].interface.address = "203.0.113.1/24";
  auto ruleset = Render(cfg);
  ASSERT_TRUE(ruleset) << ruleset.error().Text();
  // Checked before any traffic, so a missing rule is reported as such and not as a connection that
  // timed out.
  ASSERT_NE(ruleset->text.find(R"(oifname "eth0" counter masquerade comment "nat nat-lan-to-wan")"),
            std::string::npos);
  auto load = (*router)->Run({"nft", "-f", "-"}, ruleset->text);
  ASSERT_TRUE(load) << load.error().Text();

  // LAN to WAN: the WAN side sees the router's WAN address (it has no route to the LAN).
  auto listener = corvane::testing::TcpListener::Open(**wan, "203.0.113.2", 8080);
  ASSERT_TRUE(listener) << listener.error().Text();
  // Connecting before accepting works in one thread, because the kernel completes the handshake
  // for a listening socket on its own.
  auto connected = corvane::testing::ConnectTcp(**client, "203.0.113.2", 8080, milliseconds(3000));
  ASSERT_TRUE(connected) << connected.error().Text();
  auto peer = listener->AcceptPeer(milliseconds(3000));
  ASSERT_TRUE(peer) << peer.error().Text();
  EXPECT_EQ(*peer, "203.0.113.1");

  // A port of the router: open to the LAN, dropped from the WAN side.
  auto service = corvane::testing::TcpListener::Open(**router, "0.0.0.0", 2222);
  ASSERT_TRUE(service) << service.error().Text();
  auto from_lan = corvane::testing::ConnectTcp(**client, "198.51.100.1", 2222, milliseconds(3000));
  EXPECT_TRUE(from_lan) << from_lan.error().Text();
  // Half the usual wait, since this attempt is meant to run into its limit.
  auto from_wan = corvane::testing::ConnectTcp(**wan, "203.0.113.1", 2222, milliseconds(1500));
  ASSERT_FALSE(from_wan);
  // The wording tells a drop from a reject or a closed port: those would answer, and the attempt
  // would fail as refused.
  EXPECT_EQ(from_wan.error().Text(), "connect 203.0.113.1 port 2222: timed out");
}

}  // namespace
}  // namespace corvane::nft
