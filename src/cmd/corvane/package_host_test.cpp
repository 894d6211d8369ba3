// The package's life on the set-up router, in the container that systemd_host_test.cpp's
// tests booted and set up (systemd_unit_test.h): the journal's priorities, the password
// out of every other process's reach, an upgrade that keeps dnsmasq and every LAN query,
// then the removal (everything of the router stopped, its configuration and firewall
// kept, a reinstall running it again) and last the purge, after which nothing of it is left.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cmd/corvane/systemd_unit_test.h"
#include "testing/lab_prober.h"

namespace corvane::corvane::systemd_test {
namespace {

constexpr const char* kDnsmasqPidFile = "/run/vantel-router/dnsmasq/vantel-dnsmasq.pid";
// The processes the router runs under setup's configuration, and what they listen on.
constexpr const char* kRouterPrograms = "corvane dnsmasq unbound dhclient chronyd keepalived";
constexpr const char* kRouterPorts =
    "'( sport = :53 or sport = :67 or sport = :68 or sport = :80 or sport = :443 or "
    "sport = :5335 or sport = :8088 )'";

// The processes left in the unit's control group, and the router's programs running.
std::string RouterProcesses(const std::string& cgroup) {
  return std::string(
      base::TrimSpace(booted->host
                          ->Sh("find /sys/fs/cgroup" + cgroup +
                               " -name cgroup.procs -exec cat {} + 2>/dev/null; for p in " +
                               kRouterPrograms + "; do pgrep -a -x $p; done; true")
                          .output));
}

std::string ListeningPorts() {
  return std::string(base::TrimSpace(
      booted->host->Sh(std::string("ss -Hlntup ") + kRouterPorts + "; true").output));
}

// Waits until the unit's control group holds no process.
void AwaitEmptyCgroup(const std::string& cgroup) {
  const auto deadline = Clock::now() + 15s;
  while (!RouterProcesses(cgroup).empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
}

// The daemon's records are stored with the priority of their level: the journal's warnings
// are exactly the WARN and ERROR records, its errors the ERROR ones, and no record carries a
// time of its own beside the journal's. Outside the journal the line is as it always was.
TEST_F(SystemdUnit, TheJournalKeepsTheLevelsOfTheDaemonsRecords) {
  EnsureSetUp();
  const std::string journal = std::string("journalctl -q -o cat -u ") + kUnit + " -t corvane";
  auto count = [&](const std::string& priority, const std::string& pattern) {
    return std::stoi(MustSh(journal + priority + " | grep -c -E '" + pattern + "' || true"));
  };
  const int warnings = count("", "^level=WARN ");
  const int errors = count("", "^level=ERROR ");
  EXPECT_GT(warnings, 0) << "setup's live mode warns";
  EXPECT_GT(errors, 0) << "the refused starts log errors";
  EXPECT_EQ(count(" -p warning", "^level=WARN "), warnings);
  EXPECT_EQ(count(" -p warning", "^level=ERROR "), errors);
  EXPECT_EQ(count(" -p warning", "^level=(INFO|DEBUG) "), 0);
  EXPECT_EQ(count(" -p err", "^level=ERROR "), errors);
  EXPECT_EQ(count(" -p err", "^level=WARN "), 0);
  EXPECT_GT(count(" -p info", "^level=INFO "), 0);
  EXPECT_EQ(count("", "^time="), 0) << MustSh(journal + " | grep '^time=' | head -n 3");
  std::printf("journal: %d WARN and %d ERROR records of the daemon, at their priorities\n",
              warnings, errors);

  const testing::Container::Shell outside =
      Host().Sh("corvane -listen 0.0.0.0:9 -data /nonexistent/router.db | head -n 1");
  EXPECT_TRUE(outside.output.starts_with("time=")) << outside.output;
  EXPECT_NE(outside.output.find(" level=ERROR msg=\"refusing non-loopback management API bind "
                                "without -allow-remote-api\" addr=0.0.0.0:9"),
            std::string::npos)
      << outside.output;
}

// With the password in the environment file, and again on the command line (the words of
// the unit's extra arguments): once the daemon has started, no process's environment or
// command line holds it, neither the daemon's own nor those of the daemons it started with
// it in its environment nor any other; and the password still logs in.
TEST_F(SystemdUnit, ThePasswordStandsInNoProcessOnceTheDaemonHasStarted) {
  EnsureSetUp();
  const std::string pw_file = "/root/bootstrap-password";
  MustSh("umask 077; printf '%s' 'Vx7-bootstrap-pass-4183' > " + pw_file + " && cp " + kEnvFile +
         " /root/corvane.env.setup");
  const struct {
    const char* name;
    std::string edit;
  } cases[] = {
      {"in the environment file",
       "printf 'VANTEL_ROUTER_AUTH_USER=bootstrap\\nVANTEL_ROUTER_AUTH_PASSWORD=%s\\n' \"$(cat " +
           pw_file + ")\" >> " + kEnvFile},
      {"on the command line",
       "sed -i \"s|^VANTEL_ROUTER_EXTRA_ARGS=\\\"|&-auth-user bootstrap -auth-password $(cat " +
           pw_file + ") |\" " + kEnvFile},
  };
  const std::string cgroup = Show("ControlGroup");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MustSh("cp /root/corvane.env.setup " + std::string(kEnvFile) + " && " + c.edit);
    // The daemons it supervises start anew under a daemon that was given the password.
    const std::string old_dnsmasq = MustSh(std::string("cat ") + kDnsmasqPidFile);
    const int reconciled = Reconciled();
    MustSh(std::string("systemctl stop ") + kUnit + " && systemctl kill --kill-whom=all " + kUnit);
    AwaitEmptyCgroup(cgroup);
    // The restarts of setup and the tests before are within the unit's start limit's minute.
    MustSh(std::string("systemctl reset-failed ") + kUnit + "; systemctl start " + kUnit);
    AwaitReconciled(reconciled);
    EXPECT_EQ(Await(std::string("p=$(cat ") + kDnsmasqPidFile + "); [ \"$p\" != " + old_dnsmasq +
                        " ] && kill -0 \"$p\" && echo started",
                    "started", 30s),
              "started");
    const std::string holders =
        MustSh("grep -l -F -f " + pw_file +
               " /proc/[0-9]*/environ /proc/[0-9]*/cmdline 2>/dev/null; true");
    EXPECT_EQ(holders, "");
    const std::string call = "curl -sS -o /dev/null -w '%{http_code}' --max-time 5 -u bootstrap:";
    const std::string config = " http://127.0.0.1:8088/v1/router/config";
    EXPECT_EQ(MustSh(call + "\"$(cat " + pw_file + ")\"" + config), "200");
    EXPECT_EQ(MustSh(call + "wrong" + config), "401");
  }
  const int reconciled = Reconciled();
  MustSh("cp /root/corvane.env.setup " + std::string(kEnvFile) + " && systemctl reset-failed " +
         kUnit + "; systemctl restart " + kUnit);
  AwaitReconciled(reconciled);
}

// An upgrade to a newer package restarts the daemon on the new program and keeps dnsmasq,
// whose LAN clients see no query and no renewal go unanswered.
TEST_F(SystemdUnit, AnUpgradeKeepsDnsmasqAndAnswersEveryLANQuery) {
  EnsureSetUp();
  auto lease = booted->lab->RequestLease(0);
  ASSERT_TRUE(lease) << lease.error().Text();
  auto mac = booted->lab->lan().Run({"cat", "/sys/class/net/eth0/address"});
  ASSERT_TRUE(mac) << mac.error().Text();
  const std::string dnsmasq = MustSh(std::string("cat ") + kDnsmasqPidFile);
  const std::string main_pid = Show("MainPID");
  // A name of the router's own domain, which dnsmasq answers itself (NXDOMAIN).
  auto prober = testing::LabProber::Start(*booted->lab,
                                          {.lan = 0,
                                           .server = lease->router,
                                           .names = {{"probe.lan", ""}},
                                           .client_address = lease->address,
                                           .client_mac = std::string(base::TrimSpace(mac->output)),
                                           .discover_macs = {},
                                           .interval = 20ms,
                                           .timeout = 200ms});
  ASSERT_TRUE(prober) << prober.error().Text();
  std::this_thread::sleep_for(500ms);
  const testing::ProbeCounts before = (*prober)->Counts();
  const int reconciled = Reconciled();
  MustSh("dpkg -i /root/corvane-newer.deb 2>&1", 120s);
  AwaitReconciled(reconciled);
  std::this_thread::sleep_for(500ms);
  const testing::ProbeCounts during = (*prober)->Counts() - before;
  EXPECT_GT(during.dns.sent, 0U);
  EXPECT_EQ(during.dns.unanswered, 0U);
  EXPECT_GT(during.renew.sent, 0U);
  EXPECT_EQ(during.renew.unanswered, 0U);
  EXPECT_EQ(during.renew.wrong, 0U);
  std::printf("upgrade: %llu DNS queries and %llu renewals, longest wait %lld ms\n",
              static_cast<unsigned long long>(during.dns.sent),
              static_cast<unsigned long long>(during.renew.sent),
              static_cast<long long>(during.dns.longest_hole.count() / 1000));
  EXPECT_EQ(MustSh("dpkg-query -W -f '${Version}' corvane"), booted->newer_version);
  EXPECT_NE(Show("MainPID"), main_pid) << "the daemon was not restarted";
  EXPECT_EQ(MustSh(std::string("cat ") + kDnsmasqPidFile), dnsmasq);
}

// Removal stops the daemon and every daemon it supervises: no process of the router is left
// and none of its ports is held; its configuration, database and firewall table stay. The
// package reinstalled, the router runs again as it was set up.
TEST_F(SystemdUnit, RemovalStopsTheRouterAndKeepsItsConfiguration) {
  EnsureSetUp();
  const std::string cgroup = Show("ControlGroup");
  ASSERT_NE(RouterProcesses(cgroup), "");
  ASSERT_NE(ListeningPorts(), "");
  MustSh("apt-get remove -y corvane 2>&1", 120s);
  EXPECT_EQ(MustSh("dpkg-query -W -f '${Status}' corvane"), "deinstall ok config-files");
  EXPECT_EQ(Host().Sh(std::string("systemctl is-active ") + kUnit).output, "inactive\n");
  EXPECT_EQ(RouterProcesses(cgroup), "");
  EXPECT_EQ(ListeningPorts(), "");
  EXPECT_EQ(MustSh(std::string("test -s ") + kEnvFile +
                   " && test -s /var/lib/vantel-router/router.db && echo kept"),
            "kept");
  EXPECT_EQ(Host().Sh("nft list table inet vantel >/dev/null").status, 0)
      << "the firewall table went with the package";

  const int reconciled = Reconciled();
  MustSh("dpkg -i /root/corvane-newer.deb 2>&1", 120s);
  EXPECT_EQ(Show("ActiveState"), "active");
  AwaitReconciled(reconciled);
  EXPECT_EQ(
      Await(std::string("kill -0 $(cat ") + kDnsmasqPidFile + ") && echo running", "running", 30s),
      "running");
  auto lease = booted->lab->RequestLease(0);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_TRUE(lease->address.starts_with("192.168.1.")) << lease->address;
  EXPECT_EQ(MustSh(std::string("curl -sS -o /dev/null -w '%{http_code}' --json "
                               "'{\"username\":\"admin\",\"password\":\"") +
                   kAdminPassword + "\"}' http://127.0.0.1:8088/v1/auth/login"),
            "200");
}

// The purge, from a running router: nothing of it is left, neither its processes nor its
// directories, its enablement or its firewall table.
TEST_F(SystemdUnit, PurgeLeavesNothingOfTheRouter) {
  EnsureSetUp();
  const std::string cgroup = Show("ControlGroup");
  MustSh("apt-get purge -y corvane 2>&1", 120s);
  EXPECT_NE(Host().Sh("dpkg -s corvane >/dev/null 2>&1").status, 0);
  EXPECT_EQ(RouterProcesses(cgroup), "");
  EXPECT_EQ(ListeningPorts(), "");
  EXPECT_EQ(MustSh("ls -d /etc/vantel-router /var/lib/vantel-router /var/log/vantel-router "
                   "/run/vantel-router /run/vantel-router-* 2>/dev/null; true"),
            "");
  EXPECT_NE(Host().Sh("nft list table inet vantel >/dev/null 2>&1").status, 0);
  EXPECT_EQ(MustSh("ls /etc/systemd/system/multi-user.target.wants/vantel-corvane.service "
                   "/var/lib/systemd/deb-systemd-helper-enabled/vantel-corvane.service.dsh-also "
                   "2>/dev/null; true"),
            "");
}

}  // namespace
}  // namespace corvane::corvane::systemd_test
