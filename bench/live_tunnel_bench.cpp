// The daemon in live mode in the router lab (testing/lab_daemon.h) through an operator's
// changes, against what keeps running on the host:
//   tunnel: a road-warrior peer in WAN 0 pings a LAN host through wg0 every 50 ms while a
//     second peer is added by an apply (confirmed) and removed by another; for each, the
//     pings the first peer lost, its longest hole, the API time, and whether wg0 stayed the
//     same device;
//   daemons: with unbound, keepalived, softflowd, tayga, dnsmasq and wg0 configured
//     (testing/lab_supervised.h), each one's pid after the apply, after a restart of the
//     daemon (its start-up reconcile) and after an apply that changes none of their files
//     (a firewall rule).
//   mdns: avahi-daemon, the mDNS reflector between two LANs (a system bus of the lab's own,
//     no service manager), the same way.
// Needs root and the lab's programs; touches only the lab's namespaces.
//   CORVANE_BIN             the daemon (default build/release/src/cmd/corvane/corvane)
//   CORVANE_BASELINE_BIN    another daemon taken through the same scenarios after it
//   LIVE_TUNNEL_SCENARIOS   the scenarios to run, comma-separated (default all three)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/codec.h"
#include "config/config.h"
#include "host/supervise/files.h"
#include "host/supervise/supervise.h"
#include "testing/lab_api.h"
#include "testing/lab_daemon.h"
#include "testing/lab_ping.h"
#include "testing/lab_supervised.h"
#include "testing/netns_lab.h"

extern char** environ;

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kListen = "127.0.0.1:8088";
constexpr std::string_view kReconciled = "msg=\"finished live startup config reconciliation\"";

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A daemon of the lab and its API.
class Live {
 public:
  Live(const testing::RouterLab& lab, std::string program)
      : lab_(lab),
        program_(std::move(program)),
        api_(lab.router(), "http://" + std::string(kListen), 180s) {}

  [[nodiscard]] base::Status Start() {
    auto started = testing::LabDaemon::Start(
        lab_, {.program = program_,
               .args = {"-network-apply", "-allow-lockout-risk", "-listen", std::string(kListen),
                        "-data", lab_.dir() + "/data/router.db"},
               .env = {},
               .memory_cgroup = nullptr});
    if (!started) return std::unexpected(started.error());
    daemon_ = std::move(*started);
    if (!daemon_->WaitForOutput(kReconciled, 180s)) {
      return std::unexpected(
          base::Error("no start-up reconcile: " + daemon_->Err().substr(0, 300)));
    }
    return {};
  }

  // SIGTERM, its end, and a start on the same database.
  [[nodiscard]] base::Status Restart() {
    daemon_->Signal(SIGTERM);
    if (!daemon_->Wait(60s)) return std::unexpected(base::Error("the daemon did not stop"));
    return Start();
  }

  // Plan, apply and confirm `c`: the apply's status and the whole time, or the error.
  struct Applied {
    int status = 0;
    double seconds = 0;
    std::string error;
  };
  Applied Apply(const config::Config& c, const std::string& reason) {
    Applied out;
    const auto begun = Clock::now();
    auto answer = api_.Apply(config::EncodeCompact(c), reason);
    if (!answer) {
      out.error = answer.error().Text().substr(0, 300);
      return out;
    }
    out.status = answer->status;
    if (out.status != 200) out.error = answer->body.substr(0, 300);
    auto pending = testing::LabAPI::Jq(answer->body, ".pending_confirmation.active // false");
    if (pending && *pending == "true") {
      auto confirmed = api_.Post("/v1/router/config/confirm", "{}");
      if (!confirmed || confirmed->status != 200) out.error += " (confirm failed)";
    }
    out.seconds = Seconds(begun);
    return out;
  }

  [[nodiscard]] testing::LabDaemon& daemon() { return *daemon_; }

 private:
  const testing::RouterLab& lab_;
  std::string program_;
  testing::LabAPI api_;
  std::unique_ptr<testing::LabDaemon> daemon_;
};

// The first few error records of `daemon`, indented.
void PrintErrors(const testing::LabDaemon& daemon) {
  const std::string out = daemon.Out();
  size_t shown = 0;
  for (size_t at = out.find("level=ERROR"); at != std::string::npos && shown < 3;
       at = out.find("level=ERROR", at + 1), ++shown) {
    std::printf("    %s\n", out.substr(at, out.find('\n', at) - at).substr(0, 400).c_str());
  }
}

// Until the ping answers again for a second in a row, at most `limit` after `since`.
void AwaitPingBack(const std::string& output, Clock::time_point since, std::chrono::seconds limit) {
  int64_t last = testing::LabPing::Parse(Slurp(output)).last;
  auto steady_since = Clock::now();
  while (Clock::now() - since < limit) {
    std::this_thread::sleep_for(200ms);
    const int64_t now = testing::LabPing::Parse(Slurp(output)).last;
    // 20 replies a second when every one comes.
    if (now - last < 3) steady_since = Clock::now();
    last = now;
    if (Clock::now() - steady_since >= 1s && Clock::now() - since >= 2s) return;
  }
}

