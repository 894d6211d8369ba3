// The Suricata manager through the stand-in daemon under the name `suricata`: real
// processes, pid files and `kill`, no namespaces needed.
#include "ids/suricata/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "host/executil/process_runner.h"
#include "host/supervise/files.h"
#include "testing/read_file.h"
#include "testing/recording_log.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace corvane::suricata {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using corvane::testing::ReadAll;

// Tells whether a file was touched: a replacement by rename changes the inode, a rewrite in place
// changes the time. Comparing contents would miss a rewrite with the same text.
struct FileId {
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};

FileId Id(const std::string& path) {
  struct stat st {};
  // A missing file gives zeros, so two missing files compare equal; the tests take their ids while
  // the files exist.
  if (::lstat(path.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds go into one number: 2 s and 5 ns give 2000000005.
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// The three texts in the order in which ApplySuricata takes them; the tests fill them by position.
struct Texts {
  std::string config;
  std::string custom;
  std::string suppression;
};

struct Rig {
  Rig()
      : settings{.run_dir = tmp.File("run"),
                 .state_dir = tmp.File("state"),
                 .log_dir = tmp.File("log"),
                 .rule_dir = tmp.File("rules"),
                 .config_path = tmp.File("run/suricata.yaml"),
                 .pid_path = tmp.File("run/suricata.pid"),
                 .custom_path = tmp.File("rules/vantel-custom.rules"),
                 .threshold_path = tmp.File("run/threshold.config"),
                 .fallback_event_log = tmp.File("run/eve.json"),
                 .command_timeout = milliseconds(1500),
                 .stop_timeout = milliseconds(300),
                 .poll_interval = milliseconds(10)},
        probe(runner),
        manager(settings, runner, probe, log.logger()) {
    Script("daemon");
  }
  // The words answer successive runs in turn, so "daemon fail daemon" lets the second start fail
  // and the third succeed. A single word serves all runs. Starts and checks have separate lists.
  void Script(const std::string& starts, const std::string& checks = "ok") {
    EXPECT_TRUE(bin.Install("suricata", "start=" + starts + "\ncheck=" + checks));
  }
  // The background context sets no deadline, so the time limits come from the rig's settings.
  [[nodiscard]] base::Status Apply(const Texts& t) {
    return manager.ApplySuricata(base::Context::Background(), true, t.config, t.custom,
                                 t.suppression);
  }
  // 0 stands for a missing or unreadable pid file, which no running engine can have as its pid.
  [[nodiscard]] int64_t Pid() const {
    return supervise::ReadPIDFile(settings.pid_path).value_or(0);
  }
  // The command lines the stand-in ran so far, "run" removed.
  [[nodiscard]] std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    // The prefix "run " is four characters long; what follows is the argument line.
    for (const std::string& line : bin.LogLines("suricata", "run ")) out.push_back(line.substr(4));
    return out;
  }
  [[nodiscard]] std::string Start() const {
    // Has to match the manager's `start_` argument for argument, in the same order, since the
    // tests compare whole lines.
    return "-c " + settings.config_path + " --pidfile " + settings.pid_path + " -D --af-packet";
  }
  [[nodiscard]] Texts Files() const {
    return {ReadAll(settings.config_path), ReadAll(settings.custom_path), ReadAll(settings.threshold_path)};
  }
  [[nodiscard]] std::vector<std::string> RunDirNames() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(settings.run_dir)) {
      out.push_back(entry.path().filename());
    }
    // A directory iterator promises no order, so the names are sorted for comparison.
    std::ranges::sort(out);
    return out;
  }

  // The order of these members matters. `settings` is built from `tmp`, and the manager borrows
  // `runner`, `probe` and the logger, so it comes last and is destroyed first.
  testing::TempDir tmp;
  testing::StandinBin bin;
  ManagerSettings settings;
  testing::RecordingLog log;
  executil::ProcessRunner runner;
  supervise::HostProcessProbe probe;
  Manager manager;
};

// kOne and kTwo differ in all three texts, so a restore that left a mixture of the two would show.
const Texts kOne{"# one\nvars: {}\n", "alert ip any any -> any any (sid:1;)\n",
                 "suppress gen_id 1, sig_id 1\n"};
const Texts kTwo{"# two\nvars: {}\n", "alert ip any any -> any any (sid:2;)\n",
                 "suppress gen_id 1, sig_id 2\n"};

