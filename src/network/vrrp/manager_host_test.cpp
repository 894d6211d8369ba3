// The VRRP manager with real processes: the installed keepalived in the router lab's
// namespace on its LAN leg, and a stand-in keepalived for a start that never writes its pid.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "host/executil/process_runner.h"
#include "host/supervise/files.h"
#include "host/supervise/supervise.h"
#include "network/vrrp/keepalived.h"
#include "network/vrrp/manager.h"
#include "testing/host_program.h"
#include "testing/lab_logged.h"
#include "testing/netns_lab.h"
#include "testing/read_file.h"
#include "testing/recording_log.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace corvane::vrrp {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using testing::ReadAll;

ManagerSettings SettingsIn(const std::string& dir, std::chrono::nanoseconds command_timeout) {
  ManagerSettings settings;
  settings.run_dir = dir + "/vrrp";
  settings.config_path = dir + "/vrrp/keepalived.conf";
  settings.pid_path = dir + "/vrrp/keepalived.pid";
  settings.vrrp_pid_path = dir + "/vrrp/keepalived_vrrp.pid";
  settings.command_timeout = command_timeout;
  settings.stop_timeout = std::chrono::seconds(2);
  settings.poll_interval = milliseconds(20);
  return settings;
}

// One group on the lab's LAN leg (10.77.0.0/24 on lan0).
Instance LanGroup(const std::string& id, int64_t vrid, const std::string& vip, int64_t interval_ms,
                  const std::string& password) {
  Instance instance;
  instance.id = id;
  instance.network_id = "lan";
  instance.interface = "lan0";
  instance.vrid = vrid;
  instance.priority = 150;
  instance.virtual_ips = {vip + "/24 dev lan0"};
  instance.advert_interval_ms = interval_ms;
  instance.preempt = true;
  instance.authentication = password;
  return instance;
}

Artifact ArtifactOf(std::vector<Instance> instances) {
  Artifact artifact;
  artifact.enabled = true;
  artifact.config = RenderConfig(instances);
  artifact.instances = std::move(instances);
  return artifact;
}

Artifact LanArtifact(const std::string& vip, int64_t interval_ms, const std::string& password) {
  return ArtifactOf({LanGroup("lan", 51, vip, interval_ms, password)});
}

struct LabManager {
  explicit LabManager(const testing::RouterLab& l)
      : lab(l), settings(SettingsIn(l.dir(), std::chrono::seconds(10))) {}

