// The single-instance apply with dnsmasq's texts, through the stand-in daemon: real
// processes, pid files and `kill`, no namespaces needed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.h"
#include "dhcpdns/dnsmasq/manager.h"
#include "host/executil/process_runner.h"
#include "host/supervise/files.h"
#include "testing/recording_log.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace corvane::dnsmasq {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct StandinRig {
  explicit StandinRig(milliseconds command_timeout = milliseconds(1500))
      : settings{.run_dir = tmp.File("run"),
                 .log_dir = tmp.File("log"),
                 .config_path = tmp.File("run/vantel-dnsmasq.conf"),
                 .pid_path = tmp.File("run/vantel-dnsmasq.pid"),
                 .share_dir = tmp.File("share"),
                 .command_timeout = command_timeout,
                 .stop_timeout = milliseconds(300),
                 .poll_interval = milliseconds(10)},
        probe(runner),
        manager(settings, runner, probe, log.logger()) {
    Script("daemon");
  }
  // A second call in mid-test replaces the script for the starts that follow; a process already
  // running goes on.
  void Script(const std::string& starts, const std::string& checks = "ok") {
    EXPECT_TRUE(bin.Install("dnsmasq", "start=" + starts + "\ncheck=" + checks));
  }
  // The marker makes two texts differ, so that a second apply has something to change. The
  // pid-file line has to name the path in settings, because that is where the manager looks for
  // the process.
  [[nodiscard]] std::string Text(const std::string& marker) const {
    return "# " + marker + "\npid-file=" + settings.pid_path + "\n";
  }
  // A missing or invalid pid file reads as 0.
  [[nodiscard]] int64_t Pid() const {
    return supervise::ReadPIDFile(settings.pid_path).value_or(0);
  }
  [[nodiscard]] std::string StartCause() const {
    return "dnsmasq --conf-file=" + settings.config_path +
           " failed: exit status 1: cannot start: address in use";
  }

  testing::TempDir tmp;
  testing::StandinBin bin;
  ManagerSettings settings;
  testing::RecordingLog log;
  executil::ProcessRunner runner;
  supervise::HostProcessProbe probe;
  Manager manager;
};

TEST(ApplyDNSMasqStandin, ReportsInDnsmasqsWords) {
  auto ctx = base::Context::Background();
  {
    SCOPED_TRACE("empty text");
    StandinRig rig;
    auto applied = rig.manager.ApplyDNSMasq(ctx, true, "\n ");
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(), "dnsmasq config is empty");
    EXPECT_TRUE(rig.bin.Log("dnsmasq").empty());
  }
  {
    SCOPED_TRACE("failed check");
    StandinRig rig;
    rig.Script("daemon", "fail");
    auto applied = rig.manager.ApplyDNSMasq(ctx, true, rig.Text("one"));
    ASSERT_FALSE(applied);
    // The single apply checks a file in the runtime directory, and part of that file's name is not
    // fixed, so only the two ends of the message are compared.
    EXPECT_TRUE(applied.error().Text().starts_with(
        "check dnsmasq config: dnsmasq --test --conf-file=" + rig.settings.run_dir +
        "/vantel-dnsmasq."))
        << applied.error().Text();
    EXPECT_TRUE(
        applied.error().Text().ends_with(" failed: exit status 1: bad configuration line 3"));
  }
  {
    SCOPED_TRACE("first start fails");
    StandinRig rig;
    rig.Script("fail");
    auto applied = rig.manager.ApplyDNSMasq(ctx, true, rig.Text("one"));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(),
              "start managed dnsmasq: " + rig.StartCause() + "; previous dnsmasq state restored");
    // Nothing was there before the first apply, so restoring the previous state means that the new
    // configuration file is gone again.
    EXPECT_FALSE(fs::exists(rig.settings.config_path));
  }
  {
    SCOPED_TRACE("no pid file in time, previous restored");
    // This case has to sit out a timeout, so it takes 400 ms instead of the rig's 1500.
    StandinRig rig(milliseconds(400));
    // One word is used up by each start: text one gets daemon, text two gets no-pid and times out,
    // and the restore of text one gets the second daemon.
    rig.Script("daemon no-pid daemon");
    ASSERT_TRUE(rig.manager.ApplyDNSMasq(ctx, true, rig.Text("one")));
    auto applied = rig.manager.ApplyDNSMasq(ctx, true, rig.Text("two"));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(),
              "start managed dnsmasq: dnsmasq did not create a live managed pid before timeout; "
              "previous dnsmasq state restored");
    EXPECT_EQ(rig.manager.ManagedProcessStatus().message,
              base::Sprintf("managed dnsmasq pid %d is running", rig.Pid()));
  }
  {
    SCOPED_TRACE("running without its configuration");
    StandinRig rig;
    ASSERT_TRUE(rig.manager.ApplyDNSMasq(ctx, true, rig.Text("one")));
    // The process keeps running but its text is lost, so when the new start fails there is nothing
    // to restart the old one from. The error then carries both failures, the start's first.
    fs::remove(rig.settings.config_path);
    rig.Script("fail");
    auto applied = rig.manager.ApplyDNSMasq(ctx, true, rig.Text("two"));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(),
              "start managed dnsmasq: " + rig.StartCause() +
                  "; restore previous dnsmasq failed: previous dnsmasq was running but no "
                  "previous config was available");
  }
}

