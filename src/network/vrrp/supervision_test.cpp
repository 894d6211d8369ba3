// The VRRP copy's stop texts with a scripted runner and probe.
#include "network/vrrp/supervision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/executil/command_error.h"
#include "host/supervise/files.h"
#include "testing/fake_process_probe.h"
#include "testing/fake_runner.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::vrrp {
namespace {

using std::chrono::milliseconds;
using namespace std::string_literals;

// The error a refused kill gives, with the command, exit status and error output in its text:
// {"42"} reads "kill 42 failed: exit status 1: kill: Operation not permitted".
base::Error KillFailed(std::vector<std::string> args) {
  return executil::CommandError("kill", args, base::Error::WithCode("exit status 1", 1),
                                "kill: Operation not permitted");
}

// A live pid 42 in the child's pid file, which the probe holds on to.
struct SupervisionRig {
  SupervisionRig() {
    auto owned = std::make_unique<testing::FakeProcessProbe>();
    // The pointer is taken before ownership moves into the Supervision, so a test can still change
    // what the probe answers. It is valid as long as `supervision` lives.
    probe = owned.get();
    // Arguments end in NUL bytes, as in /proc/<pid>/cmdline. The s suffix is needed to keep them:
    // a plain literal turned into a string would stop at the first NUL.
    probe->Add(42, "/usr/sbin/keepalived\0-f\0"s + dir.File("keepalived.conf") + "\0"s);
    supervision = std::make_unique<Supervision>(
        supervise::Settings{.run_dir = dir.path(),
                            .config_path = dir.File("keepalived.conf"),
                            .pid_path = dir.File("keepalived.pid"),
                            .command_timeout = std::chrono::seconds(1),
                            .stop_timeout = milliseconds(30),
                            .poll_interval = milliseconds(5)},
        [](std::string_view cmdline) { return cmdline.starts_with("/usr/sbin/keepalived"); },
        runner, std::move(owned), log.logger());
    // Written to the child's pid file, not to the pid_path of the settings; the tests pass this
    // path to StopPID.
    std::ofstream(pid_path) << "42\n";
  }
  testing::TempDir dir;
  std::string pid_path = dir.File("keepalived_vrrp.pid");
  testing::RecordingLog log;
  testing::FakeRunner runner;
  testing::FakeProcessProbe* probe = nullptr;
  // Declared last and so destroyed first, before the runner and log it borrows.
  std::unique_ptr<Supervision> supervision;
};

// The probe goes on reporting pid 42 as live, so each case runs into a refusal or the 30 ms
// timeout. The label appears only where the polite stop is refused; the timeout texts come from
// the core and say "keepalived" whatever the label.
TEST(VRRPSupervision, StopTextsNameTheLabel) {
  struct Case {
    const char* name;
    std::vector<testing::FakeRunner::Result> kills;  // answers in order
    std::string want;
  };
  // The first answer goes to the polite kill and the second to kill -KILL. In the last case both
  // succeed and the process still stays, which must be an error too.
  const Case cases[] = {
      {"polite stop refused",
       {std::unexpected(KillFailed({"42"}))},
       "stop keepalived VRRP child pid 42: kill 42 failed: exit status 1: kill: Operation not "
       "permitted"},
      {"still there, force refused",
       {executil::Output{}, std::unexpected(KillFailed({"-KILL", "42"}))},
       "keepalived pid 42 did not exit before timeout; force stop failed: kill -KILL 42 failed: "
       "exit status 1: kill: Operation not permitted"},
      {"still there after the force",
       {executil::Output{}, executil::Output{}},
       "keepalived pid 42 did not exit before timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisionRig rig;
    for (const auto& kill : c.kills) rig.runner.QueueResult(kill);
    auto got = rig.supervision->StopPID(base::Context::Background(), rig.pid_path,
                                        "keepalived VRRP child");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(std::filesystem::exists(rig.pid_path)) << "a surviving process keeps its file";
  }
}

// Failures around the signal itself: a command line that cannot be read, one that is not ours, and
// a pid file that cannot be removed.
TEST(VRRPSupervision, ProofAndRemovalTexts) {
  SupervisionRig rig;
  // Replaces the command line of pid 42 with one that fails to read.
  rig.probe->Add(42, std::nullopt);
  auto unreadable = rig.supervision->StopPID(base::Context::Background(), rig.pid_path, "x");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text(),
            "inspect keepalived pid 42: open /proc/42/cmdline: permission denied");
  // The arguments mention keepalived.conf but the program is tail, so a match on the file name
  // would be wrong here.
  rig.probe->Add(42, "/usr/bin/tail -f keepalived.conf");
  auto foreign = rig.supervision->StopPID(base::Context::Background(), rig.pid_path, "x");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "managed keepalived pid file points to unmanaged process 42");
  EXPECT_TRUE(rig.runner.Calls().empty()) << "nothing signalled";

  // A pid path that cannot be removed: a directory (which gives no pid either).
  std::filesystem::create_directories(rig.dir.File("busy.pid/x"));
  auto removal =
      rig.supervision->StopPID(base::Context::Background(), rig.dir.File("busy.pid"), "keepalived");
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().Text(),
            "remove keepalived pid file: remove " + rig.dir.File("busy.pid") + ": Is a directory");
}

// A directory is an error, but a missing file is a result with `exists` false, so a caller can
// tell "no configuration yet" from one it cannot read.
TEST(VRRPSupervision, TheActiveConfigIsARegularFile) {
  testing::TempDir dir;
  auto directory = supervise::ReadRegularFile(dir.path(), "active keepalived config");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(),
            "active keepalived config \"" + dir.path() + "\" is not a regular file");
  auto missing =
      supervise::ReadRegularFile(dir.File("keepalived.conf"), "active keepalived config");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
}

// The fake runner answers, so no real process 1 is probed. The log quotes the arguments because
// they contain a blank.
TEST(VRRPSupervision, CommandsCarryTheirRecord) {
  SupervisionRig rig;
  rig.runner.SetResult("kill", executil::Output{});
  ASSERT_TRUE(rig.supervision->core().Run(base::Context::Background(), "kill", {"-0", "1"}));
  EXPECT_EQ(rig.log.Matching("msg=\"running VRRP command\" command=kill args=\"[-0 1]\"").size(),
            1U);
  EXPECT_EQ(rig.supervision->core().settings().command_timeout, std::chrono::seconds(1));
  const supervise::Settings daemon = DefaultSupervisionSettings();
  EXPECT_EQ(daemon.run_dir, "/run/vantel-router/vrrp");
  EXPECT_EQ(daemon.pid_path, "/run/vantel-router/vrrp/keepalived.pid");
  // Two commands of 10 s and one stop timeout of 3 s make 2 * 10 + 3 = 23 s, the length of the
  // restore context; changing either limit breaks this sum.
  EXPECT_EQ(2 * daemon.command_timeout + daemon.stop_timeout, std::chrono::seconds(23));
}

}  // namespace
}  // namespace corvane::vrrp
