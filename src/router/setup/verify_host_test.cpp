// The runtime verification in the router lab: real ip, nft, sysctl and curl, the built
// daemon in dry-run mode on the namespace's loopback, and a stand-in systemctl.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/executil/process_runner.h"
#include "network/interfaces/interfaces.h"
#include "network/routes/routes.h"
#include "router/setup/steps.h"
#include "testing/netns_lab.h"
#include "testing/path_scripts.h"
#include "testing/temp_dir.h"

// Checks runtime verification twice inside one lab: first with nothing of the router running, then
// while its pieces come up. A fake systemctl reads its answer from a state file, so the test
// switches the unit's state by rewriting that file. Each pass runs as a lambda in the router
// namespace and hands back text or an error, which the test body compares outside.
extern char** environ;

namespace corvane::setup {
namespace {

using namespace std::chrono_literals;

// Each problem ends in a newline, so the result also pins their order and number; no problems
// gives an empty string.
std::expected<std::string, base::Error> Problems(const std::vector<std::string>& problems) {
  std::string out;
  for (const std::string& p : problems) out += p + "\n";
  return out;
}

// Starts `argv` in the background; its pid.
pid_t Spawn(std::vector<std::string> argv) {
  // The pointers refer into `argv`, which is taken by value so the strings are writable and live
  // until the spawn returns.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) return -1;
  return pid;
}

void Stop(pid_t pid) {
  // A failed Spawn gives -1, and kill(-1) would signal every process this one may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Waiting reaps the child, so it is gone, not a zombie, when Stop returns.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Make hands out pointers to these members, so a Host must outlive the Options made from it.
struct Host {
  interfaces::OSReader interfaces;
  routes::OSReader routes;
  executil::ProcessRunner runner;
  std::ostringstream out;
  Options Make() {
    Options o;
    o.interfaces = &interfaces;
    o.routes = &routes;
    o.runner = &runner;
    o.out = &out;
    return o;
  }
};

TEST(VerifyRuntimeInTheLab, NamesWhatIsMissingAndPassesOnceTheRouterIsUp) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = testing::RouterLab::Start({});
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  testing::TempDir dir;
  testing::PathScripts scripts;
  // systemctl answers for the daemon's unit as $FAKE_UNIT_STATE says.
  scripts.Install("systemctl", "[ \"$(cat \"$FAKE_UNIT_STATE\")\" = active ]\n");
  const std::string state = dir.File("unit-state");
  ::setenv("FAKE_UNIT_STATE", state.c_str(), 1);
  // The two trailing flags are true here and false in the second pass, which starts just the
  // daemon and a shell.
  const VerifyInput everything{"wan0", "lan0", "10.77.0.1/24", true, true};

  // Nothing of the router runs yet: every missing piece, in order.
  std::ofstream(state) << "inactive";
  auto missing = lab.RunInRouter([&]() -> std::expected<std::string, base::Error> {
    Host host;
    // Forwarding is switched off first so that its problem line does not depend on the namespace's
    // initial setting.
    executil::ProcessRunner runner;
    (void)runner.Run(base::Context::Background(),
                     {.name = "sysctl", .args = {"-w", "net.ipv4.ip_forward=0"}});
    auto pass = ReadRuntimeVerification(base::Context::Background(), everything, host.Make());
    if (!pass) return std::unexpected(pass.error());
    if (pass->state.wan_addresses != std::vector<std::string>{"192.0.2.1/24"}) {
      return std::unexpected(base::Error("unexpected WAN addresses"));
    }
    return Problems(pass->problems);
  });
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(*missing,
            "vantel-corvane service is not active\n"
            "router backend API is not responding on 127.0.0.1:8088\n"
            "WAN wan0 has no main default route\n"
            "managed dnsmasq LAN DHCP/DNS service is not running\n"
            "vantel nftables firewall/NAT table is not loaded\n"
            "IPv4 forwarding is not enabled\n"
            "LAN HTTPS UI is not responding on https://10.77.0.1/\n");

  // The daemon comes up; the firewall table and the default route a moment later: a later
  // pass finds everything.
  std::ofstream(state) << "active";
  auto up = lab.RunInRouter(
      [&]() -> std::expected<std::string, base::Error> {
        Host host;
        const pid_t daemon = Spawn(
            {CORVANE_DAEMON_PATH, "-listen", "127.0.0.1:8088", "-data", dir.File("router.db")});
        // The one-second sleep spans several 200 ms retries, so early passes still lack the table
        // and the route. The semicolons let each command run even if the one before it failed.
        const pid_t later =
            Spawn({"sh", "-c",
                   "sleep 1; nft add table inet vantel; ip route replace default via 192.0.2.2 dev "
                   "wan0; sysctl -qw net.ipv4.ip_forward=1"});
        Options o = host.Make();
        o.verify_retry = 200ms;
        o.verify_deadline = 30s;
        auto verified = VerifyRuntime(base::Context::Background(),
                                      {"wan0", "lan0", "10.77.0.1/24", false, false}, o);
        // Both children are stopped before the result is looked at, so the early returns below
        // leave no process behind.
        Stop(later);
        Stop(daemon);
        if (!verified) return std::unexpected(verified.error());
        const RuntimeVerification& v = *verified;
        if (!(v.wan_ready && v.lan_ready && v.corvane_ready && v.backend_ready &&
              v.firewall_ready && v.ipv4_forwarding && v.lan_dhcp_ready && v.lan_ui_ready)) {
          // ASSERT macros need a void function, so a false flag travels back as an error.
          return std::unexpected(base::Error("a readiness flag is false"));
        }
        return host.out.str();
      },
      {}, std::chrono::seconds(90));
  ASSERT_TRUE(up) << up.error().Text();
  // The progress line and its "done" appear once, however many passes ran.
  EXPECT_EQ(*up,
            "  - Verifying backend, LAN UI, WAN DHCP, LAN DHCP, firewall/NAT, and LAN "
            "address...\n    done\n");
  ::unsetenv("FAKE_UNIT_STATE");
}

}  // namespace
}  // namespace corvane::setup
