// The managed pppd through the command seam: the options file and its quoting, the kept and
// the replaced session, the refusals, and the wait for the PPP device before its VRF.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "network/linuxcmd/adapter.h"
#include "testing/fake_linux_command.h"
#include "testing/fake_process_probe.h"
#include "testing/fake_runner.h"
#include "testing/read_file.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::linuxcmd {
namespace {

using Lines = std::vector<std::string>;

// Tests the pppd handling without starting a process: commands go to a fake that records them as
// lines, and process state comes from a fake probe. PPPoERig ties the two together, so that a
// `kill` also takes the pid out of the probe unless the test sets deaf. Files are real ones in a
// temp directory, which lets the tests check contents, modes and removal. This one pid links the
// pid file, the probe entry and the expected kill lines.
constexpr int64_t kPPPdPid = 4242;

// Leaves the VRF empty, so a test that does not set one sees no `ip` commands at all.
PPPoEOptions Options() {
  PPPoEOptions o;
  o.interface = "ppp0";
  o.parent = "wan0";
  o.username = "user@isp";
  o.password = "secret one";
  return o;
}

using testing::ReadAll;

struct PPPoERig {
  // Makes only the two pid directories. The options directory is left to the adapter, or to
  // Running, so that a fresh start shows the adapter creating it.
  explicit PPPoERig(bool pppd_installed = true) : pppd_installed_(pppd_installed) {
    ::mkdir(dir.File("run").c_str(), 0700);
    ::mkdir(dir.File("var-run").c_str(), 0755);
  }
  // Called while the adapter member is being initialised, so it may use only members declared
  // above the adapter, such as dir and pppd_installed_.
  AdapterSettings Settings() {
    AdapterSettings s;
    s.pppoe_run_dir = dir.File("pppoe");
    s.pppoe_pid_dirs = {dir.File("run"), dir.File("var-run")};
    // Short times let the failing stop and the VRF timeout run to their end within a fraction of a
    // second.
    s.stop_timeout = std::chrono::milliseconds(50);
    s.stop_poll = std::chrono::milliseconds(5);
    s.pppoe_vrf_timeout = std::chrono::milliseconds(100);
    s.pppoe_vrf_poll = std::chrono::milliseconds(5);
    // Stands in for the search of the PATH, so the result does not depend on whether the test
    // machine has pppd.
    s.look_path = [this](std::string_view name) -> std::expected<std::string, base::Error> {
      if (name == "pppd" && pppd_installed_) return std::string("/usr/sbin/pppd");
      return std::unexpected(base::Error("not found"));
    };
    return s;
  }
  // A `kill` ends the process unless the test made it deaf.
  CommandFunc Func() {
    auto fake = command.Func();
    // The flag is read at each call, not when the function is made, so a test can set deaf after
    // the rig is built.
    return [this, fake](const base::Context& call_ctx, const std::string& program,
                        const std::vector<std::string>& args) {
      // The pid goes before the command is recorded, so the adapter finds the process dead at its
      // first look afterwards. Arguments are ignored: `kill -KILL` ends it just the same.
      if (program == "kill" && !deaf) probe.Remove(kPPPdPid);
      return fake(call_ctx, program, args);
    };
  }
  std::string OptionsPath() { return dir.File("pppoe/ppp0.options"); }
  // Lies in the second of the two pid directories, so finding it shows that the search goes on
  // past the first, empty one.
  std::string PidPath() { return dir.File("var-run/ppp-vantel-ppp0.pid"); }
  // A live pppd behind the second pid directory, with `options` as its file.
  void Running(const std::string& cmdline, const std::string& options) {
    ::mkdir(dir.File("pppoe").c_str(), 0700);
    std::ofstream(OptionsPath()) << options;
    std::ofstream(PidPath()) << kPPPdPid << "\n";
    probe.Add(kPPPdPid, cmdline);
  }
  std::string ManagedCmdline() { return "/usr/sbin/pppd file " + OptionsPath(); }

