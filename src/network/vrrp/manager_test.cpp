// The VRRP manager through a scripted runner and probe: the refusals before anything is
// stopped, the ownership proof and the password redaction.
#include "network/vrrp/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "host/executil/command_error.h"
#include "testing/fake_process_probe.h"
#include "testing/fake_runner.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::vrrp {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Every path lies under the temporary directory, which does not yet hold run. The manager is
// declared last and so destroyed first, before the runner, log and directory it was built with.
struct ManagerRig {
  explicit ManagerRig(std::string os_name = "linux") {
    auto owned = std::make_unique<testing::FakeProcessProbe>();
    // The plain pointer is taken before ownership moves to the manager, so that tests can still
    // add processes. It is valid as long as the manager lives.
    probe = owned.get();
    settings.run_dir = dir.File("run");
    settings.config_path = dir.File("run/keepalived.conf");
    settings.pid_path = dir.File("run/keepalived.pid");
    settings.vrrp_pid_path = dir.File("run/keepalived_vrrp.pid");
    settings.command_timeout = std::chrono::milliseconds(200);
    settings.stop_timeout = std::chrono::milliseconds(30);
    settings.poll_interval = std::chrono::milliseconds(5);
    settings.os_name = std::move(os_name);
    manager = std::make_unique<Manager>(settings, runner, std::move(owned), log.logger());
  }
  // A run directory holding an active configuration and a live keepalived pid 42.
  void Running(const std::string& cmdline) {
    // The configuration and the pid file written here are the two files that a later count of the
    // directory starts from.
    fs::create_directories(settings.run_dir);
    ::chmod(settings.run_dir.c_str(), 0700);
    std::ofstream(settings.config_path) << "old\n";
    std::ofstream(settings.pid_path) << "42\n";
    probe->Add(42, cmdline);
  }
  [[nodiscard]] std::vector<std::string> Programs() const {
    std::vector<std::string> out;
    for (const auto& cmd : runner.Calls()) out.push_back(cmd.name);
    return out;
  }
  // Needs the run directory to exist, since the iterator throws without it; call Running first.
  [[nodiscard]] size_t FilesInRunDir() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(settings.run_dir)) ++n;
    return n;
  }

  testing::TempDir dir;
  ManagerSettings settings;
  testing::RecordingLog log;
  testing::FakeRunner runner;
  testing::FakeProcessProbe* probe = nullptr;
  std::unique_ptr<Manager> manager;
};

// The password is set on the instance as well as wherever the caller puts it in the output,
// because redaction has to know the value to find it outside an auth_pass line.
Artifact Enabled(std::string config, std::string password = "") {
  Artifact artifact;
  artifact.enabled = true;
  artifact.config = std::move(config);
  Instance instance;
  instance.id = "lan";
  instance.authentication = std::move(password);
  artifact.instances.push_back(instance);
  return artifact;
}

TEST(KeepalivedCmdline, ProvesTheManagedProcess) {
  const std::string path = "/run/vantel-router/vrrp/keepalived.conf";
  struct Case {
    std::string cmdline;
    bool want;
  };
  // The accepted lines vary the program's directory, a trailing colon and the way the path is
  // joined to its option. Each refused line is off in one respect: another file, another program,
  // a longer program name, extra characters after the path, or upper case.
  const Case cases[] = {
      {"/usr/sbin/keepalived -f " + path +
           " -P -p /run/vantel-router/vrrp/keepalived.pid -r "
           "/run/vantel-router/vrrp/keepalived_vrrp.pid ",
       true},
      {"keepalived --use-file=" + path, true},
      {"keepalived: -f " + path, true},
      {"keepalived --use-file " + path, true},
      {"keepalived -f /etc/keepalived/keepalived.conf", false},
      {"/usr/bin/tail -f " + path, false},
      {"/usr/sbin/keepalived-old -f " + path, false},
      {"keepalived -f " + path + "/", false},
      {"keepalived --use-file=" + path + ".bak", false},
      {"KEEPALIVED -f " + path, false},
  };
  for (const Case& c : cases) {
    // All cases share one expectation, so the trace is what tells which command line failed.
    SCOPED_TRACE(c.cmdline);
    EXPECT_EQ(KeepalivedCmdlineIsManaged(c.cmdline, path), c.want);
  }
}

