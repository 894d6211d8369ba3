// The daemon's unit under a real systemd: this host's own tree booted in a container
// (testing/container.h) inside the router lab's namespace, the lab's WAN handing out an
// address by DHCP and its LAN client asking for one. The router is installed as a host gets
// it: with CORVANE_PACKAGE naming a Debian package, by dpkg (`make package` runs this test
// so); otherwise with the programs, the unit and the dashboard of this build at the places
// the package puts them. The tests share one container and run in their order: the unit on
// its defaults, its refused starts, then setup and what a restart keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "cmd/corvane/child_daemon_test.h"
#include "testing/container.h"
#include "testing/netns_lab.h"

namespace corvane::corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUnit = "vantel-corvane.service";
constexpr const char* kEnvFile = "/etc/vantel-router/corvane.env";
constexpr const char* kAdminPassword = "correct-horse-battery-staple";

struct Booted {
  std::unique_ptr<testing::RouterLab> lab;
  std::unique_ptr<testing::Container> host;
  std::string skip;   // why the container cannot run here
  std::string error;  // why it did not boot
  bool set_up = false;
  std::string setup_error;
};
Booted* booted = nullptr;

// The lab's WAN serves DHCP; the router's side of both links is left to setup and the
// daemon.
void Boot(Booted& b) {
  if (auto reason = testing::ContainerSkipReason()) {
    b.skip = *reason;
    return;
  }
  if (auto reason = testing::LabSkipReason()) {
    b.skip = *reason;
    return;
  }
  const char* package = std::getenv("CORVANE_PACKAGE");
  const bool from_package = package != nullptr && *package != '\0';
  // The daemon the container runs is a build without the sanitizers (DaemonProgram): their
  // leak check at exit needs system calls the unit's filter refuses.
#ifdef CORVANE_ASAN
  if (!from_package && std::getenv("CORVANE_DAEMON") == nullptr) {
    b.skip = "needs a build of the daemon without the sanitizers (make test makes one)";
    return;
  }
#endif
  auto lab = testing::RouterLab::Start();
  if (!lab) {
    b.error = lab.error().Text();
    return;
  }
  b.lab = std::move(*lab);
  const testing::Netns& router = b.lab->router();
  for (const char* device : {"wan0", "lan0"}) {
    if (auto flushed = router.Ip({"address", "flush", "dev", device}); !flushed) {
      b.error = flushed.error().Text();
      return;
    }
  }
  if (auto dhcp = b.lab->StartWanDNS({{"www.example.test", "192.0.2.2"}}, 0, true); !dhcp) {
    b.error = dhcp.error().Text();
    return;
  }
  testing::ContainerOptions options{
      .network = &router, .dir = b.lab->dir(), .bind_ro = {}, .capabilities = {"CAP_NET_ADMIN"}};
  if (from_package) {
    options.bind_ro = {{fs::absolute(package).string(), "/root/corvane.deb"}};
  } else {
    options.bind_ro = {
        {fs::absolute(DaemonProgram()).string(), "/usr/sbin/corvane"},
        {fs::absolute(CORVANECTL_PATH).string(), "/usr/bin/corvanectl"},
        {fs::absolute(CORVANE_UNIT_PATH).string(), "/lib/systemd/system/vantel-corvane.service"},
        {fs::absolute(CORVANE_DASHBOARD_DIR).string(), "/usr/share/vantel-router/dashboard"}};
  }
  const auto start = Clock::now();
  auto host = testing::Container::Boot(options);
  if (!host) {
    b.error = host.error().Text();
    return;
  }
  b.host = std::move(*host);
  std::cout << "container booted in " << std::chrono::duration<double>(Clock::now() - start).count()
            << " s\n";
  if (from_package) {
    const testing::Container::Shell installed = b.host->Sh("dpkg -i /root/corvane.deb 2>&1");
    if (installed.status != 0) b.error = "dpkg -i: " + installed.output;
  } else {
    const testing::Container::Shell reloaded = b.host->Sh("systemctl daemon-reload 2>&1");
    if (reloaded.status != 0) b.error = "daemon-reload: " + reloaded.output;
  }
}

