// The flow-export copy's stop texts with a scripted runner and probe.
#include "observability/flowexport/supervision.h"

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

namespace corvane::flowexport {
namespace {

using std::chrono::milliseconds;

// Goes through CommandError, so the expected texts show its full wording: program "kill" with
// argument "42" reads "kill 42 failed: exit status 1: kill: refused".
base::Error Failed(std::string program, std::vector<std::string> args) {
  return executil::CommandError(program, args, base::Error::WithCode("exit status 1", 1),
                                program + ": refused");
}

// A live softflowd 42 named by the process's pid file.
struct SupervisionRig {
  SupervisionRig() {
    auto owned = std::make_unique<testing::FakeProcessProbe>();
    // The pointer is taken before ownership moves into the supervision, so that a test can still
    // change what the probe reports. It is valid only while `supervision` lives.
    probe = owned.get();
    // Names both paths so that the ownership test passes. A test that wants a refusal replaces
    // this entry.
    probe->Add(42,
               "softflowd -i eth1 -p " + process.pid_path + " -c " + process.control_socket_path);
    supervision = std::make_unique<Supervision>(
        supervise::Settings{.run_dir = dir.path(),
                            .config_path = {},
                            .pid_path = {},
                            .command_timeout = std::chrono::seconds(1),
                            .stop_timeout = milliseconds(30),
                            .poll_interval = milliseconds(5)},
        [](std::string_view cmdline, const Process& p) {
          return cmdline.find("softflowd") != std::string_view::npos &&
                 cmdline.find(p.pid_path) != std::string_view::npos &&
                 cmdline.find(p.control_socket_path) != std::string_view::npos;
        },
        runner, std::move(owned), log.logger());
    // Both files exist from the start, so a test can tell whether a stop removed or kept them. The
    // pid 42 is known only to the fake probe, and no real process is touched.
    std::ofstream(process.pid_path) << "42\n";
    std::ofstream(process.control_socket_path) << "";
  }
  testing::TempDir dir;
  // Filled in by a lambda that is called at once. It reads `dir`, which therefore has to be
  // declared above it.
  Process process = [&] {
    Process p;
    p.id = "nf-eth1";
    p.pid_path = dir.File("nf-eth1.pid");
    p.control_socket_path = dir.File("nf-eth1.ctl");
    return p;
  }();
  testing::RecordingLog log;
  testing::FakeRunner runner;
  testing::FakeProcessProbe* probe = nullptr;
  std::unique_ptr<Supervision> supervision;
};

TEST(FlowExportSupervision, StopTexts) {
  // Lends its socket path to the prepared errors. The expected texts carry this path and not that
  // of the case's own rig, because the supervision only wraps the text of the error that the
  // runner returns.
  SupervisionRig sample;
  const std::string ctl = sample.process.control_socket_path;
  struct Case {
    const char* name;
    std::vector<testing::FakeRunner::Result> answers;  // in call order
    std::string want;
  };
  // In the first case softflowctl and `kill` are both refused while 42 lives, so both errors are
  // joined. In the second softflowctl succeeds, so plain `kill` is never tried; 42 outlasts the 30
  // ms timeout and the second answer goes to `kill -KILL`.
  const Case cases[] = {
      {"shutdown and kill refused",
       {std::unexpected(Failed("softflowctl", {"-c", ctl, "shutdown"})),
        std::unexpected(Failed("kill", {"42"}))},
       "stop softflowd pid 42: softflowctl -c " + ctl +
           " shutdown failed: exit status 1: softflowctl: refused; kill failed: kill 42 failed: "
           "exit status 1: kill: refused"},
      {"still there, force refused",
       {executil::Output{}, std::unexpected(Failed("kill", {"-KILL", "42"}))},
       "softflowd pid 42 did not exit before timeout; force stop failed: kill -KILL 42 failed: "
       "exit status 1: kill: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisionRig rig;
    for (const auto& answer : c.answers) rig.runner.QueueResult(answer);
    auto got = rig.supervision->StopProcess(base::Context::Background(), rig.process);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    // The process survived, so its files must too: the pid file is how a later stop finds it
    // again.
    EXPECT_TRUE(std::filesystem::exists(rig.process.pid_path));
    EXPECT_TRUE(std::filesystem::exists(rig.process.control_socket_path));
  }
}

TEST(FlowExportSupervision, ProofAndRemovalTexts) {
  SupervisionRig rig;
  // Replaces the entry with a process that is live but whose command line cannot be read.
  rig.probe->Add(42, std::nullopt);
  auto unreadable = rig.supervision->StopProcess(base::Context::Background(), rig.process);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text(),
            "inspect softflowd pid 42: open /proc/42/cmdline: permission denied");
  // The right program with another pid path: the name alone proves nothing.
  rig.probe->Add(42, "softflowd -i eth1 -p /elsewhere.pid");
  auto foreign = rig.supervision->StopProcess(base::Context::Background(), rig.process);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(),
            "pid file " + rig.process.pid_path + " points to unmanaged process 42");
  EXPECT_TRUE(rig.runner.Calls().empty()) << "nothing signalled";

  // The process is gone; its control socket path cannot be removed.
  rig.probe->Remove(42);
  // The file has to go first, since a directory cannot be created over it. A directory in its
  // place makes the removal fail even for root, which file permissions would not.
  std::filesystem::remove(rig.process.control_socket_path);
  std::filesystem::create_directories(rig.process.control_socket_path + "/x");
  // With 42 gone there is nothing to prove or stop, so this call goes straight to removing the
  // files.
  auto removal = rig.supervision->StopProcess(base::Context::Background(), rig.process);
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().Text(), "remove flow export runtime file " +
                                        rig.process.control_socket_path + ": remove " +
                                        rig.process.control_socket_path + ": Is a directory");
  EXPECT_FALSE(std::filesystem::exists(rig.process.pid_path)) << "the pid file goes first";
}

TEST(FlowExportSupervision, TheManifestIsARegularFile) {
  testing::TempDir dir;
  auto directory = supervise::ReadRegularFile(dir.path(), "flow export manifest");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(),
            "flow export manifest \"" + dir.path() + "\" is not a regular file");
  // The target is never created, yet the error below speaks of a symlink and not of a missing
  // file: the link is judged without being followed.
  std::filesystem::create_symlink(dir.File("elsewhere.json"), dir.File("manifest.json"));
  auto linked = supervise::ReadRegularFile(dir.File("manifest.json"), "flow export manifest");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(),
            "flow export manifest \"" + dir.File("manifest.json") + "\" must not be a symlink");
}

TEST(FlowExportSupervision, CommandsCarryTheirRecord) {
  SupervisionRig rig;
  rig.runner.SetResult("softflowctl", executil::Output{});
  ASSERT_TRUE(rig.supervision->core().Run(base::Context::Background(), "softflowctl",
                                          {"-c", "x", "shutdown"}));
  EXPECT_EQ(rig.log
                .Matching("msg=\"running flow export command\" command=softflowctl args=\"[-c x "
                          "shutdown]\"")
                .size(),
            1U);
  const supervise::Settings daemon = DefaultSupervisionSettings();
  // Written out instead of using kRunDir, so that a change to the constant is noticed here.
  EXPECT_EQ(daemon.run_dir, "/run/vantel-router/flowexport");
  // Two commands of 10 s and a stop timeout of 3 s: 2 * 10 + 3 = 23. Changing one of the limits
  // alone breaks this sum.
  EXPECT_EQ(2 * daemon.command_timeout + daemon.stop_timeout, std::chrono::seconds(23));
}

}  // namespace
}  // namespace corvane::flowexport
