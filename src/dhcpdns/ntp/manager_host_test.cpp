// The chronyd manager with the installed chronyd's check mode and stand-ins for the start
// and for systemctl, and once with the installed chronyd in the router lab, told not to
// steer the clock ("-x"): the host's clock and its service manager are never reached.
#include "dhcpdns/ntp/manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "host/executil/process_runner.h"
#include "host/supervise/files.h"
#include "testing/config_testdata.h"
#include "testing/host_program.h"
#include "testing/lab_logged.h"
#include "testing/netns_lab.h"
#include "testing/recording_log.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace corvane::ntp {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// chronyd's check mode goes to the installed chronyd; every other chronyd and every
// systemctl to the stand-ins by their full path, whatever the search path holds.
// With `real_start` the start goes to the installed chronyd too, with "-x" first.
class RoutingRunner final : public executil::Runner {
 public:
  RoutingRunner(std::string chronyd, std::string standins, bool real_start = false)
      : chronyd_(std::move(chronyd)), standins_(std::move(standins)), real_start_(real_start) {}

  std::expected<executil::Output, base::Error> Run(const base::Context& ctx,
                                                   const executil::Command& cmd) override {
    // A copy, because the caller's command is const and both its name and its arguments may
    // change.
    executil::Command routed = cmd;
    if (cmd.name == "chronyd") {
      // The manager's check command has "-p" as its first argument and its start command has "-f",
      // which tells the two apart.
      bool check = !cmd.args.empty() && cmd.args[0] == "-p";
      routed.name = check || real_start_ ? chronyd_ : standins_ + "/chronyd";
      // "-f <path>" becomes "-x -f <path>". The check is left as it is, since it does not touch
      // the clock.
      if (!check && real_start_) routed.args.insert(routed.args.begin(), "-x");
    } else if (cmd.name == "systemctl") {
      routed.name = standins_ + "/systemctl";
    }
    // Commands other than chronyd and systemctl, such as kill, run under the name they came with.
    return real_.Run(ctx, routed);
  }

 private:
  std::string chronyd_;
  std::string standins_;
  bool real_start_;
  executil::ProcessRunner real_;
};

struct Rig {
  // Members are built in the order of their declaration, not of this list. The paths in settings
  // need tmp, the runner needs chronyd and bin, and the manager needs all of them.
  Rig()
      : chronyd(testing::FindHostProgram("chronyd")),
        settings{.run_dir = tmp.File("run"),
                 .config_path = tmp.File("run/vantel-chrony.conf"),
                 .pid_path = tmp.File("run/vantel-chronyd.pid"),
                 .command_timeout = milliseconds(2000),
                 .stop_timeout = milliseconds(300),
                 .poll_interval = milliseconds(10),
                 .control_socket = tmp.File("chrony/chronyd.sock")},
        runner(chronyd, bin.dir()),
        probe(real),
        manager(settings, runner, probe, log.logger()) {
    // The default for a test that scripts nothing itself: the managed chronyd starts and stays up,
    // and systemctl succeeds, so the system service counts as active.
    Script("daemon", "exit");
    const config::Config config = testing::LoadConfig(NTP_TESTDATA, "upstreams");
    auto rendered = Render(config);
    // Not an ASSERT, which cannot be used in a constructor; after a failure the text stays empty.
    EXPECT_TRUE(rendered) << rendered.error().Text();
    // Moves the paths in the text from the real run directory to the temporary one, so they agree
    // with settings.
    if (rendered) text = testing::ReplaceAll(rendered->config, kRunDir, settings.run_dir);
  }