bool WaitGone(int64_t pid) {
  // At most 300 waits of 10 ms, about 3 s, and it ends early once the process is gone. The return
  // asks again, so the answer is current after the last wait too.
  for (int i = 0; i < 300 && testing::ProcessRunning(pid); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  return !testing::ProcessRunning(pid);
}

// Follows one artifact through its life: first apply, repeat, restart after a crash, disable. Each
// stage builds on the files and the process the one before it left.
TEST(SuricataManager, AppliesOnceAndSkipsAnUnchangedArtifact) {
  Rig rig;
  // The directory is made ahead of the manager so that a stale event log can lie there before the
  // first apply.
  ASSERT_TRUE(supervise::MkdirAll(rig.settings.run_dir));
  std::ofstream(rig.settings.fallback_event_log) << "{\"stale\":true}\n";
  intrusion::Artifact artifact;
  artifact.enabled = true;
  artifact.config = kOne.config;
  artifact.custom_rules = kOne.custom;
  artifact.suppression_config = kOne.suppression;
  ASSERT_TRUE(rig.manager.ApplyIntrusion(base::Context::Background(), artifact));
  const std::vector<std::string> runs = rig.Runs();
  // One check and one start. The assertion also guards the two index accesses below.
  ASSERT_EQ(runs.size(), 2U);
  // The check must name the temporary file, whose middle part varies, so only the start of the
  // line is compared.
  EXPECT_TRUE(runs[0].starts_with("-T -c " + rig.settings.run_dir + "/vantel-suricata."))
      << runs[0];
  EXPECT_EQ(runs[1], rig.Start());
  EXPECT_EQ(rig.Files().config, kOne.config);
  EXPECT_EQ(rig.Files().custom, kOne.custom);
  EXPECT_EQ(rig.Files().suppression, kOne.suppression);
  EXPECT_FALSE(fs::exists(rig.settings.fallback_event_log)) << "a stale log goes at the start";
  const int64_t pid = rig.Pid();
  EXPECT_EQ(rig.manager.ManagedProcessStatus(),
            (intrusion::ProcessStatus{pid, true, true,
                                      base::Sprintf("managed Suricata pid %d is running", pid)}));

  // Unchanged and running: nothing runs, nothing is written, not even the stale log goes.
  std::ofstream(rig.settings.fallback_event_log) << "{}\n";
  // Taken while the files are known to be good; the same ids serve both stages that must not
  // write.
  const std::vector<FileId> before = {Id(rig.settings.config_path), Id(rig.settings.custom_path),
                                      Id(rig.settings.threshold_path)};
  ASSERT_TRUE(rig.Apply(kOne));
  EXPECT_EQ(rig.Runs().size(), 2U);
  EXPECT_EQ(rig.Pid(), pid);
  EXPECT_TRUE(fs::exists(rig.settings.fallback_event_log));

  // Unchanged after the engine died: the active file is checked, then started.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // Waits because a process that still looks alive would make the apply take the short-cut and
  // start nothing. The killed engine leaves its pid file behind, so this also covers a stale pid.
  ASSERT_TRUE(WaitGone(pid));
  ASSERT_TRUE(rig.Apply(kOne));
  // The third line names the active file, not a temporary one, which shows that the restart went
  // by way of the unchanged files.
  EXPECT_EQ(rig.Runs(), (std::vector<std::string>{
                            runs[0], runs[1], "-T -c " + rig.settings.config_path, rig.Start()}));
  // Neither the repeat nor the restart rewrote any of the three files.
  EXPECT_EQ(before, (std::vector<FileId>{Id(rig.settings.config_path), Id(rig.settings.custom_path),
                                         Id(rig.settings.threshold_path)}));
  EXPECT_NE(rig.Pid(), pid);
  EXPECT_TRUE(testing::ProcessRunning(rig.Pid()));

  // Disabled: stopped, the three files gone, the directories and logs kept; twice is fine.
  const int64_t last = rig.Pid();
  std::ofstream(rig.settings.log_dir + "/eve-2026121610.json") << "{}\n";
  ASSERT_TRUE(rig.manager.ApplySuricata(base::Context::Background(), false, "", "", ""));
  EXPECT_FALSE(testing::ProcessRunning(last));
  // The first engine was killed outright and logged no TERM, so the single line belongs to the
  // stop that came with the disable.
  EXPECT_EQ(rig.bin.LogLines("suricata", "signal TERM").size(), 1U);
  for (const std::string* path : {&rig.settings.config_path, &rig.settings.custom_path,
                                  &rig.settings.threshold_path, &rig.settings.pid_path}) {
    EXPECT_FALSE(fs::exists(*path)) << *path;
  }
  EXPECT_TRUE(fs::exists(rig.settings.log_dir + "/eve-2026121610.json"));
  EXPECT_TRUE(fs::is_directory(rig.settings.state_dir));
  EXPECT_TRUE(fs::is_directory(rig.settings.rule_dir));
  // With no process and no files left, a second disable still has to succeed.
  ASSERT_TRUE(rig.manager.ApplySuricata(base::Context::Background(), false, "", "", ""));
  EXPECT_EQ(rig.manager.ManagedProcessStatus().message, "managed pid file is missing or invalid");
}

TEST(SuricataManager, AFailedCheckPutsTheRuleAndSuppressionFilesBack) {
  Rig rig;
  {
    SCOPED_TRACE("first apply");
    // Three checks are answered in turn: the first apply fails, the second passes, the third
    // fails.
    rig.Script("daemon", "fail ok fail");
    auto applied = rig.Apply(kOne);
    ASSERT_FALSE(applied);
    const std::string text = applied.error().Text();
    EXPECT_TRUE(text.starts_with("check Suricata config: suricata -T -c " + rig.settings.run_dir +
                                 "/vantel-suricata."))
        << text;
    EXPECT_TRUE(text.ends_with(".yaml failed: exit status 1: bad configuration line 3")) << text;
    // Neither file existed before, so putting them back means removing them.
    EXPECT_FALSE(fs::exists(rig.settings.custom_path));
    EXPECT_FALSE(fs::exists(rig.settings.threshold_path));
    // An empty directory also shows that the temporary configuration was removed and that no pid
    // file was written.
    EXPECT_TRUE(rig.RunDirNames().empty()) << "no configuration, no temporary file";
  }
  {
    SCOPED_TRACE("a new suppression text the check refuses");
    ASSERT_TRUE(rig.Apply(kOne));
    const int64_t pid = rig.Pid();
    // Only the suppression text differs, which must be enough to leave the short-cut and run a
    // check.
    auto applied = rig.Apply({kOne.config, kOne.custom, "suppress gen_id 1, sig_id 99\n"});
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().Text().starts_with("check Suricata config: "));
    // A restore that worked is not mentioned; the word appears only when putting the files back
    // fails.
    EXPECT_EQ(applied.error().Text().find("restore"), std::string::npos);
    EXPECT_EQ(rig.Files().config, kOne.config);
    EXPECT_EQ(rig.Files().custom, kOne.custom);
    EXPECT_EQ(rig.Files().suppression, kOne.suppression);
    EXPECT_EQ(rig.Pid(), pid);
    EXPECT_TRUE(testing::ProcessRunning(pid));
    // The check comes before the stop, so the running engine must not have received any signal.
    EXPECT_TRUE(rig.bin.LogLines("suricata", "signal").empty());
  }
}

