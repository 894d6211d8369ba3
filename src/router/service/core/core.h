// The service's core: the shared parts every area borrows (the store, the runtime's readers
// and executor, the clock, the logger, the data directory's storage, the seams of downloads
// and background tasks, the locks), and the parts it hands out beside them, each declared in
// a header of its own: the reads of the stored configuration (config_reads.h), the runtime
// form of a configuration (runtime_form.h) and the last execution (telemetry.h). The areas
// hold their own state; what the core keeps is what more than one of them reads or takes
// turns on.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "router/service/core/planner.h"
#include "router/service/core/runtime.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::store {
class ConfigStore;
}  // namespace corvane::store
namespace corvane::neighbors {
struct Neighbor;
}  // namespace corvane::neighbors

namespace corvane::service {

namespace detail {
struct ServiceDefaults;
}  // namespace detail

class ConfigInForce;
class ConfigReads;
class ExecutionLock;
class ExecutionTelemetry;
struct FeedSettings;
struct RemoteFeedGuard;
class RuntimeForm;
class ScheduledRefreshFailures;
struct ServiceSeams;

// Every operation may be called from many tasks at once. Locks of the service, always in
// this order: the configuration lock (ConfigLock) before the lifecycle's pending lock, never
// the reverse; the configuration lock before a turn of Execution(), which is held only around
// a plan's execution (and the bookkeeping of what it installed) and before the WAN area's
// member-state locks; the telemetry lock (telemetry.h), the observability area's harvest lock and
// the WAN area's member-state locks are leaf locks, held only for short field or map operations and
// never across I/O or a call into the store.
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

  // The reads of the stored configuration (config_reads.h), the runtime form of a
  // configuration (runtime_form.h) and the last execution (telemetry.h): each in a header of
  // its own, for the units that need only that.
  [[nodiscard]] service::ConfigReads& ConfigReads() const { return *reads_; }
  [[nodiscard]] const service::RuntimeForm& RuntimeForm() const { return *runtime_form_; }
  [[nodiscard]] ExecutionTelemetry& Telemetry() const { return *telemetry_; }

  // The neighbour reader's list, empty (never absent) when it lists none; its error as it
  // is. Takes no lock.
  [[nodiscard]] std::expected<std::vector<neighbors::Neighbor>, base::Error> ListNeighbors(
      const base::Context& ctx) const;
  // Where downloads for `cfg` (normalised) may connect: its NAT64 prefix when NAT64 is on,
  // and the test seams' addresses.
  [[nodiscard]] RemoteFeedGuard FeedGuard(const config::Config& cfg) const;

 private:
  store::ConfigStore& store_;
  std::unique_ptr<ConfigInForce> config_in_force_;  // the record read last, its views
  base::Time started_at_;
  mutable std::mutex mu_;
  std::unique_ptr<detail::ServiceDefaults> defaults_;  // owns the default dependencies below
  ServiceDependencies deps_;
  std::unique_ptr<ExecutionLock> execution_;            // set once
  std::unique_ptr<service::ConfigReads> reads_;         // set once, over config_in_force_
  std::unique_ptr<service::RuntimeForm> runtime_form_;  // set once
  std::unique_ptr<ExecutionTelemetry> telemetry_;       // set once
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
