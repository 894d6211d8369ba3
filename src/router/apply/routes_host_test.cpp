// Routes, policy rules and sysctls for real, in the router lab's router namespace with two
// WAN legs, read back with `ip -j`.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "host/executil/process_runner.h"
#include "network/linuxcmd/adapter.h"
#include "network/routes/routes.h"
#include "router/apply/executor.h"
#include "router/compile/plan.h"
#include "testing/netns_lab.h"

namespace corvane::linuxcmd {
namespace {

using ExecutorAdapted = std::function<base::Status(Adapter&, const apply::Executor&, const base::Context&)>;

// Runs `fn` inside the router namespace with the daemon's adapter, which also fills the
// route and sysctl slots of a Linux executor.
base::Status InRouter(const testing::RouterLab& lab, const ExecutorAdapted& fn) {
  // RunInRouter hands back a text, so success travels as an empty string and is turned into a
  // plain Status afterwards; an error is passed on as it is.
  auto result = lab.RunInRouter([&]() -> std::expected<std::string, base::Error> {
    // These objects live on the callback's own stack, in this order, because the adapter and the
    // executor are built from them. They stay in place until `fn` has returned, so `fn` must not
    // keep the adapter or the executor for later.
    executil::ProcessRunner runner;
    supervise::HostProcessProbe probe(runner);
    base::StdoutLogSink sink;
    base::SystemClock clock;
    base::Logger logger(sink, clock);
    Adapter adapter = New(logger, runner, probe);
    // The executor gets the same adapter object that `fn` receives, so a test can call the adapter
    // directly or go through ExecuteStep and reach the same code in the same namespace.
    const apply::Executor executor =
        apply::Executor::Linux({.routes = &adapter, .sysctls = &adapter}, logger, clock);
    if (auto done = fn(adapter, executor, base::Context::Background()); !done) {
      return std::unexpected(done.error());
    }
    return std::string();
  });
  if (!result) return std::unexpected(result.error());
  return {};
}

// The namespace's IPv4 routes of `selector` ("default", "table 200") as "gateway dev metric"
// texts (with " weight N" for a next hop of a multipath route), sorted.
std::vector<std::string> Routes(const testing::Netns& ns,
                                const std::vector<std::string>& selector) {
  // The selector's words become separate arguments at the end: {"table", "200"} runs `ip -4 -j
  // route show table 200`.
  std::vector<std::string> argv = {"ip", "-4", "-j", "route", "show"};
  argv.insert(argv.end(), selector.begin(), selector.end());
  auto out = ns.Run(argv);
  EXPECT_TRUE(out) << out.error().Text();
  // The EXPECT above has already failed the test, so the empty list cannot make an "is empty"
  // check pass unnoticed; it only lets the caller carry on.
  if (!out) return {};
  auto parsed = routes::ParseIPJSONRoutes(out->output);
  EXPECT_TRUE(parsed) << parsed.error().Text();
  std::vector<std::string> texts;
  for (const routes::Route& r : parsed.value_or(std::vector<routes::Route>{})) {
    std::string text = base::Sprintf("%s %s %d", r.gateway, r.interface, r.metric);
    if (r.weight > 0) text += base::Sprintf(" weight %d", r.weight);
    texts.push_back(text);
  }
  std::ranges::sort(texts);
  return texts;
}

// The namespace's IPv4 policy rules at exactly `priority`, in the order listed. The kernel's own
// rules (0, 32766 and 32767) fall out through this filter, so an empty result at a test's priority
// means that the test's rules are gone. A command or parse error fails the test and gives an empty
// list.
std::vector<routes::Rule> RulesAt(const testing::Netns& ns, int64_t priority) {
  auto out = ns.Run({"ip", "-4", "-j", "rule", "show"});
  EXPECT_TRUE(out) << out.error().Text();
  if (!out) return {};
  auto parsed = routes::ParseIPJSONRules(out->output);
  EXPECT_TRUE(parsed) << parsed.error().Text();
  std::vector<routes::Rule> at;
  for (const routes::Rule& rule : parsed.value_or(std::vector<routes::Rule>{})) {
    if (rule.priority == priority) at.push_back(rule);
  }
  return at;
}

// Wraps one action and its payload for ExecuteStep. Id, domain and description are the same for
// every action, so the domain reads "routing" for the sysctl step of the last test as well.
compile::ApplyStep RoutingStep(std::string action, compile::Payload payload) {
  compile::ApplyStep step;
  step.id = "step-001";
  step.domain = "routing";
  step.action = std::move(action);
  step.description = "lab step";
  step.payload = std::move(payload);
  return step;
}

// A failover group over the lab's two WAN legs: wan0 at metric 100 and wan1 at 200. Ensure and
// remove are given the same payload, so the removal names the very routes that were installed.
compile::WANFailoverPayload Failover() {
  compile::WANFailoverPayload p;
  p.id = "uplinks";
  p.members = {{"wan", "wan0", "192.0.2.2", 100}, {"wan2", "wan1", "198.51.100.2", 200}};
  return p;
}

// The lab with two WAN legs, or null after reporting why it did not start.
std::unique_ptr<testing::RouterLab> StartTwoWANLab() {
  auto started = testing::RouterLab::Start({.wans = 2, .lans = 1});
  if (!started) {
    // The fatal ASSERT macros work only in functions returning void, so the failure is recorded
    // here and each test stops itself on the null pointer.
    ADD_FAILURE() << started.error().Text();
    return nullptr;
  }
  // Moves the owning pointer out. The test must hold it as long as it uses `lab` or `router`,
  // which are references into the lab.
  return std::move(*started);
}

// Calls the adapter directly, without an executor step, and reads the kernel's state back after
// each stage: added, ensured again, removed.
TEST(AdapterLab, DefaultAndStaticRoutes) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = StartTwoWANLab();
  ASSERT_TRUE(started);
  testing::RouterLab& lab = *started;
  const testing::Netns& router = lab.router();
  ASSERT_TRUE(InRouter(lab, [](Adapter& a, const apply::Executor&, const base::Context& ctx) {
    // Each call runs only if the one before it succeeded; the first error ends the callback and
    // becomes the result of InRouter.
    if (auto s = a.EnsureDefaultRoute(ctx, "wan0", "192.0.2.2"); !s) return s;
    if (auto s = a.EnsureDefaultRouteWithMetric(ctx, "wan1", "198.51.100.2", 200); !s) return s;
    return a.EnsureStaticRoute(ctx, "203.0.113.0/24", "wan1", "198.51.100.2", 0);
  }));
  // The route ensured without a metric is listed with metric 0. IPv4 lets default routes stand
  // side by side when their metrics differ, so 0 and 200 are both present.
  EXPECT_EQ(Routes(router, {"default"}),
            (std::vector<std::string>{"192.0.2.2 wan0 0", "198.51.100.2 wan1 200"}));
  EXPECT_EQ(Routes(router, {"203.0.113.0/24"}), std::vector<std::string>{"198.51.100.2 wan1 0"});

