// The daemon's unit under a real systemd, the package installed by dpkg in a container of
// this host's own tree inside the router lab (systemd_unit_test.h): the unit on its
// defaults, its refused starts, then setup and what a restart keeps. package_host_test.cpp
// goes on in the same container.
#include "cmd/corvane/systemd_unit_test.h"

namespace corvane::corvane::systemd_test {
namespace {

// Installed, the unit passes systemd's own check and stays disabled and stopped, and both
// manual pages open; started without the environment file it runs on the daemon's defaults
// (dry-run, loopback) with its database where setup puts it, `systemctl start` returning
// once the API answers; a stop ends it with status 0.
TEST_F(SystemdUnit, StartsOnItsDefaultsWithoutTheEnvironmentFile) {
  for (const char* path :
       {"/usr/sbin/corvane", "/usr/bin/corvanectl", "/lib/systemd/system/vantel-corvane.service",
        "/usr/share/vantel-router/dashboard/index.html"}) {
    EXPECT_EQ(Host().Sh(std::string("test -f ") + path).status, 0) << path;
  }
  EXPECT_EQ(MustSh("systemd-analyze verify /lib/systemd/system/vantel-corvane.service 2>&1"), "");
  EXPECT_EQ(Host().Sh(std::string("systemctl is-enabled ") + kUnit).output, "disabled\n");
  EXPECT_EQ(Host().Sh(std::string("systemctl is-active ") + kUnit).output, "inactive\n");
  ASSERT_NE(Host().Sh(std::string("test -e ") + kEnvFile).status, 0);
  for (const char* page : {"corvane - router daemon", "corvanectl - sets up, backs up"}) {
    const std::string name(std::string_view(page).substr(0, std::string_view(page).find(' ')));
    EXPECT_NE(MustSh("MANWIDTH=80 man -E ascii 8 " + name + " | head -n 5").find(page),
              std::string::npos)
        << name;
  }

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
  // Run alone, before any start made a store, there is none, and none may appear.
  const std::string store = "sha256sum /var/lib/vantel-router/router.db* 2>/dev/null; true";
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
  AwaitReconciled(reconciled);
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
  AwaitReconciled(reconciled);
  EXPECT_EQ(MustSh("cat " + pid_file), unbound) << "unbound was started anew";
}

}  // namespace
}  // namespace corvane::corvane::systemd_test
