// The flow-export copy with real processes: stand-in softflowd daemons, a softflowctl that
// shuts them down, real pid files and `kill`, and the private write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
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
#include "host/supervise/files.h"
#include "host/supervise/supervise.h"
#include "observability/flowexport/supervision.h"
#include "testing/recording_log.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace corvane::flowexport {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// softflowctl -c <socket> shutdown: ends the softflowd whose pid file lies beside the
// socket, or fails when told to.
constexpr std::string_view kSoftflowctl = R"sh(#!/bin/sh
echo "$*" >> "$(dirname "$0")/softflowctl.log"
[ -e "$(dirname "$0")/softflowctl.fail" ] && { echo "softflowctl: cannot connect" >&2; exit 1; }
kill "$(cat "${2%.ctl}.pid")"
)sh";

// One supervision over real processes in its own temporary directory. Each case makes a new one,
// so command records, pid files and the failure marker do not carry over.
struct Rig {
  // With a stop timeout of 300 ms and a poll every 10 ms, a process that ignores SIGTERM is
  // watched for about 30 polls before it is forced.
  Rig()
      : supervision(
            supervise::Settings{.run_dir = dir.File("run"),
                                .config_path = {},
                                .pid_path = {},
                                .command_timeout = std::chrono::seconds(5),
                                .stop_timeout = milliseconds(300),
                                .poll_interval = milliseconds(10)},
            [](std::string_view cmdline, const Process& p) {
              // All three must be found. The program name alone would also accept a softflowd that
              // serves another process's files.
              return cmdline.find("softflowd") != std::string_view::npos &&
                     cmdline.find(p.pid_path) != std::string_view::npos &&
                     cmdline.find(p.control_socket_path) != std::string_view::npos;
            },
            runner, std::make_unique<supervise::SignalProcessProbe>(), log.logger()) {
    const std::string ctl = bin.dir() + "/softflowctl";
    // The temporary stream closes at the end of this statement. The script is then complete, and
    // no open write handle makes running it fail with "Text file busy".
    std::ofstream(ctl) << kSoftflowctl;
    ::chmod(ctl.c_str(), 0755);
  }

  // A stand-in softflowd for `process`; its pid.
  int64_t Start(const Process& process, const std::string& mode = "daemon") {
    EXPECT_TRUE(bin.Install("softflowd", "start=" + mode + "\npid_file=" + process.pid_path));
    fs::create_directories(dir.File("run"));
    // A plain empty file takes the place of the socket. The softflowctl script uses only its path,
    // turning run/nf-eth1.ctl into run/nf-eth1.pid to find the pid.
    std::ofstream(process.control_socket_path) << "";
    // Both paths stand on the command line, which is what lets the ownership test accept this
    // process.
    auto started = runner.Run(base::Context::Background(),
                              {.name = "softflowd",
                               .args = {"-N", "-i", process.interface, "-c",
                                        process.control_socket_path, process.pid_path}});
    EXPECT_TRUE(started) << started.error().Text();
    // The pid file may appear only after Run has returned. 200 tries 5 ms apart wait about one
    // second, and a file that cannot be read yet counts as not ready.
    for (int i = 0; i < 200; ++i) {
      if (auto pid = supervise::ReadPIDFile(process.pid_path)) return *pid;
      std::this_thread::sleep_for(milliseconds(5));
    }
    ADD_FAILURE() << "no pid in " << process.pid_path;
    return 0;
  }
  // Only builds the description and touches no file. The two paths must differ in nothing but
  // their ending, as the softflowctl script derives one from the other.
  [[nodiscard]] Process Named(const std::string& id) const {
    Process process;
    process.id = id;
    process.interface = "eth1";
    process.pid_path = dir.File("run/" + id + ".pid");
    process.control_socket_path = dir.File("run/" + id + ".ctl");
    return process;
  }
  // The space after the name keeps longer program names out of the count. For "kill" it covers the
  // plain and the -KILL form together.
  [[nodiscard]] size_t Commands(const std::string& program) const {
    return log.Matching("msg=\"running flow export command\" command=" + program + " ").size();
  }
  // The script looks for this file on each call, so from here on shutdown requests end with exit
  // status 1.
  void FailShutdown() const { std::ofstream(bin.dir() + "/softflowctl.fail") << ""; }

