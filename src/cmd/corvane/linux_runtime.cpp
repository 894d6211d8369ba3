/*
 * Builds the components of live mode as one heap-allocated block, wires them to each other by
 * reference and address, and lends pointers to them to the service's record. Applies come in
 * through the executor, which reaches the managers through its slots, while status and log reads
 * go straight to the same objects. One value flows the other way: Fill takes the memory budget out
 * of the record, and dnsmasq's room check reads it later. The record's budget therefore has to be
 * set before Fill runs.
 */
#include "cmd/corvane/linux_runtime.h"

#include "dhcpdns/dnsmasq/manager.h"
#include "dhcpdns/ipv6pd/manager.h"
#include "dhcpdns/ipv6pd/process_table.h"
#include "dhcpdns/mdns/manager.h"
#include "dhcpdns/ntp/manager.h"
#include "dhcpdns/unbound/manager.h"
#include "firewall/nft/apply.h"
#include "firewall/nft/logs.h"
#include "host/executil/look_path.h"
#include "host/executil/process_runner.h"
#include "host/memory/budget.h"
#include "host/supervise/supervise.h"
#include "ids/suricata/alerts.h"
#include "ids/suricata/manager.h"
#include "ids/suricata/rule_sources.h"
#include "network/linuxcmd/adapter.h"
#include "network/nat64/manager.h"
#include "network/sqm/manager.h"
#include "network/vrrp/manager.h"
#include "observability/flowexport/manager.h"
#include "router/apply/executor.h"
#include "router/service/service.h"
#include "vpn/wireguard/manager.h"

namespace corvane::corvane {

// Members in the order of construction: the shared runner and probes first, then the
// components in the order of the executor's slots, the executor over them, then the
// readers. Every setting is the component's own default, which is the daemon's.
struct LinuxRuntime::Parts {
  // Members are initialised in the order they are declared, whatever the order written here. The
  // dnsmasq manager receives the address of the firewall before the firewall is constructed, so
  // its constructor may keep that pointer but must not call through it. The room callback captures
  // this, which ties it to the address of this Parts.
  Parts(const base::Logger& logger, const base::Clock& clock,
        std::optional<int> daemon_oom_score_adj)
      : runner(executil::ProcessRunner::Settings{.daemon_oom_score_adj = daemon_oom_score_adj}),
        adapter(linuxcmd::New(logger, runner, probe)),
        // A restart of dnsmasq hands the router's DNS to a second instance through the
        // firewall, when the memory budget has room for it beside everything else.
        dnsmasq(
            {}, runner, probe, logger,
            dnsmasq::ManagerHooks{.turnover = &firewall,
                                  .room = [this](uint64_t bytes) { return TurnoverRoom(bytes); }}),
        ipv6pd({}, runner, probe, process_table, &executil::LookPath, logger),
        unbound({}, runner, probe, logger),
        mdns({}, runner, {}, logger),
        ntp({}, runner, probe, logger),
        nat64({}, runner, probe, logger),
        sqm({}, runner, logger),
        vrrp(vrrp::NewManager(runner, logger)),
        flow_export(flowexport::NewManager(runner, logger)),
        firewall(logger, runner),
        wireguard(wireguard::NewManager(runner, logger)),
        suricata({}, runner, probe, logger),
        executor(apply::Executor::Linux(apply::Appliers{.interfaces = &adapter,
                                                        .routes = &adapter,
                                                        .sysctls = &adapter,
                                                        .dnsmasq = &dnsmasq,
                                                        .ipv6pd = &ipv6pd,
                                                        .nat64 = &nat64,
                                                        .unbound = &unbound,
                                                        .mdns = &mdns,
                                                        .ntp = &ntp,
                                                        .firewall = &firewall,
                                                        .sqm = &sqm,
                                                        .vrrp = vrrp.get(),
                                                        .flow_export = flow_export.get(),
                                                        .wireguard = &wireguard,
                                                        .intrusion = &suricata},
                                        logger, clock)),
        kernel_logs(logger, runner, clock) {}

  // Room for dnsmasq's second instance: the service's budget, once Fill gave it.
  std::expected<std::shared_ptr<void>, std::string> TurnoverRoom(uint64_t bytes) const {
    // The null pointer returned here is still a success, so a caller must test the expected and
    // not the pointer inside it.
    if (budget == nullptr) return std::shared_ptr<void>();  // no limit known: nothing waits
    std::shared_ptr<memory::Budget::Claim> claim = budget->AcquireNow(bytes);
    if (claim->Refused()) return std::unexpected(memory::RefusalError(claim->Why()).Text());
    // The claim's type is erased, but the returned pointer still shares ownership: the claim lives
    // at least as long as the caller holds it.
    return claim;
  }

  // Borrowed, and null until Fill. It is read at each room check, not captured when the callback
  // is made.
  memory::Budget* budget = nullptr;
  executil::ProcessRunner runner;
  supervise::SignalProcessProbe probe;
  ipv6pd::ProcProcessTable process_table;
  linuxcmd::Adapter adapter;
  dnsmasq::Manager dnsmasq;
  ipv6pd::Manager ipv6pd;
  unbound::Manager unbound;
  mdns::Manager mdns;
  ntp::Manager ntp;
  nat64::Manager nat64;
  sqm::Manager sqm;
  // Held by pointer, so the executor's slot takes get(), which needs this member to be initialised
  // first.
  std::unique_ptr<vrrp::Manager> vrrp;
  std::unique_ptr<flowexport::Manager> flow_export;
  // One applier in several roles: the executor's firewall slot, dnsmasq's turnover, the counters
  // and the protection enforcer. Being declared after dnsmasq, it is also destroyed before it.
  nft::Applier firewall;
  wireguard::Manager wireguard;
  suricata::Manager suricata;
  // Must stay below every applier: its initialiser reads vrrp and flow_export, and reverse
  // destruction ends it before the objects it points to.
  apply::Executor executor;
  nft::KernelLogReader kernel_logs;
  suricata::FileAlertReader alerts{"/var/log/vantel-router/suricata/eve-*.json"};
  suricata::RuleSourceRefresher rule_sources;
};

LinuxRuntime::LinuxRuntime(const base::Logger& logger, const base::Clock& clock,
                           std::optional<int> daemon_oom_score_adj)
    : parts_(std::make_unique<Parts>(logger, clock, daemon_oom_score_adj)) {}

// Defined here because unique_ptr can only delete Parts where the type is complete.
LinuxRuntime::~LinuxRuntime() = default;

void LinuxRuntime::Fill(service::ServiceRuntime& runtime) {
  Parts& l = *parts_;
  // Copied once, so a budget put into the record afterwards goes unnoticed.
  l.budget = runtime.memory_budget;
  runtime.executor = &l.executor;
  runtime.firewall_counters = &l.firewall;
  runtime.firewall_logs = &l.kernel_logs;
  runtime.dnsmasq_processes = &l.dnsmasq;
  runtime.unbound_processes = &l.unbound;
  runtime.ntp_processes = &l.ntp;
  runtime.nat64_processes = &l.nat64;
  runtime.wire_guard_status = &l.wireguard;
  runtime.intrusion_alerts = &l.alerts;
  runtime.intrusion_processes = &l.suricata;
  runtime.intrusion_rule_sources = &l.rule_sources;
  runtime.protection_enforcer = &l.firewall;
}

}  // namespace corvane::corvane
