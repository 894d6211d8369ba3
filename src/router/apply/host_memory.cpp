// What a Linux run of a plan takes in the host programs it runs and the daemons it starts.
// Measured with the daemon in live mode in the router lab, the daemon and every program it
// starts in one memory cgroup (bench/live_memory_bench), each program's peak resident set
// (VmHWM), with dnsmasq 2.90 and nft 1.0.6:
//   - 200,000 blocked domains, a block list of 10.2 MiB (an address and a local entry per
//     name, many names to a line): a check of it whole (dnsmasq --test, the text on its
//     standard input) 34.3 MiB, 3.4 per byte of the text, which is why the manager checks a
//     long list in slices of 2 MiB; a dnsmasq started on it 35.8 MiB, 3.5 per byte, and its
//     file on /run (a tmpfs), 1 per byte: both stay, in place of the ones they replace;
//     dnsmasq's memory goes with the entries, not the lines, the factors per byte stay;
//   - a change of DNS hosts or DHCP hosts alone, which the running dnsmasq reads again: a
//     check of the new lines, within a step's least whatever the block list;
//   - the large document's table (5,000 rules, 200 sets of 250 addresses, 2.0 MiB): the
//     check and the load 101.8 MiB each, 50 per byte of the ruleset, the listing 69 MiB;
//   - wg-quick down lists every table (nft list tables): 69 MiB with that table in force,
//     34 per byte of it; wireguard-go 7.4 MiB beside. Peers changed in place run no nft
//     (but for a default route's own table) and start no wireguard-go: wg syncconf, ip and
//     the bash of wg-quick strip, a few MiB each.
// The factors are those figures with a little more, and a program's own 2 MiB; one program
// runs at a time, so they carry no share for others beside it. The steps run one after
// another: a step's programs end with it, while a daemon it starts stays through the steps
// after it.
#include <algorithm>
#include <cmath>
#include <variant>

#include "router/apply/appliers.h"
#include "router/apply/executor.h"
#include "router/compile/plan.h"

namespace corvane::apply {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Per byte of what a program reads, and a program's own besides.
constexpr double kDNSMasqCheckPerByte = 3.5;     // the check
constexpr double kDNSMasqPerByte = 4.6;          // a dnsmasq started and its file, which stay
constexpr double kNftPerByte = 52;               // a check or a load of the ruleset
constexpr double kWireGuardPerRulesetByte = 36;  // wg-quick down's listing of every table
constexpr uint64_t kProgram = 2 * kMiB;
constexpr uint64_t kWireGuardDaemon = 8 * kMiB;  // wireguard-go, which stays
// The least a step's programs take (ip, sysctl, the other daemons' checks).
constexpr uint64_t kSmallProgram = 8 * kMiB;

uint64_t Bytes(double per_byte, size_t bytes) {
  return static_cast<uint64_t>(std::ceil(per_byte * static_cast<double>(bytes)));
}

// The bytes of every text an artifact's instances are started on.
uint64_t DNSMasqTextBytes(const dnsmasq::Artifact& artifact) {
  if (artifact.instances.empty()) return artifact.enabled ? artifact.config.size() : 0;
  uint64_t bytes = 0;
  for (const dnsmasq::Instance& instance : artifact.instances) {
    if (instance.enabled) bytes += instance.config.size() + instance.blocked.size();
  }
  return bytes;
}

// One step's programs: what they take while the step runs, and what stays after it.
struct StepPrograms {
  uint64_t peak = 0;
  uint64_t stays = 0;
};

}  // namespace

uint64_t Executor::HostProgramBytes(const compile::ApplyPlan& plan) const {
  if (mode_ != kModeLinux) return 0;
  size_t ruleset_bytes = 0;
  for (const compile::ApplyStep& step : plan.steps) {
    if (const auto* p = std::get_if<compile::NFTablesPayload>(&step.payload)) {
      ruleset_bytes = std::max(ruleset_bytes, p->ruleset.size());
    }
  }
  auto* firewall = dynamic_cast<FirewallInForce*>(appliers_.firewall);
  auto* dnsmasq = dynamic_cast<DNSMasqInForce*>(appliers_.dnsmasq);
  auto* wireguard = dynamic_cast<WireGuardInForce*>(appliers_.wireguard);
  uint64_t most = 0;
  uint64_t stayed = 0;  // by the daemons the steps before started
  for (const compile::ApplyStep& step : plan.steps) {
    StepPrograms programs;
    if (const auto* p = std::get_if<compile::NFTablesPayload>(&step.payload)) {
      if (firewall == nullptr || !firewall->RulesetInForce(p->ruleset)) {
        programs.peak = Bytes(kNftPerByte, p->ruleset.size()) + kProgram;
      }
    } else if (const auto* d = std::get_if<dnsmasq::Artifact>(&step.payload)) {
      // Only the instances that restart run their texts through a check and a new process;
      // the others, in force or reading their changed hosts again, a check of a few lines.
      const DNSMasqRestart restart = dnsmasq == nullptr
                                         ? DNSMasqRestart{.text_bytes = DNSMasqTextBytes(*d)}
                                         : dnsmasq->RestartOf(*d);
      if (const uint64_t text = restart.text_bytes; text > 0) {
        // One check at a time, of one slice of a long block list at most.
        const uint64_t checked = restart.check_bytes > 0 ? restart.check_bytes : text;
        programs.peak = Bytes(kDNSMasqCheckPerByte, checked) + kProgram;
        // What the new instances take beyond the ones they replace, a program's own for
        // each that starts beside them.
        const uint64_t running = restart.running_bytes;
        programs.stays = Bytes(kDNSMasqPerByte, text > running ? text - running : 0) +
                         restart.new_processes * kProgram;
      }
    } else if (const auto* w = std::get_if<compile::WireGuardPayload>(&step.payload)) {
      const WireGuardWork work =
          wireguard == nullptr ? WireGuardWork::kInterfaces
                               : wireguard->ConfigSetWork(w->config_set, w->disable_interfaces);
      // Peers changed in place run wg, ip and a wg-quick strip: small programs.
      if (work == WireGuardWork::kInterfaces) {
        programs.peak = Bytes(kWireGuardPerRulesetByte, ruleset_bytes) + kWireGuardDaemon;
        programs.stays = kWireGuardDaemon;
      }
    }
    programs.peak = std::max(programs.peak, kSmallProgram);
    most = std::max(most, stayed + programs.peak);
    stayed += programs.stays;
  }
  return most;
}

}  // namespace corvane::apply
