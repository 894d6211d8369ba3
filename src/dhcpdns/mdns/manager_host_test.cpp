// The manager with the real avahi-daemon in the router lab, reflecting between two LAN
// legs. systemctl is a failing stand-in, so the manager falls back to avahi-daemon's own
// start and stop; avahi-daemon gets a system bus of its own and a private run directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "config/codec.h"
#include "config/config.h"
#include "dhcpdns/mdns/manager.h"
#include "dhcpdns/mdns/render.h"
#include "host/executil/process_runner.h"
#include "host/supervise/files.h"
#include "testing/host_program.h"
#include "testing/netns_lab.h"
#include "testing/private_bus.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace corvane::mdns {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The networks give one leg of each trusted role, lan0 as "lan" and lan1 as "opt". No interface
// selectors are set, so Render takes both and just meets its minimum of two. wan0 ends up on the
// deny-interfaces line.
constexpr std::string_view kConfig = R"({
  "version": "router-config/v0.1",
  "networks": [
    {"id": "wan", "interface": {"name": "wan0", "role": "wan", "mode": "static", "address": "192.0.2.1/24"}},
    {"id": "lan", "interface": {"name": "lan0", "role": "lan", "mode": "static", "address": "10.77.0.1/24"},
     "cidr": "10.77.0.0/24"},
    {"id": "iot", "interface": {"name": "lan1", "role": "opt", "mode": "static", "address": "10.77.1.1/24"},
     "cidr": "10.77.1.0/24"}
  ],
  "dns": {"mdns": {"enabled": true, "reflector": true}}
})";

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// systemctl always from the stand-in directory, whatever the search path holds.
class StandinSystemctl final : public executil::Runner {
 public:
  explicit StandinSystemctl(std::string dir) : dir_(std::move(dir)) {}
  std::expected<executil::Output, base::Error> Run(const base::Context& ctx,
                                                   const executil::Command& cmd) override {
    // `cmd` is const, so a copy carries the changed name while the arguments stay as the manager
    // gave them. Every other command, avahi-daemon above all, goes to the real runner unchanged.
    executil::Command routed = cmd;
    if (cmd.name == "systemctl") routed.name = dir_ + "/systemctl";
    return real_.Run(ctx, routed);
  }

 private:
  std::string dir_;
  executil::ProcessRunner real_;
};