  // Ensured again: replaced, not doubled.
  ASSERT_TRUE(InRouter(lab, [](Adapter& a, const apply::Executor&, const base::Context& ctx) {
    return a.EnsureDefaultRoute(ctx, "wan0", "192.0.2.2");
  }));
  // Still two: the metric 0 route just ensured again and wan1's route at 200, which the repeat
  // must not touch.
  EXPECT_EQ(Routes(router, {"default"}).size(), 2U);

  // The removals name the same device, gateway and metric as the calls that added the routes.
  ASSERT_TRUE(InRouter(lab, [](Adapter& a, const apply::Executor&, const base::Context& ctx) {
    if (auto s = a.RemoveDefaultRoute(ctx, "wan0", "192.0.2.2"); !s) return s;
    if (auto s = a.RemoveDefaultRouteWithMetric(ctx, "wan1", "198.51.100.2", 200); !s) return s;
    return a.RemoveStaticRoute(ctx, "203.0.113.0/24", "wan1", "198.51.100.2", 0);
  }));
  EXPECT_TRUE(Routes(router, {"default"}).empty());
  EXPECT_TRUE(Routes(router, {"203.0.113.0/24"}).empty());
}

// Nothing was added beforehand, so each removal meets a route, rule, address, device or VRF
// membership that is absent and must still report success. Cleanup can then be repeated after a
// partly finished run.
TEST(AdapterLab, RemovalsOfWhatIsGoneSucceed) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = StartTwoWANLab();
  ASSERT_TRUE(started);
  testing::RouterLab& lab = *started;
  auto gone = InRouter(lab, [](Adapter& a, const apply::Executor&, const base::Context& ctx) {
    if (auto s = a.RemoveDefaultRoute(ctx, "wan0", "192.0.2.2"); !s) return s;
    if (auto s = a.RemoveDefaultRoute(ctx, "wan0", ""); !s) return s;
    if (auto s = a.RemoveDefaultRouteWithMetric(ctx, "wan1", "198.51.100.2", 200); !s) return s;
    if (auto s = a.RemoveStaticRoute(ctx, "203.0.113.0/24", "wan1", "", 0); !s) return s;
    if (auto s = a.RemoveWeightedDefaultRoute(
            ctx, 100, {{"wan0", "192.0.2.2", 1}, {"wan1", "198.51.100.2", 2}});
        !s) {
      return s;
    }
    if (auto s = a.RemovePolicyRoute(ctx, "10.77.0.0/24", "", 250, 1200); !s) return s;
    // Routes on a device that is not there at all, and its VRF assignment.
    if (auto s = a.RemoveDefaultRoute(ctx, "wan9", "192.0.2.2"); !s) return s;
    if (auto s = a.RemoveStaticRoute(ctx, "203.0.113.0/24", "wan9", "", 0); !s) return s;
    if (auto s = a.ClearInterfaceVRF(ctx, "wan9"); !s) return s;
    // A device in no VRF (nor any other master).
    if (auto s = a.ClearInterfaceVRF(ctx, "wan0"); !s) return s;
    // An address that is already gone ("Error: ipv4: Address not found.").
    auto deleted = a.DeleteIPObjectIfExists(ctx, {"address", "del", "10.9.9.9/24", "dev", "wan0"});
    // An error and a result of true both fail the test, since true would claim that an address
    // never set was deleted. Only false, meaning nothing was there, passes.
    if (!deleted) return base::Status(std::unexpected(deleted.error()));
    if (*deleted) return base::Status(std::unexpected(base::Error("deleted an absent address")));
    return base::Status{};
  });
  EXPECT_TRUE(gone) << gone.error().Text();

