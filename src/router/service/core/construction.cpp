// Construction of the service: the runtime's dependencies, and a default for each unset one
// that has one, in an order where later defaults build on earlier fields.

#include <chrono>
#include <memory>
#include <utility>

#include "access/inventory/inventory.h"
#include "base/clock.h"
#include "base/log.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "dhcpdns/dyndns/engine.h"
#include "dhcpdns/leases/leases.h"
#include "diagnostics/diagnostics.h"
#include "host/terminal/terminal.h"
#include "ids/suricata/alerts.h"
#include "ids/suricata/eve_files.h"
#include "ids/suricata/nsm.h"
#include "integrity/run.h"
#include "network/conntrack/conntrack.h"
#include "network/interfaces/interfaces.h"
#include "network/routes/routes.h"
#include "router/apply/executor.h"
#include "router/compile/router_transition.h"
#include "router/service/core/config_in_force.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/core.h"
#include "router/service/core/empty_readers.h"
#include "router/service/core/execution_lock.h"
#include "router/service/core/runtime_form.h"
#include "router/service/core/seams.h"
#include "router/service/core/tasks.h"
#include "router/service/core/telemetry.h"
#include "router/service/dns/resolver.h"
#include "router/service/service.h"
// Every area, as the service builds them.
#include "router/service/accounts/accounts.h"
#include "router/service/aliases/aliases.h"
#include "router/service/config/configuration.h"
#include "router/service/devices/devices.h"
#include "router/service/feeds/feeds.h"
#include "router/service/intrusion/intrusion.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/management/management.h"
#include "router/service/memory/memory.h"
#include "router/service/mesh/mesh.h"
#include "router/service/network/network.h"
#include "router/service/observability/observability.h"
#include "router/service/safety/safety.h"
#include "router/service/storage/storage.h"
#include "router/service/wan/wan.h"

