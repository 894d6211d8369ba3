#include <gtest/gtest.h>

#include <string>

#include "router/apply/executor.h"
#include "router/apply/test_plans.h"
#include "router/compile/service_payloads.h"

namespace corvane::apply {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Appliers that tell whether the host holds a payload already, as they are told to.
class HeldAppliers final : public FirewallApplier,
                           public FirewallInForce,
                           public DNSMasqApplier,
                           public DNSMasqInForce,
                           public WireGuardApplier,
                           public WireGuardInForce {
 public:
  bool ruleset = false;
  bool dnsmasq = false;
  WireGuardWork wireguard = WireGuardWork::kInterfaces;

  base::Status ApplyRuleset(const base::Context&, std::string_view) override { return {}; }
  bool RulesetInForce(std::string_view) override { return ruleset; }
  base::Status ApplyDNSMasq(const base::Context&, bool, std::string_view) override { return {}; }
  bool ArtifactInForce(const dnsmasq::Artifact&) override { return dnsmasq; }
  DNSMasqRestart RestartOf(const dnsmasq::Artifact& a) override {
    uint64_t text = 0;
    for (const dnsmasq::Instance& i : a.instances) text += i.config.size() + i.blocked.size();
    return {.text_bytes = dnsmasq || rereads ? 0 : text,
            .running_bytes = running,
            .new_processes = dnsmasq || rereads ? 0 : processes};
  }
  uint64_t running = 0;
  uint64_t processes = 0;  // instances that start beside the running ones
  bool rereads = false;  // every instance reads its changed hosts again
  base::Status ApplyWireGuard(const base::Context&, const wireguard::ConfigSet&,
                              const std::vector<std::string>&) override {
    return {};
  }
  WireGuardWork ConfigSetWork(const wireguard::ConfigSet&,
                              const std::vector<std::string>&) override {
    return wireguard;
  }
};

// A plan's host programs: its largest step's with the daemons the steps before it started,
// each step the host holds already counting its small programs alone; nothing in a dry run.
TEST(HostProgramBytes, TheLargestStepWithTheDaemonsStartedBefore) {
  dnsmasq::Artifact artifact;
  artifact.enabled = true;
  artifact.instances.resize(2);
  artifact.instances[0].enabled = true;
  artifact.instances[0].config = std::string(kMiB / 2, 'x');
  artifact.instances[1].enabled = true;
  artifact.instances[1].config = std::string(kMiB / 2, 'y');
  compile::WireGuardPayload tunnels;
  tunnels.config_set.enabled = true;
  tunnels.config_set.interfaces.resize(1);
  compile::ApplyPlan plan;
  plan.steps = {
      testplans::Step("services.dnsmasq.apply", artifact),
      testplans::Step("vpn.wireguard.apply", tunnels),
      testplans::Step("firewall.nftables.apply",
                      compile::NFTablesPayload{"inet", "vantel", std::string(kMiB, 'r')})};
  // Per MiB: dnsmasq's check 3.5 and a dnsmasq with its file 4.6 beyond the texts running,
  // which stay, and 2 MiB for each instance that starts beside them; wg-quick 36 of the
  // ruleset and wireguard-go's 8 MiB, which stay; nft 52; 2 MiB of each program's own; at
  // least 8 MiB a step. Instances that read their changed hosts again restart nothing,
  // whatever the size of their texts.
  struct Case {
    const char* name;
    bool ruleset, dnsmasq;
    WireGuardWork wireguard;
    uint64_t running;
    bool rereads;
    double want_mib;
    uint64_t processes = 0;
  };
  const Case cases[] = {
      {"nothing held", false, false, WireGuardWork::kInterfaces, 0, false, 4.6 + 8 + 52 + 2},
      {"nothing held, a new instance beside", false, false, WireGuardWork::kInterfaces, 0, false,
       4.6 + 2 + 8 + 52 + 2, 1},
      {"the ruleset held", true, false, WireGuardWork::kInterfaces, 0, false, 4.6 + 36 + 8},
      {"the ruleset and the tunnels held", true, false, WireGuardWork::kNone, 0, false, 4.6 + 8},
      // wg, ip and a wg-quick strip: no listing of the ruleset, no wireguard-go started.
      {"the ruleset held, peers changed in place", true, false, WireGuardWork::kPeers, 0, false,
       4.6 + 8},
      {"the same texts running", true, false, WireGuardWork::kNone, kMiB, false, 8},
      {"only hosts and leases changed", true, false, WireGuardWork::kNone, 0, true, 8},
      {"everything held", true, true, WireGuardWork::kNone, 0, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testplans::Rig rig;
    HeldAppliers held;
    held.ruleset = c.ruleset;
    held.dnsmasq = c.dnsmasq;
    held.wireguard = c.wireguard;
    held.running = c.running;
    held.rereads = c.rereads;
    held.processes = c.processes;
    Appliers appliers = rig.fakes.All();
    appliers.firewall = &held;
    appliers.dnsmasq = &held;
    appliers.wireguard = &held;
    const Executor linux = Executor::Linux(appliers, rig.log.logger(), rig.clock);
    EXPECT_NEAR(static_cast<double>(linux.HostProgramBytes(plan)), c.want_mib * kMiB, 4.0);
  }
  testplans::Rig rig;
  EXPECT_EQ(Executor::DryRun(rig.log.logger(), rig.clock).HostProgramBytes(plan), 0U);
  EXPECT_EQ(rig.executor.HostProgramBytes(compile::ApplyPlan{}), 0U);
}

}  // namespace
}  // namespace corvane::apply