TEST(SuricataManager, AFailedStartRestoresTheFilesAndTheEngine) {
  {
    SCOPED_TRACE("previous engine running");
    Rig rig;
    // The starts in turn: kOne runs, kTwo is refused, and the restore brings kOne back.
    rig.Script("daemon fail daemon");
    ASSERT_TRUE(rig.Apply(kOne));
    auto applied = rig.Apply(kTwo);
    ASSERT_FALSE(applied);
    // The start command uses the fixed configuration path, unlike the check, so the whole text can
    // be compared.
    EXPECT_EQ(applied.error().Text(),
              "start managed Suricata: suricata " + rig.Start() +
                  " failed: exit status 1: cannot start: address in use; previous Suricata "
                  "state restored");
    EXPECT_EQ(rig.Files().config, kOne.config);
    EXPECT_EQ(rig.Files().custom, kOne.custom);
    EXPECT_EQ(rig.Files().suppression, kOne.suppression);
    EXPECT_TRUE(testing::ProcessRunning(rig.Pid()));
    // The restore ends with a start and does not check the previous configuration again.
    EXPECT_EQ(rig.Runs().back(), rig.Start());
  }
  {
    SCOPED_TRACE("first apply");
    Rig rig;
    rig.Script("fail");
    auto applied = rig.Apply(kOne);
    ASSERT_FALSE(applied);
    // The wording is the same without a previous engine; here the restored state is three absent
    // files.
    EXPECT_TRUE(applied.error().Text().ends_with("; previous Suricata state restored"));
    EXPECT_FALSE(fs::exists(rig.settings.config_path));
    EXPECT_FALSE(fs::exists(rig.settings.custom_path));
    EXPECT_FALSE(fs::exists(rig.settings.threshold_path));
  }
}