TEST(ApplyDNSMasqStandin, StopsItsOwnAndRefusesOthers) {
  auto ctx = base::Context::Background();
  StandinRig rig;
  // The first process ignores TERM, so the second apply can only be rid of it by force once the
  // stop timeout of 300 ms is over. The log still shows a single TERM: it is not sent again while
  // waiting.
  rig.Script("ignore-term daemon");
  ASSERT_TRUE(rig.manager.ApplyDNSMasq(ctx, true, rig.Text("one")));
  int64_t deaf = rig.Pid();
  ASSERT_TRUE(rig.manager.ApplyDNSMasq(ctx, true, rig.Text("two")));
  EXPECT_FALSE(testing::ProcessRunning(deaf));
  EXPECT_EQ(rig.bin.LogLines("dnsmasq", "signal TERM").size(), 1U);

  // A process of another program behind the pid file is never signalled.
  ASSERT_TRUE(rig.bin.Install("foreign", "pid_file=" + rig.tmp.File("foreign.pid")));
  executil::ProcessRunner runner;
  // The foreign program gets the very argument a managed dnsmasq has, so the configuration path
  // alone must not be enough to take a process for our own.
  ASSERT_TRUE(
      runner.Run(ctx, {.name = "foreign", .args = {"--conf-file=" + rig.settings.config_path}}));
  int64_t foreign = 0;
  // The pid file can appear after Run has returned, so it is polled for up to 200 times 10 ms,
  // about two seconds.
  for (int i = 0; i < 200 && foreign == 0; ++i) {
    foreign = supervise::ReadPIDFile(rig.tmp.File("foreign.pid")).value_or(0);
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GT(foreign, 0);
  // Kept before the pid file is overwritten, as the file is the only place the test can read it
  // from.
  int64_t own = rig.Pid();
  std::ofstream(rig.settings.pid_path, std::ios::trunc) << foreign;
  const std::string want =
      base::Sprintf("pid file %s points to unmanaged process %d", rig.settings.pid_path, foreign);
  auto applied = rig.manager.ApplyDNSMasq(ctx, false, "");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), want);
  EXPECT_EQ(rig.manager.ManagedProcessStatus(), (ProcessStatus{foreign, true, false, want}));
  EXPECT_TRUE(testing::ProcessRunning(foreign));
  EXPECT_TRUE(rig.bin.LogLines("foreign", "signal").empty());

  // Back to our own pid: disabling stops it and removes the configuration and leases.
  std::ofstream(rig.settings.pid_path, std::ios::trunc) << own;
  std::ofstream(rig.settings.run_dir + "/vantel-dnsmasq.leases") << "";
  ASSERT_TRUE(rig.manager.ApplyDNSMasq(ctx, false, ""));
  EXPECT_FALSE(testing::ProcessRunning(own));
  EXPECT_TRUE(fs::is_empty(rig.settings.run_dir));
  EXPECT_EQ(rig.manager.ManagedProcessStatus().message, "managed pid file is missing or invalid");
}

TEST(ApplyDNSMasqStandin, RefusesWideOrLinkedDirectories) {
  auto ctx = base::Context::Background();
  StandinRig rig;
  // The mode is set by chmod afterwards, so that the umask cannot change the 750 the message
  // quotes.
  ASSERT_TRUE(fs::create_directory(rig.settings.run_dir));
  ::chmod(rig.settings.run_dir.c_str(), 0750);
  auto wide = rig.manager.ApplyDNSMasq(ctx, true, rig.Text("one"));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Text(), "dnsmasq runtime directory \"" + rig.settings.run_dir +
                                     "\" must be private; mode 750 grants group/other access");
  ::chmod(rig.settings.run_dir.c_str(), 0700);
  fs::create_directory(rig.tmp.File("elsewhere"));
  fs::create_directory_symlink(rig.tmp.File("elsewhere"), rig.settings.log_dir);
  // The runtime directory is private again, so the apply gets as far as the log directory. The
  // link's target is a real directory: it is the link itself that is refused, here through the set
  // apply.
  auto linked = rig.manager.ApplyDNSMasqSet(ctx, Artifact{.enabled = true,
                                                          .config = rig.Text("one"),
                                                          .config_path = {},
                                                          .pid_path = {},
                                                          .lease_path = {},
                                                          .interfaces = {},
                                                          .instances = {}});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(),
            "dnsmasq log directory \"" + rig.settings.log_dir + "\" must not be a symlink");
  // Neither refusal ran dnsmasq, not even for a check: the directories are examined first.
  EXPECT_TRUE(rig.bin.Log("dnsmasq").empty());
}

}  // namespace
}  // namespace corvane::dnsmasq
