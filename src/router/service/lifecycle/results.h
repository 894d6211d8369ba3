// The results of the configuration lifecycle's operations: an apply, a rollback, the start-up
// reconcile, and the status of a live apply that awaits confirmation. Plain values with
// their JSON keys; filled by the lifecycle operations, which the API writes out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/json/fields.h"
#include "base/time.h"
#include "config/config.h"
#include "router/apply/result.h"
#include "router/compile/plan.h"
#include "router/store/config_record.h"
#include "router/validate/result.h"

namespace corvane::service {

// A live apply awaiting confirmation.
struct PendingLiveApply {
  bool active = false;  // false only in the answer of a successful confirmation
  base::Time updated_at;
  base::Time confirm_by;  // UTC; the zero time when the record has none
  std::string rollback_snapshot_id;
  bool rollback_available = false;
  std::string rollback_blocked_reason;
  bool expired = false;
  int64_t seconds_remaining = 0;

  bool operator==(const PendingLiveApply&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = PendingLiveApply;
    return std::tuple{F("active", &R::active),
                      F("updated_at", &R::updated_at),
                      F("confirm_by", &R::confirm_by),
                      F("rollback_snapshot_id", &R::rollback_snapshot_id),
                      F("rollback_available", &R::rollback_available),
                      F("rollback_blocked_reason", &R::rollback_blocked_reason, json::kOmitEmpty),
                      F("expired", &R::expired),
                      F("seconds_remaining", &R::seconds_remaining)};
  }
};

// What an apply worked on and did. The rollback fields hold what put the host back after a
// failed execution or a failed commit.
struct ApplyResult {
  config::Config config;  // the prepared configuration; what gets committed
  validate::Result validation;
  std::optional<compile::ApplyPlan> plan;
  std::optional<apply::Result> execution;
  std::optional<compile::ApplyPlan> rollback_plan;
  std::optional<apply::Result> rollback_execution;
  std::optional<store::Snapshot> snapshot;  // of the configuration the commit replaced
  std::optional<PendingLiveApply> pending_confirmation;

  bool operator==(const ApplyResult&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using R = ApplyResult;
    return std::tuple{F("config", &R::config),
                      F("validation", &R::validation),
                      F("plan", &R::plan, kOmitEmpty),
                      F("execution", &R::execution, kOmitEmpty),
                      F("rollback_plan", &R::rollback_plan, kOmitEmpty),
                      F("rollback_execution", &R::rollback_execution, kOmitEmpty),
                      F("snapshot", &R::snapshot, kOmitEmpty),
                      F("pending_confirmation", &R::pending_confirmation, kOmitEmpty)};
  }
};

// A rollback to a snapshot or of an unconfirmed live apply. The restore fields hold what put
// the previous configuration back after a failed execution or commit.
struct RollbackResult {
  config::Config config;  // rolled back to, after the runtime overrides
  store::Snapshot snapshot;
  std::optional<store::Snapshot> backup;
  std::optional<compile::ApplyPlan> plan;
  std::optional<apply::Result> execution;
  std::optional<compile::ApplyPlan> restore_plan;
  std::optional<apply::Result> restore_execution;

  bool operator==(const RollbackResult&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using R = RollbackResult;
    return std::tuple{F("config", &R::config),
                      F("snapshot", &R::snapshot),
                      F("backup", &R::backup, kOmitEmpty),
                      F("plan", &R::plan, kOmitEmpty),
                      F("execution", &R::execution, kOmitEmpty),
                      F("restore_plan", &R::restore_plan, kOmitEmpty),
                      F("restore_execution", &R::restore_execution, kOmitEmpty)};
  }
};

// The start-up reconcile; held in memory only (the daemon logs parts of it).
struct ReconcileResult {
  config::Config config;  // the stored configuration after the runtime overrides
  store::ConfigState state;
  bool skipped = false;
  std::string reason;
  validate::Result validation;
  std::optional<compile::ApplyPlan> plan;
  std::optional<apply::Result> execution;
  std::optional<compile::ApplyPlan> restore_plan;
  std::optional<apply::Result> restore_execution;

  bool operator==(const ReconcileResult&) const = default;
};

}  // namespace corvane::service
