// The pattern through the stand-in daemon, for unbound's and chronyd's texts: real
// processes, real pid files, real `kill`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/format.h"
#include "host/executil/process_runner.h"
#include "host/supervise/supervise.h"
#include "host/supervise/supervisor_test_rig.h"
#include "testing/recording_log.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace corvane::supervise {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testrig::DeadPid;
using testrig::Fill;
using testrig::Member;
using testrig::Members;
using testrig::Rig;

// For each member, drives one supervisor through start, replacement, disabling and a second
// disabling, and checks after each step which pid lives and which files remain.
TEST(SupervisorHost, AppliesReplacesAndDisables) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.name);
    Rig rig(m);
    // A background context has no deadline and no cancellation, so only the rig's own short limits
    // bound the applies.
    auto ctx = base::Context::Background();
    ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("one")));
    int64_t first = rig.Pid();
    ASSERT_TRUE(testing::ProcessRunning(first));
    EXPECT_EQ(rig.supervisor.ManagedProcessStatus(),
              (ProcessStatus{first, true, true, base::Sprintf(m.want_status_running, first)}));
    EXPECT_FALSE(rig.log.Matching(m.want_log).empty());
    EXPECT_EQ(rig.FilesInRunDir(), 2U) << "the temporary file must be gone";

    // Another text means another process: the first daemon must be gone and the pid file must name
    // its successor.
    ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("two")));
    int64_t second = rig.Pid();
    EXPECT_NE(second, first);
    EXPECT_FALSE(testing::ProcessRunning(first));
    EXPECT_TRUE(testing::ProcessRunning(second));
    EXPECT_EQ(rig.Config(), rig.Text("two"));

    ASSERT_TRUE(rig.supervisor.Apply(ctx, false, ""));
    EXPECT_FALSE(testing::ProcessRunning(second));
    // The count is also 0 when the directory itself is missing, because the rig turns an error on
    // opening it into an end iterator.
    EXPECT_EQ(rig.FilesInRunDir(), 0U);
    EXPECT_EQ(rig.supervisor.ManagedProcessStatus().message, kPIDFileMissing);
    // Disabling again, with nothing there, is no error.
    EXPECT_TRUE(rig.supervisor.Apply(ctx, false, ""));
  }
}

// An apply of the text its proven process runs on leaves it running and runs nothing, not
// even the check; once that process is gone, or on another text, it starts again.
TEST(SupervisorHost, LeavesAProcessOnItsUnchangedTextRunning) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.name);
    Rig rig(m);
    auto ctx = base::Context::Background();
    ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("one")));
    const int64_t first = rig.Pid();
    // For chronyd the checker is the daemon program itself, so its log counts twice here. That
    // does no harm, since the sum is only compared with the same sum taken later.
    const size_t logged = rig.bin.Log(m.name).size() + rig.bin.Log(m.checker).size();

    ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("one")));
    EXPECT_EQ(rig.Pid(), first);
    EXPECT_TRUE(testing::ProcessRunning(first));
    EXPECT_EQ(rig.bin.Log(m.name).size() + rig.bin.Log(m.checker).size(), logged)
        << "neither checked nor started";

    ::kill(static_cast<pid_t>(first), SIGKILL);
    // SIGKILL takes effect asynchronously. Without this wait, at most 200 times 10 ms, the next
    // apply could still find the process alive and rightly leave it alone.
    for (int i = 0; i < 200 && testing::ProcessRunning(first); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    // The text is unchanged and the pid file still names the killed process, so only the liveness
    // check can tell the supervisor to start again.
    ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("one")));
    const int64_t second = rig.Pid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(testing::ProcessRunning(second));
    ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("two")));
    EXPECT_NE(rig.Pid(), second);
    EXPECT_FALSE(testing::ProcessRunning(second));
    ASSERT_TRUE(rig.supervisor.Apply(ctx, false, ""));
  }
}

