// The VRRP copy with real processes: stand-in keepalived daemons, real pid files, `kill`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/format.h"
#include "host/executil/process_runner.h"
#include "host/supervise/supervise.h"
#include "network/vrrp/supervision.h"
#include "testing/recording_log.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace corvane::vrrp {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A Supervision over a temporary directory, with real processes and short limits: a 300 ms stop
// timeout polled every 10 ms allows about 30 looks at a process before it is forced.
struct Rig {
  Rig()
      : supervision(
            supervise::Settings{.run_dir = dir.File("run"),
                                .config_path = dir.File("run/keepalived.conf"),
                                .pid_path = dir.File("run/keepalived.pid"),
                                .command_timeout = std::chrono::seconds(5),
                                .stop_timeout = milliseconds(300),
                                .poll_interval = milliseconds(10)},
            // The router's keepalived runs on its own configuration path.
            [this](std::string_view cmdline) {
              // The path is read through `this` at each call, so a Rig must stay where it was
              // built; a copy or a move would leave the test looking at the old object.
              return supervise::CmdlineIsManaged(cmdline, "keepalived",
                                                 dir.File("run/keepalived.conf"), false);
            },
            runner, std::make_unique<supervise::HostProcessProbe>(runner), log.logger()) {}

  // A stand-in keepalived on the configuration path, writing `pid_path`; its pid.
  int64_t Start(const std::string& pid_path, const std::string& mode = "daemon") {
    EXPECT_TRUE(bin.Install("keepalived", "start=" + mode + "\npid_file=" + pid_path));
    fs::create_directories(dir.File("run"));
    auto started =
        runner.Run(base::Context::Background(),
                   {.name = "keepalived", .args = {"-f", dir.File("run/keepalived.conf")}});
    EXPECT_TRUE(started) << started.error().Text();
    // The pid file may appear only after the command has returned, so it is polled: 200 tries 5 ms
    // apart, about one second.
    for (int i = 0; i < 200; ++i) {
      if (auto pid = supervise::ReadPIDFile(pid_path)) return *pid;
      std::this_thread::sleep_for(milliseconds(5));
    }
    // ASSERT macros need a function returning void, so the failure is recorded here and the caller
    // goes on with 0.
    ADD_FAILURE() << "no pid in " << pid_path;
    return 0;
  }
  // The `kill` commands run with `args` as the log writes them: "[123]", "\"[-KILL 123]\"".
  [[nodiscard]] size_t Commands(const std::string& args) const {
    return log.Matching("msg=\"running VRRP command\" command=kill args=" + args).size();
  }

  // The order matters: the supervision comes last because its initialiser uses the directory, the
  // runner and the log, and because it is then destroyed before the runner and log it borrows.
  testing::TempDir dir;
  testing::StandinBin bin;
  testing::RecordingLog log;
  executil::ProcessRunner runner;
  Supervision supervision;
};

// lstat does not follow a link, so the mode is that of the path itself. The mask keeps the nine
// permission bits and drops the file type.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 0777U;
}

// A missing directory is created with mode 0700, and a private one is accepted. Anything else is
// refused and left as it was: a directory that is too open is not tightened.
TEST(VRRPSupervisionHost, RunDirectoryMustBePrivate) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string want;  // %s: the quoted path; empty: accepted
  };
  // The modes are set with chmod after creation, so the umask of the test run has no effect on
  // them.
  const Case cases[] = {
      {"created", [](const std::string&) {}, ""},
      {"private", [](const std::string& p) { fs::create_directory(p), ::chmod(p.c_str(), 0700); },
       ""},
      {"0755", [](const std::string& p) { fs::create_directory(p), ::chmod(p.c_str(), 0755); },
       "VRRP runtime directory %s must be private; mode 755 grants group/other access"},
      {"0750", [](const std::string& p) { fs::create_directory(p), ::chmod(p.c_str(), 0750); },
       "VRRP runtime directory %s must be private; mode 750 grants group/other access"},
      {"symlink to a private directory",
       [](const std::string& p) {
         // The target itself is private, so only the link can be the reason for the refusal.
         fs::create_directory(p + ".real");
         ::chmod((p + ".real").c_str(), 0700);
         fs::create_symlink(p + ".real", p);
       },
       "VRRP runtime directory %s must not be a symlink"},
      {"a file", [](const std::string& p) { std::ofstream(p) << "x"; },
       "VRRP runtime path %s is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig per case brings an empty temporary directory, so no case sees the path an earlier
    // one made.
    Rig rig;
    const std::string run = rig.supervision.core().settings().run_dir;
    c.make(run);
    // 0 stands for nothing to compare later: the path is missing or is a link.
    const unsigned before = fs::exists(run) && !fs::is_symlink(run) ? ModeOf(run) : 0;
    base::Status got = rig.supervision.core().EnsureRunDir();
    EXPECT_EQ(got ? "" : got.error().Text(),
              c.want.empty() ? "" : base::Sprintf(c.want, base::Quote(run)));
    if (c.want.empty()) {
      EXPECT_EQ(ModeOf(run), 0700U);
    }
    if (before != 0) {
      EXPECT_EQ(ModeOf(run), before) << "the mode is never changed";
    }
  }
}