  // A bridge's port: clearing the VRF it may have left keeps it in the bridge.
  const testing::Netns& router = lab.router();
  // Builds the port by hand: vk0, one end of a veth pair, is attached to the bridge brk.
  ASSERT_TRUE(router.Ip({"link", "add", "brk", "type", "bridge"}));
  ASSERT_TRUE(router.Ip({"link", "add", "vk0", "type", "veth", "peer", "name", "vk1"}));
  ASSERT_TRUE(router.Ip({"link", "set", "dev", "vk0", "master", "brk"}));
  // A device has a single master, which may be a VRF or a bridge. Clearing it without looking at
  // its kind would pull vk0 out of brk.
  ASSERT_TRUE(InRouter(lab, [](Adapter& a, const apply::Executor&, const base::Context& ctx) {
    return a.ClearInterfaceVRF(ctx, "vk0");
  }));
  auto port = router.Run({"ip", "-o", "link", "show", "dev", "vk0"});
  ASSERT_TRUE(port) << port.error().Text();
  // `-o` prints the link on one line, and the blanks around the text make sure that the whole name
  // matches, not just the start of a longer one.
  EXPECT_NE(port->output.find(" master brk "), std::string::npos) << port->output;
}

// Ensures the group three times, with and without a plain default route beside it, and expects
// exactly the two member routes after each. The removal at the end must take both.
TEST(AdapterLab, FailoverKeepsEachMembersMetricRoute) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = StartTwoWANLab();
  ASSERT_TRUE(started);
  testing::RouterLab& lab = *started;
  const testing::Netns& router = lab.router();
  // The texts that Routes gives for the payload of Failover(): gateway, device, metric.
  const std::vector<std::string> members = {"192.0.2.2 wan0 100", "198.51.100.2 wan1 200"};

  // What the plain route's delete does for IPv4 without the listing first: metric 0 in a
  // delete matches any metric, so the member's route would go.
  ASSERT_TRUE(
      router.Ip({"route", "add", "default", "via", "192.0.2.2", "dev", "wan0", "metric", "100"}));
  ASSERT_TRUE(
      router.Ip({"route", "del", "default", "via", "192.0.2.2", "dev", "wan0", "metric", "0"}));
  // The route had metric 100 and the delete named metric 0, yet it is gone. This shows the kernel
  // behavior the test relies on and also leaves no default route for the first case below.
  ASSERT_TRUE(Routes(router, {"default"}).empty());

  {
    SCOPED_TRACE("no plain route: the first apply of a group");
    ASSERT_TRUE(InRouter(lab, [](Adapter&, const apply::Executor& e, const base::Context& ctx) {
      return e.ExecuteStep(ctx, RoutingStep("route.failover.ensure", Failover()));
    }));
    EXPECT_EQ(Routes(router, {"default"}), members);
    // And again, as every WAN-health run does.
    ASSERT_TRUE(InRouter(lab, [](Adapter&, const apply::Executor& e, const base::Context& ctx) {
      return e.ExecuteStep(ctx, RoutingStep("route.failover.ensure", Failover()));
    }));
    EXPECT_EQ(Routes(router, {"default"}), members);
  }
  {
    SCOPED_TRACE("a plain route left from a single WAN goes");
    // Without a metric the route gets 0, so it does not collide with wan0's member route at 100
    // although gateway and device are the same.
    ASSERT_TRUE(router.Ip({"route", "add", "default", "via", "192.0.2.2", "dev", "wan0"}));
    // Two member routes and the plain one make three.
    ASSERT_EQ(Routes(router, {"default"}).size(), 3U);
    ASSERT_TRUE(InRouter(lab, [](Adapter&, const apply::Executor& e, const base::Context& ctx) {
      return e.ExecuteStep(ctx, RoutingStep("route.failover.ensure", Failover()));
    }));
    // Only the metric 0 route may go. The member at 100 shares its gateway and device, so it is
    // the one a careless delete would take along.
    EXPECT_EQ(Routes(router, {"default"}), members);
  }
  ASSERT_TRUE(InRouter(lab, [](Adapter&, const apply::Executor& e, const base::Context& ctx) {
    return e.ExecuteStep(ctx, RoutingStep("route.failover.remove", Failover()));
  }));
  EXPECT_TRUE(Routes(router, {"default"}).empty());
}

