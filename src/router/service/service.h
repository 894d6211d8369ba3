// The router service: the one object through which every API request and every background
// task reaches the router's state (the store, the host readers, the plan executor and a
// little memory). Its operations are grouped by area, each area in its own folder and
// source files; this header only declares them. The HTTP boundary and the schedulers'
// timing are left to their callers.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "base/time.h"
#include "host/terminal/terminal.h"
#include "router/apply/result.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::store {
class ConfigStore;
struct ConfigRecord;
}  // namespace corvane::store
namespace corvane::compile {
struct ApplyPlan;
struct TransitionFailure;
}  // namespace corvane::compile
namespace corvane::apply {
class PlanExecutor;
}  // namespace corvane::apply
namespace corvane::interfaces {
class Reader;
class CounterReader;
}  // namespace corvane::interfaces
namespace corvane::inventory {
class Reader;
}  // namespace corvane::inventory
namespace corvane::leases {
class Reader;
}  // namespace corvane::leases
namespace corvane::neighbors {
class Reader;
struct Neighbor;
}  // namespace corvane::neighbors
namespace corvane::routes {
class Reader;
class RuleReader;
}  // namespace corvane::routes
namespace corvane::conntrack {
class Reader;
}  // namespace corvane::conntrack
namespace corvane::metrics {
class RuleCounterReader;
struct ApplyMetrics;
}  // namespace corvane::metrics
namespace corvane::nft {
class LogReader;
}  // namespace corvane::nft
namespace corvane::dnsmasq {
class QueryLogReader;
}  // namespace corvane::dnsmasq
namespace corvane::supervise {
class ProcessChecker;
}  // namespace corvane::supervise
namespace corvane::ipv6pd {
class RuntimeChecker;
}  // namespace corvane::ipv6pd
namespace corvane::wireguard {
class StatusReader;
}  // namespace corvane::wireguard
namespace corvane::intrusion {
class AlertReader;
class NSMReader;
class ProcessChecker;
class RuleSourceRefresher;
}  // namespace corvane::intrusion
namespace corvane::diagnostics {
class CommandRunner;
}  // namespace corvane::diagnostics
namespace corvane::integrity {
class Runner;
}  // namespace corvane::integrity
namespace corvane::management {
class GatewayStatusProvider;
}  // namespace corvane::management

namespace corvane::service {

namespace detail {
struct ServiceDefaults;
}  // namespace detail

class DNSHostResolver;
class DynamicDNSUpdater;
class ProtectionSetEnforcer;
struct ServiceSeams;
struct ApplyResult;
struct RollbackResult;
struct ReconcileResult;

// The readers, checkers, runners and the executor of a service, in this order. Every one
// is borrowed (its owner, the daemon's main, keeps it alive for the service's lifetime) and
// may be null ("unset"). NewWithRuntime fills some unset ones with defaults; an operation
// that meets one still unset degrades its part of the answer instead of failing. The
// dnsmasq, unbound, ntp and nat64 process checkers are the one supervised-core check.
struct ServiceDependencies {
  interfaces::Reader* interfaces = nullptr;
  inventory::Reader* access_inventory = nullptr;
  interfaces::CounterReader* interface_counters = nullptr;
  leases::Reader* dhcp_leases = nullptr;
  neighbors::Reader* neighbors = nullptr;
  routes::Reader* routes = nullptr;
  routes::RuleReader* policy_rules = nullptr;
  conntrack::Reader* conntrack = nullptr;
  apply::PlanExecutor* executor = nullptr;
  metrics::RuleCounterReader* firewall_counters = nullptr;
  nft::LogReader* firewall_logs = nullptr;
  DNSHostResolver* host_resolver = nullptr;
  dnsmasq::QueryLogReader* dns_query_logs = nullptr;
  supervise::ProcessChecker* dnsmasq_processes = nullptr;
  supervise::ProcessChecker* unbound_processes = nullptr;
  supervise::ProcessChecker* ntp_processes = nullptr;
  supervise::ProcessChecker* nat64_processes = nullptr;
  ipv6pd::RuntimeChecker* ipv6_pd_processes = nullptr;
  DynamicDNSUpdater* dynamic_dns_updater = nullptr;
  wireguard::StatusReader* wire_guard_status = nullptr;
  intrusion::AlertReader* intrusion_alerts = nullptr;
  intrusion::NSMReader* intrusion_nsm = nullptr;
  intrusion::ProcessChecker* intrusion_processes = nullptr;
  intrusion::RuleSourceRefresher* intrusion_rule_sources = nullptr;
  ProtectionSetEnforcer* protection_enforcer = nullptr;
  diagnostics::CommandRunner* diagnostics_runner = nullptr;
  integrity::Runner* network_integrity_runner = nullptr;
};

// What the daemon's start-up hands to NewWithRuntime: the dependencies and the settings.
struct ServiceRuntime : ServiceDependencies {
  bool host_terminal_enabled = false;
  std::string host_terminal_shell;  // empty: the terminal manager picks one
  terminal::Policy host_terminal_policy;
  bool allow_unsafe_firewall_apply = false;
  std::string management_listen;  // the daemon's own API address, imposed on every config
  management::GatewayStatusProvider* management_gateway = nullptr;  // borrowed; may be null
  std::chrono::nanoseconds live_apply_confirm_timeout{0};           // 0 or less: 120 s
};

// The liveness answer.
struct Health {
  std::string status;  // always "ok"
  base::Time started_at;
  base::Time now;
  bool config_present = false;