TEST(SuricataManager, NeverSignalsAProcessItCannotProveItsOwn) {
  Rig rig;
  ASSERT_TRUE(rig.Apply(kOne));
  const int64_t own = rig.Pid();
  // Stop takes away the process and its pid file but leaves the three files, so kOne still counts
  // as unchanged below and the other process has a configuration to run on.
  ASSERT_TRUE(rig.manager.Stop(base::Context::Background()));
  ASSERT_TRUE(WaitGone(own));

  // The same program on the managed configuration, but with a pid file of its own.
  const std::string foreign_pid_path = rig.tmp.File("foreign.pid");
  // The `--pidfile` value is what sets this process apart from one the manager would have started
  // on the same configuration.
  ASSERT_TRUE(rig.runner.Run(
      base::Context::Background(),
      {.name = "suricata",
       .args = {"-c", rig.settings.config_path, "--pidfile", foreign_pid_path, "-D"}}));
  int64_t foreign = 0;
  // The daemon writes its pid file on its own time, so the test polls for up to 200 * 10 ms, about
  // 2 s.
  for (int i = 0; i < 200 && foreign == 0; ++i) {
    foreign = supervise::ReadPIDFile(foreign_pid_path).value_or(0);
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GT(foreign, 0);
  // Now the managed pid file names a live process of the right program that the manager did not
  // start.
  std::ofstream(rig.settings.pid_path, std::ios::trunc) << foreign << "\n";
  const std::string want =
      base::Sprintf("pid file %s points to unmanaged process %d", rig.settings.pid_path, foreign);
  const std::vector<std::string> runs = rig.Runs();
  const size_t signals = rig.bin.LogLines("suricata", "signal").size();  // our own's stop
  // kOne would take the short-cut for unchanged files and kTwo the replacement; both must be
  // refused before either begins.
  for (const Texts& texts : {kOne, kTwo}) {
    auto applied = rig.Apply(texts);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(), want);
  }
  // A disable reaches the same refusal through the stop, and returns before it removes any file.
  auto disabled = rig.manager.ApplySuricata(base::Context::Background(), false, "", "", "");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Text(), want);
  // Running but not managed: the status reports the process without claiming it.
  EXPECT_EQ(rig.manager.ManagedProcessStatus(),
            (intrusion::ProcessStatus{foreign, true, false, want}));
  EXPECT_TRUE(testing::ProcessRunning(foreign));
  EXPECT_EQ(rig.bin.LogLines("suricata", "signal").size(), signals);
  EXPECT_EQ(rig.Runs(), runs) << "not even checked";
  // Three refused calls later the files are still those of the first apply.
  EXPECT_EQ(rig.Files().config, kOne.config);
}

TEST(SuricataManager, RefusesAWideDirectoryOrAnotherEngine) {
  Rig rig;
  // Made in advance, so the manager meets a directory that exists with the wrong mode and does not
  // create its own.
  ASSERT_TRUE(fs::create_directory(rig.settings.log_dir));
  ::chmod(rig.settings.log_dir.c_str(), 0750);
  auto wide = rig.Apply(kOne);
  ASSERT_FALSE(wide);
  // The message gives the mode in octal: 750 lets the group read and enter.
  EXPECT_EQ(wide.error().Text(), "Suricata log directory \"" + rig.settings.log_dir +
                                     "\" must be private; mode 750 grants group/other access");
  ::chmod(rig.settings.log_dir.c_str(), 0700);

  intrusion::Artifact snort;
  snort.engine = "snort";
  snort.config = kOne.config;
  auto other = rig.manager.ApplyIntrusion(base::Context::Background(), snort);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "suricata adapter cannot apply intrusion engine \"snort\"");

  // A blank and a newline count as empty, because the text is trimmed before the test.
  auto empty = rig.Apply({" \n", kOne.custom, kOne.suppression});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "suricata config is empty");
  // None of the three refusals got as far as running the program or writing the rules.
  EXPECT_TRUE(rig.bin.Log("suricata").empty());
  EXPECT_FALSE(fs::exists(rig.settings.custom_path));
}

