// The commands of the route, rule and sysctl operations, through the command seam.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "network/linuxcmd/adapter.h"
#include "testing/fake_linux_command.h"
#include "testing/fake_process_probe.h"
#include "testing/fake_runner.h"
#include "testing/recording_log.h"

namespace corvane::linuxcmd {
namespace {

using Argv = std::vector<std::string>;
using Nexthops = std::vector<WeightedDefaultRouteNexthop>;

// Compares the exact ip and sysctl commands that the adapter issues, using a scripted command
// function in place of real programs. The rig passes that function to the adapter, and tests set
// answers or failures for commands by their opening words. Calls and Lines then give back what was
// run, so the tables check both the words and the order. Later tests follow multi-step work:
// listing before a delete, rebuilding a policy route, cleaning up after a failure and the limit on
// repeated rule deletions.
constexpr std::string_view kNoRule = "RTNETLINK answers: No such file or directory";

struct RoutesRig {
  // Commands without a scripted answer succeed. For rule deletions that would look like an endless
  // supply of rules, because the adapter repeats them until one is reported missing. A test can
  // still script a longer command, such as one with a priority, and get its own answer.
  RoutesRig() {
    // Rule deletions find nothing unless a test says otherwise.
    command.Fail("ip -4 rule del", std::string(kNoRule));
  }
  testing::RecordingLog log;
  testing::FakeRunner runner;
  testing::FakeProcessProbe probe;
  testing::FakeLinuxCommand command;
  // Declared after the fakes because its initializer uses them. The last argument routes commands
  // to the scripted function instead of the runner.
  Adapter adapter{log.logger(), runner, probe, {}, command.Func()};
  base::Context ctx = base::Context::Background();
};

using Call = std::function<base::Status(Adapter&, const base::Context&)>;

TEST(AdapterRoutes, RunTheirArgumentLists) {
  // The weights differ, so a hop that lost its own weight or took the other's would show up in the
  // lists below.
  const WeightedDefaultRouteNexthop first{"wan0", "192.0.2.2", 1};
  const WeightedDefaultRouteNexthop second{"wan1", "198.51.100.2", 3};
  struct Case {
    const char* name;
    Call call;
    Argv want;
  };
  const Case cases[] = {
      {"default route",
       [](Adapter& a, const base::Context& ctx) {
         return a.EnsureDefaultRoute(ctx, "wan0", "192.0.2.2");
       },
       {"ip", "route", "replace", "default", "via", "192.0.2.2", "dev", "wan0"}},
      {"metric 0 adds no metric",
       [](Adapter& a, const base::Context& ctx) {
         // Must give the same words as the plain default route above, with no "metric 0" at the
         // end.
         return a.EnsureDefaultRouteWithMetric(ctx, "wan0", "192.0.2.2", 0);
       },
       {"ip", "route", "replace", "default", "via", "192.0.2.2", "dev", "wan0"}},
      {"metric 200",
       [](Adapter& a, const base::Context& ctx) {
         return a.EnsureDefaultRouteWithMetric(ctx, "wan0", "192.0.2.2", 200);
       },
       {"ip", "route", "replace", "default", "via", "192.0.2.2", "dev", "wan0", "metric", "200"}},
      {"metric route removed without gateway",
       [](Adapter& a, const base::Context& ctx) {
         return a.RemoveDefaultRouteWithMetric(ctx, "wan1", "", 200);
       },
       {"ip", "route", "del", "default", "dev", "wan1", "metric", "200"}},
      {"static route via a gateway",
       [](Adapter& a, const base::Context& ctx) {
         return a.EnsureStaticRoute(ctx, "10.20.0.0/16", "wan0", "192.0.2.2", 0);
       },
       {"ip", "route", "replace", "10.20.0.0/16", "via", "192.0.2.2", "dev", "wan0"}},
      {"static route on the link with a metric",
       [](Adapter& a, const base::Context& ctx) {
         // An empty gateway drops "via" and leaves the device, while the metric still follows.
         return a.EnsureStaticRoute(ctx, "10.20.0.0/16", "wan0", "", 50);
       },
       {"ip", "route", "replace", "10.20.0.0/16", "dev", "wan0", "metric", "50"}},
      {"static default removed",
       [](Adapter& a, const base::Context& ctx) {
         return a.RemoveStaticRoute(ctx, "default", "wan0", "192.0.2.2", 7);
       },
       {"ip", "route", "del", "default", "via", "192.0.2.2", "dev", "wan0", "metric", "7"}},
      {"one next hop is a plain route",
       [&](Adapter& a, const base::Context& ctx) {
         // With one hop the weight does not appear, and the metric moves to the end as in an
         // ordinary route.
         return a.EnsureWeightedDefaultRoute(ctx, 100, {first});
       },
       {"ip", "route", "replace", "default", "via", "192.0.2.2", "dev", "wan0", "metric", "100"}},
      {"two next hops are one multipath route",
       [&](Adapter& a, const base::Context& ctx) {
         // The metric stands before the first hop, and each hop carries its own gateway, device
         // and weight.
         return a.EnsureWeightedDefaultRoute(ctx, 100, {first, second});
       },
       {"ip",  "route",        "replace", "default", "metric", "100", "nexthop",
        "via", "192.0.2.2",    "dev",     "wan0",    "weight", "1",   "nexthop",
        "via", "198.51.100.2", "dev",     "wan1",    "weight", "3"}},
      {"multipath removed in the given order",
       [&](Adapter& a, const base::Context& ctx) {
         // The hops are passed in reverse here, which shows that the adapter does not sort them.
         return a.RemoveWeightedDefaultRoute(ctx, 100, {second, first});
       },
       {"ip",  "route",        "del", "default", "metric", "100", "nexthop",
        "via", "198.51.100.2", "dev", "wan1",    "weight", "3",   "nexthop",
        "via", "192.0.2.2",    "dev", "wan0",    "weight", "1"}},
      {"sysctl as one argument",
       [](Adapter& a, const base::Context& ctx) {
         return a.EnsureSysctl(ctx, "net.ipv4.ip_forward", "1");
       },
       {"sysctl", "-w", "net.ipv4.ip_forward=1"}},
      {"sysctl value unchanged",
       [](Adapter& a, const base::Context& ctx) {
         // The leading space belongs to the value and stays inside the single argument, so the
         // value is not trimmed.
         return a.EnsureSysctl(ctx, "net.ipv4.conf.wan0.rp_filter", " 2");
       },
       {"sysctl", "-w", "net.ipv4.conf.wan0.rp_filter= 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutesRig rig;
    ASSERT_TRUE(c.call(rig.adapter, rig.ctx));
    // Comparing the whole list of calls also proves that exactly one command ran.
    EXPECT_EQ(rig.command.Calls(), std::vector<Argv>{c.want});
  }
}

TEST(AdapterRoutes, RemovalsOfWhatIsGoneSucceed) {
  // These answers of the ip command mean that the object, its table or its device is not there. A
  // removal has then reached its goal.
  const char* missing[] = {
      "RTNETLINK answers: No such process",
      "RTNETLINK answers: No such file or directory",
      "RTNETLINK answers: Cannot assign requested address",
      "Error: ipv4: FIB table does not exist.",
      "Cannot find device \"wan9\"",
      "Error: ipv4: Address not found.",
  };
  for (const char* text : missing) {
    SCOPED_TRACE(text);
    RoutesRig rig;
    // The opening words match the three different deletions below, so they all meet the same
    // answer.
    rig.command.Fail("ip route del", text);
    EXPECT_TRUE(rig.adapter.RemoveStaticRoute(rig.ctx, "10.20.0.0/16", "wan0", "", 0));
    EXPECT_TRUE(rig.adapter.RemoveDefaultRouteWithMetric(rig.ctx, "wan0", "192.0.2.2", 100));
    auto deleted = rig.adapter.DeleteIPObjectIfExists(rig.ctx, {"route", "del", "10.0.0.0/8"});
    ASSERT_TRUE(deleted);
    // The direct call succeeds with false, for nothing deleted. The Remove methods above drop that
    // flag and report plain success.
    EXPECT_FALSE(*deleted);
  }
  RoutesRig rig;
  // A refusal for lack of permission is not among the tolerated answers, so it must come back as
  // an error with the command and its output.
  rig.command.Fail("ip route del", "RTNETLINK answers: Operation not permitted");
  auto refused = rig.adapter.RemoveStaticRoute(rig.ctx, "10.20.0.0/16", "wan0", "", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "ip route del 10.20.0.0/16 dev wan0 failed: exit status 2: RTNETLINK answers: "
            "Operation not permitted");
  // No failure is scripted for this command, so it succeeds and the flag is true. The temporary
  // rig lives until the end of the statement, which covers the call.
  auto deleted = RoutesRig().adapter.DeleteIPObjectIfExists(base::Context::Background(),
                                                      {"address", "del", "10.0.0.1/24"});
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
}

TEST(AdapterRoutes, EnsureFailsWithTheCommandError) {
  RoutesRig rig;
  // Unlike a removal, setting a route has no tolerated failures. The error names the command and
  // its output, and the exit status 2 stays readable as a code.
  rig.command.Fail("ip route replace", "Error: Nexthop has invalid gateway.");
  auto got = rig.adapter.EnsureDefaultRoute(rig.ctx, "wan0", "203.0.113.9");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "ip route replace default via 203.0.113.9 dev wan0 failed: exit status 2: Error: "
            "Nexthop has invalid gateway.");
  EXPECT_EQ(base::CodeOf(got.error()), 2);
}

// The plain default route is deleted only when a listing shows one: for IPv4 the kernel
// reads "metric 0" in a delete as any metric.
TEST(AdapterRoutes, RemoveDefaultRouteDeletesOnlyAListedPlainRoute) {
  // The first command is the look and the second is the delete. A case expects the delete after
  // the look, or the look alone.
  const std::string list = "ip -4 -j route show default dev wan0";
  const std::string del_via = "ip route del default via 192.0.2.2 dev wan0 metric 0";
  struct Case {
    const char* name;
    std::string gateway;
    std::string listing;  // "!" + text: the listing fails with that text
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing listed", "192.0.2.2", "[]\n", {list}},
      {"empty answer", "192.0.2.2", "", {list}},
      {"only the member's metric route",
       "192.0.2.2",
       R"([{"dst":"default","gateway":"192.0.2.2","protocol":"static","metric":100,"flags":[]}])",
       {list}},
      {"a plain route via another gateway",
       "192.0.2.2",
       R"([{"dst":"default","gateway":"192.0.2.9","flags":[]}])",
       {list}},
      {"a plain route via the gateway",
       "192.0.2.2",
       R"([{"dst":"default","gateway":"192.0.2.2","metric":100,"flags":[]},)"
       R"({"dst":"default","gateway":"192.0.2.2","flags":[]}])",
       {list, del_via}},
      {"a plain route named with its device",
       "192.0.2.2",
       R"([{"dst":"default","gateway":"192.0.2.2","dev":"wan0","flags":[]}])",
       {list, del_via}},
      {"any plain route without a gateway",
       "",
       R"([{"dst":"default","gateway":"192.0.2.9","flags":[]}])",
       {list, "ip route del default dev wan0 metric 0"}},
      {"listing fails: the delete runs",
       "192.0.2.2",
       "!Cannot find device \"wan0\"",
       {list, del_via}},
      {"listing unreadable: the delete runs",
       "192.0.2.2",
       "default via 192.0.2.2 dev wan0",
       {list, del_via}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutesRig rig;
    if (c.listing.starts_with("!")) {
      rig.command.Fail(list, c.listing.substr(1));
    } else {
      rig.command.On(list, c.listing);
    }
    // The delete is told that the route is gone, which still counts as success. What differs
    // between the cases is whether it was tried.
    rig.command.Fail("ip route del", "RTNETLINK answers: No such process");
    EXPECT_TRUE(rig.adapter.RemoveDefaultRoute(rig.ctx, "wan0", c.gateway));
    EXPECT_EQ(rig.command.Lines(), c.want);
  }
}

TEST(AdapterPolicyRoutes, RebuildRuleAndTable) {
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    std::string gateway;
    std::string route;  // the table's default route
    std::string rule;
  };
  // A source of "any" or "all" becomes "from all", and an empty, "any" or "all" destination adds
  // no "to". The word "default" is passed on unchanged on both sides. An empty gateway leaves
  // "via" out of the table's route.
  const Case cases[] = {
      {"prefix to anywhere", "10.77.0.0/24", "", "198.51.100.2",
       "ip route replace default via 198.51.100.2 dev wan1 table 200",
       "ip rule add priority 1000 from 10.77.0.0/24 table 200"},
      {"any and all", "any", "all", "", "ip route replace default dev wan1 table 200",
       "ip rule add priority 1000 from all table 200"},
      {"all to any", "all", "any", "", "ip route replace default dev wan1 table 200",
       "ip rule add priority 1000 from all table 200"},
      {"default both ways", "default", "default", "198.51.100.2",
       "ip route replace default via 198.51.100.2 dev wan1 table 200",
       "ip rule add priority 1000 from default to default table 200"},
      {"host to prefix", "10.77.0.5", "203.0.113.0/24", "198.51.100.2",
       "ip route replace default via 198.51.100.2 dev wan1 table 200",
       "ip rule add priority 1000 from 10.77.0.5 to 203.0.113.0/24 table 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutesRig rig;
    ASSERT_TRUE(rig.adapter.EnsurePolicyRoute(rig.ctx, c.source, c.destination, "wan1", c.gateway,
                                              200, 1000));
    // Old state goes first: the rules by priority, the rules by table, then the table's routes.
    // The new rule comes last, so the table has its route before traffic is sent there. Each rule
    // deletion appears once because the rig reports no rule at the first attempt.
    const std::vector<std::string> want = {"ip -4 rule del priority 1000",
                                           "ip -4 rule del table 200", "ip route flush table 200",
                                           c.route, c.rule};
    EXPECT_EQ(rig.command.Lines(), want);
  }
}

TEST(AdapterPolicyRoutes, CleanUpAfterAFailedRule) {
  // Undoing a failed rule takes the same three commands as the removal that opens a rebuild.
  const std::vector<std::string> cleanup = {"ip -4 rule del priority 1000",
                                            "ip -4 rule del table 200", "ip route flush table 200"};
  {
    SCOPED_TRACE("clean-up succeeds: the rule's error");
    RoutesRig rig;
    rig.command.Fail("ip rule add", "Error: argument \"bogus\" is wrong");
    auto got = rig.adapter.EnsurePolicyRoute(rig.ctx, "10.77.0.0/24", "", "wan1", "198.51.100.2",
                                             200, 1000);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "ip rule add priority 1000 from 10.77.0.0/24 table 200 failed: exit status 2: "
              "Error: argument \"bogus\" is wrong");
    std::vector<std::string> lines = rig.command.Lines();
    // Three removals, the route and the failed rule make five commands, and the clean-up adds
    // three more. The clean-up therefore begins at index 5.
    ASSERT_EQ(lines.size(), 8U);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()), cleanup);
  }
  {
    SCOPED_TRACE("the table's route fails: no rule, no clean-up");
    RoutesRig rig;
    rig.command.Fail("ip route replace", "Error: Nexthop has invalid gateway.");
    auto got = rig.adapter.EnsurePolicyRoute(rig.ctx, "all", "", "wan1", "203.0.113.9", 200, 1000);
    ASSERT_FALSE(got);
    // Three removals and the failed route make four. The rule is not tried, and no second round of
    // removals follows.
    EXPECT_EQ(rig.command.Lines().size(), 4U);
    EXPECT_TRUE(
        got.error().Text().starts_with("ip route replace default via 203.0.113.9 dev wan1 "
                                       "table 200 failed: "))
        << got.error().Text();
  }
}

TEST(AdapterPolicyRoutes, RuleAndCleanupBothFail) {
  RoutesRig rig;
  // Counts flushes because the same command runs twice, and only its position tells the removal
  // before the rebuild from the clean-up after the failed rule.
  int flushes = 0;
  // The removal before the rebuild flushes an empty table; the clean-up's flush fails.
  linuxcmd::CommandFunc scripted = [&](const base::Context& ctx, const std::string& program,
                                       const std::vector<std::string>& args) {
    // The arguments do not include the program, so "flush" is the second word after "route". The
    // counter goes up just for flushes, because the conditions are tested from left to right.
    if (args.size() > 1 && args[1] == "flush" && ++flushes == 2) {
      return std::expected<std::string, base::Error>(
          std::unexpected(base::Error("ip route flush table 200 failed: permission denied")));
    }
    // The rest goes to the rig's scripted command, which records it and gives the answers set
    // there.
    return rig.command.Func()(ctx, program, args);
  };
  // The rig's own adapter is already tied to the plain scripted function, so this test builds
  // another one around the wrapper.
  Adapter adapter(rig.log.logger(), rig.runner, rig.probe, {}, scripted);
  rig.command.Fail("ip rule add", "Error: argument \"bogus\" is wrong");
  auto got = adapter.EnsurePolicyRoute(rig.ctx, "all", "", "wan1", "", 200, 1000);
  ASSERT_FALSE(got);
  // Both failures are reported, the rule's first and the clean-up's after it, so that a
  // half-removed state is visible to the caller.
  EXPECT_EQ(got.error().Text(),
            "add policy route rule: ip rule add priority 1000 from all table 200 failed: exit "
            "status 2: Error: argument \"bogus\" is wrong; cleanup policy route state: ip route "
            "flush table 200 failed: permission denied");
  EXPECT_EQ(base::CodeOf(got.error()), 2) << "the rule's error stays wrapped";
}

TEST(AdapterPolicyRoutes, RuleCleanupStopsAfter32Deletions) {
  RoutesRig rig;
  rig.command.On("ip -4 rule del priority 1500", "");  // always one more rule to delete
  auto got = rig.adapter.RemovePolicyRoute(rig.ctx, "", "", 300, 1500);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "policy rule cleanup exceeded 32 delete attempts for ip -4 rule del priority 1500");
  // The deletions by table and the flush are missing from the list: reaching the limit ends the
  // removal at once.
  EXPECT_EQ(rig.command.Lines(), std::vector<std::string>(32, "ip -4 rule del priority 1500"));

