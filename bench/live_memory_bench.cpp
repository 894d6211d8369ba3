// The daemon in live mode in the router lab (testing/lab_daemon.h), the daemon and every
// child it starts (dnsmasq and its check, nft, wireguard-go, ...) in one memory cgroup
// without swap, /run a tmpfs, as a service unit's MemoryMax would hold them, through the
// work of an operator: apply the document and confirm it, add a DNS host and a static lease
// and confirm each, apply it again with one blocked name more (a restart of dnsmasq on a new
// block list) and confirm, create a snapshot, roll back to it and confirm; a LAN client takes a
// lease after the apply and asks for a blocked name after every step. Two documents, in the
// cgroups the daemon is held to:
//   shield-128, shield-192: the lab's own configuration with the DNS shield's 200,000
//     blocked names, in 128 and 192 MiB;
//   large-256: the same with the large document's 254 more networks (on veth devices),
//     2,000 leases, 5,000 rules, 200 aliases of 250 values and 100 WireGuard peers, in
//     256 MiB.
// Each step prints its answer (the status, and the error's text for any other than 2xx),
// its time, the cgroup's peak during it, the peaks of the daemon, dnsmasq, its check and
// nft, the kernel's OOM kills, and what the blocked name answered after it. Needs root and
// the lab's programs; touches only the lab's namespaces.
//   CORVANE_BIN             the daemon (default build/bench/src/cmd/corvane/corvane)
//   CORVANE_BASELINE_BIN    another daemon taken through the same scenarios after it
//   LIVE_MEMORY_SCENARIOS   the scenarios to run, comma-separated (default all three)
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/config.h"
#include "host/memory/limit.h"
#include "testing/lab_api.h"
#include "testing/lab_config.h"
#include "testing/lab_daemon.h"
#include "testing/large_document.h"
#include "testing/memory_cgroup.h"
#include "testing/netns_lab.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr std::string_view kListen = "127.0.0.1:8088";
constexpr std::string_view kBlocked = "ads0.tracker-example.net";

struct Scenario {
  std::string name;
  bool large = false;
  uint64_t limit = 0;
};

// The document of a scenario: the lab's configuration with the shield's names, and with
// the large document's networks, firewall and WireGuard for the large one; with `one_more`,
// one managed blocked name more.
std::string Document(bool large, bool one_more = false) {
  config::Config c = testing::LabRouterConfig(0);
  c.system.hostname = "bench";
  const config::Config big = testing::LargeDocument();
  c.dns.shield = big.dns.shield;
  if (one_more) {
    std::vector<std::string> names(c.dns.shield.managed_blocked_domains.begin(),
                                   c.dns.shield.managed_blocked_domains.end());
    names.emplace_back("bench-blocked.example");
    c.dns.shield.managed_blocked_domains = names;
  }
  if (large) {
    for (size_t i = 2; i < big.networks.size(); ++i) c.networks.push_back(big.networks[i]);
    c.firewall = big.firewall;
    c.vpn = big.vpn;
  }
  return config::EncodeCompact(c);
}

// ms since an arbitrary start, the same in every process of the machine.
int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The name a process is counted under: its program, and for dnsmasq's check and nft the
// arguments that say which run it is.
std::string Label(int64_t pid) {
  std::string cmdline = Slurp(base::Sprintf("/proc/%d/cmdline", pid));
  std::vector<std::string> args;
  for (std::string_view arg : base::Split(cmdline, '\0')) {
    if (!arg.empty()) args.emplace_back(arg);
  }
  if (args.empty()) return "";
  std::string program = std::filesystem::path(args[0]).filename().string();
  if (program == "dnsmasq") {
    return std::find(args.begin(), args.end(), "--test") != args.end() ? "dnsmasq --test"
                                                                       : "dnsmasq";
  }
  if (program == "nft") {
    std::string label = "nft";
    for (size_t i = 1; i < args.size() && i < 5; ++i) label += " " + args[i];
    return label;
  }
  return program;
}

