// The flow-export manager with real processes: softflowd capturing on the router lab's LAN
// leg and exporting to a UDP counter in the WAN namespace, and a stand-in softflowd for a
// start that never writes its pid file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/json/codec.h"
#include "base/log.h"
#include "base/text.h"
#include "host/executil/process_runner.h"
#include "host/supervise/files.h"
#include "host/supervise/supervise.h"
#include "observability/flowexport/manager.h"
#include "testing/host_program.h"
#include "testing/netns_lab.h"
#include "testing/read_file.h"
#include "testing/recording_log.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace corvane::flowexport {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using testing::ReadAll;

ManagerSettings SettingsIn(const std::string& dir, std::chrono::nanoseconds command_timeout) {
  ManagerSettings settings;
  settings.run_dir = dir + "/flowexport";
  settings.manifest_path = dir + "/flowexport/manifest.json";
  settings.command_timeout = command_timeout;
  settings.stop_timeout = std::chrono::seconds(2);
  settings.poll_interval = milliseconds(20);
  return settings;
}

// The id is the protocol with "-lan0" and both paths derive from it, so "netflow_v9" gets
// netflow_v9-lan0.pid and netflow_v9-lan0.ctl. Exporters of one set need different protocols to
// keep their files apart. Pass the settings the manager runs with, or the pid files land outside
// the directory it scans for orphans.
Process Exporter(const ManagerSettings& settings, const std::string& protocol,
                 const std::string& version) {
  Process process;
  process.id = protocol + "-lan0";
  process.exporter_id = protocol;
  process.protocol = protocol;
  process.version = version;
  process.interface = "lan0";
  process.collector = "192.0.2.2:2055";
  process.pid_path = settings.run_dir + "/" + process.id + ".pid";
  process.control_socket_path = settings.run_dir + "/" + process.id + ".ctl";
  return process;
}

Artifact Set(std::vector<Process> processes) {
  Artifact artifact;
  artifact.enabled = true;
  artifact.processes = std::move(processes);
  return artifact;
}

// Zero means the pid file is missing or unreadable. Read the pid before an apply that may remove
// or rewrite the file.
int64_t PIDOf(const Process& process) {
  return supervise::ReadPIDFile(process.pid_path).value_or(0);
}

// Runs the manager inside the lab's router. Each Apply builds a new Manager, so what one apply
// knows of the last comes from the manifest and pid files alone, as after a daemon restart.
struct LabManager {
  explicit LabManager(const testing::RouterLab& l)
      : lab(l), settings(SettingsIn(l.dir(), std::chrono::seconds(10))), logger(sink, clock) {}