// Ensures and removes a group whose two members share one default route at metric 100, with
// weights 1 and 3.
TEST(AdapterLab, LoadBalanceIsOneMultipathRoute) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = StartTwoWANLab();
  ASSERT_TRUE(started);
  testing::RouterLab& lab = *started;
  const testing::Netns& router = lab.router();
  compile::WANLoadBalancePayload group;
  group.id = "spread";
  group.metric = 100;
  group.members = {{"wan", "wan0", "192.0.2.2", 1}, {"wan2", "wan1", "198.51.100.2", 3}};
  ASSERT_TRUE(InRouter(lab, [&](Adapter&, const apply::Executor& e, const base::Context& ctx) {
    return e.ExecuteStep(ctx, RoutingStep("route.load_balance.ensure", group));
  }));
  // Routes gives one text for each next hop, so a single route shows up as two texts, both with
  // the group's metric.
  EXPECT_EQ(
      Routes(router, {"default"}),
      (std::vector<std::string>{"192.0.2.2 wan0 100 weight 1", "198.51.100.2 wan1 100 weight 3"}));
  // The texts alone do not say whether the hops belong together; the "nexthops" key in the raw
  // JSON shows that they hang on one route.
  auto listed = router.Run({"ip", "-4", "-j", "route", "show", "default"});
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->output.find("\"nexthops\""), std::string::npos) << listed->output;

  ASSERT_TRUE(InRouter(lab, [&](Adapter&, const apply::Executor& e, const base::Context& ctx) {
    return e.ExecuteStep(ctx, RoutingStep("route.load_balance.remove", group));
  }));
  EXPECT_TRUE(Routes(router, {"default"}).empty());
}

