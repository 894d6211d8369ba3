// The file swap, backup and daemon commands through a scripted runner: nothing runs.
#include "dhcpdns/mdns/manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/executil/command_error.h"
#include "testing/fake_runner.h"
#include "testing/golden.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::mdns {
namespace {

namespace fs = std::filesystem;

// Gives the error of a command that exited with status 1 and the output `why`. Tests script it as
// a result and also build the expected message from its Text, so the two cannot drift apart.
base::Error Failed(const std::string& name, std::vector<std::string> args, std::string_view why) {
  return executil::CommandError(name, args, base::Error::WithCode("exit status 1", 1), why);
}

// A manager on files in a temporary directory, its commands answered by a FakeRunner.
struct Rig {
  // The final line break is added so that the text ends as a rendered one does. The program lookup
  // reads avahi_installed when it is called, so a test may clear the flag after construction. It
  // captures `this`, so a Rig must stay where it was built.
  Rig()
      : config_path(tmp.File("avahi/avahi-daemon.conf")),
        backup_path(tmp.File("avahi/avahi-daemon.conf.bak")),
        text(testing::ReadTestdata(MDNS_TESTDATA, "all_trusted.conf") + "\n"),
        manager(
            {.config_path = config_path,
             .backup_path = backup_path,
             .avahi_pid_path = tmp.File("avahi-daemon/pid")},
            runner,
            [this](std::string_view name) -> std::expected<std::string, base::Error> {
              if (!avahi_installed) return std::unexpected(base::Error("not found"));
              return "/usr/sbin/" + std::string(name);
            },
            log.logger()) {}

  // The parent directory is made first, as most tests start without an avahi directory. The
  // temporary stream closes with the statement, so the manager reads complete content.
  void Put(const std::string& path, const std::string& bytes) const {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << bytes;
  }
  [[nodiscard]] static std::string Read(const std::string& path) {
    if (!fs::exists(path)) return "<none>";
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Only the permission bits are kept. A file that cannot be examined gives 0, which never equals
  // the expected 0644.
  [[nodiscard]] static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777U : 0U;
  }
  // The command lines run so far, each as one text; forgotten afterwards.
  [[nodiscard]] std::vector<std::string> TakeCalls() {
    std::vector<std::string> out;
    for (const executil::Command& cmd : runner.Calls()) {
      out.push_back(executil::CommandLine(cmd.name, cmd.args));
    }
    // The runner keeps its whole history, so the calls handed out before are cut from the front.
    // With one call taken and three recorded, `seen` is 1, the last two are returned and `seen`
    // becomes 3.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(seen));
    seen += out.size();
    return out;
  }
  [[nodiscard]] base::Status Enable() { return manager.ApplyMDNS(ctx, true, text); }
  [[nodiscard]] base::Status Disable() { return manager.ApplyMDNS(ctx, false, ""); }