  // Applies `artifact` in the router namespace; the manager's log lines go to `log`.
  [[nodiscard]] base::Status Apply(const Artifact& artifact) {
    return testing::RunInRouterLogged(lab, log, [&](const base::Logger& apply_logger) {
      executil::ProcessRunner runner;
      Manager manager(settings, runner, std::make_unique<supervise::HostProcessProbe>(runner),
                      apply_logger);
      return manager.ApplyVRRP(base::Context::Background(), artifact);
    });
  }
  // Whether the router's LAN leg carries `address`, waiting up to `wait` for it.
  [[nodiscard]] bool HasAddress(const std::string& address, std::chrono::seconds wait) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    do {
      auto out = lab.router().Run({"ip", "-o", "addr", "show", "dev", "lan0"});
      if (out && out->output.find(" " + address + "/") != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  [[nodiscard]] int64_t MainPID() const {
    return supervise::ReadPIDFile(settings.pid_path).value_or(0);
  }

  const testing::RouterLab& lab;
  ManagerSettings settings;
  testing::RecordingLog log{base::LogLevel::kInfo};
};

TEST(VRRPManagerLab, BecomesMasterReplacesRefusesAndStops) {
  CORVANE_SKIP_WITHOUT_LAB();
  if (testing::FindHostProgram("keepalived").empty()) {
    CORVANE_SKIP_HOST_TEST("keepalived is not installed (scripts/install-deps installs it)");
  }
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  LabManager m(**started);

  // Alone on its segment, the instance becomes master and takes the virtual address.
  const Artifact first = LanArtifact("10.77.0.254", 1000, "s3cret");
  ASSERT_TRUE(m.Apply(first));
  const int64_t first_pid = m.MainPID();
  ASSERT_GT(first_pid, 0);
  EXPECT_TRUE(m.HasAddress("10.77.0.254", std::chrono::seconds(10)));
  EXPECT_EQ(ReadAll(m.settings.config_path), first.config);

  // The same configuration again leaves it running: no new election.
  ASSERT_TRUE(m.Apply(first));
  EXPECT_EQ(m.MainPID(), first_pid);

  // A second group, then its interval changed, then its removal: keepalived rereads its
  // file each time, keeps its pid, and the first group stays master throughout.
  const Instance lan = first.instances[0];
  const Artifact added = ArtifactOf({lan, LanGroup("guest", 52, "10.77.0.253", 1000, "")});
  ASSERT_TRUE(m.Apply(added));
  EXPECT_EQ(m.MainPID(), first_pid);
  EXPECT_TRUE(m.HasAddress("10.77.0.253", std::chrono::seconds(10)));
  ASSERT_TRUE(m.Apply(ArtifactOf({lan, LanGroup("guest", 52, "10.77.0.253", 500, "")})));
  ASSERT_TRUE(m.Apply(first));
  EXPECT_EQ(m.MainPID(), first_pid);
  EXPECT_TRUE(m.HasAddress("10.77.0.254", std::chrono::seconds(1)));
  EXPECT_FALSE(m.HasAddress("10.77.0.253", std::chrono::seconds(1)));
  EXPECT_EQ(m.log.Matching("msg=\"managed daemon reloaded in place\" program=keepalived").size(),
            3U)
      << ::testing::PrintToString(m.log.Lines());

  // An address moved to another group needs a restart: a new process and election.
  const Artifact second = ArtifactOf(
      {LanGroup("lan", 51, "10.77.0.250", 200, ""), LanGroup("guest", 52, "10.77.0.254", 200, "")});
  ASSERT_TRUE(m.Apply(second));
  const int64_t second_pid = m.MainPID();
  EXPECT_NE(second_pid, first_pid);
  EXPECT_FALSE(testing::ProcessRunning(first_pid));
  EXPECT_TRUE(m.HasAddress("10.77.0.254", std::chrono::seconds(10)));
  EXPECT_FALSE(m.log
                   .Matching("reason=\"virtual address 10.77.0.254/24 moves from VI_lan to "
                             "VI_guest\"")
                   .empty());
  const int64_t child_pid = supervise::ReadPIDFile(m.settings.vrrp_pid_path).value_or(0);
  EXPECT_GT(child_pid, 0);

  // A text the check refuses leaves the running instance as it was, and keepalived's echo
  // of the password does not reach the error.
  Artifact broken = LanArtifact("10.77.0.252", 1000, "pa\"55");
  auto refused = m.Apply(broken);
  ASSERT_FALSE(refused);
  const std::string text = refused.error().Text();
  EXPECT_TRUE(text.starts_with("check keepalived config: keepalived -t -f ")) << text;
  EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
  EXPECT_EQ(text.find("pa\"55"), std::string::npos) << text;
  EXPECT_EQ(m.MainPID(), second_pid);
  EXPECT_TRUE(testing::ProcessRunning(second_pid));
  EXPECT_EQ(ReadAll(m.settings.config_path), second.config);

  // Disabled: both processes stop and the files go.
  ASSERT_TRUE(m.Apply(Artifact{}));
  EXPECT_FALSE(testing::ProcessRunning(second_pid));
  EXPECT_FALSE(testing::ProcessRunning(child_pid));
  EXPECT_FALSE(fs::exists(m.settings.config_path));
  EXPECT_FALSE(fs::exists(m.settings.pid_path));
  EXPECT_FALSE(fs::exists(m.settings.vrrp_pid_path));
}

TEST(VRRPManagerStandin, StartWithoutPidFileRestoresThePrevious) {
  testing::TempDir dir;
  testing::StandinBin bin;
  const ManagerSettings settings = SettingsIn(dir.path(), milliseconds(800));
  // keepalived checks with "-t"; its start passes "-p" for the pid file.
  ASSERT_TRUE(bin.Install(
      "keepalived", "check_flag=-t\nstart=daemon no-pid daemon\npid_file=" + settings.pid_path));
  testing::RecordingLog log;
  executil::ProcessRunner runner;
  Manager manager(settings, runner, std::make_unique<supervise::HostProcessProbe>(runner),
                  log.logger());

  const Artifact first = LanArtifact("10.77.0.254", 1000, "");
  ASSERT_TRUE(manager.ApplyVRRP(base::Context::Background(), first));
  const int64_t first_pid = supervise::ReadPIDFile(settings.pid_path).value_or(0);
  ASSERT_GT(first_pid, 0);

  auto failed =
      manager.ApplyVRRP(base::Context::Background(), LanArtifact("10.77.0.253", 1000, ""));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "start managed keepalived: keepalived did not create a live managed pid before "
            "timeout; previous keepalived state restored");
  EXPECT_EQ(ReadAll(settings.config_path), first.config);
  EXPECT_FALSE(testing::ProcessRunning(first_pid));
  const int64_t restored = supervise::ReadPIDFile(settings.pid_path).value_or(0);
  EXPECT_GT(restored, 0);
  EXPECT_NE(restored, first_pid);
  EXPECT_TRUE(testing::ProcessRunning(restored));
  EXPECT_EQ(bin.LogLines("keepalived", "run -t -f ").size(), 2U);
  EXPECT_EQ(bin.LogLines("keepalived", "run -f " + settings.config_path + " -P -p " +
                                           settings.pid_path + " -r " + settings.vrrp_pid_path)
                .size(),
            3U);
}

}  // namespace
}  // namespace corvane::vrrp