  // What the next chronyd starts and systemctl runs do, one word per run (the last repeats):
  // "exit" succeeds, "fail" fails; for systemctl is-active that means active or not.
  void Script(const std::string& chronyd_starts, const std::string& systemctl_runs) {
    EXPECT_TRUE(bin.Install("chronyd", "start=" + chronyd_starts));
    EXPECT_TRUE(bin.Install("systemctl", "start=" + systemctl_runs));
    // The log keeps growing over several scripts, so its present length marks where the next
    // script's entries begin.
    log_mark = bin.Log("systemctl").size();
  }
  // systemctl's arguments since the last Script.
  [[nodiscard]] std::vector<std::string> Systemctl() const {
    std::vector<std::string> out;
    std::vector<std::string> lines = bin.Log("systemctl");
    for (size_t i = log_mark; i < lines.size(); ++i) {
      // Drops the four bytes of "run ", so "run stop chrony.service" is returned as "stop
      // chrony.service".
      if (lines[i].starts_with("run ")) out.push_back(lines[i].substr(4));
    }
    return out;
  }
  [[nodiscard]] base::Status Apply(const std::string& config) {
    return manager.ApplyNTP(base::Context::Background(), true, config);
  }
  [[nodiscard]] int64_t Pid() const {
    // Zero stands for a pid file that is missing or cannot be read.
    return supervise::ReadPIDFile(settings.pid_path).value_or(0);
  }
  [[nodiscard]] std::string Config() const {
    auto file = supervise::ReadRegularFile(settings.config_path, "x");
    return file && file->exists ? file->bytes : "<none>";
  }
  // The position of the first manager log line from `from` on holding `needle`, or -1.
  [[nodiscard]] ptrdiff_t LogIndex(const std::string& needle, size_t from) const {
    std::vector<std::string> lines = log.Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      // Signed, so that -1 sorts before every real position when two are compared.
      if (lines[i].find(needle) != std::string::npos) return static_cast<ptrdiff_t>(i);
    }
    return -1;
  }
  // The message of a start that was scripted to "fail", with this rig's own paths in it; the
  // expected texts take it in place of "{start}".
  [[nodiscard]] std::string StartCause() const {
    return bin.dir() + "/chronyd -f " + settings.config_path +
           " failed: exit status 1: cannot start: address in use";
  }

  // The order of these members matters twice: each is built after those it uses, and the manager,
  // which only borrows the runner, probe and logger, is destroyed before them.
  std::string chronyd;
  testing::TempDir tmp;
  testing::StandinBin bin;
  ManagerSettings settings;
  testing::RecordingLog log;
  RoutingRunner runner;
  executil::ProcessRunner real;
  supervise::HostProcessProbe probe;
  Manager manager;
  std::string text;
  size_t log_mark = 0;
};

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper and the test would go on.
#define SKIP_WITHOUT_CHRONYD(rig) \
  if ((rig).chronyd.empty())      \
  GTEST_SKIP() << "chronyd is not installed (scripts/install-deps installs chrony)"

TEST(NTPManagerHost, ChecksWithTheInstalledChronyd) {
  Rig rig;
  SKIP_WITHOUT_CHRONYD(rig);
  ASSERT_TRUE(rig.Apply(rig.text));
  int64_t pid = rig.Pid();
  EXPECT_EQ(rig.manager.ManagedProcessStatus(),
            (ProcessStatus{pid, true, true,
                           "managed chronyd pid " + std::to_string(pid) + " is running"}));
  EXPECT_EQ(rig.bin.LogLines("chronyd", "run ").size(), 1U) << "only the start is a stand-in";

  // Installs the same behaviour again only to move the mark, so that Systemctl() below shows the
  // second apply alone.
  rig.Script("daemon", "exit");
  // The installed chronyd refuses the unknown directive in the check, which comes before anything
  // is stopped. Hence the old file, the old pid and the absence of any systemctl call further
  // down.
  auto bad = rig.Apply(rig.text + "no-such-directive 1\n");
  ASSERT_FALSE(bad);
  // Only the start of the path is compared, since the temporary file's name has a part that
  // changes from run to run.
  EXPECT_TRUE(bad.error().Text().starts_with("check chrony config: " + rig.chronyd + " -p -f " +
                                             rig.settings.run_dir + "/vantel-chrony."))
      << bad.error().Text();
  EXPECT_NE(bad.error().Text().find(" failed: exit status 1: "), std::string::npos)
      << bad.error().Text();
  EXPECT_EQ(rig.Config(), rig.text);
  EXPECT_EQ(rig.Pid(), pid);
  EXPECT_TRUE(testing::ProcessRunning(pid));
  EXPECT_TRUE(rig.Systemctl().empty());
  EXPECT_FALSE(rig.log.Matching("msg=\"running NTP command\" command=chronyd").empty());
}

