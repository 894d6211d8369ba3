// The managed DHCP client and the lease's DNS servers through the command seam, with the
// client's files in a temporary run directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "network/linuxcmd/adapter.h"
#include "testing/fake_linux_command.h"
#include "testing/fake_process_probe.h"
#include "testing/fake_runner.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::linuxcmd {
namespace {

using Lines = std::vector<std::string>;

// Written to the pid file and registered with the probe, so it comes back in the expected "kill
// 4242".
constexpr int64_t kPid = 4242;

// A client that takes a few liveness checks to exit once `kill` ran (never with -1).
class ExitingProbe final : public supervise::ProcessProbe {
 public:
  void Add(int64_t pid, std::string cmdline) { fake_.Add(pid, std::move(cmdline)); }
  // Only the first kill starts the countdown, so a later kill -KILL does not extend it. Passing -1
  // leaves it unstarted, and the process then survives every signal.
  void Killed(int checks_left) {
    std::lock_guard lock(mu_);
    if (checks_left_ < 0) checks_left_ = checks_left;
  }
  // With a count of 3, the next three checks still ask the fake and the fourth reports the process
  // gone. Before any kill the fake alone answers.
  [[nodiscard]] bool Alive(int64_t pid) override {
    std::lock_guard lock(mu_);
    if (checks_left_ == 0) return false;
    if (checks_left_ > 0) --checks_left_;
    return fake_.Alive(pid);
  }
  [[nodiscard]] std::expected<std::string, base::Error> Cmdline(int64_t pid) override {
    return fake_.Cmdline(pid);
  }

 private:
  std::mutex mu_;
  // Below zero means no countdown has started, above zero is the number of checks left, and zero
  // means exited.
  int checks_left_ = -1;
  testing::FakeProcessProbe fake_;
};

// Joins an adapter to fakes for its commands, processes and installed programs, with a real
// temporary directory for pid and lease files. A test sets up files and failures first, calls the
// adapter, then compares the recorded command lines.
struct DHCPRig {
  explicit DHCPRig(std::set<std::string> installed = {"dhclient", "udhcpc", "resolvectl"})
      : installed_(std::move(installed)) {
    ::mkdir(dir.File("dhcp").c_str(), 0700);
  }
  AdapterSettings Settings() {
    AdapterSettings s;
    s.dhcp_run_dir = dir.File("dhcp");
    // Three checks at 5 ms apart fit well within 200 ms, so a client that exits is never forced,
    // while one that survives both signals costs a test about 400 ms.
    s.stop_timeout = std::chrono::milliseconds(200);
    s.stop_poll = std::chrono::milliseconds(5);
    // The callback holds a pointer to this rig, so the rig must stay where it was built for as
    // long as the adapter is used.
    s.look_path = [this](std::string_view name) -> std::expected<std::string, base::Error> {
      if (installed_.contains(std::string(name))) return "/usr/sbin/" + std::string(name);
      return std::unexpected(base::Error("not found"));
    };
    return s;
  }
  CommandFunc Func() {
    auto fake = command.Func();
    return [this, fake](const base::Context& call_ctx, const std::string& program,
                        const std::vector<std::string>& args) {
      // Starts the probe's countdown on the way to the fake, tying the recorded kill to the
      // process's exit. Arguments are not looked at, so kill -KILL arrives here as well.
      if (program == "kill") probe.Killed(checks_after_kill);
      return fake(call_ctx, program, args);
    };
  }
  // Writes the file and registers the process together; a pid file alone would look like one left
  // by a dead client.
  void PidFile(const std::string& cmdline) {
    std::ofstream(dir.File("dhcp/lan0.pid")) << kPid << "\n";
    probe.Add(kPid, cmdline);
  }
  [[nodiscard]] bool PidFileExists() const {
    return std::filesystem::exists(dir.File("dhcp/lan0.pid"));
  }