  [[nodiscard]] base::Status Apply(const Artifact& artifact) const {
    auto result = lab.RunInRouter([&]() -> std::expected<std::string, base::Error> {
      executil::ProcessRunner runner;
      Manager manager(settings, runner, std::make_unique<supervise::SignalProcessProbe>(), logger);
      auto applied = manager.ApplyFlowExport(base::Context::Background(), artifact);
      if (!applied) return std::unexpected(applied.error());
      return std::string();
    });
    if (!result) return std::unexpected(result.error());
    return {};
  }
  // A softflowd the test starts itself on `id`'s files in the run directory; its pid.
  [[nodiscard]] int64_t StartLeftover(const std::string& id) const {
    // The names follow the pattern of the orphan stop, the id with .pid beside the id with .ctl.
    // That lets the manager take the process for its own; with another control socket it would
    // refuse instead.
    const std::string pid_path = settings.run_dir + "/" + id + ".pid";
    auto started =
        lab.router().Run({"softflowd", "-N", "-i", "lan0", "-n", "192.0.2.2:2055", "-v", "9", "-p",
                          pid_path, "-c", settings.run_dir + "/" + id + ".ctl"});
    EXPECT_TRUE(started) << started.error().Text();
    // The pid file may appear after the launching command has returned, so this polls 200 times at
    // 10 ms, about 2 s, and then gives 0, which the caller's check for a positive pid catches.
    for (int i = 0; i < 200; ++i) {
      if (auto pid = supervise::ReadPIDFile(pid_path)) return *pid;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return 0;
  }

  const testing::RouterLab& lab;
  ManagerSettings settings;
  // The sink and clock stand before the logger because members are built in declaration order and
  // the logger is constructed from both.
  base::StdoutLogSink sink;
  base::SystemClock clock;
  base::Logger logger;
};

TEST(FlowExportManagerLab, ExportsReplacesAndStopsLeftovers) {
  CORVANE_SKIP_WITHOUT_LAB();
  if (testing::FindHostProgram("softflowd").empty()) {
    CORVANE_SKIP_HOST_TEST("softflowd is not installed (scripts/install-deps installs it)");
  }
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  auto counter = lab.StartUdpCounter(2055);
  ASSERT_TRUE(counter) << counter.error().Text();
  ASSERT_TRUE(lab.lan().AddAddress("eth0", "10.77.0.50/24"));
  LabManager m(lab);

  const Process v9 = Exporter(m.settings, "netflow_v9", "9");
  const Process ipfix = Exporter(m.settings, "ipfix", "10");
  const Artifact first = Set({v9, ipfix});
  ASSERT_TRUE(m.Apply(first));
  EXPECT_EQ(ReadAll(m.settings.manifest_path), json::Encode(first, json::Format::kIndent) + "\n");
  // Kept now because the later applies are judged by these pids: unchanged after the same set,
  // gone after a new one.
  const int64_t v9_pid = PIDOf(v9);
  const int64_t ipfix_pid = PIDOf(ipfix);
  ASSERT_TRUE(testing::ProcessRunning(v9_pid));
  ASSERT_TRUE(testing::ProcessRunning(ipfix_pid));

  // Traffic on the LAN leg, enough to fill libpcap's buffer block (softflowd reads with no
  // timeout), its flows then expired at once: both processes export them.
  auto flood = lab.lan().Run({"ping", "-f", "-q", "-c", "2000", "-s", "1400", "10.77.0.1"});
  ASSERT_TRUE(flood) << flood.error().Text();
  for (const Process* p : {&v9, &ipfix}) {
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
      // A failed softflowctl call counts as nothing seen and is tried again, up to 50 times at 100
      // ms, about 5 s. Expiring before a flow is in the table would leave nothing to export.
      auto stats = lab.router().Run({"softflowctl", "-c", p->control_socket_path, "statistics"});
      seen = stats && stats->output.find("Number of active flows: 0\n") == std::string::npos;
      if (!seen) std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(seen) << p->id << " saw no flow";
    auto expired = lab.router().Run({"softflowctl", "-c", p->control_socket_path, "expire-all"});
    EXPECT_TRUE(expired) << expired.error().Text();
  }
  EXPECT_TRUE((*counter)->WaitFor(2, milliseconds(10000))) << (*counter)->Count();

  // The same set again leaves both exporting, their flows kept.
  ASSERT_TRUE(m.Apply(first));
  EXPECT_EQ(PIDOf(v9), v9_pid);
  EXPECT_EQ(PIDOf(ipfix), ipfix_pid);

  // A second apply replaces the set, and stops a leftover softflowd of the run directory.
  const int64_t leftover = m.StartLeftover("leftover");
  // This process is in no manifest, so the scan of the run directory for pid files is what has to
  // find it.
  ASSERT_GT(leftover, 0);
  const Process v5 = Exporter(m.settings, "netflow_v5", "5");
  ASSERT_TRUE(m.Apply(Set({v5})));
  EXPECT_FALSE(testing::ProcessRunning(v9_pid));
  EXPECT_FALSE(testing::ProcessRunning(ipfix_pid));
  EXPECT_FALSE(testing::ProcessRunning(leftover));
  EXPECT_FALSE(fs::exists(m.settings.run_dir + "/leftover.pid"));
  EXPECT_FALSE(fs::exists(v9.control_socket_path));
  const int64_t v5_pid = PIDOf(v5);
  EXPECT_TRUE(testing::ProcessRunning(v5_pid));
  EXPECT_EQ(ReadAll(m.settings.manifest_path),
            json::Encode(Set({v5}), json::Format::kIndent) + "\n");

  // A pid file of an unrelated process refuses the apply; nothing new starts.
  auto sleeper = lab.router().Run({"sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $!"});
  ASSERT_TRUE(sleeper) << sleeper.error().Text();
  // The output is the background sleep's pid and a newline, which the trim removes. The sleep
  // itself writes to /dev/null so that it does not hold this output's pipe open.
  const int64_t stray = std::stoll(std::string(base::TrimSpace(sleeper->output)));
  lab.Own(stray);
  std::ofstream(m.settings.run_dir + "/stray.pid") << stray << "\n";
  auto refused = m.Apply(Set({v9}));
  ASSERT_FALSE(refused);
  // The refusal comes from the stop stage, ahead of any start, which is why v9's pid file, removed
  // by the earlier replacement, must still be absent below.
  EXPECT_EQ(refused.error().Text(), "stop previous managed flow exporters: pid file " +
                                        m.settings.run_dir + "/stray.pid points to unmanaged " +
                                        "process " + std::to_string(stray));
  EXPECT_TRUE(testing::ProcessRunning(stray));
  EXPECT_FALSE(fs::exists(v9.pid_path));

  ::kill(static_cast<pid_t>(stray), SIGKILL);
  fs::remove(m.settings.run_dir + "/stray.pid");
  // A default artifact is disabled: the apply stops what still runs and removes the manifest
  // instead of writing one.
  ASSERT_TRUE(m.Apply(Artifact{}));
  EXPECT_FALSE(fs::exists(m.settings.manifest_path));
  EXPECT_FALSE(testing::ProcessRunning(v5_pid));
}

// Follows a failed replacement through its undo: the old set is stopped, the first new exporter
// starts, the second never proves itself, both are stopped and the old one is started anew.
TEST(FlowExportManagerStandin, ASecondProcessWithoutPidRestoresThePreviousSet) {
  testing::TempDir dir;
  // The start list given to Install below is used one word per launch: the old exporter and the
  // first new one daemonise, the second runs without a pid file, and the fourth launch is the old
  // exporter coming back. An added or reordered start shifts which one fails.
  testing::StandinBin bin;
  const ManagerSettings settings = SettingsIn(dir.path(), milliseconds(600));
  // softflowd's "-p" names its pid file; it has no check run.
  ASSERT_TRUE(bin.Install("softflowd",
                          "check_flag=--no-check\npid_flag=-p\nstart=daemon daemon no-pid "
                          "daemon"));
  testing::RecordingLog log;
  executil::ProcessRunner runner;
  Manager manager(settings, runner, std::make_unique<supervise::SignalProcessProbe>(),
                  log.logger());

  const Process old = Exporter(settings, "netflow_v5", "5");
  ASSERT_TRUE(manager.ApplyFlowExport(base::Context::Background(), Set({old})));
  const int64_t old_pid = PIDOf(old);
  ASSERT_TRUE(testing::ProcessRunning(old_pid));

  const Process first = Exporter(settings, "netflow_v9", "9");
  const Process second = Exporter(settings, "ipfix", "10");
  auto failed = manager.ApplyFlowExport(base::Context::Background(), Set({first, second}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "start managed flow exporter ipfix-lan0: softflowd did not create a live managed pid "
            "for ipfix-lan0 before timeout; previous flow exporters restored");
  EXPECT_FALSE(fs::exists(first.pid_path)) << "the first is stopped again";
  EXPECT_FALSE(testing::ProcessRunning(old_pid));
  // Same path as before but a new process: the restore starts softflowd again, so the pid has to
  // differ.
  const int64_t restarted = PIDOf(old);
  EXPECT_TRUE(testing::ProcessRunning(restarted));
  EXPECT_NE(restarted, old_pid);
  EXPECT_EQ(ReadAll(settings.manifest_path),
            json::Encode(Set({old}), json::Format::kIndent) + "\n");
  // One matching launch shows the second exporter was tried once, without a retry. The closing -b
  // is there because its protocol is ipfix.
  EXPECT_EQ(
      bin.LogLines("softflowd", "run -N -i lan0 -n 192.0.2.2:2055 -v 10 -p " + second.pid_path +
                                    " -c " + second.control_socket_path + " -b")
          .size(),
      1U);
  // The second, which runs without its pid file, is stopped as well: only the previous set
  // runs.
  for (int64_t pid : bin.Pids("softflowd")) {
    EXPECT_EQ(testing::ProcessRunning(pid), pid == restarted) << pid;
  }
}

}  // namespace
}  // namespace corvane::flowexport