  bool pppd_installed_;
  bool deaf = false;
  testing::TempDir dir;
  testing::RecordingLog log;
  testing::FakeRunner runner;
  testing::FakeProcessProbe probe;
  testing::FakeLinuxCommand command;
  // Must stay below the members it is built from: Settings() and Func() run during its
  // initialisation and use dir and command.
  Adapter adapter{log.logger(), runner, probe, Settings(), Func()};
  base::Context ctx = base::Context::Background();
};

TEST(PPPoEOptions, RendersEveryLineInOrder) {
  EXPECT_EQ(RenderPPPoEOptions(Options()),
            "plugin rp-pppoe.so\n\"wan0\"\nifname \"ppp0\"\nlinkname \"vantel-ppp0\"\n"
            "user \"user@isp\"\npassword \"secret one\"\nnoauth\npersist\nmaxfail 0\n"
            "holdoff 5\nusepeerdns\nhide-password\n");
  // Sets each optional field, so that the tail of the text shows the optional lines and their
  // order.
  PPPoEOptions full = Options();
  full.vrf = "vrf-wan";
  full.default_route = true;
  full.mtu = 1492;
  full.service_name = "fiber";
  full.ac_name = "ac-1";
  const std::string text = RenderPPPoEOptions(full);
  EXPECT_TRUE(
      text.ends_with("hide-password\ndefaultroute\nreplacedefaultroute\nmtu 1492\n"
                     "mru 1492\nrp_pppoe_service \"fiber\"\nrp_pppoe_ac \"ac-1\"\n"))
      << text;
  // The VRF must stay out of the text. If it were in there, a mere VRF change would make the bytes
  // differ and end a running session.
  EXPECT_EQ(text.find("vrf-wan"), std::string::npos);
}

// A raw line break in a value would split the option in two, so it has to come out as a backslash
// and a letter.
TEST(PPPoEOptions, QuotesValuesOntoOneLine) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"quote, backslash and space", R"(pa"ss\ word)", R"("pa\"ss\\ word")"},
      {"control characters", "a\nb\tc\r\x01\x7f", R"("a\nb\tc\r\x01\x7f")"},
      {"bytes that are not UTF-8", "pw\xff\xc3", R"("pw\xff\xc3")"},
      {"letters stay, invisible ones do not", "p\xc3\xa4ss\xe2\x80\x8b", "\"p\xc3\xa4ss\\u200b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PPPQuote(c.in), c.want);
  }
}

