// The supervisor's reload in place and the undo of a start, through the stand-in daemon: a
// change its reload takes or does not, a daemon that ends or never proves it, a file its
// group may read, a start that wrote its pid file late.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "host/supervise/supervise.h"
#include "host/supervise/supervisor_test_rig.h"
#include "testing/standin.h"

namespace corvane::supervise {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testrig::Member;
using testrig::Members;
using testrig::Rig;

// A start that never wrote its pid file leaves a daemon running; where the member asks for
// it, the restore finds it by its proof and stops it.
TEST(SupervisorHost, TheRestoreStopsALateStartWhereAsked) {
  const std::vector<Member> members = Members();
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    Rig rig(members[0], milliseconds(400));
    rig.Script("daemon no-pid daemon");
    auto ctx = base::Context::Background();
    const Hooks hooks{.stop_strays = asked};
    ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("one"), hooks));
    auto failed = rig.supervisor.Apply(ctx, true, rig.Text("two"), hooks);
    ASSERT_FALSE(failed);
    const std::vector<int64_t> pids = rig.bin.Pids(members[0].name);
    ASSERT_EQ(pids.size(), 3U) << failed.error().Text()
                               << ::testing::PrintToString(rig.bin.Log(members[0].name));
    EXPECT_EQ(testing::ProcessRunning(pids[1]), !asked) << "the start without a pid file";
    EXPECT_TRUE(testing::ProcessRunning(pids[2])) << "the previous one, restored";
    EXPECT_EQ(rig.Pid(), pids[2]);
  }
}

// A judge that lets the reload take every text but one holding "restart", tells the
// stand-in by SIGHUP and proves the change by the first line it logged as loaded.
ReloadJudge StandinReload(Rig& rig) {
  return
      [&rig](const base::Context&, int64_t, std::string_view, std::string_view next) -> ReloadPlan {
        if (next.find("restart") != std::string_view::npos) {
          return ReloadPlan{.reason = "its reload cannot take a restart"};
        }
        const std::string first(next.substr(0, next.find('\n')));
        return ReloadPlan{.reason = "only its marker changed",
                          .tell =
                              [&rig](const base::Context& c, int64_t pid) {
                                return rig.supervisor.Run(c, "kill", {"-HUP", std::to_string(pid)});
                              },
                          .prove = [&rig, first](const base::Context&, int64_t) -> base::Status {
                            if (rig.bin.LogLines(rig.member.name, "loaded " + first).empty()) {
                              return std::unexpected(base::Error("not loaded yet"));
                            }
                            return {};
                          }};
      };
}