  // Exactly 32 present and then none: the 33rd attempt is never made, so this fails too.
  RoutesRig table;
  table.command.On("ip -4 rule del table 300", "");
  auto by_table = table.adapter.RemovePolicyRoute(table.ctx, "10.0.0.0/8", "", 300, 1500);
  ASSERT_FALSE(by_table);
  EXPECT_EQ(by_table.error().Text(),
            "policy rule cleanup exceeded 32 delete attempts for ip -4 rule del table 300");
  // One deletion by priority finds nothing, then 32 deletions by table succeed, which makes 33
  // lines. The limit thus counts separately for each kind of deletion. The flush is not reached
  // here either.
  EXPECT_EQ(table.command.Lines().size(), 33U);

  RoutesRig gone;
  // With nothing to remove, each step runs once and the whole removal succeeds, with the flush
  // last.
  ASSERT_TRUE(gone.adapter.RemovePolicyRoute(gone.ctx, "", "", 300, 1500));
  EXPECT_EQ(gone.command.Lines(),
            (std::vector<std::string>{"ip -4 rule del priority 1500", "ip -4 rule del table 300",
                                      "ip route flush table 300"}));
}

TEST(AdapterCommands, TheSeamWritesNoRecord) {
  RoutesRig rig;
  ASSERT_TRUE(rig.adapter.EnsureDefaultRoute(rig.ctx, "wan0", "192.0.2.2"));
  // With a command function set, the adapter writes no log record and leaves the runner unused. A
  // test that expects the debug record of a command has to go through a runner instead.
  EXPECT_TRUE(rig.log.Lines().empty());
  EXPECT_TRUE(rig.runner.Calls().empty());
}

}  // namespace
}  // namespace corvane::linuxcmd
