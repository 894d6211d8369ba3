// One observation per request: the host readers the daemon runs (routes and rules,
// neighbours and interfaces through their command seams, the kernel log, the firewall
// counters and WireGuard through the runner) all start their programs on one counting
// runner, and no request of the observation routes starts a program twice with the same
// arguments; a reading that fails is taken once and shows one error wherever it shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "alerts/alert.h"
#include "devices/neighbors/neighbors.h"
#include "firewall/nft/apply.h"
#include "firewall/nft/logs.h"
#include "network/interfaces/interfaces.h"
#include "network/routes/routes.h"
#include "notifications/notification.h"
#include "observability/metrics/report.h"
#include "router/liveexport/bundle.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/devices/devices.h"
#include "router/service/intrusion/intrusion_fixture_test.h"
#include "router/service/observability/diagnostics_bundle.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/views_records.h"
#include "security/envelope/envelope.h"
#include "testing/fake_device_readers.h"
#include "testing/fake_runner.h"
#include "testing/fake_service_readers.h"
#include "testing/recording_log.h"
#include "vpn/wireguard/manager.h"

namespace corvane::service {
namespace {

// Whole command lines as `Line` joins them. They both select the canned answers and serve as keys
// in the counts, so spelling and argument order must match what the readers run.
constexpr std::string_view kRoutes = "ip -j -4 route show table all";
constexpr std::string_view kRules = "ip -j -4 rule show";
constexpr std::string_view kNeighbors = "ip -j neigh show";

// Joins name and arguments with single spaces: "ip" with "-j", "neigh", "show" gives "ip -j neigh
// show". An argument containing a space would look like two.
std::string Line(const executil::Command& cmd) {
  std::string line = cmd.name;
  for (const std::string& arg : cmd.args) line += " " + arg;
  return line;
}

executil::Output Stdout(std::string text) {
  return {.output = std::move(text), .error_output = {}};
}

// Wires real readers to one fake runner, so that reading the same thing twice shows up as a
// repeated command line.
class ObservationTest : public ServiceTest {
 protected:
  ObservationTest() {
    runner_.SetLineResult(std::string(kRoutes), Stdout(R"([
      {"dst":"default","gateway":"198.51.100.1","dev":"eth0","table":"main"},
      {"dst":"192.168.10.0/24","dev":"br0","prefsrc":"192.168.10.1","table":"main"}])"));
    runner_.SetLineResult(std::string(kRules),
                          Stdout(R"([{"priority":0,"src":"all","table":"local"}])"));
    runner_.SetLineResult(std::string(kNeighbors), Stdout(R"([
      {"dst":"192.168.10.20","dev":"br0","lladdr":"02:00:00:00:00:20","state":["REACHABLE"]}])"));
    // Set under the program name alone, unlike the `ip` answers, which are set per full line
    // because three different ones are needed.
    runner_.SetResult("nmcli", Stdout("GENERAL.DEVICE:eth0\nGENERAL.NM-MANAGED:no\n"));
    runner_.SetResult("journalctl", Stdout(""));
    // The firewall counters and WireGuard fail: a failed program counts as one run too.
    routes_.command = Through();
    // Nothing creates this file, so once the `ip` command fails the fallback fails too, instead of
    // reading the routes of the machine running the test. The second test expects this path in the
    // error text.
    routes_.proc_route_path = dir_.File("no-proc-route");
    neighbors_.run_command = Through();
    neighbors_.proc_arp_path = dir_.File("no-proc-arp");
    interfaces_.sysfs_root = dir_.File("no-sysfs");
    // Fixed interfaces in place of the host's. This seam and the address one start no program, so
    // they leave no trace in the counts.
    interfaces_.list_interfaces = [] {
      return std::vector<interfaces::HostInterface>{
          {.index = 2, .mtu = 1500, .name = "br0", .flags = interfaces::kFlagUp},
          {.index = 3, .mtu = 1500, .name = "eth0", .flags = interfaces::kFlagUp}};
    };
    interfaces_.addrs = [](const interfaces::HostInterface& h) {
      return std::vector<std::string>{h.name == "br0" ? "192.168.10.1/24" : "198.51.100.2/24"};
    };
    // Runs nmcli on the counting runner, which makes an interface listing visible: "nmcli -t
    // device show" counted twice means the interfaces were listed twice.
    interfaces_.network_manager = [this](const base::Context& ctx)
        -> std::expected<interfaces::NetworkManagerDevices, base::Error> {
      auto out = runner_.Run(ctx, {.name = "nmcli", .args = {"-t", "device", "show"}});
      if (!out) return std::unexpected(out.error());
      return interfaces::ParseNetworkManagerDevices(out->output);
    };
    intrusion::NSMEvent flow;
    flow.id = "nsm-1";
    flow.timestamp = clock_.Now();
    flow.event_type = "flow";
    // The neighbour's address from above, so the event's source is a device the listing knows.
    flow.src_ip = "192.168.10.20";
    intrusion_.nsm.value.events = {flow};

    ServiceRuntime runtime;
    runtime.interfaces = &interfaces_;
    runtime.routes = &routes_;
    runtime.neighbors = &neighbors_;
    runtime.dhcp_leases = &leases_;
    runtime.conntrack = &conntrack_;
    runtime.dns_query_logs = &queries_;
    runtime.firewall_logs = &kernel_logs_;
    runtime.firewall_counters = &firewall_;
    runtime.wire_guard_status = &wireguard_;
    // One fake fills both intrusion slots, the alerts and the monitoring events.
    runtime.intrusion_alerts = &intrusion_;
    runtime.intrusion_nsm = &intrusion_;
    Build(apply::kModeDryRun, {}, runtime);
    // Intrusion detection on: the gate's addresses, the alerts and the monitoring events
    // (whose attribution lists the devices again) are read too.
    auto stored = store_->InitializeConfig(ctx_, config::Normalize(IntrusionTestConfig()),
                                           {"system", "config.init", "initial"});
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and can't be
    // used in a constructor. A failure here is reported but the test body still runs.
    EXPECT_TRUE(stored) << stored.error().Text();
  }

