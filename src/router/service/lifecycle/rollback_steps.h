// The records of the steps that the rollback to a snapshot and the rollback of a pending
// live apply share (Lifecycle::ExecuteRollbackPlan, Lifecycle::CommitRollback), and of the roads
// that put the host back after a failed execution or commit (Lifecycle::PutHostBack).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "router/apply/result.h"
#include "router/compile/plan.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/store/audit.h"
#include "router/store/config_record.h"

namespace corvane::service {

struct Lifecycle::RollbackRun {
  base::Context ctx;  // the live-apply context; the commit runs under it too
  std::optional<base::Error> error;
};

// How CommitRollback commits the result's configuration, the rollback's target.
struct Lifecycle::RollbackCommit {
  std::optional<base::Time> expected_revision;
  std::string snapshot_reason;
  store::AuditInput audit;
  std::string_view failure_action;
  // The restore target of a failed commit when no live record is stored.
  const config::Config& fallback;
  bool fallback_allowed = false;
  // The record the rollback planned from, in which `fallback` may lie: let go once the
  // write succeeded.
  std::shared_ptr<const std::optional<store::ConfigRecord>> base;
};

// The texts of one road that puts the host back; each middle part holds one "%v".
struct Lifecycle::RestoreTexts {
  std::string_view head;          // holds the "%w" of the failure being answered
  std::string_view compile_part;  // "; ... plan compile failed: %v"
  std::string_view execute_part;  // "; ... apply failed: %v"
  // A change of the operator's: where no configuration is in force to put back, the
  // daemons that the change starts are stopped (compile::DaemonStopPlan), so that none it
  // started stays.
  bool stop_daemons_without_target = false;
};

// Where the plan that puts the host back and its execution go.
struct Lifecycle::RestoreOutcome {
  std::optional<compile::ApplyPlan>& plan;
  std::optional<apply::Result>& execution;
};

}  // namespace corvane::service