  bool operator==(const Health&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("status", &Health::status), F("started_at", &Health::started_at),
                      F("now", &Health::now), F("config_present", &Health::config_present)};
  }
};

// The plan compiler as the service calls it: compile::RouterTransitionPlan unless a test
// put another in (core/seams.h).
using TransitionPlanner =
    std::function<std::expected<compile::ApplyPlan, compile::TransitionFailure>(
        const config::Config& current, const config::Config& desired, bool has_current)>;

class Service;

// Builds the service over `store` (borrowed; it must outlive the service). Never fails: a
// dependency given is kept as it is, unset ones get their defaults (core/defaults.cpp),
// and an invalid terminal policy is kept by the terminal manager, which then refuses
// sessions. With an empty runtime the service runs in dry-run mode.
[[nodiscard]] std::unique_ptr<Service> NewWithRuntime(store::ConfigStore& store,
                                                      ServiceRuntime runtime);

// Every operation may be called from many tasks at once. Locks, always in this order:
// mu_ before pending_mu_, never the reverse; telemetry_mu_, evidence_harvest_mu_,
// failover_mu_ and load_balance_mu_ are leaf locks, held only for short field or map
// operations and never across I/O or a call into the store.
class Service {
 public:
  // Use NewWithRuntime (or, in tests, NewWithRuntimeAndSeams).
  Service(store::ConfigStore& store, ServiceRuntime runtime, ServiceSeams seams);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // "ok" with the construction time, the system clock's now and whether a configuration
  // is stored; a store error is returned as it is.
  [[nodiscard]] std::expected<service::Health, base::Error> Health(const base::Context& ctx) const;
  // The stored configuration exactly as the store returns it and true; the built-in
  // default and false when none is stored; a store error as it is.
  [[nodiscard]] std::expected<std::pair<config::Config, bool>, base::Error> GetConfig(
      const base::Context& ctx) const;
  // The neighbour reader's list, empty (never absent) when it lists none; its error as it
  // is. Takes no lock.
  [[nodiscard]] std::expected<std::vector<neighbors::Neighbor>, base::Error> ListNeighbors(
      const base::Context& ctx) const;
  // The caller's four counters, with the last recorded execution's action, duration, step
  // count and count of "failed" steps (all empty before the first).
  [[nodiscard]] metrics::ApplyMetrics ApplyMetrics(const metrics::ApplyMetrics& counters) const;

  [[nodiscard]] const ServiceDependencies& Dependencies() const { return deps_; }
  [[nodiscard]] terminal::Manager& HostTerminal() const { return *host_terminal_; }
  [[nodiscard]] std::chrono::nanoseconds LiveApplyConfirmTimeout() const {
    return live_apply_confirm_timeout_;
  }

 private:
  friend class ServiceTestPeer;

