// The service's core: the shared parts every area borrows (the store, the runtime's readers
// and executor, the clock, the logger, the data directory's storage, the seams of downloads
// and background tasks) and the reads every area leans on (the record in force and its views,
// the runtime form of a configuration, the last execution). The areas hold their own state;
// what the core keeps is what more than one of them reads or takes turns on.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "router/apply/result.h"
#include "router/service/core/planner.h"
#include "router/service/core/runtime.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::store {
class ConfigStore;
struct ConfigRecord;
struct WriteMark;
}  // namespace corvane::store
namespace corvane::compile {
struct ApplyPlan;
struct TransitionFailure;
}  // namespace corvane::compile
namespace corvane::neighbors {
struct Neighbor;
}  // namespace corvane::neighbors
namespace corvane::metrics {
struct ApplyMetrics;
}  // namespace corvane::metrics

namespace corvane::service {

namespace detail {
struct ServiceDefaults;
}  // namespace detail

class ConfigInForce;
class ConfigViews;
class ExecutionLock;
struct FeedSettings;
struct RemoteFeedGuard;
class ScheduledRefreshFailures;
struct ServiceSeams;

// Every operation may be called from many tasks at once. Locks of the service, always in
// this order: the configuration lock (ConfigLock) before the lifecycle's pending lock, never
// the reverse; the configuration lock before a turn of Execution(), which is held only around
// a plan's execution (and the bookkeeping of what it installed) and before the WAN area's
// member-state locks; the telemetry lock here, the observability area's harvest lock and the
// WAN area's member-state locks are leaf locks, held only for short field or map operations
// and never across I/O or a call into the store.
class Core {
 public:
  // The defaults of the unset dependencies are made here (construction.cpp); `runtime` and
  // `seams` give up what the core keeps.
  Core(store::ConfigStore& store, ServiceRuntime& runtime, ServiceSeams& seams);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  // The shared parts, set at construction and never changed: read without a lock.
  [[nodiscard]] store::ConfigStore& Store() const { return store_; }
  [[nodiscard]] const ServiceDependencies& Dependencies() const { return deps_; }
  // The service's clock (the system clock in UTC unless a test set another).
  [[nodiscard]] const std::function<base::Time()>& Clock() const { return now_; }
  [[nodiscard]] base::Time StartedAt() const { return started_at_; }
  // The daemon's logger and its data directory's storage; each may be null.
  [[nodiscard]] const base::Logger* Logger() const { return logger_; }
  [[nodiscard]] storage::DataStorage* DataStorage() const { return storage_; }
  // The daemon's own API address, imposed on every configuration; empty: none.
  [[nodiscard]] const std::string& ManagementListen() const { return management_listen_; }
  // The plan compilers: any two documents, and two documents known normal and validated.
  [[nodiscard]] const TransitionPlanner& Planner() const { return planner_; }
  [[nodiscard]] const TransitionPlanner& NormalPlanner() const { return normal_planner_; }
  // The seams of downloads and of the background tasks' waits.
  [[nodiscard]] const FeedSettings& Tasks() const { return *tasks_; }
  // The background tasks whose last run failed, for the event stream.
  [[nodiscard]] ScheduledRefreshFailures& TaskFailures() const { return *task_failures_; }
  // The configuration lock: serialises every read-modify-write of the stored configuration
  // and is held across the execution of its plan.
  [[nodiscard]] std::mutex& ConfigLock() const { return mu_; }
  // One plan at a time on the host.
  [[nodiscard]] ExecutionLock& Execution() const { return *execution_; }
  // The record read last and its views.
  [[nodiscard]] ConfigInForce& InForce() const { return *config_in_force_; }