// Polls up to 500 times, 10 ms apart, so it gives up after about five seconds. The state is read
// once more at the end, so a process that exits during the last sleep still counts as gone.
bool WaitGone(int64_t pid) {
  for (int i = 0; i < 500 && testing::ProcessRunning(pid); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  return !testing::ProcessRunning(pid);
}

TEST(MDNSManagerLab, StartsAvahiDaemonOnTheRenderedTextAndPutsTheOperatorsFileBack) {
  CORVANE_SKIP_WITHOUT_LAB();
  for (const char* program : {"avahi-daemon", "dbus-daemon"}) {
    if (testing::FindHostProgram(program).empty())
      GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
  }
  auto started = testing::RouterLab::Start({.lans = 2});
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  auto config = config::DecodeStrict(kConfig);
  ASSERT_TRUE(config) << config.error().Text();
  auto rendered = Render(*config);
  ASSERT_TRUE(rendered) << rendered.error().Text();
  // The names come out of a sorted set, so this order does not depend on the order of the
  // networks. wan0 is missing because its role is not a trusted one.
  ASSERT_EQ(rendered->interfaces, (std::vector<std::string>{"lan0", "lan1"}));

  // Readable by avahi-daemon's own user: the bus socket; /run of the lab's children.
  testing::TempDir shared;
  ::chmod(shared.path().c_str(), 0755);
  testing::PrivateBus bus(shared.path());
  ASSERT_TRUE(bus.Ready()) << "dbus-daemon did not start";
  // RunInRouter puts this directory in place of /run, so the pid file the daemon writes under
  // /run/avahi-daemon is read from here as run + "/avahi-daemon/pid".
  const std::string run = lab.dir() + "/run";
  fs::create_directory(run);
  ::chmod(run.c_str(), 0755);
  testing::StandinBin bin;
  ASSERT_TRUE(bin.Install("systemctl", "start=fail"));

  const ManagerSettings settings{.config_path = lab.dir() + "/avahi/avahi-daemon.conf",
                                 .backup_path = lab.dir() + "/avahi/avahi-daemon.conf.bak",
                                 .command_timeout = std::chrono::seconds(15)};
  fs::create_directory(lab.dir() + "/avahi");
  // The text lacks the managed marker, so the manager has to treat the file as the operator's and
  // back it up. The temporary stream closes at the end of the statement, so the bytes are written
  // before the first apply.
  std::ofstream(settings.config_path) << "# the operator's own\n[server]\n";
  base::StdoutLogSink sink;
  base::SystemClock clock;
  base::Logger logger(sink, clock);
  // Each call builds a new Manager, so no object state passes from one apply to the next: what an
  // earlier apply did has to be found in the files and the running daemon. The callback must
  // return a string, and an empty one stands for success.
  auto apply_once = [&](bool enabled, const std::string& text) -> base::Status {
    auto result = lab.RunInRouter(
        [&]() -> std::expected<std::string, base::Error> {
          ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
          StandinSystemctl runner(bin.dir());
          Manager manager(settings, runner, {}, logger);
          if (auto applied = manager.ApplyMDNS(base::Context::Background(), enabled, text);
              !applied) {
            return std::unexpected(applied.error());
          }
          return std::string();
        },
        {{"/run", run}});
    if (!result) return std::unexpected(result.error());
    return {};
  };

  // The failure's own text in the test's output, not a bare "false".
  auto apply = [&](bool enabled, const std::string& text) -> ::testing::AssertionResult {
    auto applied = apply_once(enabled, text);
    if (applied) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << applied.error().Text();
  };

  ASSERT_TRUE(apply(true, rendered->config));
  auto first = supervise::ReadPIDFile(run + "/avahi-daemon/pid");
  ASSERT_TRUE(first) << "avahi-daemon wrote no pid file";
  lab.Own(*first);
  EXPECT_TRUE(testing::ProcessRunning(*first));
  // The kernel separates the arguments in cmdline with NUL bytes and a daemon may rewrite its own
  // title, so only the start is compared.
  EXPECT_TRUE(Read("/proc/" + std::to_string(*first) + "/cmdline").starts_with("avahi-daemon"));
  EXPECT_EQ(Read(settings.config_path), rendered->config);
  EXPECT_EQ(Read(settings.backup_path), "# the operator's own\n[server]\n");
  EXPECT_EQ(bin.LogLines("systemctl", "run "),
            std::vector<std::string>{"run restart avahi-daemon"});

  // The same text leaves the daemon that started on it running; another one restarts it.
  ASSERT_TRUE(apply(true, rendered->config));
  // An unchanged pid together with a log that still has one line shows that no restart was even
  // tried.
  EXPECT_EQ(supervise::ReadPIDFile(run + "/avahi-daemon/pid"), first);
  EXPECT_EQ(bin.LogLines("systemctl", "run ").size(), 1U);
  std::string changed = rendered->config;
  // 14 is the length of "reflect-ipv=no", a line Render writes into every enabled text. If that
  // line changed, find would give npos and replace would throw.
  changed.replace(changed.find("reflect-ipv=no"), 14, "reflect-ipv=yes");
  ASSERT_TRUE(apply(true, changed));
  EXPECT_TRUE(WaitGone(*first)) << "the daemon on the old text went on";
  auto pid = supervise::ReadPIDFile(run + "/avahi-daemon/pid");
  // A pid file alone could be left over from the first daemon; a different pid proves that a new
  // one wrote it.
  ASSERT_TRUE(pid && *pid != *first);
  lab.Own(*pid);
  EXPECT_EQ(bin.LogLines("systemctl", "run ").size(), 2U);

  ASSERT_TRUE(apply(false, ""));
  EXPECT_TRUE(WaitGone(*pid)) << "avahi-daemon --kill did not stop it";
  // The backup is copied back and also kept, so both paths hold the operator's text after a
  // disable.
  EXPECT_EQ(Read(settings.config_path), "# the operator's own\n[server]\n");
  EXPECT_TRUE(fs::exists(settings.backup_path));
  EXPECT_EQ(bin.LogLines("systemctl", "run "),
            (std::vector<std::string>{"run restart avahi-daemon", "run restart avahi-daemon",
                                      "run stop avahi-daemon"}));
}

}  // namespace
}  // namespace corvane::mdns