  // core/config_reads.cpp: normalised, the daemon's listen address imposed, normalised
  // again; `cfg` is not changed.
  [[nodiscard]] config::Config RuntimeConfig(const config::Config& cfg) const;
  // core/telemetry.cpp: keeps its own copy of `result` as the last execution.
  void RecordExecution(std::string_view action, const apply::Result& result);

  // lifecycle/commit_failure.cpp. All run with mu_ held by the caller and take no lock.
  // The stored configuration when it is live ("confirmed" or "reconciled"), else
  // `fallback` when allowed, through RuntimeConfig; nothing otherwise (also on a store
  // error).
  [[nodiscard]] std::optional<config::Config> LatestLivePersistedConfigOrFallback(
      const base::Context& ctx, const config::Config& fallback, bool fallback_allowed);
  // After a commit that failed behind an executed plan: in Linux mode puts the host back
  // on the live configuration, always audits the failure, and returns an error that wraps
  // `commit_err` first ("commit after network apply failed: %w[; ...]").
  [[nodiscard]] base::Error HandleApplyCommitFailure(const base::Context& ctx, ApplyResult& result,
                                                     bool live_existed, std::string_view actor,
                                                     std::string_view failure_action,
                                                     const config::Config& attempted,
                                                     const config::Config& previous_live,
                                                     const base::Error& commit_err);
  [[nodiscard]] base::Error HandleRollbackCommitFailure(
      const base::Context& ctx, RollbackResult& result, bool live_existed, std::string_view actor,
      std::string_view failure_action, const config::Config& attempted,
      const config::Config& previous_live, const base::Error& commit_err);
  [[nodiscard]] base::Error HandleReconcileCommitFailure(const base::Context& ctx,
                                                         ReconcileResult& result,
                                                         std::string_view actor,
                                                         const base::Error& commit_err,
                                                         const config::Config& reconciled);
  // The failure audits: the store's AppendAudit error as it is.
  [[nodiscard]] base::Status AuditApplyFailure(const base::Context& ctx, std::string_view actor,
                                               std::string_view action, const base::Error& err);
  [[nodiscard]] base::Status AuditCommitFailure(const base::Context& ctx, std::string_view actor,
                                                std::string_view action, const base::Error& err);
  [[nodiscard]] base::Status AuditPendingLiveApplyFailure(const base::Context& ctx,
                                                          std::string_view actor,
                                                          std::string_view action,
                                                          std::string_view summary,
                                                          const store::ConfigRecord& record,
                                                          const std::optional<base::Error>& err);
  [[nodiscard]] base::Status AuditReconcilePreflightFailure(const base::Context& ctx,
                                                            std::string_view actor,
                                                            const base::Error& err);

  struct RestoreTexts;
  struct RestoreOutcome;
  // The common road of the three handlers: `current` is the configuration the host is on,
  // `fallback` the restore target when no live record is stored and `fallback_allowed`.
  [[nodiscard]] base::Error RestoreAfterCommitFailure(
      const base::Context& ctx, const RestoreTexts& texts, const config::Config& current,
      const config::Config& fallback, bool fallback_allowed, std::string_view actor,
      std::string_view failure_action, const base::Error& commit_err, RestoreOutcome& outcome);

  store::ConfigStore& store_;
  base::Time started_at_;
  mutable std::mutex mu_;
  std::mutex evidence_harvest_mu_;
  std::optional<std::map<std::string, base::Time>> evidence_harvest_seen_;
  mutable std::shared_mutex telemetry_mu_;
  std::unique_ptr<detail::ServiceDefaults> defaults_;  // owns the default dependencies below
  ServiceDependencies deps_;
  std::unique_ptr<terminal::Manager> host_terminal_;
  bool allow_unsafe_firewall_apply_ = false;
  std::string management_listen_;
  management::GatewayStatusProvider* management_gateway_ = nullptr;
  std::optional<apply::Result> last_execution_;
  std::string last_execution_action_;
  mutable std::mutex pending_mu_;
  std::chrono::nanoseconds live_apply_confirm_timeout_{0};
  std::mutex failover_mu_;
  std::mutex load_balance_mu_;
  // Read without a lock: set at construction and never changed.
  std::function<base::Time()> now_;
  TransitionPlanner planner_;
};

}  // namespace corvane::service
