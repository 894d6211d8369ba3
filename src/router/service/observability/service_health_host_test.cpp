// The service health's default checkers against real daemons in the router lab: dnsmasq,
// unbound, chronyd and tayga as the system starts them on its fixed paths (under a private
// root), Suricata through the lab's stand-in; each running, then stopped, then with a
// foreign process in its pid file, which is not provably the system's own.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "config/codec.h"
#include "host/supervise/files.h"
#include "observability/metrics/report.h"
#include "router/service/observability/service_health.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_executor.h"
#include "testing/host_program.h"
#include "testing/netns_lab.h"
#include "testing/standin.h"
#include "vpn/wireguard/status.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

// The five daemons wanted, nothing else.
constexpr const char* kWanted = R"({
  "version": "router-config/v0.1",
  "networks": [
    {"id": "wan", "interface": {"name": "wan0", "role": "wan", "mode": "static",
      "address": "192.0.2.1/24", "gateway": "192.0.2.2"}, "cidr": "192.0.2.0/24"},
    {"id": "lan", "interface": {"name": "lan0", "role": "lan", "mode": "static",
      "address": "10.77.0.1/24"}, "cidr": "10.77.0.0/24",
     "dhcp": {"enabled": true, "range_start": "10.77.0.100", "range_end": "10.77.0.200"}}
  ],
  "dns": {"privacy": {"provider": "quad9", "transport": "dot"}},
  "services": {"ntp": {"enabled": true}},
  "nat": {"nat64": {"enabled": true, "interface": "wan", "tun_interface": "nat64h",
    "prefix": "64:ff9b::/96", "ipv4_address": "192.168.255.1", "ipv4_pool": "192.168.255.0/24"}},
  "security": {"intrusion": {"enabled": true, "engine": "suricata", "interfaces": ["wan0"]}}
})";

// One daemon: its fixed paths under the root, its configuration and its start.
struct Daemon {
  std::string entry = {};  // the health entry's name
  std::string config_path = {};
  std::string pid_path = {};
  std::string config = {};
  std::vector<std::vector<std::string>> start = {};  // run in the router namespace, in order
};

std::vector<Daemon> Daemons(const std::string& root, const std::string& suricata) {
  const std::string run = root + "/run/vantel-router";
  std::vector<Daemon> out;
  {
    Daemon d{"dnsmasq", run + "/dnsmasq/vantel-dnsmasq.conf", run + "/dnsmasq/vantel-dnsmasq.pid"};
    d.config = "port=0\nno-resolv\nno-hosts\npid-file=" + d.pid_path + "\n";
    d.start = {{"dnsmasq", "--conf-file=" + d.config_path}};
    out.push_back(std::move(d));
  }
  {
    Daemon d{"unbound", run + "/unbound/vantel-unbound.conf", run + "/unbound/vantel-unbound.pid"};
    d.config = "server:\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + run +
               "/unbound\"\n  pidfile: \"" + d.pid_path +
               "\"\n  interface: 127.0.0.1\n  port: 53535\n  do-daemonize: yes\n"
               "  use-syslog: no\n  module-config: \"iterator\"\n"
               "remote-control:\n  control-enable: no\n";
    d.start = {{"unbound", "-c", d.config_path}};
    out.push_back(std::move(d));
  }
  {
    // -x: this chronyd never steers the clock, which the lab shares with the host; no
    // command port or socket, no NTP port; its one source is the lab's WAN peer.
    Daemon d{"ntp", run + "/ntp/vantel-chrony.conf", run + "/ntp/vantel-chronyd.pid"};
    d.config = "pidfile " + d.pid_path +
               "\ncmdport 0\nbindcmdaddress /\nport 0\nserver 192.0.2.2 iburst\n";
    d.start = {{"chronyd", "-x", "-f", d.config_path}};
    out.push_back(std::move(d));
  }
  {
    Daemon d{"nat64", run + "/nat64/tayga.conf", run + "/nat64/tayga.pid"};
    d.config = "tun-device nat64h\nipv4-addr 192.168.255.1\nprefix 2001:db8:64::/96\n"
               "dynamic-pool 192.168.255.0/24\ndata-dir " + run + "/nat64/state\n";
    d.start = {{"tayga", "--config", d.config_path, "--mktun"},
               {"tayga", "--config", d.config_path, "--pidfile", d.pid_path}};
    out.push_back(std::move(d));
  }
  {
    Daemon d{"intrusion_detection", run + "/suricata/suricata.yaml", run + "/suricata/suricata.pid"};
    d.config = "%YAML 1.1\n---\n";
    d.start = {{suricata, "-c", d.config_path, "--pidfile", d.pid_path, "-D", "--af-packet"}};
    out.push_back(std::move(d));
  }
  return out;
}