// The scenario's heading and its lab (with the lab's /run made as at boot), or null after
// saying why there is none.
std::unique_ptr<testing::RouterLab> ScenarioLab(const std::string& who, const char* scenario,
                                                testing::LabOptions options = {}) {
  std::printf("\n== %s, %s\n", who.c_str(), scenario);
  auto started = testing::RouterLab::Start(options);
  if (!started) {
    std::printf("  lab: %s\n", started.error().Text().c_str());
    return nullptr;
  }
  if (auto ok = testing::PrepareLabRun(**started); !ok) {
    std::printf("  %s\n", ok.error().Text().c_str());
    return nullptr;
  }
  return std::move(*started);
}

// Starts the daemon of `live`; false after saying why it did not.
bool Started(Live& live) {
  auto ok = live.Start();
  if (!ok) std::printf("  daemon: %s\n", ok.error().Text().c_str());
  return ok.has_value();
}

void Tunnel(const std::string& who, const std::string& program) {
  const std::unique_ptr<testing::RouterLab> made = ScenarioLab(who, "tunnel");
  if (!made) return;
  const testing::RouterLab& lab = *made;
  Live live(lab, program);
  if (!Started(live)) return;
  (void)testing::AddLabLANHost(lab);
  const Live::Applied first = live.Apply(testing::LabSupervisedConfig(false), "tunnel");
  std::printf("  apply wg0 with one peer: %d in %.2f s %s\n", first.status, first.seconds,
              first.error.c_str());
  if (auto up = testing::StartLabRoadWarrior(lab); !up) {
    std::printf("  road warrior: %s\n", up.error().Text().c_str());
    return;
  }
  bool reached = false;
  for (int i = 0; i < 20 && !reached; ++i) {
    reached = lab.wan()
                  .Run({"ping", "-n", "-c", "1", "-W", "1", std::string(testing::kLabLANHost)})
                  .has_value();
  }
  if (!reached) {
    std::printf("  the road warrior does not reach the LAN host\n");
    return;
  }
  std::printf("  %-26s %6s %8s %6s %6s %10s %12s\n", "step", "status", "API s", "sent", "lost",
              "hole ms", "wg0 index");
  const struct {
    const char* name;
    bool second;
  } steps[] = {{"add a second peer", true}, {"remove it again", false}};
  for (const auto& step : steps) {
    const int64_t index = testing::LabSupervisedPids(lab)["wg0"];
    const std::string output = lab.dir() + "/ping-" + std::to_string(step.second) + ".out";
    auto ping = testing::LabPing::Start(lab.wan(), std::string(testing::kLabLANHost), output);
    if (!ping) {
      std::printf("  ping: %s\n", ping.error().Text().c_str());
      return;
    }
    std::this_thread::sleep_for(1s);
    const auto applied_at = Clock::now();
    const Live::Applied applied =
        live.Apply(testing::LabSupervisedConfig(false, step.second), step.name);
    AwaitPingBack(output, applied_at, 40s);
    auto result = ping->Stop();
    const int64_t after = testing::LabSupervisedPids(lab)["wg0"];
    if (!result) {
      std::printf("  %-26s %6d %8.2f ping: %s\n", step.name, applied.status, applied.seconds,
                  result.error().Text().c_str());
      continue;
    }
    std::printf("  %-26s %6d %8.2f %6lld %6lld %10lld %5lld->%-5lld %s\n", step.name,
                applied.status, applied.seconds, static_cast<long long>(result->last),
                static_cast<long long>(result->lost),
                static_cast<long long>(result->longest_gap * 50), static_cast<long long>(index),
                static_cast<long long>(after), applied.error.c_str());
  }
  live.daemon().Signal(SIGTERM);
  (void)live.daemon().Wait(30s);
}

// The supervised daemons' pids and whether each was alive when they were read.
struct Pids {
  std::map<std::string, int64_t> pids;
  std::map<std::string, bool> alive;
};

Pids PidsNow(const testing::RouterLab& lab) {
  Pids out;
  out.pids = testing::LabSupervisedPids(lab);
  for (const auto& [name, pid] : out.pids) {
    out.alive[name] = name == "wg0" ? pid > 0 : supervise::SignalProcessProbe().Alive(pid);
  }
  return out;
}