class SystemdUnit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    booted = new Booted();
    Boot(*booted);
  }
  static void TearDownTestSuite() {
    delete booted;
    booted = nullptr;
  }
  void SetUp() override {
    if (!booted->skip.empty()) CORVANE_SKIP_HOST_TEST(booted->skip);
    ASSERT_TRUE(booted->error.empty()) << booted->error;
  }

  static const testing::Container& Host() { return *booted->host; }

  // `script` inside, which must succeed: its output.
  static std::string MustSh(const std::string& script, std::chrono::seconds timeout = 60s) {
    const testing::Container::Shell run = Host().Sh(script, timeout);
    EXPECT_EQ(run.status, 0) << script << "\n" << run.output;
    return std::string(base::TrimSpace(run.output));
  }
  static std::string Show(const std::string& property) {
    return MustSh("systemctl show --value -p " + property + " " + kUnit);
  }
  // Waits until `script` prints `want`; its last output.
  static std::string Await(const std::string& script, const std::string& want,
                           std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    while (Clock::now() < deadline) {
      got = std::string(base::TrimSpace(Host().Sh(script).output));
      if (got == want) break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }
  // The times the start-up reconciliation finished, which the live checks wait for.
  static int Reconciled() {
    const std::string n = std::string(
        base::TrimSpace(Host()
                            .Sh(std::string("journalctl -q -o cat -u ") + kUnit +
                                " | grep -c 'finished live startup config reconciliation'")
                            .output));
    return n.empty() ? 0 : std::stoi(n);
  }

  // Runs setup once, as its done-when asks: non-interactive, on the two lab interfaces, the
  // LAN UI left on; every readiness check must pass.
  static void EnsureSetUp() {
    if (booted->set_up || !booted->setup_error.empty()) {
      ASSERT_TRUE(booted->setup_error.empty()) << booted->setup_error;
      return;
    }
    MustSh(std::string("umask 077; printf '%s\\n' '") + kAdminPassword +
           "' > /root/admin-password");
    const auto start = Clock::now();
    const testing::Container::Shell setup = Host().Sh(
        "corvanectl setup -yes -wan wan0 -lan lan0 -admin-user admin "
        "-admin-password-file /root/admin-password 2>&1",
        180s);
    std::cout << "corvanectl setup took "
              << std::chrono::duration<double>(Clock::now() - start).count() << " s\n";
    booted->set_up = setup.status == 0;
    if (!booted->set_up) booted->setup_error = "setup failed:\n" + setup.output;
    ASSERT_EQ(setup.status, 0) << setup.output;
    for (const char* line : {"Vantel Router setup complete.", "LAN DHCP runtime: active",
                             "Backend API runtime: active", "Firewall/NAT runtime: active",
                             "LAN UI runtime: active"}) {
      EXPECT_NE(setup.output.find(line), std::string::npos) << line << "\n" << setup.output;
    }
  }
};