TEST(SuricataManager, StatusNamesWhatItFound) {
  Rig rig;
  auto status = [&] { return rig.manager.ManagedProcessStatus(); };
  EXPECT_EQ(status().message, "managed pid file is missing or invalid");
  {
    // A search path without the program.
    testing::TempDir empty;
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", empty.path().c_str(), 1);
    // Read while PATH holds only an empty directory. The variable is put back before the
    // comparison, so a failed expectation cannot leave the wrong path to later tests.
    const intrusion::ProcessStatus missing = status();
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(missing,
              (intrusion::ProcessStatus{0, false, false,
                                        "suricata executable is not installed or not in PATH"}));
  }
  ASSERT_TRUE(supervise::MkdirAll(rig.settings.run_dir));
  std::ofstream(rig.settings.pid_path) << "999999999\n";  // above any pid Linux gives
  EXPECT_EQ(status(), (intrusion::ProcessStatus{999999999, false, false,
                                                "managed Suricata pid 999999999 is not running"}));
  fs::remove(rig.settings.pid_path);
  // The link's target names this very test process, which is alive. If the link were followed, the
  // message would speak of a running process and not of an invalid pid file.
  std::ofstream(rig.tmp.File("elsewhere.pid")) << ::getpid() << "\n";
  fs::create_symlink(rig.tmp.File("elsewhere.pid"), rig.settings.pid_path);
  EXPECT_EQ(status().message, "managed pid file is missing or invalid");
}

// A file-size limit below the previous custom rules' size makes putting them back fail
// with EFBIG while the small new files still get written.
class FileSizeLimit {
 public:
  // By default SIGXFSZ ends the process; ignored, it lets the write return EFBIG. Only the soft
  // limit is lowered, so the destructor can raise it again without privileges.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // A copy would put the old limit back at its own end, while the other object still counts on the
  // low one.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit saved_{};
};

// Fails an apply and its restore together, at each of the two places that put back only the rule
// files.
TEST(SuricataManager, AFailedRestoreOfTheRuleFilesIsReported) {
  // 128 << 10 is 131072 bytes, twice the limit of 64 << 10 = 65536 set below. The short texts of
  // kTwo fit under it easily.
  const std::string large(128 << 10, '#');
  const Texts previous{kOne.config, large + "\n" + kOne.custom, kOne.suppression};
  // Stops at "write " because a path follows, which differs from run to run.
  const std::string restore_failed =
      "; restore previous Suricata files failed: restore previous Suricata custom rules: write ";
  struct Case {
    const char* name;
    std::string checks;
    Texts next;
    std::string want_prefix;
  };
  // In the first case the new suppression text is itself too large, after the small rules file has
  // been replaced. In the second both files are written and the check refuses them; its first "ok"
  // is spent on the previous configuration.
  const Case cases[] = {
      {"suppression write",
       "ok",
       {kTwo.config, kTwo.custom, large},
       "write Suricata threshold config: write "},
      {"check", "ok fail", kTwo, "check Suricata config: suricata -T -c "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Script("daemon", c.checks);
    // Applied before the limit is set, since its custom rules could not be written under it.
    ASSERT_TRUE(rig.Apply(previous));
    base::Status applied;
    {
      // The limit covers the failing apply alone; it is lifted at the end of the block, before the
      // test goes on to read files and report.
      FileSizeLimit limit(64 << 10);
      applied = rig.Apply(c.next);
    }
    ASSERT_FALSE(applied);
    const std::string text = applied.error().Text();
    EXPECT_TRUE(text.starts_with(c.want_prefix)) << text;
    EXPECT_NE(text.find(restore_failed), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(": File too large")) << text;
    // The custom rules differ from the snapshot, as the error says; the engine still runs
    // on the previous configuration.
    EXPECT_EQ(rig.Files().config, previous.config);
    // The new rules are still there in full: the failed write of the old ones did not damage the
    // file it was meant to replace.
    EXPECT_EQ(rig.Files().custom, c.next.custom);
    EXPECT_TRUE(testing::ProcessRunning(rig.Pid()));
  }
}

}  // namespace
}  // namespace corvane::suricata