TEST(PPPoEClient, StartsWithAPrivateOptionsFile) {
  PPPoERig rig;
  ASSERT_TRUE(rig.adapter.EnsurePPPoEClient(rig.ctx, Options()));
  // Exactly one line: with no pid file there is nothing to kill, and without a VRF there is no
  // `ip` call.
  EXPECT_EQ(rig.command.Lines(), Lines{"pppd file " + rig.OptionsPath()});
  EXPECT_EQ(ReadAll(rig.OptionsPath()), RenderPPPoEOptions(Options()));
  struct stat st {};
  ASSERT_EQ(::stat(rig.OptionsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // The directory is closed to other users as well, not just the file in it.
  EXPECT_EQ(::stat(rig.dir.File("pppoe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
}

// The file on disk holds the same text the adapter will render, so neither `kill` nor `pppd` may
// run, although a VRF is asked for.
TEST(PPPoEClient, KeepsASessionWithIdenticalOptions) {
  PPPoERig rig;
  PPPoEOptions options = Options();
  options.vrf = "vrf-wan";
  rig.Running(rig.ManagedCmdline(), RenderPPPoEOptions(options));
  ASSERT_TRUE(rig.adapter.EnsurePPPoEClient(rig.ctx, options));
  // Only the VRF step: the device is there and goes into its VRF.
  const Lines lines = rig.command.Lines();
  ASSERT_EQ(lines.size(), 4U) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "ip link show dev ppp0");
  EXPECT_EQ(lines[1], "ip link set dev ppp0 master vrf-wan");
  EXPECT_TRUE(rig.probe.Alive(kPPPdPid));
}

TEST(PPPoEClient, ReplacesASessionWhosePasswordChanged) {
  PPPoERig rig;
  rig.Running(rig.ManagedCmdline(), RenderPPPoEOptions(Options()));
  PPPoEOptions changed = Options();
  // The quote in the new password also takes the escaping through the whole path to the file.
  changed.password = "new\"pw";
  ASSERT_TRUE(rig.adapter.EnsurePPPoEClient(rig.ctx, changed));
  // The order matters: the old process has to be gone before the new one claims the same device
  // name.
  EXPECT_EQ(rig.command.Lines(), (Lines{"kill 4242", "pppd file " + rig.OptionsPath()}));
  EXPECT_EQ(ReadAll(rig.OptionsPath()), RenderPPPoEOptions(changed));
  // The fake pppd writes no pid file, so its absence shows that the old one was removed.
  EXPECT_FALSE(std::filesystem::exists(rig.PidPath()));
  // The secret never reaches a command line or the log.
  for (const std::string& line : rig.command.Lines()) {
    EXPECT_EQ(line.find("new"), std::string::npos) << line;
  }
  EXPECT_TRUE(rig.log.Matching("new").empty());
}

TEST(PPPoEClient, RefusesWhatItDoesNotOwn) {
  struct Case {
    const char* name;
    std::string cmdline;
    std::string want;
  };
  // ppp0 occurs in the other interface's words, but no word is one of ppp0's.
  const Case cases[] = {
      {"another interface's pppd",
       "pppd file /run/vantel-router/pppoe/ppp00.options linkname vantel-ppp00",
       "PPP pid file for ppp0 points to PPP process 4242 not managed for this interface"},
      {"another program", "/usr/bin/sleep 100 ppp0",
       "PPP pid file for ppp0 points to unmanaged process 4242"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PPPoERig rig;
    rig.Running(c.cmdline, "old");
    // Both calls share one rig. That works because a refusal changes nothing, so the stop meets
    // the same state as the apply before it.
    for (bool stop : {false, true}) {
      auto done = stop ? rig.adapter.StopPPPoEClient(rig.ctx, "ppp0")
                       : rig.adapter.EnsurePPPoEClient(rig.ctx, Options());
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().Text(), c.want);
    }
    // Not even a `kill` was tried, and the foreign process keeps its pid file.
    EXPECT_EQ(rig.command.Lines(), Lines{});
    EXPECT_TRUE(std::filesystem::exists(rig.PidPath()));
  }
  {
    SCOPED_TRACE("names are checked first");
    PPPoERig rig;
    PPPoEOptions bad = Options();
    // A space is refused anywhere in a name, a leading '-' by the rule for its ends. Both fail
    // before a file or process is touched.
    bad.parent = "wan 0";
    auto done = rig.adapter.EnsurePPPoEClient(rig.ctx, bad);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Text(),
              "parent interface may contain only ASCII letters, digits, '-', '_' and '.'");
    bad = Options();
    bad.vrf = "-vrf";
    done = rig.adapter.EnsurePPPoEClient(rig.ctx, bad);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Text(),
              "vrf interface must start and end with an ASCII letter or digit");
    EXPECT_EQ(rig.command.Lines(), Lines{});
  }
}

// Fixes the order of steps: the stop comes before the search for pppd, so the call fails and yet
// the old session and both its files are gone.
TEST(PPPoEClient, WithoutPppdTheOldSessionStillGoes) {
  PPPoERig rig(/*pppd_installed=*/false);
  rig.Running(rig.ManagedCmdline(), "old options\n");
  auto done = rig.adapter.EnsurePPPoEClient(rig.ctx, Options());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "pppd is required for PPPoE WAN support");
  EXPECT_EQ(rig.command.Lines(), Lines{"kill 4242"});
  EXPECT_FALSE(std::filesystem::exists(rig.PidPath()));
  EXPECT_FALSE(std::filesystem::exists(rig.OptionsPath()));
}

// The options differ, so the apply has to stop the old process first, and a failed stop must end
// the call before it removes or writes a file.
TEST(PPPoEClient, AStopThatCannotEndPppdKeepsItsFilesUntilItExits) {
  PPPoERig rig;
  rig.deaf = true;
  rig.Running(rig.ManagedCmdline(), "old options\n");
  auto done = rig.adapter.EnsurePPPoEClient(rig.ctx, Options());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "stop PPPoE client pid 4242: process is still running");
  // The plain `kill` is followed by KILL once the stop timeout has passed, and no `pppd` line
  // comes after the two.
  EXPECT_EQ(rig.command.Lines(), (Lines{"kill 4242", "kill -KILL 4242"}));
  EXPECT_TRUE(std::filesystem::exists(rig.PidPath()));
  EXPECT_EQ(ReadAll(rig.OptionsPath()), "old options\n");

  // Once it has gone, the next apply clears the rest and starts afresh.
  rig.probe.Remove(kPPPdPid);
  // The pid file now names a dead process, so the adapter skips the kill, clears both files and
  // starts a new session.
  ASSERT_TRUE(rig.adapter.EnsurePPPoEClient(rig.ctx, Options()));
  EXPECT_EQ(rig.command.Lines().back(), "pppd file " + rig.OptionsPath());
  EXPECT_FALSE(std::filesystem::exists(rig.PidPath()));
  EXPECT_EQ(ReadAll(rig.OptionsPath()), RenderPPPoEOptions(Options()));
}