// Installed, the unit passes systemd's own check and stays disabled; started without the
// environment file it runs on the daemon's defaults (dry-run, loopback) with its database
// where setup puts it, `systemctl start` returning once the API answers; a stop ends it
// with status 0.
TEST_F(SystemdUnit, StartsOnItsDefaultsWithoutTheEnvironmentFile) {
  for (const char* path :
       {"/usr/sbin/corvane", "/usr/bin/corvanectl", "/lib/systemd/system/vantel-corvane.service",
        "/usr/share/vantel-router/dashboard/index.html"}) {
    EXPECT_EQ(Host().Sh(std::string("test -f ") + path).status, 0) << path;
  }
  EXPECT_EQ(MustSh("systemd-analyze verify /lib/systemd/system/vantel-corvane.service 2>&1"), "");
  EXPECT_EQ(Host().Sh(std::string("systemctl is-enabled ") + kUnit).output, "disabled\n");
  ASSERT_NE(Host().Sh(std::string("test -e ") + kEnvFile).status, 0);

  EXPECT_EQ(MustSh(std::string("systemctl start ") + kUnit +
                   " && curl -sS -o /dev/null -w '%{http_code}' --max-time 5 "
                   "http://127.0.0.1:8088/v1/router/health"),
            "200");
  EXPECT_EQ(Show("ActiveState"), "active");
  EXPECT_TRUE(Show("StatusText").starts_with("dry-run mode, API on 127.0.0.1:8088; memory limit "))
      << Show("StatusText");
  EXPECT_EQ(MustSh("stat -c '%a %U' /var/lib/vantel-router /var/log/vantel-router"),
            "700 root\n700 root");
  EXPECT_EQ(MustSh("stat -c %a /var/lib/vantel-router/router.db"), "600");

  EXPECT_EQ(MustSh(std::string("systemctl restart ") + kUnit +
                   " && curl -sS -o /dev/null -w '%{http_code}' --max-time 5 "
                   "http://127.0.0.1:8088/v1/router/health"),
            "200");
  MustSh(std::string("systemctl stop ") + kUnit);
  EXPECT_EQ(Show("Result"), "success");
  EXPECT_EQ(Show("ExecMainStatus"), "0");
}

// A start that cannot succeed fails with the daemon's own message in the journal, and
// systemd's restart limit ends the loop; the store stays as it was.
TEST_F(SystemdUnit, RefusedStartsEndAtTheRestartLimitWithTheDaemonsMessage) {
  // Restarts at a tenth of a second instead of two, so the limit comes soon.
  MustSh(std::string("mkdir -p /run/systemd/system/") + kUnit +
         ".d && printf '[Service]\\nRestartSec=100ms\\n' > /run/systemd/system/" + kUnit +
         ".d/soon.conf && systemctl daemon-reload");
  const std::string store = "sha256sum /var/lib/vantel-router/router.db*";
  const std::string before = MustSh(store);
  const struct {
    const char* name;
    const char* env;
    const char* message;
  } cases[] = {
      {"an unclosed quote", "VANTEL_ROUTER_EXTRA_ARGS=\"-network-apply\\n",
       "msg=\"invalid service environment file\" error=\"environment file "
       "/etc/vantel-router/corvane.env: line 1: unterminated double quote\""},
      {"a flag the daemon refuses", "VANTEL_ROUTER_EXTRA_ARGS=\"-no-such-flag\"\\n",
       "flag provided but not defined: -no-such-flag"},
      {"a data directory others may read",
       "VANTEL_ROUTER_DATA=/var/lib/vantel-router/shared/router.db\\n",
       "msg=\"open store\" error="},
  };
  MustSh("mkdir -p -m 755 /var/lib/vantel-router/shared");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MustSh(std::string("mkdir -p /etc/vantel-router && printf '") + c.env + "' > " + kEnvFile +
           "; systemctl reset-failed " + kUnit + " 2>/dev/null; true");
    const std::string cursor =
        MustSh("journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p'");
    EXPECT_NE(Host().Sh(std::string("systemctl start ") + kUnit + " 2>&1").status, 0);
    const std::string journal =
        std::string("journalctl -q -o cat -u ") + kUnit + " --after-cursor='" + cursor + "'";
    EXPECT_EQ(Await(journal + " | grep -c 'Start request repeated too quickly'", "1", 30s), "1");
    EXPECT_EQ(Show("ActiveState"), "failed");
    // The first start and four restarts: StartLimitBurst's five within its interval.
    EXPECT_EQ(Show("NRestarts"), "5");
    const std::string logged = Host().Sh(journal).output;
    EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
    EXPECT_EQ(MustSh(store), before);
  }
  // The refused directory holds no data (the store makes its file empty before it looks at
  // the directory's mode).
  EXPECT_EQ(MustSh("find /var/lib/vantel-router/shared -type f ! -empty"), "");
  MustSh(std::string("rm -rf /run/systemd/system/") + kUnit + ".d " + kEnvFile +
         " /var/lib/vantel-router/shared && systemctl daemon-reload && systemctl reset-failed " +
         kUnit);
}