TEST(NTPManagerHost, StopsAnActiveSystemServiceBeforeTheManagedChronyd) {
  Rig rig;
  SKIP_WITHOUT_CHRONYD(rig);
  // Inactive: asked, and left alone.
  rig.Script("daemon", "fail");
  ASSERT_TRUE(rig.Apply(rig.text));
  int64_t first = rig.Pid();
  // The scripted failure of is-active means the service is not active, so no stop may follow the
  // question.
  EXPECT_EQ(rig.Systemctl(), std::vector<std::string>{"is-active --quiet chrony.service"});

  // Active: stopped after the check, before the managed chronyd, and not started again.
  rig.Script("daemon", "exit");
  // Positions are searched from here on, which keeps the check made by the first apply from being
  // taken for that of the second.
  const size_t mark = rig.log.Lines().size();
  ASSERT_TRUE(rig.Apply(rig.text + "# second\n"));
  EXPECT_EQ(rig.Systemctl(),
            (std::vector<std::string>{"is-active --quiet chrony.service", "stop chrony.service"}));
  ptrdiff_t check = rig.LogIndex("command=chronyd args=\"[-p -f", mark);
  ptrdiff_t system_stop = rig.LogIndex("[stop chrony.service]", mark);
  ptrdiff_t managed_stop = rig.LogIndex("command=kill args=[" + std::to_string(first) + "]", mark);
  // One lower bound is enough for all three: a missing line gives -1, and the two comparisons
  // below then fail as well.
  ASSERT_GE(check, 0);
  EXPECT_LT(check, system_stop);
  EXPECT_LT(system_stop, managed_stop);
  EXPECT_FALSE(testing::ProcessRunning(first));
  int64_t second = rig.Pid();
  EXPECT_TRUE(testing::ProcessRunning(second));

  // The same text again: the managed chronyd runs on, the system service is not asked.
  rig.Script("daemon", "exit");
  // An unchanged text does not reach the step that stops anything, so the hook that asks systemctl
  // is not run either.
  ASSERT_TRUE(rig.Apply(rig.text + "# second\n"));
  EXPECT_EQ(rig.Pid(), second);
  EXPECT_TRUE(rig.Systemctl().empty());

  // Disabled: the managed chronyd stops; the system service is neither asked nor started.
  rig.Script("daemon", "exit");
  ASSERT_TRUE(rig.manager.ApplyNTP(base::Context::Background(), false, ""));
  EXPECT_FALSE(testing::ProcessRunning(second));
  EXPECT_EQ(rig.Config(), "<none>");
  EXPECT_TRUE(rig.Systemctl().empty());
}