// What the reload makes of a change: in place with the same pid where the judge lets it
// and the daemon proves it; otherwise, or when the daemon is gone, refuses or never proves
// it, the restart of old, with the previous state back when that fails too.
TEST(SupervisorHost, ReloadsInPlaceOrRestarts) {
  const std::vector<Member> members = Members();
  const Member& m = members[0];
  const std::string start_failure = m.commands.start.program + " " + m.commands.start.args[0] +
                                    " %s failed: exit status 1: cannot start: address in use";
  struct Case {
    const char* name;
    std::string control;  // the stand-in's, after the first start
    const char* text;     // the second apply's marker
    bool kill_first;      // the daemon is gone when the judge has looked
    bool same_pid;
    std::string want_log;
    std::string want_error;  // empty: the apply succeeds on the new text
  } cases[] = {
      {"taken in place", "hup=reload", "two", false, true,
       "msg=\"managed daemon reloaded in place\" program=unbound pid=%d reason=\"only its "
       "marker changed\"",
       ""},
      {"one its reload cannot take", "hup=reload", "restart", false, false,
       "msg=\"managed daemon restarted\" program=unbound pid=%d reason=\"its reload cannot take "
       "a restart\"",
       ""},
      {"the daemon ends at its reload", "hup=exit", "two", false, false,
       "msg=\"managed daemon reload failed; restarting it\"", ""},
      {"the daemon gone", "hup=reload", "two", true, false,
       "msg=\"managed daemon restarted\" program=unbound pid=%d reason=\"its reload failed\"", ""},
      {"never proven", "hup=ignore", "two", false, false, "not in effect before timeout", ""},
      {"refused, and the restart fails", "hup=exit\nstart=fail daemon", "two", false, false,
       "msg=\"managed daemon reload failed; restarting it\"",
       "reload managed unbound: unbound pid %d ended in its reload: not loaded yet; start managed "
       "unbound: " +
           start_failure + "; previous unbound state restored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(m, milliseconds(600));
    ASSERT_TRUE(rig.bin.Install(m.name, "hup=reload"));
    auto ctx = base::Context::Background();
    const Hooks hooks{.reload = StandinReload(rig)};
    ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("one"), hooks));
    const int64_t first = rig.Pid();
    ASSERT_TRUE(rig.bin.Install(m.name, c.control));
    Hooks applied = hooks;
    if (c.kill_first) {
      applied.reload = [&](const base::Context& jc, int64_t pid, std::string_view previous,
                           std::string_view next) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        for (int i = 0; i < 200 && testing::ProcessRunning(pid); ++i) {
          std::this_thread::sleep_for(milliseconds(5));
        }
        return hooks.reload(jc, pid, previous, next);
      };
    }
    auto result = rig.supervisor.Apply(ctx, true, rig.Text(c.text), applied);
    const int64_t now = rig.Pid();
    if (c.want_error.empty()) {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(rig.Config(), rig.Text(c.text));
      EXPECT_EQ(now == first, c.same_pid);
      EXPECT_TRUE(testing::ProcessRunning(now));
      EXPECT_EQ(rig.bin.Pids(m.name).size(), c.same_pid ? 1U : 2U);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), base::Sprintf(c.want_error, first, rig.config_path()));
      EXPECT_EQ(rig.Config(), rig.Text("one"));
      EXPECT_TRUE(rig.supervisor.ManagedProcessStatus().managed) << "the previous daemon is back";
    }
    EXPECT_FALSE(testing::ProcessRunning(first) && now != first) << "the old daemon still runs";
    const std::string want_log =
        c.want_log.find("%d") == std::string::npos ? c.want_log : base::Sprintf(c.want_log, now);
    EXPECT_FALSE(rig.log.Matching(want_log).empty())
        << ::testing::PrintToString(rig.log.Matching("managed daemon"));
    EXPECT_EQ(rig.FilesInRunDir(), 2U) << "the temporary file must be gone";
  }
}

// A daemon that reads its file again after dropping root: its group may search the run
// directory (also one an earlier version made 0700) and read the active file, and nothing
// more; the restore writes the previous file the same way.
TEST(SupervisorHost, SharesTheFileWithTheDaemonsGroup) {
  const std::vector<Member> members = Members();
  const Member& m = members[0];
  const unsigned group = 65534;
  auto ctx = base::Context::Background();
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "a private directory from before" : "a new directory");
    Rig rig(m, milliseconds(2000), group);
    if (existing) {
      ASSERT_TRUE(fs::create_directory(rig.run_dir));
      ::chmod(rig.run_dir.c_str(), 0700);
    }
    ASSERT_TRUE(rig.supervisor.Apply(ctx, true, rig.Text("one")));
    struct stat dir {};
    struct stat file {};
    ASSERT_EQ(::lstat(rig.run_dir.c_str(), &dir), 0);
    ASSERT_EQ(::lstat(rig.config_path().c_str(), &file), 0);
    EXPECT_EQ(dir.st_mode & 0777U, 0710U);
    EXPECT_EQ(dir.st_gid, group);
    EXPECT_EQ(file.st_mode & 0777U, 0640U);
    EXPECT_EQ(file.st_gid, group);
    rig.Script("fail");
    ASSERT_FALSE(rig.supervisor.Apply(ctx, true, rig.Text("two")));
    ASSERT_EQ(::lstat(rig.config_path().c_str(), &file), 0);
    EXPECT_EQ(rig.Config(), rig.Text("one"));
    EXPECT_EQ(file.st_mode & 0777U, 0640U);
    EXPECT_EQ(file.st_gid, group);
  }
  Rig rig(m, milliseconds(2000), group);
  ASSERT_TRUE(fs::create_directory(rig.run_dir));
  ::chmod(rig.run_dir.c_str(), 0750);
  EXPECT_FALSE(rig.supervisor.Apply(ctx, true, rig.Text("one"))) << "a group that may list it";
}

}  // namespace
}  // namespace corvane::supervise
