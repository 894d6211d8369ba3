// The applier against the real nft, inside namespaces of the test's own: replacing the
// table, putting it back when loading fails, the protection sets, and counters of traffic
// routed between three namespaces at documentation-range addresses.
#include "firewall/nft/apply.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "config/default.h"
#include "firewall/nft/render.h"
#include "host/executil/process_runner.h"
#include "testing/netns.h"

namespace corvane::nft {
namespace {

class NullSink final : public base::LogSink {
 public:
  void Write(std::string_view) override {}
};

std::string Listing(const corvane::testing::Netns& ns) {
  auto out = ns.Run({"nft", "list", "table", "inet", "vantel"});
  return out ? out->output : "no table: " + out.error().Text();
}

// The listing on one line, blanks collapsed: nft breaks long element lists.
std::string FlatListing(const corvane::testing::Netns& ns) {
  const std::string listing = Listing(ns);
  std::string out;
  for (std::string_view field : base::Fields(listing)) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

std::string RenderOrDie(const config::Config& cfg) {
  auto ruleset = Render(cfg);
  EXPECT_TRUE(ruleset) << ruleset.error().Text();
  return ruleset ? ruleset->text : "";
}

// The default table with one user rule, so that two renders differ.
std::string WithRule(std::string id) {
  config::Config cfg = config::Default();
  config::FirewallRule rule;
  rule.id = std::move(id);
  rule.enabled = true;
  rule.direction = "in";
  rule.protocol = "tcp";
  rule.ports = {"2222"};
  rule.action = "allow";
  cfg.firewall.rules = {rule};
  return RenderOrDie(cfg);
}

// An applier whose table loads (`nft -f -` of a whole table: an apply or a restore) go to
// the real nft with a line appended that nft refuses, for the loads whose number (from 0)
// is in `spoiled`: the real transaction then fails whole. Every other command runs as it is.
class SpoilingApplier {
 public:
  SpoilingApplier(executil::Runner& runner, std::set<int> spoiled,
                  std::function<void()> before_spoiled = {})
      : spoiled_(std::move(spoiled)),
        before_spoiled_(std::move(before_spoiled)),
        applier_(logger_, runner,
                 [this](const base::Context& ctx, std::string_view input,
                        const std::vector<std::string>& args) {
                   const bool table_load = args == std::vector<std::string>{"-f", "-"} &&
                                           input.find("table inet vantel {") != std::string::npos;
                   if (table_load && spoiled_.contains(loads_++)) {
                     if (before_spoiled_) before_spoiled_();
                     return applier_.ExecCommand(ctx, std::string(input) + "bogus statement\n",
                                                 args);
                   }
                   return applier_.ExecCommand(ctx, input, args);
                 }) {}

  Applier& get() { return applier_; }

 private:
  NullSink sink_;
  base::SystemClock clock_;
  base::Logger logger_{sink_, clock_};
  std::set<int> spoiled_;
  std::function<void()> before_spoiled_;
  int loads_ = 0;
  Applier applier_;
};

// One namespace with a runner into it, for the tests of a single host.
class ApplierHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_SKIP_WITHOUT_NETNS();
    auto ns = lab_.Add("apply");
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = *ns;
    runner_.emplace(*ns_);
  }