  // Members are built in this order: the paths need tmp, and the manager needs the paths, the
  // runner and the log. Moving manager further up would hand it members that do not exist yet.
  testing::TempDir tmp;
  std::string config_path;
  std::string backup_path;
  std::string text;
  bool avahi_installed = true;
  testing::FakeRunner runner;
  testing::RecordingLog log;
  Manager manager;
  base::Context ctx = base::Context::Background();
  size_t seen = 0;
};

TEST(MDNSManager, RefusesBadInputBeforeTouchingAnything) {
  struct Case {
    const char* name;
    std::string text;
    bool installed;
    bool linked_dir;
    std::string want;  // "{dir}" stands for the configuration directory
  };
  const std::string valid = testing::ReadTestdata(MDNS_TESTDATA, "all_trusted.conf") + "\n";
  const Case cases[] = {
      {"blank", " \n\t", true, false, "mDNS config is empty"},
      {"no marker", valid.substr(valid.find('\n') + 1), true, false,
       "check mDNS config: mDNS config is missing Vantel managed marker"},
      {"outside the schema", valid + "[dbus]\n", true, false,
       "check mDNS config: line 28: unsupported Avahi section \"dbus\""},
      {"no avahi-daemon", valid, false, false,
       "avahi-daemon is required for managed mDNS reflection"},
      {"directory is a link", valid, true, true,
       "avahi config directory \"{dir}\" must not be a symlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.avahi_installed = c.installed;
    if (c.linked_dir) {
      fs::create_directory(rig.tmp.File("elsewhere"));
      // The link must be there before Put runs: the directory then already exists, and the
      // operator's file is written through the link into "elsewhere".
      fs::create_directory_symlink(rig.tmp.File("elsewhere"), rig.tmp.File("avahi"));
    }
    rig.Put(rig.config_path, "operator's own\n");
    auto applied = rig.manager.ApplyMDNS(rig.ctx, true, c.text);
    ASSERT_FALSE(applied);
    std::string want = c.want;
    if (size_t at = want.find("{dir}"); at != std::string::npos) {
      // 5 is the length of "{dir}". The real path is filled in here because each Rig has a
      // temporary directory of its own, unknown when the table is built.
      want.replace(at, 5, rig.tmp.File("avahi"));
    }
    EXPECT_EQ(applied.error().Text(), want);
    // A refusal must leave no trace: the operator's file as it was, no backup begun and no command
    // run.
    EXPECT_EQ(rig.Read(rig.config_path), "operator's own\n");
    EXPECT_FALSE(fs::exists(rig.backup_path));
    EXPECT_TRUE(rig.TakeCalls().empty());
  }
}

TEST(MDNSManager, NeverReplacesTheOperatorsFileWithoutItsBackup) {
  Rig rig;
  // This manager replaces the Rig's own because its backup path lies in "gone", a directory nobody
  // creates. The text is valid, so saving the backup is the step that fails.
  Manager manager({.config_path = rig.config_path, .backup_path = rig.tmp.File("gone/backup")},
                  rig.runner, {}, rig.log.logger());
  rig.Put(rig.config_path, "operator's own\n");
  auto applied = manager.ApplyMDNS(rig.ctx, true, rig.text);
  ASSERT_FALSE(applied);
  // Only the start is compared, since the name of the file being opened goes on after "backup."
  // with a part the test cannot know.
  EXPECT_TRUE(applied.error().Text().starts_with("save previous avahi config backup: open " +
                                                 rig.tmp.File("gone/backup.")))
      << applied.error().Text();
  EXPECT_EQ(rig.Read(rig.config_path), "operator's own\n");
  EXPECT_TRUE(rig.TakeCalls().empty());
}

TEST(MDNSManager, KeepsTheOperatorsFileAsTheOneBackup) {
  Rig rig;
  rig.runner.SetResult("systemctl", executil::Output{});
  rig.Put(rig.config_path, "operator one\n");
  ::chmod(rig.config_path.c_str(), 0600);

  ASSERT_TRUE(rig.Enable());
  EXPECT_EQ(rig.Read(rig.config_path), rig.text);
  // The operator's 0600 is carried over neither to the managed file nor to the backup; both end up
  // as 0644.
  EXPECT_EQ(rig.Mode(rig.config_path), 0644U);
  EXPECT_EQ(rig.Read(rig.backup_path), "operator one\n");
  EXPECT_EQ(rig.Mode(rig.backup_path), 0644U);
  EXPECT_EQ(rig.TakeCalls(), std::vector<std::string>{"systemctl restart avahi-daemon"});
  EXPECT_FALSE(rig.log.Matching("msg=\"running mDNS command\" command=systemctl").empty());

  // Enabling over the managed file, and over a later file of the operator's, leaves the
  // first backup as it is.
  ASSERT_TRUE(rig.Enable());
  // A backup exists by now, so "operator two" is not saved over it, and the disable below brings
  // back "operator one".
  rig.Put(rig.config_path, "operator two\n");
  ASSERT_TRUE(rig.Enable());
  EXPECT_EQ(rig.Read(rig.backup_path), "operator one\n");

  ASSERT_TRUE(rig.Disable());
  EXPECT_EQ(rig.Read(rig.config_path), "operator one\n");
  EXPECT_EQ(rig.Read(rig.backup_path), "operator one\n");
  std::vector<std::string> calls = rig.TakeCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "systemctl stop avahi-daemon");
  // How many restarts the two later enables made is left open; the test fixes only that the stop
  // comes last and happens once.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "systemctl stop avahi-daemon"), 1);
}

TEST(MDNSManager, DisablesOnlyAMarkedFile) {
  struct Case {
    const char* name;
    bool managed;  // the managed text at the configuration path, else the operator's
    bool backup;
    std::string want_config;
    std::vector<std::string> want_calls;
  };
  // The marker in the current file decides. A marked file is replaced by the backup, or removed
  // when there is none, and the daemon is stopped. An unmarked or missing file means no change and
  // no command, even with a backup present.
  const Case cases[] = {
      {"managed with a backup", true, true, "operator\n", {"systemctl stop avahi-daemon"}},
      {"managed without a backup", true, false, "<none>", {"systemctl stop avahi-daemon"}},
      {"operator's file", false, true, "operator\n", {}},
      {"no file", false, false, "<none>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.runner.SetResult("systemctl", executil::Output{});
    if (c.managed) {
      rig.Put(rig.config_path, rig.text);
    } else if (c.backup) {
      rig.Put(rig.config_path, "operator\n");
    }
    if (c.backup) rig.Put(rig.backup_path, "operator\n");
    ASSERT_TRUE(rig.Disable());
    EXPECT_EQ(rig.Read(rig.config_path), c.want_config);
    EXPECT_EQ(rig.Read(rig.backup_path), c.backup ? "operator\n" : "<none>");
    EXPECT_EQ(rig.TakeCalls(), c.want_calls);
  }
}

TEST(MDNSManager, FallsBackToAvahiDaemonItself) {
  const base::Error systemctl_restart =
      Failed("systemctl", {"restart", "avahi-daemon"}, "System has not been booted with systemd");
  const base::Error systemctl_stop =
      Failed("systemctl", {"stop", "avahi-daemon"}, "System has not been booted with systemd");
  {
    SCOPED_TRACE("fallbacks work");
    Rig rig;
    // The one result set for systemctl answers the later stop as well, so both calls fail and both
    // fallbacks are reached.
    rig.runner.SetResult("systemctl", std::unexpected(systemctl_restart));
    rig.runner.SetResult("avahi-daemon", executil::Output{});
    ASSERT_TRUE(rig.Enable());
    ASSERT_TRUE(rig.Disable());
    // The kill comes before the daemonize because a daemon that still runs would keep a second one
    // from starting. The --file argument is needed since the configuration is not at
    // avahi-daemon's default path.
    EXPECT_EQ(rig.TakeCalls(),
              (std::vector<std::string>{"systemctl restart avahi-daemon", "avahi-daemon --kill",
                                        "avahi-daemon --daemonize --file=" + rig.config_path,
                                        "systemctl stop avahi-daemon", "avahi-daemon --kill"}));
    // No operator's file was there before the enable, so there is no backup and the disable
    // removes the managed file.
    EXPECT_FALSE(fs::exists(rig.config_path));
  }
  {
    SCOPED_TRACE("both restarts fail");
    Rig rig;
    rig.Put(rig.config_path, "operator\n");
    const base::Error daemonize = Failed(
        "avahi-daemon", {"--daemonize", "--file=" + rig.config_path}, "Daemon already running");
    // Queued results are handed out in call order: the systemctl restart, then --kill, then
    // --daemonize.
    rig.runner.QueueResult(std::unexpected(systemctl_restart));
    // None runs to be stopped: no failure of its own.
    rig.runner.QueueResult(
        std::unexpected(Failed("avahi-daemon", {"--kill"}, "Failed to kill daemon")));
    rig.runner.QueueResult(std::unexpected(daemonize));
    auto applied = rig.Enable();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(), "restart avahi-daemon: " + systemctl_restart.Text() +
                                          "; fallback daemon start failed: " + daemonize.Text() +
                                          "; previous avahi config restored");
    // The systemctl error stays in the chain as the cause, so callers can match it and not just
    // read its text.
    EXPECT_TRUE(base::Is(applied.error(), systemctl_restart));
    EXPECT_EQ(rig.Read(rig.config_path), "operator\n");
    // The backup saved before the write stays.
    EXPECT_EQ(rig.Read(rig.backup_path), "operator\n");
  }
  {
    SCOPED_TRACE("both stops fail");
    Rig rig;
    rig.Put(rig.config_path, rig.text);
    const base::Error kill = Failed("avahi-daemon", {"--kill"}, "No such process");
    rig.runner.QueueResult(std::unexpected(systemctl_stop));
    rig.runner.QueueResult(std::unexpected(kill));
    auto disabled = rig.Disable();
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().Text(), "stop avahi-daemon: " + systemctl_stop.Text() +
                                           "; fallback daemon stop failed: " + kill.Text());
    // When nothing could stop the daemon, the managed file stays. Its marker remains too, so a
    // later disable still sees a managed setup and can try again.
    EXPECT_EQ(rig.Read(rig.config_path), rig.text);
  }
}

}  // namespace
}  // namespace corvane::mdns