// Covers two refusals, a blank text and a text the checker rejects, and proves that neither
// changes the files or the running process.
TEST(SupervisorHost, RefusesBeforeTouchingAnything) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.name);
    Rig rig(m);
    auto ctx = base::Context::Background();
    // Text made only of white space counts as empty.
    auto empty = rig.supervisor.Apply(ctx, true, " \n\t");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Text(), m.want_empty);
    EXPECT_TRUE(rig.bin.Log(m.name).empty());
    // The rig never creates the run directory itself, so its absence shows that the blank text was
    // refused before any directory was made.
    EXPECT_FALSE(fs::exists(rig.run_dir));

    ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("one")));
    int64_t pid = rig.Pid();
    // Starts would still succeed and only checks fail, so the error below can come from nothing
    // but the check.
    rig.Script("daemon", "fail");
    auto checked = rig.supervisor.Apply(ctx, true, rig.Text("two"));
    ASSERT_FALSE(checked);
    // Only the two ends of the message are compared, because the path of the checked temporary
    // file stands between them and differs from run to run.
    EXPECT_TRUE(checked.error().Text().starts_with(m.want_check)) << checked.error().Text();
    EXPECT_TRUE(checked.error().Text().ends_with("failed: exit status 1: bad configuration line 3"))
        << checked.error().Text();
    EXPECT_EQ(rig.Config(), rig.Text("one"));
    EXPECT_EQ(rig.Pid(), pid);
    EXPECT_TRUE(testing::ProcessRunning(pid));
    // The configuration and the pid file: the rejected temporary file has been removed.
    EXPECT_EQ(rig.FilesInRunDir(), 2U);
  }
}

// Points the pid file at a live process of another program and expects apply, stop and status to
// report it with the same words, without signalling it or replacing the configuration.
TEST(SupervisorHost, NeverSignalsAForeignProcess) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.name);
    Rig rig(m);
    auto ctx = base::Context::Background();
    // The foreign program writes its pid to a file of its own, so that starting it leaves the
    // member's pid file alone.
    ASSERT_TRUE(rig.bin.Install("foreign", "pid_file=" + rig.tmp.File("foreign.pid")));
    ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("one")));
    // The foreign program runs on our configuration path, but is not the member's program.
    executil::ProcessRunner runner;
    ASSERT_TRUE(runner.Run(ctx, {.name = "foreign", .args = {"-c", rig.config_path()}}));
    int64_t foreign = 0;
    // The pid file may appear only after the command has returned, so it is polled for up to 200
    // times 10 ms; 0 stands for not there yet.
    for (int i = 0; i < 200 && foreign == 0; ++i) {
      foreign = ReadPIDFile(rig.tmp.File("foreign.pid")).value_or(0);
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_GT(foreign, 0);
    // Must be read before the pid file is overwritten. Afterwards nothing in the run directory
    // leads to our own daemon, which the last line of the loop still has to kill.
    int64_t own = rig.Pid();
    std::ofstream(rig.pid_path(), std::ios::trunc) << foreign << "\n";

    const std::string want =
        base::Sprintf("pid file %s points to unmanaged process %d", rig.pid_path(), foreign);
    auto applied = rig.supervisor.Apply(ctx, true, rig.Text("two"));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(), want);
    auto stopped = rig.supervisor.Stop(ctx);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Text(), want);
    EXPECT_EQ(rig.supervisor.ManagedProcessStatus(), (ProcessStatus{foreign, true, false, want}));
    // The log check that follows shows only signals a program can catch. SIGKILL cannot be caught,
    // so this line is what rules it out.
    EXPECT_TRUE(testing::ProcessRunning(foreign));
    EXPECT_TRUE(rig.bin.LogLines("foreign", "signal").empty());
    EXPECT_EQ(rig.Config(), rig.Text("one"));
    ::kill(static_cast<pid_t>(own), SIGKILL);
  }
}

// Two obstacles to stopping the old process: a pid file whose process is long gone, and a daemon
// that ignores SIGTERM.
TEST(SupervisorHost, StopsStaleDeafAndVanishingProcesses) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.name);
    auto ctx = base::Context::Background();
    {
      SCOPED_TRACE("stale pid file");
      Rig rig(m);
      // The directory is made by hand because the stale pid file must be there before the first
      // apply. It gets mode 0700, as apply refuses a directory open to group or others.
      ASSERT_TRUE(fs::create_directory(rig.run_dir));
      ::chmod(rig.run_dir.c_str(), 0700);
      std::ofstream(rig.pid_path()) << DeadPid() << "\n";
      ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("one")));
      EXPECT_TRUE(testing::ProcessRunning(rig.Pid()));
    }
    {
      SCOPED_TRACE("SIGTERM ignored");
      Rig rig(m);
      // Starts a daemon that ignores SIGTERM, so replacing it has to outlast the rig's stop
      // timeout of 300 ms.
      rig.Script("ignore-term daemon");
      ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("one")));
      int64_t deaf = rig.Pid();
      ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("two")));
      EXPECT_FALSE(testing::ProcessRunning(deaf));
      // The polite signal is sent once and not repeated; the process is nevertheless gone, so
      // something stronger ended it.
      EXPECT_EQ(rig.bin.LogLines(m.name, "signal TERM").size(), 1U);
      EXPECT_NE(rig.Pid(), deaf);
    }
  }
}