// Makes the same call twice. The second round meets the rule and the route of the first and must
// end in the same state: one rule at priority 1000 and one route in table 200.
TEST(AdapterLab, PolicyRoutesAddedRebuiltAndRemoved) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = StartTwoWANLab();
  ASSERT_TRUE(started);
  testing::RouterLab& lab = *started;
  const testing::Netns& router = lab.router();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "added" : "rebuilt");
    ASSERT_TRUE(InRouter(lab, [](Adapter& a, const apply::Executor&, const base::Context& ctx) {
      return a.EnsurePolicyRoute(ctx, "10.77.0.0/24", "default", "wan1", "198.51.100.2", 200, 1000);
    }));
    std::vector<routes::Rule> rules = RulesAt(router, 1000);
    // Fatal on purpose: rules[0] below is read only when there is exactly one rule.
    ASSERT_EQ(rules.size(), 1U);
    EXPECT_EQ(rules[0].source, "10.77.0.0/24");
    EXPECT_EQ(rules[0].destination, "");  // "to default" is the whole space: no selector
    EXPECT_EQ(rules[0].table, "200");
    EXPECT_EQ(Routes(router, {"table", "200"}), std::vector<std::string>{"198.51.100.2 wan1 0"});
  }
  ASSERT_TRUE(InRouter(lab, [](Adapter& a, const apply::Executor&, const base::Context& ctx) {
    // Source and destination are empty, so this removal is given only the table, 200, and the
    // priority, 1000.
    return a.RemovePolicyRoute(ctx, "", "", 200, 1000);
  }));
  EXPECT_TRUE(RulesAt(router, 1000).empty());
  EXPECT_TRUE(Routes(router, {"table", "200"}).empty());
}

// Makes adding the rule fail while other commands reach the real `ip`. The adapter must return
// that error unchanged and leave neither a rule at priority 1000 nor a route in table 200.
TEST(AdapterLab, AFailedRuleLeavesNoPolicyState) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = StartTwoWANLab();
  ASSERT_TRUE(started);
  testing::RouterLab& lab = *started;
  const testing::Netns& router = lab.router();
  // InRouter builds its adapter with New; this test needs one with its own command function, so it
  // does the same setup itself.
  auto result = lab.RunInRouter([]() -> std::expected<std::string, base::Error> {
    executil::ProcessRunner runner;
    supervise::HostProcessProbe probe(runner);
    base::StdoutLogSink sink;
    base::SystemClock clock;
    base::Logger logger(sink, clock);
    // The real `ip`, except that adding the rule fails.
    CommandFunc command =
        [&](const base::Context& ctx, const std::string& program,
            const std::vector<std::string>& args) -> std::expected<std::string, base::Error> {
      // `args` does not hold the program name. Only a command starting with `rule add` is caught;
      // one with an option in front, such as `-4 rule del`, goes through. The size test comes
      // first so that args[1] exists.
      if (args.size() > 1 && args[0] == "rule" && args[1] == "add") {
        return std::unexpected(
            base::Error("ip rule add failed: exit status 2: RTNETLINK answers: "
                        "Numerical result out of range"));
      }
      auto out = runner.Run(ctx, {.name = program, .args = args});
      if (!out) return std::unexpected(out.error());
      return out->output;
    };
    Adapter adapter(logger, runner, probe, {}, command);
    auto got = adapter.EnsurePolicyRoute(base::Context::Background(), "10.77.0.0/24", "", "wan1",
                                         "198.51.100.2", 200, 1000);
    // The outcome is turned round: the expected failure becomes the callback's text, compared
    // below, while an unexpected success becomes its error.
    if (got) return std::unexpected(base::Error("the failed rule was reported as success"));
    return got.error().Text();
  });
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result,
            "ip rule add failed: exit status 2: RTNETLINK answers: Numerical result out "
            "of range");
  EXPECT_TRUE(RulesAt(router, 1000).empty());
  EXPECT_TRUE(Routes(router, {"table", "200"}).empty());
}