// The pid in `path` once the daemon has written it (some write it after their parent ends).
std::optional<int64_t> WaitForPID(const std::string& path) {
  for (int i = 0; i < 250; ++i) {
    if (auto pid = supervise::ReadPIDFile(path)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

bool WaitGone(int64_t pid) {
  for (int i = 0; i < 250; ++i) {
    if (!testing::ProcessRunning(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// "name status message" per entry, as the service in the router namespace checks them.
std::expected<std::string, base::Error> ReadHealth(const std::string& db, const std::string& root) {
  const base::Context ctx = base::Context::Background();
  auto store = store::OpenSQLite(ctx, db, {});
  if (!store) return std::unexpected(store.error());
  auto cfg = config::DecodeStrict(kWanted);
  if (!cfg) return std::unexpected(cfg.error());
  testing::FakeExecutor executor(apply::kModeLinux);
  ServiceRuntime runtime;
  runtime.executor = &executor;
  auto service = NewWithRuntime(**store, std::move(runtime));
  std::string out;
  for (const metrics::ServiceHealth& h :
       ServiceHealth(service->core(), service->management(), true, "ok", {}, std::nullopt, *cfg,
                     base::Time::Now().UTC(), root)) {
    out += h.name + " " + h.status + " " + h.message + "\n";
  }
  return out;
}

bool Has(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

TEST(ServiceHealthLab, RunningStoppedAndForeignDaemons) {
  CORVANE_SKIP_WITHOUT_LAB();
  for (const char* program : {"dnsmasq", "unbound", "chronyd", "tayga"}) {
    if (testing::FindHostProgram(program).empty())
      GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
  }
  testing::StandinBin bin;
  ASSERT_TRUE(bin.Install("suricata", "start=daemon"));
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  const testing::Netns& router = lab.router();
  const std::string root = lab.dir() + "/root";
  const std::string db = lab.dir() + "/router.db";
  const std::vector<Daemon> daemons = Daemons(root, bin.dir() + "/suricata");
  fs::create_directories(root + "/run/vantel-router/nat64/state");

  std::vector<int64_t> pids;
  for (const Daemon& d : daemons) {
    SCOPED_TRACE(d.entry);
    fs::create_directories(fs::path(d.config_path).parent_path());
    ASSERT_TRUE(supervise::WritePrivateFile(d.config_path, d.config));
    for (const std::vector<std::string>& argv : d.start) {
      auto run = router.Run(argv);
      ASSERT_TRUE(run) << run.error().Text();
    }
    auto pid = WaitForPID(d.pid_path);
    ASSERT_TRUE(pid) << "no pid in " << d.pid_path;
    lab.Own(*pid);
    pids.push_back(*pid);
  }

  auto running = lab.RunInRouter([&] { return ReadHealth(db, root); });
  ASSERT_TRUE(running) << running.error().Text();
  for (size_t i = 0; i < daemons.size(); ++i) {
    EXPECT_TRUE(Has(*running, daemons[i].entry + " ok ")) << *running;
  }
  EXPECT_TRUE(Has(*running, base::Sprintf("dnsmasq ok managed dnsmasq pid %d is running", pids[0])))
      << *running;

  // Stopped: the pid files name processes that are gone.
  for (int64_t pid : pids) {
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(WaitGone(pid)) << pid;
  }
  auto stopped = lab.RunInRouter([&] { return ReadHealth(db, root); });
  ASSERT_TRUE(stopped) << stopped.error().Text();
  for (const Daemon& d : daemons) {
    EXPECT_TRUE(Has(*stopped, d.entry + " degraded ")) << *stopped;
  }
  EXPECT_TRUE(Has(*stopped, base::Sprintf("dnsmasq degraded managed dnsmasq pid %d is not running",
                                          pids[0])))
      << *stopped;

  // Foreign: a dnsmasq of another configuration, named by every managed pid file.
  const std::string foreign_conf = lab.dir() + "/foreign.conf";
  const std::string foreign_pid_path = lab.dir() + "/foreign.pid";
  ASSERT_TRUE(supervise::WritePrivateFile(
      foreign_conf, "port=0\nno-resolv\nno-hosts\npid-file=" + foreign_pid_path + "\n"));
  auto run = router.Run({"dnsmasq", "--conf-file=" + foreign_conf});
  ASSERT_TRUE(run) << run.error().Text();
  auto foreign = WaitForPID(foreign_pid_path);
  ASSERT_TRUE(foreign);
  lab.Own(*foreign);
  for (const Daemon& d : daemons) {
    ASSERT_TRUE(supervise::WritePrivateFile(d.pid_path, std::to_string(*foreign) + "\n"));
  }
  auto unmanaged = lab.RunInRouter([&] { return ReadHealth(db, root); });
  ASSERT_TRUE(unmanaged) << unmanaged.error().Text();
  for (const Daemon& d : daemons) {
    SCOPED_TRACE(d.entry);
    EXPECT_TRUE(Has(*unmanaged, d.entry + " degraded ")) << *unmanaged;
  }
  EXPECT_TRUE(Has(*unmanaged,
                  base::Sprintf("dnsmasq degraded pid file %s points to unmanaged process %d",
                                daemons[0].pid_path, *foreign)))
      << *unmanaged;
  EXPECT_TRUE(testing::ProcessRunning(*foreign));  // looked at, never signalled
}

}  // namespace
}  // namespace corvane::service