  // A reader's command seam that runs the program on the counting runner.
  routes::CommandFunc Through() {
    // Captures the fixture, whose `runner_` must outlive the readers' use of the seam. A runner
    // error is passed on unchanged; on success only standard output is returned.
    return [this](const base::Context& ctx, const std::string& program,
                  const std::vector<std::string>& args) -> std::expected<std::string, base::Error> {
      auto out = runner_.Run(ctx, {.name = program, .args = args});
      if (!out) return std::unexpected(out.error());
      return out->output;
    };
  }

  // How often each command line ran since call `from`.
  std::map<std::string, int> RunsSince(size_t from) const {
    std::map<std::string, int> runs;
    const std::vector<executil::Command> calls = runner_.Calls();
    for (size_t i = from; i < calls.size(); ++i) ++runs[Line(calls[i])];
    return runs;
  }

  // Declared before the log reader, the applier and the WireGuard manager, which are constructed
  // from it; members initialise in declaration order. The same holds for `log_`.
  testing::FakeRunner runner_;
  testing::RecordingLog log_;
  routes::OSReader routes_;
  neighbors::OSReader neighbors_;
  interfaces::OSReader interfaces_;
  nft::KernelLogReader kernel_logs_{log_.logger(), runner_, clock_};
  nft::Applier firewall_{log_.logger(), runner_};
  wireguard::Manager wireguard_ = wireguard::NewManager(runner_, log_.logger());
  // These fakes are built without the runner, so the counts say nothing about how often leases,
  // connection tracking, queries or intrusion logs are read.
  testing::FakeDiagnosticLeaseReader leases_;
  testing::FakeConntrackReportReader conntrack_;
  testing::FakeQueryLogReader queries_;
  testing::FakeIntrusionReaders intrusion_;
};

// Calls the service operations behind the routes directly, with no HTTP involved, all on one
// service instance.
TEST_F(ObservationTest, EachRouteRunsEachProgramOnce) {
  using Call = std::function<bool(Service&, const base::Context&)>;
  // One route: a label for failure messages, the call, and the lines it has to run. `call` reduces
  // each operation's own result type to whether it succeeded.
  struct Case {
    const char* name;
    Call call;
    std::vector<std::string_view> want;  // each run exactly once; nothing else twice
  };
  // The lines that must appear, not a full list. Other programs, such as journalctl, may run as
  // well and are held only to the once-each check.
  const std::vector<std::string_view> everything = {kRoutes, kRules, kNeighbors,
                                                    "nmcli -t device show"};
  const std::vector<Case> cases = {
      {"GET /v1/world/facts",
       [](Service& s, const base::Context& ctx) {
         return s.observability().WorldFacts(ctx, 0).has_value();
       },
       everything},
      {"GET /v1/security/envelopes",
       [](Service& s, const base::Context& ctx) {
         return s.observability().SecurityEnvelopes(ctx, 0).has_value();
       },
       everything},
      {"GET /v1/alerts",
       [](Service& s, const base::Context& ctx) {
         return s.observability().ListAlerts(ctx, 0).has_value();
       },
       everything},
      {"GET /v1/notifications",
       [](Service& s, const base::Context& ctx) {
         return s.observability().ListNotifications(ctx, 0).has_value();
       },
       everything},
      {"GET /v1/observability/events",
       [](Service& s, const base::Context& ctx) {
         // The policy rules are left out of this route's list, so they aren't required; if they
         // did run, once would still pass.
         return s.observability().ListObservabilityEvents(ctx, 0).has_value();
       },
       {kRoutes, kNeighbors, "nmcli -t device show"}},
      {"GET /v1/observability",
       [](Service& s, const base::Context& ctx) {
         return s.observability().ObservabilityReport(ctx).has_value();
       },
       {kRoutes, kRules, "nmcli -t device show"}},
      {"GET /v1/devices",
       [](Service& s, const base::Context& ctx) {
         // Requires only the neighbour table, the one program this route has to start.
         return s.devices().ListDevices(ctx).has_value();
       },
       {kNeighbors}},
      {"GET /v1/observability/diagnostics",
       [](Service& s, const base::Context& ctx) {
         return s.observability().DiagnosticsBundle(ctx).has_value();
       },
       everything},
      {"GET /v1/world/live-export",
       [](Service& s, const base::Context& ctx) {
         return s.observability().LiveExport(ctx, 0, "observe", false).has_value();
       },
       everything},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because the limit is per request: the same line running again in
    // the next case is expected, as each operation makes its own observation.
    const size_t from = runner_.Calls().size();
    // A failed call ends the whole test, so later cases don't run; the trace names the route at
    // fault.
    ASSERT_TRUE(c.call(*service_, ctx_));
    const std::map<std::string, int> runs = RunsSince(from);
    // Covers every line that ran, listed or not, and goes on after a mismatch so that all repeated
    // programs are reported.
    for (const auto& [line, count] : runs) EXPECT_EQ(count, 1) << line;
    // A map's `count` is 0 or 1, so this checks presence only. Together with the loop above it
    // means exactly once.
    for (std::string_view line : c.want) EXPECT_EQ(runs.count(std::string(line)), 1U) << line;
  }
}

// The routes fail (no `ip` answer, no route file): the report reads them once and shows the
// one error both where the routes go and in the gate's addresses built from them.
TEST_F(ObservationTest, AFailedReadingIsTakenOnceAndShowsOneError) {
  // Replaces the fixture's good answer for this one line; the rules and neighbours still answer.
  runner_.SetLineResult(std::string(kRoutes), std::unexpected(base::Error("exit status 2")));
  const size_t from = runner_.Calls().size();
  auto report = service_->observability().ObservabilityReport(ctx_);
  // The report must still succeed: a failed reading becomes a warning in it instead of failing the
  // request.
  ASSERT_TRUE(report) << report.error().Text();
  // Indexing a missing line yields 0, so this fails both when the routes were never read and when
  // they were read twice.
  EXPECT_EQ(RunsSince(from)[std::string(kRoutes)], 1);
  // The error that surfaces is that of the file fallback, not the "exit status 2" of the command
  // tried before it.
  const std::string cause = "read " + dir_.File("no-proc-route") + ": no such file or directory";
  // Two places, one cause: the second text wraps the same error in the gate's own context. Had the
  // routes been read again for the gate, the count above would be 2.
  const std::vector<std::string> want = {
      "routes: " + cause,
      "intrusion gate runtime: load runtime routes for intrusion protection: " + cause};
  for (const std::string& w : want) {
    // Looks for each exact text anywhere in the list, so order doesn't matter and warnings from
    // other failing readers don't disturb the test.
    EXPECT_NE(std::find(report->warnings.begin(), report->warnings.end(), w),
              report->warnings.end())
        << w;
  }
}

}  // namespace
}  // namespace corvane::service