uint64_t HighWaterKiB(int64_t pid) {
  std::ifstream status(base::Sprintf("/proc/%d/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// A process of its own (the lab keeps this one free of threads) that looks at every
// process of the cgroup each 10 ms and logs "<ms> <pid> <peak KiB> <label>" whenever a
// peak changes, until it is killed.
pid_t StartSampler(const std::string& cgroup, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::ofstream out(log);
  std::map<int64_t, uint64_t> seen;
  while (true) {
    std::ifstream procs(cgroup + "/cgroup.procs");
    for (int64_t p = 0; procs >> p;) {
      const uint64_t peak = HighWaterKiB(p);
      if (peak == 0 || seen[p] == peak) continue;
      seen[p] = peak;
      // Read again each time: a process may have executed another program since.
      out << NowMs() << ' ' << p << ' ' << peak << ' ' << Label(p) << '\n';
      out.flush();
    }
    ::usleep(10'000);
  }
}

// The highest peak of each label from `start` on, each process's last peak before then
// counting as its peak at the start.
std::map<std::string, uint64_t> PeaksSince(const std::string& log, int64_t start) {
  std::map<int64_t, std::pair<std::string, uint64_t>> before;
  std::map<std::string, uint64_t> peaks;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    int64_t at = 0;
    int64_t pid = 0;
    uint64_t kib = 0;
    fields >> at >> pid >> kib;
    std::string label;
    std::getline(fields, label);
    label = std::string(base::TrimSpace(label));
    // A child between its start and its program shares the daemon's memory and says so.
    if (label.empty()) continue;
    if (at < start) {
      before[pid] = {label, kib};
      continue;
    }
    before.erase(pid);
    peaks[label] = std::max(peaks[label], kib);
  }
  for (const auto& [pid, last] : before) {
    if (::kill(static_cast<pid_t>(pid), 0) == 0) {
      peaks[last.first] = std::max(peaks[last.first], last.second);
    }
  }
  return peaks;
}

// Starts every long-lived process's peak afresh, and the cgroup's on v1.
void ResetPeaks(const std::string& cgroup) {
  std::ifstream procs(cgroup + "/cgroup.procs");
  for (int64_t p = 0; procs >> p;) std::ofstream(base::Sprintf("/proc/%d/clear_refs", p)) << "5";
  std::ofstream(cgroup + "/memory.max_usage_in_bytes") << "0";
}

std::string MiB(uint64_t bytes) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f",
                static_cast<double>(bytes) / static_cast<double>(kMiB));
  return text.data();
}

// What the daemon's budget counts as used in the cgroup `cg` now: its charge less the page
// cache the kernel takes back at once.
uint64_t Used(const testing::MemoryCgroup& cg, uint64_t limit) {
  return memory::UsedBytes({.bytes = limit, .source = "", .cgroup_dir = cg.Dir(), .v2 = cg.V2()});
}

struct Outcome {
  std::string step;
  uint64_t used_before = 0;  // Used() just before the step
  int status = 0;
  std::string error;  // the answer's text when it is not 2xx, or curl's
  double seconds = 0;
  uint64_t cgroup_peak = 0;
  std::map<std::string, uint64_t> peaks_kib;
  uint64_t oom_kills = 0;
  std::string blocked;  // what the blocked name answered after the step
};

class Run {
 public:
  Run(testing::RouterLab& lab, testing::MemoryCgroup& cg, uint64_t limit, std::string log)
      : lab_(lab),
        cg_(cg),
        limit_(limit),
        log_(std::move(log)),
        api_(lab.router(), "http://" + std::string(kListen), 600s, size_t{256} << 20) {}

  // One request as a step, with its figures.
  Outcome Step(const std::string& name,
               const std::function<std::expected<testing::LabHTTPAnswer, base::Error>()>& call) {
    Outcome o;
    o.step = name;
    ResetPeaks(cg_.Dir());
    o.used_before = Used(cg_, limit_);
    const auto kills = cg_.Counters();
    const int64_t start = NowMs();
    const auto begun = Clock::now();
    auto answer = call();
    o.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    ::usleep(50'000);  // the sampler's last look
    if (answer) {
      o.status = answer->status;
      last_body_ = answer->body;
      if (o.status < 200 || o.status >= 300) o.error = answer->body.substr(0, 400);
    } else {
      o.error = answer.error().Text().substr(0, 400);
    }
    const auto after = cg_.Counters();
    o.cgroup_peak = after ? after->peak_bytes : 0;
    o.oom_kills = after && kills ? after->oom_kills - kills->oom_kills : 0;
    o.peaks_kib = PeaksSince(log_, start);
    o.blocked = Blocked();
    return o;
  }

  [[nodiscard]] std::string Blocked() const {
    if (!lease_) return "-";
    auto got = testing::RouterLab::QueryA(lab_.lan(), "10.77.0.1", std::string(kBlocked));
    if (!got) return "error: " + got.error().Text().substr(0, 80);
    return got->empty() ? "none" : (*got)[0];
  }

  testing::LabAPI& api() { return api_; }
  const std::string& last_body() const { return last_body_; }
  void LeaseTaken(std::string address) { lease_ = std::move(address); }
  [[nodiscard]] const std::optional<std::string>& lease() const { return lease_; }

 private:
  testing::RouterLab& lab_;
  testing::MemoryCgroup& cg_;
  uint64_t limit_;
  std::string log_;
  testing::LabAPI api_;
  std::string last_body_;
  std::optional<std::string> lease_;
};

bool Ok(const Outcome& o) { return o.status >= 200 && o.status < 300; }

// Confirms a pending change, as its operator would.
void ConfirmIfPending(Run& run, std::vector<Outcome>& out, const std::string& what) {
  auto active = testing::LabAPI::Jq(run.last_body(), ".pending_confirmation.active // false");
  if (!active || *active != "true") return;
  out.push_back(run.Step("confirm " + what,
                         [&] { return run.api().Post("/v1/router/config/confirm", "{}"); }));
}

std::vector<Outcome> RunScenario(const std::string& daemon_path, const Scenario& sc,
                                 const std::string& document, const std::string& changed,
                                 std::string& notes) {
  std::vector<Outcome> out;
  auto started_lab = testing::RouterLab::Start();
  if (!started_lab) {
    notes = "lab: " + started_lab.error().Text();
    return out;
  }
  testing::RouterLab& lab = **started_lab;
  if (auto dns = lab.StartWanDNS({{"www.example.test", testing::RouterLab::WanLink(0).peer_v4}});
      !dns) {
    notes = "wan dns: " + dns.error().Text();
    return out;
  }
  if (sc.large) {
    // The large document's networks are on eth2 to eth255: veth devices, as the kernel
    // here has no dummy ones.
    for (int i = 2; i < 256; ++i) {
      const std::string dev = base::Sprintf("eth%d", static_cast<int64_t>(i));
      if (auto made = lab.router().Ip({"link", "add", dev, "type", "veth", "peer", "name",
                                       base::Sprintf("peer%d", static_cast<int64_t>(i))});
          !made) {
        notes = "veth: " + made.error().Text();
        return out;
      }
    }
  }
  auto cg = testing::MemoryCgroup::Create(sc.limit);
  if (!cg) {
    notes = "cgroup: " + cg.error().Text();
    return out;
  }
  const std::string log = lab.dir() + "/peaks.log";
  const pid_t sampler = StartSampler((*cg)->Dir(), log);
  const std::string db = lab.dir() + "/data/router.db";
  auto started =
      testing::LabDaemon::Start(lab, {.program = daemon_path,
                                      .args = {"-network-apply", "-allow-lockout-risk", "-listen",
                                               std::string(kListen), "-data", db},
                                      .env = {},
                                      .memory_cgroup = cg->get()});
  if (!started) {
    notes = "daemon: " + started.error().Text();
    ::kill(sampler, SIGKILL);
    ::waitpid(sampler, nullptr, 0);
    return out;
  }
  testing::LabDaemon& daemon = **started;
  if (!daemon.WaitForOutput("msg=\"finished live startup config reconciliation\"", 120s)) {
    notes = "the daemon did not start: " + daemon.Err().substr(0, 400);
  }
  Run run(lab, **cg, sc.limit, log);
  const auto alive = [&] { return !daemon.Wait(0ms).has_value(); };

  out.push_back(run.Step("apply", [&] { return run.api().Apply(document, "live-memory-bench"); }));
  ConfirmIfPending(run, out, "apply");
  if (Ok(out.front()) && alive()) {
    auto lease = lab.RequestDhclientLease();
    if (lease) {
      run.LeaseTaken(lease->address);
      out.back().blocked = run.Blocked();
    } else {
      notes += " lease: " + lease.error().Text().substr(0, 200);
    }
  }
  if (alive()) {
    out.push_back(run.Step("dns host", [&] {
      return run.api().Post("/v1/dns/hosts",
                            R"({"hostname":"bench-nas.lab.test","address":"10.77.0.10"})");
    }));
    ConfirmIfPending(run, out, "dns host");
  }
  if (alive()) {
    out.push_back(run.Step("static lease", [&] {
      return run.api().Post(
          "/v1/dhcp/static-leases",
          R"({"network_id":"lan","mac":"02:00:00:00:00:77","ip":"10.77.0.77","hostname":"cam"})");
    }));
    ConfirmIfPending(run, out, "static lease");
  }
  if (alive()) {
    out.push_back(run.Step("a blocked name", [&] {
      return run.api().Apply(changed, "live-memory-bench: a blocked name");
    }));
    ConfirmIfPending(run, out, "a blocked name");
  }
  std::string snapshot;
  if (alive()) {
    out.push_back(run.Step("snapshot", [&] {
      return run.api().Post("/v1/router/snapshots", R"({"reason":"live-memory-bench"})");
    }));
    if (Ok(out.back()))
      snapshot = testing::LabAPI::Jq(run.last_body(), ".snapshot.id").value_or("");
  }
  if (alive() && !snapshot.empty()) {
    out.push_back(run.Step("rollback", [&] {
      return run.api().Post("/v1/router/snapshots/" + snapshot + "/rollback",
                            R"({"reason":"live-memory-bench"})");
    }));
    ConfirmIfPending(run, out, "rollback");
  }
  if (!alive()) notes += " the daemon ended: " + daemon.Err().substr(0, 200);
  if (run.lease()) {
    auto shown = lab.lan().Run({"ip", "-4", "-o", "address", "show", "dev", "eth0"});
    const bool kept = shown && shown->output.find(*run.lease() + "/") != std::string::npos;
    notes += kept ? " the LAN client kept " + *run.lease() : " the LAN client lost its lease";
  }
  const std::string stat = Slurp((*cg)->Dir() + "/memory.stat");
  for (std::string_view line : base::Split(stat, '\n')) {
    if (line.starts_with("shmem ") || line.starts_with("total_shmem ")) {
      notes +=
          " tmpfs " +
          MiB(std::strtoull(std::string(line.substr(line.find(' ') + 1)).c_str(), nullptr, 10)) +
          " MiB";
      break;
    }
  }
  (void)lab.ReleaseDhclientLease();
  daemon.Signal(SIGTERM);
  (void)daemon.Wait(30s);
  ::kill(sampler, SIGKILL);
  ::waitpid(sampler, nullptr, 0);
  return out;
}

std::string Peak(const std::map<std::string, uint64_t>& peaks, std::string_view prefix) {
  uint64_t best = 0;
  for (const auto& [label, kib] : peaks) {
    if (label == prefix || (prefix == "nft" && label.starts_with("nft "))) {
      best = std::max(best, kib);
    }
  }
  return best == 0 ? "-" : MiB(best * 1024);
}

void Print(const std::string& who, const Scenario& sc, const std::vector<Outcome>& outcomes,
           const std::string& notes) {
  std::printf("\n== %s, %s (%s MiB)\n", who.c_str(), sc.name.c_str(), MiB(sc.limit).c_str());
  std::printf("%-18s %6s %8s %8s %9s %8s %8s %8s %8s %4s %10s\n", "step", "status", "seconds",
              "used", "cgroup", "daemon", "dnsmasq", "check", "nft", "oom", "blocked");
  for (const Outcome& o : outcomes) {
    std::printf("%-18s %6d %8.1f %8s %9s %8s %8s %8s %8s %4d %10s\n", o.step.c_str(), o.status,
                o.seconds, MiB(o.used_before).c_str(), MiB(o.cgroup_peak).c_str(),
                Peak(o.peaks_kib, "corvane").c_str(), Peak(o.peaks_kib, "dnsmasq").c_str(),
                Peak(o.peaks_kib, "dnsmasq --test").c_str(), Peak(o.peaks_kib, "nft").c_str(),
                static_cast<int>(o.oom_kills), o.blocked.c_str());
    if (!o.error.empty()) std::printf("    %s\n", o.error.c_str());
    for (const auto& [label, kib] : o.peaks_kib) {
      if (label.starts_with("nft ") || label == "wg-quick") {
        std::printf("    %-30s %8s MiB\n", label.c_str(), MiB(kib * 1024).c_str());
      }
    }
  }
  std::printf("  %s\n", notes.c_str());
  std::fflush(stdout);
}

int Main() {
  if (auto skip = testing::LabSkipReason()) {
    std::fprintf(stderr, "live-memory-bench: %s\n", skip->c_str());
    return 1;
  }
  if (auto skip = testing::MemoryCgroupSkipReason()) {
    std::fprintf(stderr, "live-memory-bench: %s\n", skip->c_str());
    return 1;
  }
  const auto daemons = testing::LabBenchDaemons("build/bench/src/cmd/corvane/corvane");
  const std::vector<Scenario> all = {{"shield-128", false, 128 * kMiB},
                                     {"shield-192", false, 192 * kMiB},
                                     {"large-256", true, 256 * kMiB}};
  const char* wanted = std::getenv("LIVE_MEMORY_SCENARIOS");
  const std::string shield = Document(false);
  const std::string large = Document(true);
  const std::string shield_more = Document(false, true);
  const std::string large_more = Document(true, true);
  std::printf("documents: shield %s MiB, large %s MiB (compact JSON)\n", MiB(shield.size()).c_str(),
              MiB(large.size()).c_str());
  for (const Scenario& sc : all) {
    if (wanted != nullptr && std::string_view(wanted).find(sc.name) == std::string_view::npos) {
      continue;
    }
    for (const auto& [who, path] : daemons) {
      std::string notes;
      const auto outcomes = RunScenario(path, sc, sc.large ? large : shield,
                                        sc.large ? large_more : shield_more, notes);
      Print(who, sc, outcomes, notes);
    }
  }
  return 0;
}

}  // namespace
}  // namespace corvane

int main() { return corvane::Main(); }