// Each case lets the new chronyd fail or stops short of starting it, then compares the error, the
// systemctl calls and what is left on disk and running.
TEST(NTPManagerHost, StartsTheSystemServiceAgainOnlyWhenNoManagedChronydRan) {
  struct Case {
    const char* name;
    bool managed_before;
    // One word per call. "exit exit fail" finds the service active, stops it and then fails to
    // start it again; "exit fail" fails at the stop already, so no start follows.
    std::string systemctl;  // is-active, stop, start
    std::vector<std::string> want_systemctl;
    // "{socket}" and "{bin}" are filled in as well, because both paths differ from rig to rig.
    std::string want;  // "{start}" the failed start's cause
  };
  const std::vector<std::string> handed_over = {"is-active --quiet chrony.service",
                                                "stop chrony.service"};
  std::vector<std::string> restarted = handed_over;
  restarted.emplace_back("start chrony.service");
  const Case cases[] = {
      {"first start fails", false, "exit", restarted,
       "start managed chronyd: {start}; previous chrony state restored"},
      // It answers no chronyc here: its reload failed first.
      {"a managed chronyd ran before", true, "exit", handed_over,
       "reload managed chronyd: chronyc -h {socket} -c -n sources -a failed: exit status 1: "
       "Could not open connection to daemon; start managed chronyd: {start}; previous chrony "
       "state restored"},
      {"the system service does not start again", false, "exit exit fail", restarted,
       "start managed chronyd: {start}; restore system chrony failed: restart system "
       "chrony.service: {bin}/systemctl start chrony.service failed: exit status 1: cannot "
       "start: address in use"},
      {"the system service does not stop", false, "exit fail", handed_over,
       "stop system chrony.service before managed NTP: {bin}/systemctl stop chrony.service "
       "failed: exit status 1: cannot start: address in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case gives it its own directories, logs and pid file, so one case's
    // leftovers cannot reach the next.
    Rig rig;
    SKIP_WITHOUT_CHRONYD(rig);
    int64_t before = 0;
    if (c.managed_before) {
      // With the service reported inactive, this first apply leaves a managed chronyd running and
      // no system service to hand over from.
      rig.Script("daemon", "fail");
      ASSERT_TRUE(rig.Apply(rig.text));
      before = rig.Pid();
    }
    // Only the first start fails. Where a managed chronyd ran before, the restore needs a second
    // start, and that one succeeds.
    rig.Script("fail daemon", c.systemctl);
    auto applied = rig.Apply(rig.text + "# second\n");
    ASSERT_FALSE(applied);
    std::string want = testing::ReplaceAll(c.want, "{start}", rig.StartCause());
    want = testing::ReplaceAll(want, "{socket}", rig.settings.control_socket);
    EXPECT_EQ(applied.error().Text(), testing::ReplaceAll(want, "{bin}", rig.bin.dir()));
    EXPECT_EQ(rig.Systemctl(), c.want_systemctl);
    if (c.managed_before) {
      EXPECT_EQ(rig.Config(), rig.text);
      EXPECT_TRUE(rig.manager.ManagedProcessStatus().managed);
      // The old process had been stopped by the time the new one failed, so the restore brings
      // back its text under a new pid.
      EXPECT_NE(rig.Pid(), before);
    } else {
      // With nothing managed before, restoring means leaving neither a configuration nor a process
      // behind.
      EXPECT_EQ(rig.Config(), "<none>");
      EXPECT_FALSE(rig.manager.ManagedProcessStatus().running);
    }
  }
}

// The installed chronyd in the router namespace: a source or subnet that comes or goes is
// made on the running chronyd, with its pid; any other change restarts it.
TEST(NTPManagerLab, TakesSourcesAndSubnetsInPlace) {
  CORVANE_SKIP_WITHOUT_LAB();
  const std::string chronyd = testing::FindHostProgram("chronyd");
  // chronyc is needed too: the manager makes its changes in place through it, and the test reads
  // the sources and access rules with it.
  if (chronyd.empty() || testing::FindHostProgram("chronyc").empty()) {
    GTEST_SKIP() << "chrony is not installed (scripts/install-deps installs it)";
  }
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  // chronyd makes the socket's directory for its own user, who must reach it.
  testing::TempDir shared;
  ::chmod(shared.path().c_str(), 0755);
  testing::StandinBin bin;
  // Every call fails, so the system service counts as inactive and the applies have only the
  // managed chronyd to deal with.
  ASSERT_TRUE(bin.Install("systemctl", "start=fail"));
  const ManagerSettings settings{.run_dir = lab.dir() + "/ntp",
                                 .config_path = lab.dir() + "/ntp/vantel-chrony.conf",
                                 .pid_path = lab.dir() + "/ntp/vantel-chronyd.pid",
                                 .command_timeout = std::chrono::seconds(10),
                                 .stop_timeout = std::chrono::seconds(3),
                                 .poll_interval = milliseconds(20),
                                 .control_socket = shared.File("chrony/chronyd.sock")};
  auto rendered = Render(testing::LoadConfig(NTP_TESTDATA, "upstreams"));
  ASSERT_TRUE(rendered) << rendered.error().Text();
  // The socket in the text has to be the one in settings, or chronyc would not reach the chronyd
  // that was started from this text.
  const std::string text =
      testing::ReplaceAll(testing::ReplaceAll(rendered->config, kRunDir, settings.run_dir),
                          kControlSocket, settings.control_socket);
  testing::RecordingLog log(base::LogLevel::kInfo);
  // Each apply builds a new manager, so a later one knows the running chronyd only by what is on
  // disk and in the process table, not by anything remembered.
  auto apply = [&](bool enabled, const std::string& config) {
    return testing::RunInRouterLogged(lab, log, [&](const base::Logger& apply_logger) {
      RoutingRunner runner(chronyd, bin.dir(), /*real_start=*/true);
      supervise::HostProcessProbe probe(runner);
      Manager manager(settings, runner, probe, apply_logger);
      return manager.ApplyNTP(base::Context::Background(), enabled, config);
    });
  };
  auto sources = [&] {
    auto out =
        lab.router().Run({"chronyc", "-h", settings.control_socket, "-c", "-N", "sources", "-a"});
    // A failed listing becomes an empty one, and the comparison of the names then reports it.
    const std::string listing = out ? out->output : "";
    std::vector<std::string> names;
    for (std::string_view line : base::Split(listing, '\n')) {
      const std::vector<std::string_view> fields = base::Split(line, ',');
      // With "-c" the fields are separated by commas and the third is the source's name. The size
      // test drops the empty piece after the last newline.
      if (fields.size() > 2) names.emplace_back(fields[2]);
    }
    std::ranges::sort(names);
    return names;
  };
  auto pid = [&] { return supervise::ReadPIDFile(settings.pid_path).value_or(0); };

  ASSERT_TRUE(apply(true, text));
  const int64_t first = pid();
  ASSERT_TRUE(testing::ProcessRunning(first));
  lab.Own(first);

  // Takes one server out, adds another and swaps one subnet for another. All other lines keep
  // their text and order, which is the condition for a change in place.
  const std::string changed =
      testing::ReplaceAll(testing::ReplaceAll(text, "server 2001:db8::123 iburst\n", ""),
                          "allow 10.2.0.0/16", "allow 10.3.0.0/16") +
      "server 192.0.2.124 iburst\n";
  ASSERT_TRUE(apply(true, changed));
  // The same pid alone could also mean that nothing was done, so the log line, the sources and the
  // access rules are checked as well.
  EXPECT_EQ(pid(), first);
  EXPECT_FALSE(log.Matching("msg=\"managed daemon reloaded in place\" program=chronyd").empty())
      << ::testing::PrintToString(log.Lines());
  // The names without an address here are sources too, unresolved.
  const std::vector<std::string> names = sources();
  // A pool can be listed more than once under its one name; the set folds such entries together.
  const std::set<std::string> held(names.begin(), names.end());
  EXPECT_EQ(held, (std::set<std::string>{"192.0.2.123", "192.0.2.124", "EU.Pool.example.org",
                                         "time.example.com"}));
  // Returns the error's text when chronyc fails, so a failure shows up in the comparison instead
  // of ending the test.
  auto access = [&](const std::string& address) {
    auto out = lab.router().Run({"chronyc", "-h", settings.control_socket, "accheck", address});
    return out ? std::string(base::TrimSpace(out->output)) : out.error().Text();
  };
  EXPECT_EQ(access("10.3.0.9"), "208 Access allowed");
  EXPECT_EQ(access("10.2.0.9"), "209 Access denied");

  // makestep is neither a source nor an allow line, so this change cannot be made in place and has
  // to bring a new pid.
  ASSERT_TRUE(apply(true, testing::ReplaceAll(changed, "makestep 1.0 3", "makestep 0.5 3")));
  const int64_t second = pid();
  EXPECT_NE(second, first);
  lab.Own(second);
  EXPECT_FALSE(log.Matching("msg=\"managed daemon restarted\" program=chronyd").empty());

  // Checks that disabling works on the installed chronyd, and also keeps that process from
  // outliving the test.
  ASSERT_TRUE(apply(false, ""));
  EXPECT_FALSE(testing::ProcessRunning(second));
}

}  // namespace
}  // namespace corvane::ntp