namespace corvane::service {

namespace detail {

// The defaults the service made itself; each is made only when its field was unset.
struct ServiceDefaults {
  // Each pointer stays null when the runtime supplied that field. The service's dependencies hold
  // plain pointers to the objects owned here, so this struct has to live as long as they are used.
  std::unique_ptr<interfaces::OSReader> interfaces;
  std::unique_ptr<inventory::OSReader> access_inventory;
  std::unique_ptr<routes::OSReader> routes;
  std::unique_ptr<EmptyPolicyRuleReader> policy_rules;
  std::unique_ptr<conntrack::OSReader> conntrack;
  std::unique_ptr<leases::FileReader> dhcp_leases;
  std::unique_ptr<EmptyNeighborReader> neighbors;
  // The dry-run executor logs through the process-wide logger on standard output.
  base::StdoutLogSink log_sink;
  base::SystemClock clock;
  // Must stay below the sink and the clock: members are initialised in declaration order, and the
  // logger is constructed from both.
  base::Logger logger{log_sink, clock};
  // Stays below the logger and the clock it is built from. Members are destroyed in reverse order,
  // so the executor goes first.
  std::unique_ptr<apply::Executor> executor;
  std::unique_ptr<dnsmasq::FileQueryLogReader> dns_query_logs;
  std::unique_ptr<SystemDNSHostResolver> host_resolver;
  std::unique_ptr<suricata::FileAlertReader> intrusion_alerts;
  std::unique_ptr<suricata::FileNSMReader> intrusion_nsm;
  std::unique_ptr<diagnostics::OSRunner> diagnostics_runner;
  // Declared after `interfaces` so that the engine is destroyed before a default reader it was
  // given.
  std::unique_ptr<dyndns::Engine> dynamic_dns_updater;  // over `interfaces` or the given one
  std::unique_ptr<integrity::Engine> network_integrity_runner;
};

}  // namespace detail

namespace {

// Shared by the interface and inventory readers, so both defaults look at the same device tree.
constexpr const char* kSysfsNet = "/sys/class/net";

// Makes `slot`'s default with `make` when the runtime left it unset; a given one stays.
template <typename Field, typename Owned, typename Make>
void Default(Field*& slot, std::unique_ptr<Owned>& owned, Make make) {
  // A given object remains the caller's: `owned` stays null and nothing here frees it, so it must
  // outlive the service. With `runtime.routes = &r`, for example, `deps.routes` remains `&r` and
  // `own.routes` remains empty.
  if (slot != nullptr) return;
  owned = make();
  // The field gets a plain pointer while `owned` keeps the object alive. Field is usually an
  // interface type and Owned the concrete reader, so this also converts to the base.
  slot = owned.get();
}

// The interface, inventory, route, rule and conntrack readers (steps 1 to 5).
void DefaultHostReaders(ServiceDependencies& deps, detail::ServiceDefaults& own) {
  // Comes first because the interface counters and the dynamic DNS engine are later derived from
  // whatever `deps.interfaces` holds by then, given or default.
  Default(deps.interfaces, own.interfaces, [] {
    auto reader = std::make_unique<interfaces::OSReader>();
    reader->sysfs_root = kSysfsNet;
    return reader;
  });
  Default(deps.access_inventory, own.access_inventory, [] {
    auto reader = std::make_unique<inventory::OSReader>();
    reader->sysfs_root = kSysfsNet;
    return reader;
  });
  // Has to be settled before the policy rules below, which are looked for on this same object.
  Default(deps.routes, own.routes, [] {
    auto reader = std::make_unique<routes::OSReader>();
    reader->proc_route_path = "/proc/net/route";
    return reader;
  });
  // A routes reader may also implement RuleReader; the cast then finds that side of the same
  // object, so routes and rules come from one source. It yields null when the reader has no rules.
  // A rule reader given by the runtime skips this step and wins over the routes reader.
  if (deps.policy_rules == nullptr)
    deps.policy_rules = dynamic_cast<routes::RuleReader*>(deps.routes);
  // Takes effect only if the cast above found nothing, so `policy_rules` is never null after this
  // call and its users need no null check.
  Default(deps.policy_rules, own.policy_rules,
          [] { return std::make_unique<EmptyPolicyRuleReader>(); });
  Default(deps.conntrack, own.conntrack, [] {
    auto reader = std::make_unique<conntrack::OSReader>();
    reader->paths = {"/proc/net/nf_conntrack", "/proc/net/ip_conntrack"};
    reader->count_path = "/proc/sys/net/netfilter/nf_conntrack_count";
    reader->max_path = "/proc/sys/net/netfilter/nf_conntrack_max";
    reader->command = "conntrack";
    return reader;
  });
}

// Steps 6 to 16.
void DefaultServiceReaders(ServiceDependencies& deps, detail::ServiceDefaults& own) {
  Default(deps.dhcp_leases, own.dhcp_leases,
          [] { return std::make_unique<leases::FileReader>(""); });
  Default(deps.neighbors, own.neighbors, [] { return std::make_unique<EmptyNeighborReader>(); });
  // Without a given executor the service only does dry runs, so a runtime that forgets to set one
  // does not change the host. The lambda captures `own` by reference because the executor is built
  // from the logger and clock in that same struct.
  Default(deps.executor, own.executor, [&own] {
    return std::make_unique<apply::Executor>(apply::Executor::DryRun(own.logger, own.clock));
  });
  // Unlike the fields around it, this one has no fallback object. It stays null when the interface
  // reader does not implement CounterReader, so code that uses the counters must allow for null.
  if (deps.interface_counters == nullptr) {
    deps.interface_counters = dynamic_cast<interfaces::CounterReader*>(deps.interfaces);
  }
  // The readers with no settings read their own default files.
  Default(deps.dns_query_logs, own.dns_query_logs,
          [] { return std::make_unique<dnsmasq::FileQueryLogReader>(); });
  // The platform resolver as fallback, 5 s per exchange: the resolver's own defaults.
  Default(deps.host_resolver, own.host_resolver,
          [] { return std::make_unique<SystemDNSHostResolver>(); });
  Default(deps.intrusion_alerts, own.intrusion_alerts,
          [] { return std::make_unique<suricata::FileAlertReader>(); });
  Default(deps.intrusion_nsm, own.intrusion_nsm,
          [] { return std::make_unique<suricata::FileNSMReader>(); });
  Default(deps.diagnostics_runner, own.diagnostics_runner,
          [] { return std::make_unique<diagnostics::OSRunner>(); });
  // Default endpoints, the platform's CA store and the system clock.
  Default(deps.dynamic_dns_updater, own.dynamic_dns_updater,
          [&deps] { return std::make_unique<dyndns::Engine>(deps.interfaces); });
  // The public resolvers and endpoint, the system roots and 5 s probe budgets.
  Default(deps.network_integrity_runner, own.network_integrity_runner,
          [] { return std::make_unique<integrity::Engine>(); });
}

}  // namespace

// Takes `runtime` and `seams` by reference and moves only some of their fields out, because
// Service reads others from the same two objects afterwards. ConfigReads is built over
// `*config_in_force_`, so that member must be declared before `reads_`; members are initialised in
// declaration order, whatever the order written here.
Core::Core(store::ConfigStore& store, ServiceRuntime& runtime, ServiceSeams& seams)
    : store_(store),
      config_in_force_(std::make_unique<ConfigInForce>()),
      defaults_(std::make_unique<detail::ServiceDefaults>()),
      deps_(static_cast<const ServiceDependencies&>(runtime)),
      execution_(std::make_unique<ExecutionLock>()),
      reads_(std::make_unique<service::ConfigReads>(store, *config_in_force_)),
      runtime_form_(std::make_unique<service::RuntimeForm>(std::move(runtime.management_listen))),
      telemetry_(std::make_unique<ExecutionTelemetry>()) {
  // Fills `deps_`, the copy made above, and not the caller's runtime. The host readers go first
  // because the service readers cast or pass on `deps.interfaces`.
  DefaultHostReaders(deps_, *defaults_);
  DefaultServiceReaders(deps_, *defaults_);
  // Read from the real clock even when `seams.now` is set, so a replaced clock affects `now_` but
  // not the start time.
  started_at_ = base::Time::Now().UTC();
  now_ = seams.now ? std::move(seams.now) : [] { return base::Time::Now().UTC(); };
  // Copies the planner seam, since the assignment to `planner_` below moves it away; swapping the
  // two would leave this one testing an emptied seam. With a seam set both planners are the same
  // function, and without one each gets its own compile function.
  normal_planner_ = seams.planner ? seams.planner
                                  : TransitionPlanner(&compile::RouterTransitionPlanOfValidNormal);
  planner_ =
      seams.planner ? std::move(seams.planner) : TransitionPlanner(&compile::RouterTransitionPlan);
  // `scheduler_wait` is copied here and not moved, because Service hands the same seam to WAN
  // after Core is built. Without it, waiting goes through the context's own WaitFor. An empty log
  // directory or query log path selects the constant of the matching reader.
  tasks_ = std::make_unique<FeedSettings>(FeedSettings{
      .test_addresses = std::move(seams.feed_test_addresses),
      .ca_bundle = std::move(seams.feed_ca_bundle),
      .wait = seams.scheduler_wait
                  ? seams.scheduler_wait
                  : [](const base::Context& ctx,
                       std::chrono::nanoseconds wait) { return ctx.WaitFor(wait); },
      .eve_log_dir = seams.eve_log_dir.empty() ? std::string(suricata::kEVELogDir)
                                               : std::move(seams.eve_log_dir),
      .query_log_path = seams.dns_query_log.empty() ? std::string(dnsmasq::kQueryLogPath)
                                                    : std::move(seams.dns_query_log)});
  task_failures_ = std::make_unique<ScheduledRefreshFailures>();
  // Storage and logger are taken as the runtime gives them, with no default made. This logger is
  // separate from the one in ServiceDefaults, which goes to the default executor.
  storage_ = runtime.storage;
  logger_ = runtime.logger;
}

// Defined here because ServiceDefaults is complete only in this file, and destroying the
// unique_ptr to it needs the full type.
Core::~Core() = default;

// Builds the areas from the bottom up: each receives references to the core and to areas made
// before it, so the member declarations must keep this order. Feeds, for instance, must exist
// before Aliases, and Observability comes after the eight areas it reads. Core receives `runtime`
// and `seams` as lvalues, which leaves fields such as `memory_budget` and `verify_password` for
// the initialisers that follow. A new area belongs after everything it dereferences.
Service::Service(store::ConfigStore& store, ServiceRuntime runtime, ServiceSeams seams)
    : core_(std::make_unique<Core>(store, runtime, seams)),
      memory_(std::make_unique<Memory>(*core_, runtime.memory_budget)),
      storage_(std::make_unique<Storage>(*core_)),
      safety_(std::make_unique<Safety>(*core_, runtime.allow_unsafe_firewall_apply)),
      wan_(std::make_unique<WAN>(*core_, *memory_, *storage_, std::move(seams.scheduler_wait))),
      lifecycle_(std::make_unique<Lifecycle>(*core_, *memory_, *storage_, *safety_, *wan_,
                                             runtime.live_apply_confirm_timeout,
                                             std::move(seams.rollback_retry_delay))),
      configuration_(
          std::make_unique<Configuration>(*core_, *memory_, *storage_, *safety_, *lifecycle_)),
      devices_(std::make_unique<Devices>(*core_, *configuration_)),
      network_(std::make_unique<Network>(*core_, *configuration_, *devices_)),
      intrusion_(std::make_unique<Intrusion>(*core_, *storage_)),
      feeds_(std::make_unique<Feeds>(*core_, *memory_, *storage_, *configuration_)),
      aliases_(std::make_unique<Aliases>(*core_, *memory_, *storage_, *configuration_, *feeds_)),
      mesh_(std::make_unique<Mesh>(*core_, *configuration_, *devices_)),
      management_(std::make_unique<Management>(runtime.management_gateway)),
      observability_(std::make_unique<Observability>(*core_, *storage_, *wan_, *lifecycle_,
                                                     *devices_, *network_, *intrusion_, *feeds_,
                                                     *management_)),
      accounts_(std::make_unique<Accounts>(
          *core_, runtime.host_terminal_enabled, runtime.host_terminal_shell,
          runtime.host_terminal_policy, std::move(seams.verify_password))) {}

// Members are destroyed in reverse declaration order, so an area goes before the areas it was
// built on, and the core goes last.
Service::~Service() = default;

const ConfigReads& Service::reads() const { return core_->ConfigReads(); }

const ExecutionTelemetry& Service::telemetry() const { return core_->Telemetry(); }

// Passes default seams, so Core uses its fallback for each seam that is unset.
std::unique_ptr<Service> NewWithRuntime(store::ConfigStore& store, ServiceRuntime runtime) {
  return NewWithRuntimeAndSeams(store, std::move(runtime), ServiceSeams{});
}

// The store is passed by reference and stays the caller's, so it must outlive the returned
// service, as must every object the runtime points to.
std::unique_ptr<Service> NewWithRuntimeAndSeams(store::ConfigStore& store, ServiceRuntime runtime,
                                                ServiceSeams seams) {
  return std::make_unique<Service>(store, std::move(runtime), std::move(seams));
}

}  // namespace corvane::service
