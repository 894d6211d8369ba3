// The plan executor: simulates an apply plan ("dry-run") or runs it step by step on the
// host ("linux") through the appliers it holds, after checking the whole plan. It never
// retries a step and never rolls anything back; undoing a failed plan is the caller's.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "router/apply/appliers.h"
#include "router/apply/result.h"

namespace corvane::compile {
struct ApplyPlan;
struct ApplyStep;
}  // namespace corvane::compile
namespace corvane::nat64 {
class Applier;
}  // namespace corvane::nat64
namespace corvane::sqm {
class Applier;
}  // namespace corvane::sqm
namespace corvane::vrrp {
class Applier;
}  // namespace corvane::vrrp
namespace corvane::flowexport {
class Applier;
}  // namespace corvane::flowexport
namespace corvane::intrusion {
class Applier;
}  // namespace corvane::intrusion

namespace corvane::apply {

// What a run gives: the result is always filled (the step records reached so far), also
// when there is an error. The error is empty after a complete run, also with degraded
// steps; otherwise it is "unsupported apply mode %q", the plan's validation error as it
// is (no step records then), or StepExecutionError for the step that stopped the run.
struct Execution {
  Result result;
  std::optional<base::Error> error;
};

// How all callers hold the executor.
class PlanExecutor {
 public:
  virtual ~PlanExecutor() = default;
  [[nodiscard]] virtual Execution Execute(const base::Context& ctx,
                                          const compile::ApplyPlan& plan) const = 0;
  [[nodiscard]] virtual apply::Mode Mode() const = 0;
};

// What running a plan takes of memory outside the daemon: the host programs its steps run
// and the daemons they start, which share the daemon's memory limit under a service
// manager. A capability of the plan executor (found with dynamic_cast), asked before a
// plan runs, for the memory budget.
class HostProgramMemory {
 public:
  virtual ~HostProgramMemory() = default;
  // The most the plan's programs hold at once, in bytes, beyond what runs on the host now;
  // 0 when nothing runs on the host.
  [[nodiscard]] virtual uint64_t HostProgramBytes(const compile::ApplyPlan& plan) const = 0;
};

// The appliers of a Linux run, borrowed: each must outlive the executor. An empty slot is
// null. interfaces, routes, sysctls, dnsmasq and firewall are required: a Linux plan is
// refused whole without one of them; an empty optional slot fails only the steps that
// need it. The dnsmasq object may also offer DNSMasqSetApplier, the interfaces object
// PlanPreflighter and NetworkManagerApplier.
struct Appliers {
  InterfaceApplier* interfaces = nullptr;
  RouteApplier* routes = nullptr;
  SysctlApplier* sysctls = nullptr;
  DNSMasqApplier* dnsmasq = nullptr;
  IPv6PDApplier* ipv6pd = nullptr;
  nat64::Applier* nat64 = nullptr;
  UnboundApplier* unbound = nullptr;
  MDNSApplier* mdns = nullptr;
  NTPApplier* ntp = nullptr;
  FirewallApplier* firewall = nullptr;
  sqm::Applier* sqm = nullptr;
  vrrp::Applier* vrrp = nullptr;
  flowexport::Applier* flow_export = nullptr;
  WireGuardApplier* wireguard = nullptr;
  intrusion::Applier* intrusion = nullptr;
};

// Calls `visit(name, slot)` for every slot of `a` in the record's order, each slot under its
// field's name and type: for a check that a runtime left no slot empty.
template <typename Visit>
void ForEachSlot(const Appliers& a, Visit&& visit) {
  static_assert(sizeof(Appliers) == 15 * sizeof(void*), "ForEachSlot must name every slot");
  visit("interfaces", a.interfaces);
  visit("routes", a.routes);
  visit("sysctls", a.sysctls);
  visit("dnsmasq", a.dnsmasq);
  visit("ipv6pd", a.ipv6pd);
  visit("nat64", a.nat64);
  visit("unbound", a.unbound);
  visit("mdns", a.mdns);
  visit("ntp", a.ntp);
  visit("firewall", a.firewall);
  visit("sqm", a.sqm);
  visit("vrrp", a.vrrp);
  visit("flow_export", a.flow_export);
  visit("wireguard", a.wireguard);
  visit("intrusion", a.intrusion);
}

// "execute %s: %s" (the safe step id and the cleaned text of `cause`), or "execute %s
// failed" when that text is empty; wraps `cause`, so that Is() finds a cancelled or
// expired context or an applier's sentinel through it.
[[nodiscard]] base::Error StepExecutionError(std::string_view step_id, const base::Error& cause);

// Never changes after construction; Execute may run on several threads at once. The
// logger (one DEBUG record per step run) and the clock (the result's times) are borrowed.
class Executor final : public PlanExecutor, public HostProgramMemory {
 public:
  // Any mode text is kept; only kModeDryRun and kModeLinux run plans.
  Executor(apply::Mode mode, Appliers appliers, const base::Logger& logger,
           const base::Clock& clock);

  // Mode "dry-run" with no appliers: every step is reported planned, nothing is called.
  [[nodiscard]] static Executor DryRun(const base::Logger& logger, const base::Clock& clock);
  // Mode "linux" over `appliers`.
  [[nodiscard]] static Executor Linux(Appliers appliers, const base::Logger& logger,
                                      const base::Clock& clock);

  [[nodiscard]] Execution Execute(const base::Context& ctx,
                                  const compile::ApplyPlan& plan) const override;
  [[nodiscard]] apply::Mode Mode() const override { return mode_; }
  // The appliers it runs steps on, as it was given them.
  [[nodiscard]] const Appliers& appliers() const { return appliers_; }

  // In a Linux run, the largest step's programs (host_memory.cpp has the measurements) and
  // the daemons the steps before it started: a check or a load of the nftables ruleset, 52
  // bytes per byte of it; dnsmasq's check, 3.5 per byte of the most one of its checks reads
  // of the instances that restart (DNSMasqInForce::RestartOf; a long block list is checked
  // in slices; an instance that reads its changed hosts again restarts nothing), and the
  // dnsmasq started with its file, 4.6 per byte beyond the texts
  // running now and a program's own 2 MiB for an instance that starts beside the running
  // ones; wg-quick's listing of every table, 36 per byte of the ruleset; at least 8 MiB
  // for any step's programs. A step whose applier tells that the host holds its payload
  // already (FirewallInForce, WireGuardInForce), or a WireGuard step that changes peers
  // alone, counts the 8 MiB alone. 0 in dry-run mode.
  [[nodiscard]] uint64_t HostProgramBytes(const compile::ApplyPlan& plan) const override;

  // The whole-plan check a Linux run makes before its first step: the required appliers,
  // step metadata, unique ids and the firewall step's place, every step's payload, then
  // the interfaces applier's PlanPreflighter when it offers one. The first problem found.
  [[nodiscard]] base::Status ValidateLinuxPlan(const base::Context& ctx,
                                               const compile::ApplyPlan& plan) const;
  // The one call (or calls) of a step on its applier; the applier's error as it is, or
  // "unsupported action %q", "invalid payload for %s" or the empty slot's message.
  [[nodiscard]] base::Status ExecuteStep(const base::Context& ctx,
                                         const compile::ApplyStep& step) const;

 private:
  [[nodiscard]] base::Status ValidateLinuxStep(const compile::ApplyStep& step) const;

  apply::Mode mode_;
  Appliers appliers_;
  const base::Logger* logger_;
  const base::Clock* clock_;
};

}  // namespace corvane::apply