// The usual course: one plain kill, an exit within the timeout, no force, and the pid file gone.
// The second stop shows that a missing pid file counts as success, so a stop can be repeated.
TEST(VRRPSupervisionHost, StopsTheProvenProcessAndRemovesItsPidFile) {
  Rig rig;
  const std::string pid_path = rig.dir.File("run/keepalived.pid");
  const int64_t pid = rig.Start(pid_path);
  ASSERT_TRUE(rig.supervision.core().Alive(pid));
  ASSERT_TRUE(rig.supervision.StopPID(base::Context::Background(), pid_path, "keepalived"));
  EXPECT_FALSE(testing::ProcessRunning(pid));
  EXPECT_FALSE(fs::exists(pid_path));
  EXPECT_EQ(rig.Commands(base::Sprintf("[%d]", pid)), 1U);
  EXPECT_EQ(rig.Commands(base::Sprintf("\"[-KILL %d]\"", pid)), 0U)
      << "it exited within the timeout";

  // Stopping again finds no pid file: nothing to do.
  ASSERT_TRUE(rig.supervision.StopPID(base::Context::Background(), pid_path, "keepalived"));
}

TEST(VRRPSupervisionHost, KillsWhatIgnoresSIGTERM) {
  Rig rig;
  const std::string pid_path = rig.dir.File("run/keepalived_vrrp.pid");
  const int64_t pid = rig.Start(pid_path, "ignore-term");
  ASSERT_TRUE(
      rig.supervision.StopPID(base::Context::Background(), pid_path, "keepalived VRRP child"));
  EXPECT_FALSE(testing::ProcessRunning(pid));
  EXPECT_FALSE(fs::exists(pid_path));
  EXPECT_EQ(rig.bin.LogLines("keepalived", "signal TERM").size(), 1U);
  EXPECT_EQ(rig.Commands(base::Sprintf("\"[-KILL %d]\"", pid)), 1U);
}

// A child that has ended and been reaped: its pid names no process.
int64_t DeadPid() {
  pid_t child = fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // process.
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Three situations run in order on one pid path: a dead pid, a live process of someone else, and
// files that give no usable pid. The first and last remove the file and succeed; the middle one
// fails and keeps it.
TEST(VRRPSupervisionHost, SignalsNothingOnAStaleForeignOrRefusedPidFile) {
  Rig rig;
  fs::create_directories(rig.dir.File("run"));
  const std::string pid_path = rig.dir.File("run/keepalived.pid");

  std::ofstream(pid_path) << DeadPid() << "\n";
  ASSERT_TRUE(rig.supervision.StopPID(base::Context::Background(), pid_path, "keepalived"));
  EXPECT_FALSE(fs::exists(pid_path)) << "a stale pid file goes";
  EXPECT_TRUE(rig.log.Lines().empty()) << "and no command ran";

  // A live process that is not the router's keepalived.
  pid_t foreign = fork();
  // The child sleeps until it is killed below, so it is alive during the whole attempt to stop it.
  if (foreign == 0) {
    ::pause();
    _exit(0);
  }
  std::ofstream(pid_path) << foreign << "\n";
  auto refused = rig.supervision.StopPID(base::Context::Background(), pid_path, "keepalived");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            base::Sprintf("managed keepalived pid file points to unmanaged process %d",
                          static_cast<int64_t>(foreign)));
  EXPECT_TRUE(testing::ProcessRunning(foreign));
  EXPECT_TRUE(fs::exists(pid_path)) << "kept for a later attempt";
  ::kill(foreign, SIGKILL);
  // Reaps the child, so no zombie stays behind.
  waitpid(foreign, nullptr, 0);

  // A live managed keepalived named by pid files it must not trust.
  const int64_t live = rig.Start(rig.dir.File("run/real.pid"));
  // A plain file with the live pid for the link to point at: following the link would lead to the
  // running keepalived.
  std::ofstream(rig.dir.File("run/real.txt")) << live << "\n";
  struct Form {
    const char* name;
    std::function<void()> write;
  };
  // Each form but "zero" and "empty" contains the live pid, so a lenient reader would signal that
  // process. Zero and negative numbers matter because kill takes them for process groups rather
  // than for one process.
  const Form forms[] = {
      {"symbolic link", [&] { fs::create_symlink(rig.dir.File("run/real.txt"), pid_path); }},
      {"65 bytes",
       [&] {
         // Pads to exactly 65 bytes whatever the pid's length: pid 1234 gives 5 bytes with its
         // line break, so 60 blanks go in front.
         const std::string text = std::to_string(live) + "\n";
         std::ofstream(pid_path) << std::string(65 - text.size(), ' ') << text;
       }},
      {"not a number", [&] { std::ofstream(pid_path) << live << "x\n"; }},
      {"zero", [&] { std::ofstream(pid_path) << "0\n"; }},
      {"negative", [&] { std::ofstream(pid_path) << "-" << live << "\n"; }},
      {"empty", [&] { std::ofstream(pid_path) << ""; }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // The foreign process's pid file is still here in the first round, and create_symlink fails on
    // an existing path.
    fs::remove(pid_path);
    form.write();
    ASSERT_TRUE(rig.supervision.StopPID(base::Context::Background(), pid_path, "keepalived"));
    EXPECT_TRUE(testing::ProcessRunning(live)) << "not signalled";
    // exists follows links, so is_symlink is needed to notice a link whose target is gone.
    EXPECT_FALSE(fs::exists(pid_path) || fs::is_symlink(pid_path));
  }
  EXPECT_TRUE(fs::exists(rig.dir.File("run/real.txt"))) << "a link's target stays";
}

}  // namespace
}  // namespace corvane::vrrp