// Passes every command to the real runner, except that a plain `kill` of a pid first
// makes that process vanish and then fails, as when it exits between the check and kill.
class VanishingRunner final : public executil::Runner {
 public:
  std::expected<executil::Output, base::Error> Run(const base::Context& ctx,
                                                   const executil::Command& cmd) override {
    // One argument means `kill <pid>`. Forms that carry an option as well, such as `kill -0
    // <pid>`, have two and go through to the real runner.
    if (cmd.name == "kill" && cmd.args.size() == 1) {
      pid_t pid = static_cast<pid_t>(std::stoll(cmd.args[0]));
      ::kill(pid, SIGKILL);
      // Waits for up to 500 times 2 ms, so that the process is really gone by the time the caller
      // sees the failure and looks at it again.
      for (int i = 0; i < 500 && testing::ProcessRunning(pid); ++i) {
        std::this_thread::sleep_for(milliseconds(2));
      }
      return std::unexpected(base::Error("kill: no such process"));
    }
    return real_.Run(ctx, cmd);
  }

 private:
  executil::ProcessRunner real_;
};

// A failing `kill` must not fail the stop when its target has gone in the meantime; the pid file
// must still be removed.
TEST(SupervisorHost, StopCarriesOnWhenTheProcessVanishesDuringKill) {
  const std::vector<Member> members = Members();
  Rig rig(members[0]);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("one")));
  int64_t pid = rig.Pid();
  VanishingRunner vanishing;
  executil::ProcessRunner real;
  // The probe gets the real runner, so liveness checks are not intercepted and report the true
  // state after the failed `kill`.
  HostProcessProbe probe(real);
  // A second supervisor over the same files stands in for the rig's own. Its commands stay empty
  // because stopping neither checks nor starts anything.
  Supervisor other(rig.supervisor.settings(), rig.supervisor.texts(), Commands{}, vanishing, probe,
                   rig.log.logger());
  ASSERT_TRUE(other.Stop(ctx));
  EXPECT_FALSE(testing::ProcessRunning(pid));
  EXPECT_FALSE(fs::exists(rig.pid_path()));
}

// Three failed starts: with nothing running before, with a previous process whose configuration is
// gone, and with a new process that never writes its pid file.
TEST(SupervisorHost, RestoresThePreviousStateWhenTheStartFails) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.name);
    auto ctx = base::Context::Background();
    // The command as error texts show it, up to the path: "unbound -c " or "chronyd -f ".
    const std::string start_cmd = m.commands.start.program + " " + m.commands.start.args[0] + " ";
    {
      SCOPED_TRACE("first apply");
      Rig rig(m);
      rig.Script("fail");
      auto started = rig.supervisor.Apply(ctx, true, rig.Text("one"));
      ASSERT_FALSE(started);
      std::string cause =
          start_cmd + rig.config_path() + " failed: exit status 1: cannot start: address in use";
      EXPECT_EQ(started.error().Text(), Fill(m.want_start_restored, cause));
      // There was no earlier state, so restoring it means leaving neither a configuration nor a
      // pid file behind.
      EXPECT_FALSE(fs::exists(rig.config_path()));
      EXPECT_EQ(rig.FilesInRunDir(), 0U);
    }
    {
      SCOPED_TRACE("running without its configuration file");
      Rig rig(m);
      ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("one")));
      // The daemon keeps running, but the text needed to bring it back is lost, so the error has
      // to carry both the start failure and the failed restore.
      fs::remove(rig.config_path());
      rig.Script("fail");
      auto started = rig.supervisor.Apply(ctx, true, rig.Text("two"));
      ASSERT_FALSE(started);
      std::string cause =
          start_cmd + rig.config_path() + " failed: exit status 1: cannot start: address in use";
      EXPECT_EQ(started.error().Text(), Fill(m.want_start_failed, cause, m.want_no_previous));
    }
    {
      SCOPED_TRACE("no pid file within the window");
      // The command timeout also bounds the wait for a pid file, so a short one keeps this case
      // quick.
      Rig rig(m, milliseconds(400));
      // One word per start: the first daemon is normal, the second writes no pid file, and the
      // third, started by the restore, is normal again.
      rig.Script("daemon no-pid daemon");
      ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("one")));
      int64_t previous = rig.Pid();
      auto started = rig.supervisor.Apply(ctx, true, rig.Text("two"));
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().Text(),
                Fill(m.want_start_restored,
                     m.nouns.process + " did not create a live managed pid before timeout"));
      EXPECT_EQ(rig.Config(), rig.Text("one"));
      // Restoring does not keep the old process alive. It was stopped before the new start, and a
      // fresh one now runs on the old text.
      EXPECT_FALSE(testing::ProcessRunning(previous));
      EXPECT_TRUE(testing::ProcessRunning(rig.Pid()));
      EXPECT_EQ(rig.bin.Pids(m.name).size(), 3U);
    }
  }
}