  // `supervision` must stay last: its constructor uses the directory, the log and the runner, and
  // as members are destroyed in reverse it also goes before them.
  testing::TempDir dir;
  testing::StandinBin bin;
  testing::RecordingLog log;
  executil::ProcessRunner runner;
  Supervision supervision;
};

// lstat reports on a symlink itself instead of its target. The mask drops the file type, leaving
// only the permission bits to compare.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 0777U;
}

TEST(FlowExportSupervisionHost, RunDirectoryMayBeReadButNotWrittenByOthers) {
  struct Case {
    const char* name;
    unsigned mode;     // 0: not made beforehand
    std::string want;  // %s: the quoted path; empty: accepted
  };
  // 0775 and 0720 give write access to the group alone and 0757 to others alone, so each bit of
  // the refused mask is tried by itself.
  const Case cases[] = {
      {"created", 0, ""},
      {"0700", 0700, ""},
      {"0755", 0755, ""},
      {"0750", 0750, ""},
      {"0775", 0775,
       "flow export runtime directory %s must not be group/other writable; mode 775 grants write "
       "access"},
      {"0757", 0757,
       "flow export runtime directory %s must not be group/other writable; mode 757 grants write "
       "access"},
      {"0720", 0720,
       "flow export runtime directory %s must not be group/other writable; mode 720 grants write "
       "access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::string run = rig.supervision.core().settings().run_dir;
    if (c.mode != 0) {
      // The umask can take bits away when a directory is created, so the exact mode is set with
      // chmod afterwards.
      fs::create_directory(run);
      ::chmod(run.c_str(), c.mode);
    }
    base::Status got = rig.supervision.core().EnsureRunDir();
    // Success is read as an empty text and so is an accepted case, so one comparison covers both
    // outcomes.
    EXPECT_EQ(got ? "" : got.error().Text(),
              c.want.empty() ? "" : base::Sprintf(c.want, base::Quote(run)));
    EXPECT_EQ(ModeOf(run), c.mode == 0 ? 0700U : c.mode) << "the mode is never changed";
  }

  Rig rig;
  const std::string run = rig.supervision.core().settings().run_dir;
  fs::create_directory(run + ".real");
  // The link leads to a real directory, so the refusal can only come from the link itself.
  fs::create_symlink(run + ".real", run);
  auto linked = rig.supervision.core().EnsureRunDir();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(),
            "flow export runtime directory " + base::Quote(run) + " must not be a symlink");
  // Removes the link and not its target, which frees the path for a regular file.
  fs::remove(run);
  std::ofstream(run) << "x";
  auto file = rig.supervision.core().EnsureRunDir();
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(),
            "flow export runtime path " + base::Quote(run) + " is not a directory");
}

TEST(FlowExportSupervisionHost, StopsThroughSoftflowctlThenKill) {
  struct Case {
    const char* name;
    std::string mode;
    bool shutdown_fails;
    size_t kills;        // `kill <pid>` commands
    size_t force_kills;  // `kill -KILL <pid>`
  };
  // The script's own `kill` does not go through the core, so the first row counts none. In the
  // last row `kill <pid>` succeeds as a command but the process ignores the signal, so the timeout
  // passes and one forced kill follows.
  const Case cases[] = {
      {"softflowctl shuts it down", "daemon", false, 0, 0},
      {"softflowctl fails: kill", "daemon", true, 1, 0},
      {"SIGTERM ignored: SIGKILL", "ignore-term", true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.shutdown_fails) rig.FailShutdown();
    const Process process = rig.Named("nf-eth1");
    const int64_t pid = rig.Start(process, c.mode);
    ASSERT_TRUE(rig.supervision.StopProcess(base::Context::Background(), process));
    EXPECT_FALSE(testing::ProcessRunning(pid));
    EXPECT_FALSE(fs::exists(process.pid_path));
    EXPECT_FALSE(fs::exists(process.control_socket_path));
    EXPECT_EQ(rig.Commands("softflowctl"), 1U);
    // An argument list with a space in it is logged in quotes and one without is not, so these two
    // patterns cannot count each other's records.
    EXPECT_EQ(rig.log.Matching(base::Sprintf("command=kill args=[%d]", pid)).size(), c.kills);
    EXPECT_EQ(rig.log.Matching(base::Sprintf("command=kill args=\"[-KILL %d]\"", pid)).size(),
              c.force_kills);
  }
}