// The done-when: setup runs to its end with the package installed, the unit is
// active and enabled, the API answers; a LAN client gets its lease; a restart keeps the
// running dnsmasq, whose environment never had the notification socket; a stop ends the
// daemon with status 0 and leaves dnsmasq serving.
TEST_F(SystemdUnit, SetupTakesTheHostOverAndARestartKeepsDnsmasq) {
  EnsureSetUp();
  EXPECT_EQ(MustSh(std::string("systemctl is-active ") + kUnit), "active");
  EXPECT_EQ(MustSh(std::string("systemctl is-enabled ") + kUnit), "enabled");
  EXPECT_TRUE(Show("StatusText").starts_with("linux mode, API on 127.0.0.1:8088; "))
      << Show("StatusText");
  const std::string login =
      std::string("curl -sS -c /root/jar -o /dev/null -w '%{http_code}' ") +
      "--json '{\"username\":\"admin\",\"password\":\"" + kAdminPassword +
      "\"}' http://127.0.0.1:8088/v1/auth/login && curl -sS -b /root/jar " +
      "-o /dev/null -w ' %{http_code}' http://127.0.0.1:8088/v1/router/health";
  EXPECT_EQ(MustSh(login), "200 200");
  auto lease = booted->lab->RequestLease(0);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_TRUE(lease->address.starts_with("192.168.1.")) << lease->address;

  const std::string pid_file = "/run/vantel-router/dnsmasq/vantel-dnsmasq.pid";
  const std::string dnsmasq = MustSh("cat " + pid_file);
  ASSERT_FALSE(dnsmasq.empty());
  EXPECT_EQ(MustSh("tr '\\0' '\\n' < /proc/" + dnsmasq +
                   "/environ | grep -cE '^(NOTIFY_SOCKET|WATCHDOG_)' || true"),
            "0");
  EXPECT_NE(MustSh("cat /proc/" + dnsmasq + "/cgroup").find(kUnit), std::string::npos);

  const int reconciled = Reconciled();
  EXPECT_EQ(MustSh(std::string("systemctl restart ") + kUnit +
                   " && curl -sS -o /dev/null -w '%{http_code}' --max-time 5 "
                   "http://127.0.0.1:8088/v1/auth/session"),
            "200");
  const auto deadline = Clock::now() + 60s;
  while (Reconciled() == reconciled && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_GT(Reconciled(), reconciled) << "the start-up reconciliation did not finish";
  EXPECT_EQ(MustSh("cat " + pid_file), dnsmasq);
  EXPECT_EQ(Host().Sh("kill -0 " + dnsmasq).status, 0);

  MustSh(std::string("systemctl stop ") + kUnit);
  EXPECT_EQ(Show("Result"), "success");
  EXPECT_EQ(Show("ExecMainStatus"), "0");
  EXPECT_EQ(Host().Sh("kill -0 " + dnsmasq).status, 0) << "dnsmasq ended with the daemon";
  MustSh(std::string("systemctl start ") + kUnit);
  EXPECT_EQ(Show("ActiveState"), "active");
}

// Like dnsmasq, the unbound that setup's configuration runs keeps its process across a
// restart of the daemon, its configuration unchanged. (Met once the start-up reconcile
// keeps a supervised daemon that runs on its very file.)
TEST_F(SystemdUnit, UnboundKeepsRunningAcrossARestart) {
  EnsureSetUp();
  const std::string pid_file = "/run/vantel-router/unbound/vantel-unbound.pid";
  if (Host().Sh("test -s " + pid_file).status != 0) {
    CORVANE_SKIP_HOST_TEST("setup's configuration runs no unbound here");
  }
  const std::string unbound = MustSh("cat " + pid_file);
  const int reconciled = Reconciled();
  MustSh(std::string("systemctl restart ") + kUnit);
  const auto deadline = Clock::now() + 60s;
  while (Reconciled() == reconciled && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_GT(Reconciled(), reconciled) << "the start-up reconciliation did not finish";
  EXPECT_EQ(MustSh("cat " + pid_file), unbound) << "unbound was started anew";
}

}  // namespace
}  // namespace corvane::corvane
