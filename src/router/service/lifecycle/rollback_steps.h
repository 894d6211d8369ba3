// The records of the steps that the rollback to a snapshot and the rollback of a pending
// live apply share (Service::ExecuteRollbackPlan, Service::CommitRollback).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "router/config/config.h"
#include "router/service/service.h"
#include "router/store/audit.h"

namespace corvane::service {

struct Service::RollbackRun {
  base::Context ctx;  // the live-apply context; the commit runs under it too
  std::optional<base::Error> error;
};

struct Service::RollbackCommit {
  const config::Config& target;
  std::optional<base::Time> expected_revision;
  std::string snapshot_reason;
  store::AuditInput audit;
  std::string_view failure_action;
  // The restore target of a failed commit when no live record is stored.
  const config::Config& fallback;
  bool fallback_allowed = false;
};

}  // namespace corvane::service