// A child that has ended and been reaped: its pid names no process.
int64_t DeadPid() {
  pid_t child = fork();
  // _exit leaves out the exit handlers and stream flushing that the child inherited from the test
  // program.
  if (child == 0) _exit(0);
  // Until it is reaped, the child stays a zombie and its pid still names a process.
  waitpid(child, nullptr, 0);
  return child;
}

TEST(FlowExportSupervisionHost, SignalsNothingOnAStaleOrForeignPidFile) {
  Rig rig;
  fs::create_directories(rig.dir.File("run"));
  const Process process = rig.Named("nf-eth2");
  std::ofstream(process.pid_path) << DeadPid() << "\n";
  std::ofstream(process.control_socket_path) << "";
  ASSERT_TRUE(rig.supervision.StopProcess(base::Context::Background(), process));
  EXPECT_FALSE(fs::exists(process.pid_path));
  EXPECT_FALSE(fs::exists(process.control_socket_path));
  EXPECT_TRUE(rig.log.Lines().empty()) << "no command ran";

  // A live softflowd of another process's files.
  const Process other = rig.Named("nf-eth3");
  const int64_t pid = rig.Start(other);
  // The pid is live and belongs to a softflowd, but its command line names the files of nf-eth3.
  // Only the paths in the ownership test can tell the two apart.
  std::ofstream(process.pid_path) << pid << "\n";
  std::ofstream(process.control_socket_path) << "";
  auto refused = rig.supervision.StopProcess(base::Context::Background(), process);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            base::Sprintf("pid file %s points to unmanaged process %d", process.pid_path, pid));
  EXPECT_TRUE(testing::ProcessRunning(pid));
  // A refusal must leave both files in place, as nothing was proven about the process they point
  // to.
  EXPECT_TRUE(fs::exists(process.pid_path) && fs::exists(process.control_socket_path));
  EXPECT_EQ(rig.Commands("softflowctl") + rig.Commands("kill"), 0U);
}

TEST(FlowExportWritePrivateFile, CreatesItsDirectoryAndKeepsTheOldFileOnFailure) {
  testing::TempDir dir;
  const std::string path = dir.File("a/b/manifest.json");
  ASSERT_TRUE(WritePrivateFile(path, "{}\n"));
  EXPECT_EQ(ModeOf(dir.File("a")), 0700U);
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0700U);
  EXPECT_EQ(ModeOf(path), 0600U);

  // The write is cut short (a file size limit): the old file stays whole and no temporary
  // file is left.
  pid_t child = fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The old text takes 3 bytes and the new one more than 4, so the write fails partway. SIGXFSZ
    // is ignored above because by default it would kill the child before the error came back. The
    // limit is set in a child since it holds for the whole process and a lowered hard limit cannot
    // be raised again without privilege.
    rlimit limit{.rlim_cur = 4, .rlim_max = 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The expected failure has its own exit code, apart from 0 for a write that wrongly succeeded
    // and from common codes such as 1.
    _exit(WritePrivateFile(path, R"({"enabled": true, "processes": []})") ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child that died of a signal has no exit status to read, so this is settled before the code
  // is compared.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7) << "the cut write must fail";
  auto kept = supervise::ReadRegularFile(path, "flow export manifest");
  ASSERT_TRUE(kept && kept->exists);
  EXPECT_EQ(kept->bytes, "{}\n");
  // The temporary file is made beside the target, so one left behind would make this count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("a/b")), fs::directory_iterator()), 1);

  // A parent that is a file: nothing can be written below it.
  auto blocked = WritePrivateFile(dir.File("a/b/manifest.json/x"), "{}");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Text().ends_with(": Not a directory")) << blocked.error().Text();
}

}  // namespace
}  // namespace corvane::flowexport