  // The stored configuration exactly as the store returns it and true; the built-in
  // default and false when none is stored; a store error as it is. Shared, not copied: it
  // keeps the record in force (and its views) alive while it is held.
  [[nodiscard]] std::expected<std::pair<std::shared_ptr<const config::Config>, bool>, base::Error>
  GetConfig(const base::Context& ctx) const;
  // core/config_views.h: the views of the record in force, kept with it and shared by every
  // caller until the record is written; a store error as it is. Never null.
  [[nodiscard]] std::expected<std::shared_ptr<const ConfigViews>, base::Error> ConfigViewsInForce(
      const base::Context& ctx) const;
  // Drops the views of the record in force, which are kept only to answer faster and are
  // built again when next asked for: room for large work that would not fit beside them.
  void DropConfigViews() const;
  // The store's write mark (store::WriteMark): equal marks mean nothing was written in
  // between, by this daemon or another process. The store's error as it is.
  [[nodiscard]] std::expected<store::WriteMark, base::Error> StoreWriteMark(
      const base::Context& ctx) const;
  // The neighbour reader's list, empty (never absent) when it lists none; its error as it
  // is. Takes no lock.
  [[nodiscard]] std::expected<std::vector<neighbors::Neighbor>, base::Error> ListNeighbors(
      const base::Context& ctx) const;
  // The caller's four counters, with the last recorded execution's action, duration, step
  // count and count of "failed" steps (all empty before the first).
  [[nodiscard]] metrics::ApplyMetrics ApplyMetrics(const metrics::ApplyMetrics& counters) const;

  // core/config_reads.cpp: normalised, the daemon's listen address imposed, normalised
  // again; `cfg` is not changed.
  [[nodiscard]] config::Config RuntimeConfig(const config::Config& cfg) const;
  // RuntimeConfig of a document already normal: the listen address imposed only.
  [[nodiscard]] config::Config RuntimeConfigOfNormal(config::Config normal) const;
  // The same without a copy when it would change nothing (the listen address is already
  // the daemon's): `normal` itself; otherwise the runtime form, made into `made`.
  [[nodiscard]] const config::Config& RuntimeFormOfNormal(
      const config::Config& normal, std::optional<config::Config>& made) const;
  // core/config_reads.cpp: the stored record (none when nothing is stored) from memory
  // while the store has not written it and no other process has committed since it was
  // read, else read again and kept; a store error as it is, and then nothing is kept.
  // Takes no lock of the service's.
  [[nodiscard]] std::expected<std::shared_ptr<const std::optional<store::ConfigRecord>>,
                              base::Error>
  LoadConfigInForce(const base::Context& ctx) const;
  // core/telemetry.cpp: keeps its own copy of `result` as the last execution.
  void RecordExecution(std::string_view action, const apply::Result& result);
  // Where downloads for `cfg` (normalised) may connect: its NAT64 prefix when NAT64 is on,
  // and the test seams' addresses.
  [[nodiscard]] RemoteFeedGuard FeedGuard(const config::Config& cfg) const;

 private:
  store::ConfigStore& store_;
  std::unique_ptr<ConfigInForce> config_in_force_;  // the record read last, its views
  base::Time started_at_;
  mutable std::mutex mu_;
  mutable std::shared_mutex telemetry_mu_;
  std::unique_ptr<detail::ServiceDefaults> defaults_;  // owns the default dependencies below
  ServiceDependencies deps_;
  std::string management_listen_;
  std::optional<apply::Result> last_execution_;  // guarded by telemetry_mu_
  std::string last_execution_action_;            // guarded by telemetry_mu_
  std::unique_ptr<ExecutionLock> execution_;     // set once
  // Read without a lock: set at construction and never changed.
  std::function<base::Time()> now_;
  TransitionPlanner planner_;
  // planner_ for documents known normal whose validation, the transition's included, passed
  // already: a large document then gets no normalised copies. A test's planner is both.
  TransitionPlanner normal_planner_;
  std::unique_ptr<FeedSettings> tasks_;                      // set once, read only
  std::unique_ptr<ScheduledRefreshFailures> task_failures_;  // set once
  storage::DataStorage* storage_ = nullptr;                  // may be null
  const base::Logger* logger_ = nullptr;                     // may be null
};

}  // namespace corvane::service