// Cancels an apply in mid-start and expects the old text to be running again, which works only if
// the restore does not depend on the cancelled context.
TEST(SupervisorHost, RestoresOnItsOwnLimitAfterCancellation) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.name);
    // A wide window of 5 seconds, so that the cancellation ends the wait and not the timeout.
    Rig rig(m, milliseconds(5000));
    rig.Script("daemon no-pid daemon");
    auto root = base::Context::Background();
    ASSERT_TRUE(rig.supervisor.Apply(root, true, rig.Text("one")));
    auto ctx = root.WithCancel();
    // Cancelled once the new daemon runs without a pid file, while the apply waits for one.
    std::thread canceller([&] {
      for (int i = 0; i < 1000 && rig.bin.Pids(m.name).size() < 2; ++i) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      // Leaves the apply time to move from starting the daemon to waiting for its pid file.
      std::this_thread::sleep_for(milliseconds(100));
      ctx.Cancel();
    });
    auto started = rig.supervisor.Apply(ctx, true, rig.Text("two"));
    // Joined before any ASSERT, which would return from the test and destroy a thread that is
    // still joinable, ending the whole program.
    canceller.join();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), Fill(m.want_start_restored, "context canceled"));
    EXPECT_TRUE(base::Is(started.error(), base::kCanceled));
    EXPECT_EQ(rig.Config(), rig.Text("one"));
    EXPECT_TRUE(rig.supervisor.ManagedProcessStatus().managed);
  }
}

// The run directory must be a real directory without group or other access; either breach stops
// the apply.
TEST(SupervisorHost, RefusesAWideOrLinkedRunDirectory) {
  for (const Member& m : Members()) {
    SCOPED_TRACE(m.name);
    Rig rig(m);
    auto ctx = base::Context::Background();
    ASSERT_TRUE(fs::create_directory(rig.run_dir));
    ::chmod(rig.run_dir.c_str(), 0750);
    auto wide = rig.supervisor.Apply(ctx, true, rig.Text("one"));
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().Text(), Fill(m.want_dir_private, base::Quote(rig.run_dir)));
    // The refusal comes before the checker has run even once.
    EXPECT_TRUE(rig.bin.Log(m.checker).empty());

    // This removes only an empty directory, which it is, as the refused apply wrote nothing into
    // it.
    fs::remove(rig.run_dir);
    // The link's target is private, so the link alone can be the reason for the second refusal.
    fs::create_directory(rig.tmp.File("real"));
    ::chmod(rig.tmp.File("real").c_str(), 0700);
    fs::create_directory_symlink(rig.tmp.File("real"), rig.run_dir);
    auto linked = rig.supervisor.Apply(ctx, true, rig.Text("one"));
    ASSERT_FALSE(linked);
    EXPECT_TRUE(
        linked.error().Text().ends_with(base::Quote(rig.run_dir) + " must not be a symlink"))
        << linked.error().Text();
  }
}