// Puts 40 rules at one priority and checks that the removal gives up with an error after 32
// deletions instead of looping until none is left.
TEST(AdapterLab, RuleCleanupStopsAt32Deletions) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = StartTwoWANLab();
  ASSERT_TRUE(started);
  testing::RouterLab& lab = *started;
  const testing::Netns& router = lab.router();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(
        router.Ip({"rule", "add", "priority", "1500", "from",
                   base::Sprintf("10.%d.0.0/16", static_cast<int64_t>(i)), "table", "300"}));
  }
  ASSERT_EQ(RulesAt(router, 1500).size(), 40U);
  auto got = InRouter(lab, [](Adapter& a, const apply::Executor&, const base::Context& ctx) {
    return a.RemovePolicyRoute(ctx, "", "", 300, 1500);
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "policy rule cleanup exceeded 32 delete attempts for ip -4 rule del priority 1500");
  // 40 less 32 leaves 8: deletions made before the limit was hit are not taken back.
  EXPECT_EQ(RulesAt(router, 1500).size(), 8U);
}

// The IPv4 forwarding flag as trimmed text. A null `ns` reads the file in the test process itself;
// otherwise `cat` runs inside `ns`. The kernel answers for the network namespace of the reading
// process, so the same path gives a separate value in each.
std::string ReadForwarding(const testing::Netns* ns) {
  if (ns == nullptr) {
    std::ifstream in("/proc/sys/net/ipv4/ip_forward");
    std::stringstream text;
    text << in.rdbuf();
    return std::string(base::TrimSpace(text.str()));
  }
  auto out = ns->Run({"cat", "/proc/sys/net/ipv4/ip_forward"});
  EXPECT_TRUE(out) << out.error().Text();
  return out ? std::string(base::TrimSpace(out->output)) : "";
}

// Changes forwarding in the router namespace through an executor step and checks that a WAN
// namespace and the test process's own namespace keep their values.
TEST(AdapterLab, SysctlChangesTheNamespaceOnly) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = StartTwoWANLab();
  ASSERT_TRUE(started);
  testing::RouterLab& lab = *started;
  const std::string host_before = ReadForwarding(nullptr);
  const std::string wan_before = ReadForwarding(&lab.wan(0));
  // Asks for the opposite of the present value, "0" for "1" and "1" for anything else, so a step
  // that does nothing cannot pass.
  const std::string want = ReadForwarding(&lab.router()) == "1" ? "0" : "1";
  ASSERT_TRUE(InRouter(lab, [&](Adapter&, const apply::Executor& e, const base::Context& ctx) {
    return e.ExecuteStep(
        ctx, RoutingStep("system.sysctl.ensure", compile::SysctlPayload{"net.ipv4.ip_forward", want}));
  }));
  // The router must hold the new value; the other two are compared with what was read before the
  // step, as their starting values are not fixed.
  EXPECT_EQ(ReadForwarding(&lab.router()), want);
  EXPECT_EQ(ReadForwarding(&lab.wan(0)), wan_before);
  EXPECT_EQ(ReadForwarding(nullptr), host_before);
}

}  // namespace
}  // namespace corvane::linuxcmd