  // Declaration order matters: the adapter's initialiser calls Settings() and Func(), which use
  // the directory and the command fake, so those must be built before it.
  std::set<std::string> installed_;
  testing::TempDir dir;
  testing::RecordingLog log;
  testing::FakeRunner runner;
  ExitingProbe probe;
  testing::FakeLinuxCommand command;
  // Still alive at the first checks after the signal, as a client that tidies up is.
  int checks_after_kill = 3;
  Adapter adapter{log.logger(), runner, probe, Settings(), Func()};
  base::Context ctx = base::Context::Background();
};

// Runs the lease parser on plain strings, without a rig.
TEST(DHCPLease, DNSServersOfTheNewestUsableLine) {
  struct Case {
    const char* name;
    std::string text;
    Lines want;
  };
  // In the second case "bogus" and the empty part after the comma give no address, so the earlier
  // line stands. In the third, one valid address is enough to replace it, and "x" is dropped.
  const Case cases[] = {
      {"both families in order",
       "lease {\n  option domain-name-servers 192.0.2.53, 2001:DB8:0::53;\n}\n",
       {"192.0.2.53", "2001:db8::53"}},
      {"a later unparsable line keeps the earlier one",
       "  option domain-name-servers 192.0.2.53;\n  option domain-name-servers bogus, ;\n",
       {"192.0.2.53"}},
      {"a later usable line replaces",
       "option domain-name-servers 192.0.2.53;\noption domain-name-servers 198.51.100.1,x;\n",
       {"198.51.100.1"}},
      {"other options and a missing blank",
       "option domain-name-servers;\noption routers 192.0.2.1;\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseDHCPLeaseDNSServers(c.text), c.want);
  }
}

// Compares the full command list, so an extra command, such as a needless kill, would fail the
// test as surely as a missing one.
TEST(DHCPClient, StartsTheFirstInstalledClientAndPublishesTheLease) {
  struct Case {
    const char* name;
    std::set<std::string> installed;
    Lines want;
  };
  // Here %d stands for the run directory, whose path is known only once the rig exists. The second
  // case has no resolvectl, so the lease is read but nothing is published.
  const Case cases[] = {
      {"dhclient first",
       {"dhclient", "udhcpc", "resolvectl"},
       {"dhclient -1 -v -pf %d/lan0.pid -lf %d/lan0.leases lan0",
        "systemctl is-active --quiet systemd-resolved.service",
        "resolvectl dns lan0 192.0.2.53 2001:db8::53", "resolvectl default-route lan0 yes"}},
      {"udhcpc without dhclient, no resolvectl", {"udhcpc"}, {"udhcpc -i lan0 -p %d/lan0.pid -b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DHCPRig rig(c.installed);
    // A lease database an earlier dhclient left.
    std::ofstream(rig.dir.File("dhcp/lan0.leases"))
        << "lease {\n  option domain-name-servers 192.0.2.53,2001:db8::53;\n}\n";
    auto done = rig.adapter.EnsureDHCPClient(rig.ctx, "lan0");
    ASSERT_TRUE(done) << done.error().Text();
    Lines want;
    for (std::string line : c.want) {
      // Searches again after every replacement, because the dhclient line holds the placeholder
      // twice.
      for (size_t at; (at = line.find("%d")) != std::string::npos;)
        line.replace(at, 2, rig.dir.File("dhcp"));
      want.push_back(line);
    }
    EXPECT_EQ(rig.command.Lines(), want);
  }
}

TEST(DHCPClient, KeepsALiveManagedClient) {
  DHCPRig rig;
  // The running client is udhcpc although dhclient is installed too: a live managed client is kept
  // whichever program it is.
  rig.PidFile("/sbin/udhcpc -i lan0 -p x -b");
  // A failing is-active check stands for a stopped resolver, which must end the call in success,
  // not in an error.
  rig.command.Fail("systemctl is-active", "inactive");
  std::ofstream(rig.dir.File("dhcp/lan0.leases")) << "option domain-name-servers 192.0.2.53;\n";
  ASSERT_TRUE(rig.adapter.EnsureDHCPClient(rig.ctx, "lan0"));
  // Only the resolver check; systemd-resolved is not running.
  EXPECT_EQ(rig.command.Lines(), Lines{"systemctl is-active --quiet systemd-resolved.service"});
  EXPECT_TRUE(rig.PidFileExists());
}

TEST(DHCPClient, RefusalsAndFailures) {
  {
    SCOPED_TRACE("another interface's client");
    DHCPRig rig;
    // The process is alive but its command line names wan1, so neither starting nor stopping for
    // lan0 may touch it.
    rig.PidFile("dhclient -1 -v wan1");
    auto done = rig.adapter.EnsureDHCPClient(rig.ctx, "lan0");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Text(),
              "pid file " + rig.dir.File("dhcp/lan0.pid") +
                  " points to DHCP client 4242 not managed for interface lan0");
    auto stopped = rig.adapter.StopDHCPClient(rig.ctx, "lan0");
    ASSERT_FALSE(stopped);
    // Covers both calls above: each refusal comes before any command has run.
    EXPECT_EQ(rig.command.Lines(), Lines{});
    EXPECT_TRUE(rig.PidFileExists());
  }
  {
    SCOPED_TRACE("no client installed, stale pid file");
    // The empty set has to be passed explicitly, since the default argument installs both clients.
    DHCPRig rig(std::set<std::string>{});
    // This pid was never registered with the probe, so it counts as dead. Its file is removed
    // before the search for a client fails, hence the check that it is gone.
    std::ofstream(rig.dir.File("dhcp/lan0.pid")) << "999\n";
    auto done = rig.adapter.EnsureDHCPClient(rig.ctx, "lan0");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Text(), "no supported DHCP client found; install dhclient or udhcpc");
    EXPECT_FALSE(rig.PidFileExists());
  }
  {
    SCOPED_TRACE("lease file is a link");
    DHCPRig rig;
    // The lease is read only after the client has been started, so the refusal comes from the last
    // step of the call.
    ASSERT_EQ(::symlink("/etc/hostname", rig.dir.File("dhcp/lan0.leases").c_str()), 0);
    auto done = rig.adapter.EnsureDHCPClient(rig.ctx, "lan0");
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().Text().find("must not be a symlink"), std::string::npos)
        << done.error().Text();
  }
  {
    SCOPED_TRACE("publication fails");
    DHCPRig rig;
    std::ofstream(rig.dir.File("dhcp/lan0.leases")) << "option domain-name-servers 192.0.2.53;\n";
    // The service check before it succeeds, so the failure falls on the publishing command itself.
    rig.command.Fail("resolvectl dns", "Failed to set DNS configuration");
    auto done = rig.adapter.EnsureDHCPClient(rig.ctx, "lan0");
    ASSERT_FALSE(done);
    // Only the beginning is compared: the adapter's own prefix and the failed command line, not
    // the details that follow.
    EXPECT_TRUE(
        done.error().Text().starts_with("publish DHCP DNS servers to systemd-resolved for lan0: "
                                        "resolvectl dns lan0 192.0.2.53 failed"))
        << done.error().Text();
  }
}

// Follows both ends of a stop: a client that goes after the first signal and one that outlasts the
// forced kill.
TEST(DHCPClient, StopWaitsThenForces) {
  {
    SCOPED_TRACE("exits after the signal");
    DHCPRig rig;
    rig.PidFile("dhclient -pf x lan0");
    ASSERT_TRUE(rig.adapter.StopDHCPClient(rig.ctx, "lan0"));
    const std::string pid_path = rig.dir.File("dhcp/lan0.pid");
    // The lease is released before the signal, and no -KILL follows because the countdown ends
    // within the first wait.
    EXPECT_EQ(rig.command.Lines(), (Lines{"dhclient -x -pf " + pid_path + " -lf " +
                                              rig.dir.File("dhcp/lan0.leases") + " lan0",
                                          "kill 4242"}));
    EXPECT_FALSE(rig.PidFileExists());
  }
  {
    SCOPED_TRACE("survives even SIGKILL");
    DHCPRig rig;
    // Keeps the countdown from ever starting, so both waits run to their time limit.
    rig.checks_after_kill = -1;
    rig.PidFile("udhcpc -i lan0");
    auto done = rig.adapter.StopDHCPClient(rig.ctx, "lan0");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Text(), "stop DHCP client pid 4242: process is still running");
    const Lines lines = rig.command.Lines();
    ASSERT_FALSE(lines.empty());
    // The forced kill must be the last command; after it the adapter only waits and reports.
    EXPECT_EQ(lines.back(), "kill -KILL 4242");
    // The process still runs, so its pid file has to remain for a later stop to find it.
    EXPECT_TRUE(rig.PidFileExists());
  }
}

}  // namespace
}  // namespace corvane::linuxcmd