  corvane::testing::NetnsLab lab_;
  corvane::testing::Netns* ns_ = nullptr;
  std::optional<corvane::testing::NetnsRunner> runner_;
  NullSink sink_;
  base::SystemClock clock_;
  base::Logger logger_{sink_, clock_};
};

// Inside the namespace: its kernel's ruleset generation moves by one with each commit (a
// load, someone else's table) and not with a check or a listing, and an applier there runs
// nothing for the ruleset it loaded last until another table changes. Run by a child that
// joins the namespace, as the daemon runs in the router's.
TEST_F(ApplierHostTest, TheGenerationTellsARulesetInForce) {
  const std::string first = WithRule("first");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(("/run/netns/" + ns_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(100);
    executil::ProcessRunner runner;
    int loads = 0;
    std::optional<Applier> applier;
    applier.emplace(
        logger_, runner,
        [&](const base::Context& ctx, std::string_view input,
            const std::vector<std::string>& args) {
          if (args == std::vector<std::string>{"-f", "-"}) ++loads;
          return applier->ExecCommand(ctx, input, args);
        },
        kRunLimits, ReadRulesetGeneration);
    int failed = 0;
    const auto g0 = ReadRulesetGeneration();
    if (!g0 || !applier->ApplyRuleset(base::Context::Background(), first)) ::_exit(101);
    const auto g1 = ReadRulesetGeneration();
    if (g1 != *g0 + 1) failed |= 1;  // one load, one commit; its check none
    if (!applier->ApplyRuleset(base::Context::Background(), first) || loads != 1) failed |= 2;
    if (ReadRulesetGeneration() != g1) failed |= 4;  // a listing commits nothing
    if (!runner.Run(base::Context::Background(),
                    {.name = "nft", .args = {"add", "table", "inet", "other"}})) {
      ::_exit(102);
    }
    if (applier->RulesetInForce(first)) failed |= 8;
    if (!applier->ApplyRuleset(base::Context::Background(), first) || loads != 2) failed |= 16;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: a load's commits, 2: the same ruleset loaded again, 4: a listing's commit, 8: "
         "another table unseen, 16: no load after another table; 10x: the setup";
  EXPECT_NE(Listing(*ns_).find(R"(comment "rule first")"), std::string::npos);
}

// The DNS turnover fills the table's set and empties it, each in one commit, and the table
// it loaded stays known as in force across both; a table without the turnover's sets and
// chains (an earlier build's) gets them with the set filled, and a name nft could not read
// back is refused before anything runs.
TEST_F(ApplierHostTest, TheDNSTurnoverLeavesTheTableItLoadedInForce) {
  const std::string table = WithRule("first");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(("/run/netns/" + ns_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(100);
    executil::ProcessRunner runner;
    Applier applier(logger_, runner);
    const base::Context ctx = base::Context::Background();
    if (!applier.ApplyRuleset(ctx, table)) ::_exit(101);
    int failed = 0;
    if (applier.TurnedOver(ctx).value_or(true)) failed |= 1;
    if (!applier.TurnDNSOver(ctx, {"lan0", "lan1"}) || !applier.TurnedOver(ctx).value_or(false)) {
      failed |= 1;
    }
    auto listed =
        runner.Run(ctx, {.name = "nft", .args = {"list", "set", "inet", "vantel", "dns_turnover"}});
    if (!listed || listed->output.find("\"lan0\",") == std::string::npos ||
        listed->output.find("\"lan1\"") == std::string::npos) {
      failed |= 2;
    }
    if (applier.RulesetInForce(table)) failed |= 4;  // the set differs now
    if (!applier.TurnDNSBack(ctx) || !applier.RulesetInForce(table) ||
        applier.TurnedOver(ctx).value_or(true)) {
      failed |= 8;
    }
    auto refused = applier.TurnDNSOver(ctx, {"lan0\" }"});
    if (refused || !applier.RulesetInForce(table)) failed |= 16;
    if (!runner.Run(ctx, {.name = "nft", .args = {"delete", "table", "inet", "vantel"}})) {
      ::_exit(102);
    }
    if (applier.TurnedOver(ctx).value_or(true)) failed |= 32;  // no table: none turned over
    if (!runner.Run(ctx, {.name = "nft", .args = {"add", "table", "inet", "vantel"}})) {
      ::_exit(103);
    }
    auto made = applier.TurnDNSOver(ctx, {"lan0"});
    auto chain = runner.Run(
        ctx, {.name = "nft", .args = {"list", "chain", "inet", "vantel", "dns_turnover_in"}});
    if (!made || !applier.TurnedOver(ctx).value_or(false) || !chain ||
        chain->output.find("udp dport set 10053") == std::string::npos) {
      failed |= 32;
    }
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: turned over, 2: the set's elements, 4: in force while turned over, 8: turned back "
         "and in force, 16: a name refused, 32: a table without the set; 10x: the setup";
}

TEST_F(ApplierHostTest, FirstApplyThenReplacement) {
  Applier applier(logger_, *runner_);

  ASSERT_TRUE(applier.ApplyRuleset(base::Context::Background(), WithRule("first")));
  EXPECT_NE(Listing(*ns_).find(R"(comment "rule first")"), std::string::npos);
  auto replaced = applier.ApplyRuleset(base::Context::Background(), WithRule("second"));
  ASSERT_TRUE(replaced) << replaced.error().Text();
  const std::string listing = Listing(*ns_);
  EXPECT_EQ(listing.find(R"(comment "rule first")"), std::string::npos);
  EXPECT_NE(listing.find(R"(comment "rule second")"), std::string::npos);
  auto tables = ns_->Run({"nft", "list", "tables"});
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->output, "table inet vantel\n");

  // A text nft refuses is caught by the check; the table stays.
  auto refused = applier.ApplyRuleset(base::Context::Background(), "table inet vantel { oops }\n");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("check nftables ruleset: nft -c -f - failed: "))
      << refused.error().Text();
  EXPECT_EQ(Listing(*ns_), listing);
}

TEST_F(ApplierHostTest, FailedLoadPutsTheListedTableBack) {
  {
    SpoilingApplier first(*runner_, {0});
    auto got = first.get().ApplyRuleset(base::Context::Background(), WithRule("first"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(
        got.error().Text().starts_with("apply nftables ruleset: nft -f - failed: exit status 1: "))
        << got.error().Text();
    EXPECT_TRUE(Listing(*ns_).starts_with("no table: ")) << Listing(*ns_);
  }
  SpoilingApplier applier(*runner_, {1});
  ASSERT_TRUE(applier.get().ApplyRuleset(base::Context::Background(), WithRule("first")));
  ASSERT_TRUE(applier.get().AddProtectionSetElements(base::Context::Background(), kProtectionSetV4,
                                                     {"192.0.2.7"}));
  const std::string before = Listing(*ns_);
  ASSERT_NE(before.find("192.0.2.7"), std::string::npos) << before;

  auto got = applier.get().ApplyRuleset(base::Context::Background(), WithRule("second"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().Text().starts_with("apply nftables ruleset: nft -f - failed: exit status 1: "))
      << got.error().Text();
  EXPECT_EQ(got.error().Text().find("restore previous"), std::string::npos) << got.error().Text();
  EXPECT_EQ(Listing(*ns_), before);
}

TEST_F(ApplierHostTest, FailedRestoreLeavesTheOldTableInForce) {
  SpoilingApplier applier(*runner_, {1, 2});
  ASSERT_TRUE(applier.get().ApplyRuleset(base::Context::Background(), WithRule("first")));
  const std::string before = Listing(*ns_);

  auto got = applier.get().ApplyRuleset(base::Context::Background(), WithRule("second"));
  ASSERT_FALSE(got);
  const std::string text = got.error().Text();
  EXPECT_TRUE(text.starts_with("apply nftables ruleset: nft -f - failed: exit status 1: ")) << text;
  EXPECT_NE(text.find("; restore previous nftables table failed: nft -f - failed: exit status 1: "),
            std::string::npos)
      << text;
  // The restore is one transaction: failing, it left the table in force, not none.
  EXPECT_EQ(Listing(*ns_), before);
}

TEST_F(ApplierHostTest, RestoreOutlivesTheCallersContext) {
  base::Context caller = base::Context::Background().WithCancel();
  SpoilingApplier applier(*runner_, {1}, [&caller] { caller.Cancel(); });
  ASSERT_TRUE(applier.get().ApplyRuleset(base::Context::Background(), WithRule("first")));
  const std::string before = Listing(*ns_);

  auto got = applier.get().ApplyRuleset(caller, WithRule("second"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "apply nftables ruleset: nft -f - failed: context canceled");
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled));
  EXPECT_EQ(Listing(*ns_), before);
}

TEST_F(ApplierHostTest, ProtectionSetElements) {
  Applier applier(logger_, *runner_);
  const auto ctx = base::Context::Background();
  const std::string ruleset = RenderOrDie(config::Default());
  ASSERT_TRUE(applier.ApplyRuleset(ctx, ruleset));

  // The /24 covers the other two: nft would refuse the three together.
  auto added = applier.AddProtectionSetElements(
      ctx, kProtectionSetV4, {"198.51.100.9", "192.0.2.7", "198.51.100.0/24", "198.51.100.10/32"});
  ASSERT_TRUE(added) << added.error().Text();
  added =
      applier.AddProtectionSetElements(ctx, kProtectionSetV6, {"2001:db8::7", "2001:db8:1::/48"});
  ASSERT_TRUE(added) << added.error().Text();
  std::string listing = FlatListing(*ns_);
  EXPECT_NE(listing.find("elements = { 192.0.2.7, 198.51.100.0/24 }"), std::string::npos)
      << listing;
  EXPECT_NE(listing.find("elements = { 2001:db8::7, 2001:db8:1::/48 }"), std::string::npos)
      << listing;

  // An element inside one the set holds is nft's to refuse, in its own words.
  auto overlap = applier.AddProtectionSetElements(ctx, kProtectionSetV4, {"198.51.100.20"});
  ASSERT_FALSE(overlap);
  EXPECT_TRUE(overlap.error().Text().starts_with("check nftables protection set update: "))
      << overlap.error().Text();
  EXPECT_NE(overlap.error().Text().find("interval overlaps with an existing one"),
            std::string::npos)
      << overlap.error().Text();

  auto deleted = applier.DeleteProtectionSetElements(ctx, kProtectionSetV4, {"198.51.100.0/24"});
  ASSERT_TRUE(deleted) << deleted.error().Text();
  listing = FlatListing(*ns_);
  EXPECT_NE(listing.find("elements = { 192.0.2.7 }"), std::string::npos) << listing;
  auto gone = applier.DeleteProtectionSetElements(ctx, kProtectionSetV4, {"203.0.113.1"});
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Text().find("does not exist"), std::string::npos) << gone.error().Text();

  // Every replacement declares the sets empty.
  ASSERT_TRUE(applier.ApplyRuleset(ctx, ruleset));
  listing = FlatListing(*ns_);
  for (std::string_view empty : {"set protection_block_v4 { type ipv4_addr flags interval }",
                                 "set protection_block_v6 { type ipv6_addr flags interval }"}) {
    EXPECT_NE(listing.find(empty), std::string::npos) << listing;
  }
}

// LAN client -- router -- WAN side; pings from the client cross the router's forward chain.
TEST(ApplierHost, CountersRiseWithRoutedTraffic) {
  CORVANE_SKIP_WITHOUT_NETNS();
  corvane::testing::NetnsLab lab;
  auto client = lab.Add("client");
  ASSERT_TRUE(client) << client.error().Text();
  auto router = lab.Add("router");
  ASSERT_TRUE(router) << router.error().Text();
  auto wan = lab.Add("wan");
  ASSERT_TRUE(wan) << wan.error().Text();
  for (auto status :
       {lab.Link(**client, "eth0", **router, "eth1"), lab.Link(**router, "eth0", **wan, "eth0"),
        (*client)->AddAddress("eth0", "198.51.100.2/24"),
        (*client)->AddRoute("default", "198.51.100.1"),
        (*router)->AddAddress("eth1", "198.51.100.1/24"),
        (*router)->AddAddress("eth0", "203.0.113.1/24"),
        (*router)->SetSysctl("net.ipv4.ip_forward", "1"),
        (*wan)->AddAddress("eth0", "203.0.113.2/24")}) {
    ASSERT_TRUE(status) << status.error().Text();
  }
  config::Config cfg = config::Default();
  cfg.networks[0].interface.address = "198.51.100.1/24";
  cfg.networks[0].cidr = "198.51.100.0/24";
  cfg.networks[1].interface.mode = "static";
  cfg.networks[1].interface.address = "203.0.113.1/24";

  corvane::testing::NetnsRunner runner(**router);
  NullSink sink;
  base::SystemClock clock;
  base::Logger logger(sink, clock);
  Applier applier(logger, runner);
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(applier.ApplyRuleset(ctx, RenderOrDie(cfg)));

  auto find = [](const std::vector<metrics::RuleCounter>& counters, std::string_view comment) {
    for (const auto& c : counters) {
      if (c.comment == comment) return c;
    }
    return metrics::RuleCounter{.kind = "missing", .id = "", .chain = "", .comment = ""};
  };
  auto before = applier.ListCounters(ctx);
  ASSERT_TRUE(before) << before.error().Text();
  const metrics::RuleCounter lan_wan = find(*before, "default LAN to WAN policy");
  EXPECT_EQ(lan_wan.kind, "default_lan_wan_policy");
  EXPECT_EQ(lan_wan.chain, "forward");
  EXPECT_EQ(lan_wan.packets, 0u);
  EXPECT_EQ(find(*before, "nat nat-lan-to-wan").kind, "outbound_nat");
  EXPECT_EQ(find(*before, "nat nat-lan-to-wan").id, "nat-lan-to-wan");

  auto ping = (*client)->Run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "203.0.113.2"});
  ASSERT_TRUE(ping) << ping.error().Text();

  auto after = applier.ListCounters(ctx);
  ASSERT_TRUE(after) << after.error().Text();
  const metrics::RuleCounter gate = find(*after, "protection-gate forward");
  EXPECT_EQ(gate.kind, "protection_gate");
  EXPECT_EQ(gate.id, "forward");
  EXPECT_GE(gate.packets, 6u);  // three requests, three replies
  EXPECT_GE(gate.bytes, 6u * 84);
  const metrics::RuleCounter new_flow = find(*after, "default LAN to WAN policy");
  EXPECT_GE(new_flow.packets, 1u);
  EXPECT_GT(new_flow.bytes, 0u);
  EXPECT_GE(find(*after, "allow established forwarded traffic").packets, 3u);
}

}  // namespace
}  // namespace corvane::nft