// Writes one unusable pid file after another and expects each to read as missing, and stopping to
// delete it without running `kill`.
TEST(SupervisorHost, BadPidFilesReadAsNoPid) {
  const std::vector<Member> members = Members();
  Rig rig(members[0]);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(rig.supervisor.EnsureRunDir());
  // Holds this test's own pid. If the link were followed, the status would show a live process and
  // the stop could aim at the test itself.
  std::ofstream(rig.tmp.File("target")) << ::getpid() << "\n";
  const std::pair<const char*, std::string> cases[] = {
      {"symbolic link", ""}, {"over 64 bytes", std::string(80, '1')},
      {"empty", ""},         {"not a number", "abc"},
      {"zero", "0"},         {"negative", "-1"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    if (std::string_view(name) == "symbolic link") {
      fs::create_symlink(rig.tmp.File("target"), rig.pid_path());
    } else {
      std::ofstream(rig.pid_path(), std::ios::trunc) << content;
    }
    EXPECT_EQ(rig.supervisor.ManagedProcessStatus(),
              (ProcessStatus{0, false, false, std::string(kPIDFileMissing)}));
    ASSERT_TRUE(rig.supervisor.Stop(ctx));
    // symlink_status looks at the link and not at its target, which still exists, as checked after
    // the loop.
    EXPECT_FALSE(fs::exists(fs::symlink_status(rig.pid_path())));
  }
  EXPECT_TRUE(fs::exists(rig.tmp.File("target")));
  EXPECT_TRUE(rig.log.Matching("command=kill").empty());
}

// Both liveness probes: a live process is alive; an exited one is not, also while it is a
// zombie that nobody has reaped yet. Its /proc fields are read past a command name that
// holds spaces and parentheses.
TEST(ProcessProbes, LiveZombieAndReaped) {
  executil::ProcessRunner runner;
  HostProcessProbe by_program(runner);
  SignalProcessProbe by_signal;
  // PR_GET_NAME writes at most 16 bytes including the terminator, so the buffer always ends in a
  // zero.
  std::array<char, 17> own_name{};
  ASSERT_EQ(::prctl(PR_GET_NAME, own_name.data()), 0);
  ASSERT_EQ(::prctl(PR_SET_NAME, "a) b (c"), 0);  // the child's from its fork
  pid_t live = fork();
  if (live == 0) {
    ::pause();
    _exit(0);
  }
  ASSERT_EQ(::prctl(PR_SET_NAME, own_name.data()), 0);
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
  const int64_t reaped = DeadPid();
  for (ProcessProbe* probe : std::initializer_list<ProcessProbe*>{&by_program, &by_signal}) {
    SCOPED_TRACE(probe == &by_program ? "kill -0" : "signal 0");
    EXPECT_TRUE(probe->Alive(live));
    EXPECT_FALSE(probe->Alive(zombie));
    EXPECT_FALSE(probe->Alive(reaped));
    // To kill(2), 0 means the caller's process group and -1 every process it may signal. Both
    // would succeed, so a probe has to rule them out itself.
    EXPECT_FALSE(probe->Alive(0));
    EXPECT_FALSE(probe->Alive(-1));
    auto cmdline = probe->Cmdline(live);
    ASSERT_TRUE(cmdline) << cmdline.error().Text();
    // The child was forked without an exec, so it shows the test program's own command line. The
    // kernel separates arguments with zero bytes, which the probe must have turned into spaces.
    EXPECT_NE(cmdline->find("corvane_host_supervise_test "), std::string::npos) << *cmdline;
    EXPECT_EQ(cmdline->find('\0'), std::string::npos);
  }
  const std::vector<std::string> stat = ProcStatFields(live).value_or(std::vector<std::string>{});
  EXPECT_GE(stat.size(), 20U);
  // The fields begin after the command name, with the state at 0 and the parent's pid at 1.
  // Splitting at the first parenthesis or space inside "a) b (c" would shift them.
  EXPECT_EQ(stat.size() > 1 ? stat[1] : "", std::to_string(::getpid()));
  EXPECT_EQ(ProcStatFields(zombie).value_or(std::vector<std::string>{"none"}).front(), "Z");
  EXPECT_FALSE(ProcStatFields(reaped));
  ::kill(live, SIGKILL);
  // Both children are reaped here; the zombie had to stay unreaped until the probes had seen it.
  waitpid(live, nullptr, 0);
  waitpid(zombie, nullptr, 0);
}

}  // namespace
}  // namespace corvane::supervise