TEST(PPPoEClient, WaitsForTheDeviceBeforeItsVRF) {
  PPPoEOptions options = Options();
  options.vrf = "vrf-wan";
  {
    SCOPED_TRACE("the device never appears");
    PPPoERig rig;
    // This error text is read as "no such device", not as a failed query, so the adapter keeps
    // polling.
    rig.command.Fail("ip link show dev ppp0", "Device \"ppp0\" does not exist.");
    auto done = rig.adapter.EnsurePPPoEClient(rig.ctx, options);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Text(),
              "PPPoE interface \"ppp0\" was not created before VRF assignment timeout");
    // One line is the pppd start, so more than three means at least three queries. With 5 ms
    // pauses in 100 ms there is time for about 20.
    EXPECT_GT(rig.command.Lines().size(), 3U);
  }
  {
    SCOPED_TRACE("the wait ends with the context");
    PPPoERig rig;
    rig.command.Fail("ip link show dev ppp0", "Device \"ppp0\" does not exist.");
    // Cancelled before the call, so the error must be the context's own and still be recognised as
    // such by base::Is, not the timeout message.
    base::Context cancelled = base::Context::Background().WithCancel();
    cancelled.Cancel();
    auto done = rig.adapter.EnsurePPPoEClient(cancelled, options);
    ASSERT_FALSE(done);
    EXPECT_TRUE(base::Is(done.error(), base::kCanceled)) << done.error().Text();
  }
  {
    SCOPED_TRACE("the query fails");
    PPPoERig rig;
    // Any other failure of the same query says nothing about the device, so it must end the call
    // with its own error and not count as "not there yet".
    rig.command.Fail("ip link show dev ppp0", "RTNETLINK answers: Permission denied");
    auto done = rig.adapter.EnsurePPPoEClient(rig.ctx, options);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().Text().starts_with(
        "check PPPoE interface \"ppp0\" for VRF assignment: ip link show dev ppp0 failed"))
        << done.error().Text();
  }
}

}  // namespace
}  // namespace corvane::linuxcmd