TEST(VRRPManager, RefusesBeforeAnyCommand) {
  {
    ManagerRig rig("freebsd");
    // The configuration is not blank, so the system name alone accounts for the refusal.
    auto got = rig.manager->ApplyVRRP(base::Context::Background(), Enabled("x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "VRRP apply is not supported on freebsd");
  }
  {
    ManagerRig rig;
    // Blank but not empty: a plain test for an empty string would let this through.
    auto got = rig.manager->ApplyVRRP(base::Context::Background(), Enabled(" \n\t"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "keepalived config is empty");
    EXPECT_FALSE(fs::exists(rig.settings.run_dir)) << "the run directory is not even created";
    EXPECT_TRUE(rig.runner.Calls().empty());
  }
  {
    ManagerRig rig;  // nothing running, nothing configured
    // Success, not a refusal: nothing is wanted and nothing runs, so no command is needed.
    EXPECT_TRUE(rig.manager->ApplyVRRP(base::Context::Background(), Artifact{}));
    EXPECT_TRUE(rig.runner.Calls().empty());
  }
}

TEST(VRRPManager, CheckFailureKeepsTheRunningInstanceAndRedactsThePassword) {
  ManagerRig rig;
  rig.Running("/usr/sbin/keepalived -f " + rig.settings.config_path + " -P");
  // What keepalived prints for a password with a stray quote; the old configuration's
  // password shows in an auth_pass line too.
  const std::vector<std::string> args = {"-t", "-f", "tmp", "-P"};
  // The output holds the new password twice, once after auth_pass and once bare, and an old
  // password that the artifact does not know.
  rig.runner.QueueResult(std::unexpected(executil::CommandError(
      "keepalived", args, base::Error::WithCode("exit status 5", 5),
      "(Line 9) Unterminated quote 'auth_pass pa\"55'\n(Line 3) auth_pass 0ldpass x pa\"55")));
  auto got = rig.manager->ApplyVRRP(base::Context::Background(), Enabled("vrrp\n", "pa\"55"));
  ASSERT_FALSE(got);
  // After auth_pass the whole next word goes, closing quote included, which also covers 0ldpass.
  // The last pa"55 has no auth_pass before it and is found by its value. The line break has become
  // a space.
  EXPECT_EQ(got.error().Text(),
            "check keepalived config: keepalived -t -f tmp -P failed: exit status 5: (Line 9) "
            "Unterminated quote 'auth_pass [redacted] (Line 3) auth_pass [redacted] x [redacted]");
  EXPECT_EQ(base::CodeOf(got.error()), 5) << "the cause stays wrapped";
  // One call means that the failed check ended the apply: nothing was stopped or started.
  ASSERT_EQ(rig.runner.Calls().size(), 1U);
  // The check reads a temporary file beside the active configuration, so a rejected text never
  // takes the active one's place.
  EXPECT_EQ(rig.runner.Calls()[0].args[0], "-t");
  EXPECT_EQ(rig.runner.Calls()[0].args[3], "-P");
  EXPECT_TRUE(
      rig.runner.Calls()[0].args[2].starts_with(rig.settings.run_dir + "/vantel-keepalived."));
  // Two are the configuration and pid file that Running wrote.
  EXPECT_EQ(rig.FilesInRunDir(), 2U) << "the temporary file is gone";
  std::ifstream active(rig.settings.config_path);
  std::stringstream text;
  text << active.rdbuf();
  EXPECT_EQ(text.str(), "old\n");
}

TEST(VRRPManager, RefusesToReplaceAnUnmanagedProcess) {
  ManagerRig rig;
  // Pid 42 is alive and is keepalived, but it uses another configuration file, so only the
  // ownership proof can refuse it.
  rig.Running("/usr/sbin/keepalived -f /etc/keepalived/keepalived.conf");
  // The check must succeed here, or the apply would end before it looks at the process.
  rig.runner.SetResult("keepalived", executil::Output{});
  auto got = rig.manager->ApplyVRRP(base::Context::Background(), Enabled("vrrp\n"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "managed keepalived pid file points to unmanaged process 42");
  // A kill in this list would mean that a foreign process had been signalled.
  EXPECT_EQ(rig.Programs(), std::vector<std::string>{"keepalived"}) << "only the check ran";
  EXPECT_TRUE(fs::exists(rig.settings.pid_path));
}

}  // namespace
}  // namespace corvane::vrrp