void Daemons(const std::string& who, const std::string& program) {
  const std::unique_ptr<testing::RouterLab> made = ScenarioLab(who, "daemons");
  if (!made) return;
  const testing::RouterLab& lab = *made;
  Live live(lab, program);
  if (!Started(live)) return;
  const config::Config supervised = testing::LabSupervisedConfig(true);
  const Live::Applied applied = live.Apply(supervised, "daemons");
  std::printf("  apply: %d in %.2f s %s\n", applied.status, applied.seconds, applied.error.c_str());
  std::this_thread::sleep_for(2s);
  const auto after_apply = testing::LabSupervisedPids(lab);
  PrintErrors(live.daemon());
  const auto restart_at = Clock::now();
  if (auto restarted = live.Restart(); !restarted) {
    std::printf("  restart: %s\n", restarted.error().Text().c_str());
    PrintErrors(live.daemon());
    return;
  }
  const double restart_seconds = Seconds(restart_at);
  const Pids after_restart = PidsNow(lab);
  const Live::Applied unrelated = live.Apply(testing::WithUnrelatedChange(supervised), "rule");
  std::printf("  restart to reconciled: %.2f s; firewall rule: %d in %.2f s %s\n", restart_seconds,
              unrelated.status, unrelated.seconds, unrelated.error.c_str());
  const Pids after_rule = PidsNow(lab);
  std::printf("  %-12s %10s %14s %14s\n", "daemon", "applied", "restarted", "firewall rule");
  for (const auto& [name, pid] : after_apply) {
    auto shown = [&](const Pids& now) {
      const int64_t p = now.pids.at(name);
      return std::to_string(p) + (!now.alive.at(name) ? " gone" : p == pid ? " kept" : " new ");
    };
    std::printf("  %-12s %10lld %14s %14s\n", name.c_str(), static_cast<long long>(pid),
                shown(after_restart).c_str(), shown(after_rule).c_str());
  }
  PrintErrors(live.daemon());
  live.daemon().Signal(SIGTERM);
  (void)live.daemon().Wait(30s);
}

// A system bus of the lab's own where avahi-daemon looks for it, in the lab's /run.
class LabBus {
 public:
  explicit LabBus(const testing::RouterLab& lab)
      : dir_(testing::LabDaemon::HostDir(lab, "/run") + "/dbus") {
    std::filesystem::create_directories(dir_);
    const std::string conf = lab.dir() + "/bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
                        << dir_
                        << "/system_bus_socket</listen>\n  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
                           "    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n"
                           "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n";
    const std::string arg = "--config-file=" + conf;
    const char* argv[] = {"dbus-daemon", arg.c_str(), "--nofork", "--nopidfile", nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      pid_ = 0;
    }
    for (int i = 0; i < 300 && !std::filesystem::exists(dir_ + "/system_bus_socket"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  LabBus(const LabBus&) = delete;
  LabBus& operator=(const LabBus&) = delete;
  ~LabBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    (void)::waitpid(pid_, nullptr, 0);
  }

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

// avahi-daemon as the mDNS reflector between two LANs, without a service manager (the
// manager starts and stops it itself): its pid after the apply, a restart of the daemon and
// an unrelated apply.
void MDNS(const std::string& who, const std::string& program) {
  const std::unique_ptr<testing::RouterLab> made = ScenarioLab(who, "mdns", {.wans = 1, .lans = 2});
  if (!made) return;
  const testing::RouterLab& lab = *made;
  LabBus bus(lab);
  Live live(lab, program);
  if (!Started(live)) return;
  config::Config c = testing::LabRouterConfig(0);
  config::NetworkConfig iot = c.networks[0];
  iot.id = "iot";
  iot.interface.name = "lan1";
  iot.interface.role = "opt";
  iot.interface.address = "10.77.1.1/24";
  iot.cidr = "10.77.1.0/24";
  iot.dhcp = {};
  c.networks.push_back(iot);
  c.dns.mdns = {.enabled = true, .reflector = true, .interfaces = {}};
  const std::string pid_file = testing::LabDaemon::HostDir(lab, "/run") + "/avahi-daemon/pid";
  auto pid = [&] { return supervise::ReadPIDFile(pid_file).value_or(0); };
  const Live::Applied applied = live.Apply(c, "mdns");
  std::this_thread::sleep_for(1s);
  const int64_t first = pid();
  PrintErrors(live.daemon());
  if (auto restarted = live.Restart(); !restarted) {
    std::printf("  restart: %s\n", restarted.error().Text().c_str());
  }
  const int64_t second = pid();
  PrintErrors(live.daemon());
  const Live::Applied unrelated = live.Apply(testing::WithUnrelatedChange(c), "rule");
  const int64_t third = pid();
  std::printf("  apply %d %s\n  firewall rule %d %s\n", applied.status, applied.error.c_str(),
              unrelated.status, unrelated.error.c_str());
  std::printf("  avahi-daemon: %lld, after the restart %lld, after the rule %lld\n",
              static_cast<long long>(first), static_cast<long long>(second),
              static_cast<long long>(third));
  live.daemon().Signal(SIGTERM);
  (void)live.daemon().Wait(30s);
  if (third > 0) ::kill(static_cast<pid_t>(third), SIGTERM);
}

int Main() {
  if (auto skip = testing::LabSkipReason()) {
    std::fprintf(stderr, "live-tunnel-bench: %s\n", skip->c_str());
    return 1;
  }
  const auto daemons = testing::LabBenchDaemons("build/release/src/cmd/corvane/corvane");
  const char* wanted = std::getenv("LIVE_TUNNEL_SCENARIOS");
  auto runs = [&](std::string_view name) {
    return wanted == nullptr || std::string_view(wanted).find(name) != std::string_view::npos;
  };
  for (const auto& [who, path] : daemons) {
    if (runs("tunnel")) Tunnel(who, path);
    if (runs("daemons")) Daemons(who, path);
    if (runs("mdns")) MDNS(who, path);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace corvane

int main() { return corvane::Main(); }
