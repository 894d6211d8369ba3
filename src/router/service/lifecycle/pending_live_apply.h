// What the lifecycle operations read off the stored record: whether a pending live apply
// has passed its deadline, its status, which stored configuration is in force and which
// revision a commit must still find; and the outcomes of the operations whose result is
// kept also when they fail. Pure functions; used only inside the service.
#pragma once

#include <optional>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "router/service/lifecycle/results.h"
#include "router/store/config_record.h"

namespace corvane::service {

// The answer of a confirmation: after the deadline both the status and the refusal.
struct ConfirmOutcome {
  PendingLiveApply status;
  std::optional<base::Error> error;
};

// A rollback keeps what it planned and ran also when it fails.
struct RollbackOutcome {
  RollbackResult result;
  std::optional<base::Error> error;
};

// A rollback of a pending live apply; `taken` once a pending record was found (and, where
// only expired ones count, was expired), also when its rollback then failed.
struct PendingRollbackOutcome {
  RollbackResult result;
  bool taken = false;
  std::optional<base::Error> error;
};

// True without a deadline, or when `now` is not strictly before it.
[[nodiscard]] bool PendingLiveApplyExpired(base::Time now, const store::ConfigRecord& record);

// The status of `record` at `now`, whatever its state: whole seconds remaining with the
// fraction dropped, but 1 while any time remains (0.2 s gives 1, 119.9 s gives 119);
// rollback available exactly when a snapshot id is recorded.
[[nodiscard]] PendingLiveApply PendingLiveApplyValueFromRecord(base::Time now,
                                                               const store::ConfigRecord& record);

// The status at `now` when `record` is "pending_confirmation"; none otherwise.
[[nodiscard]] std::optional<PendingLiveApply> PendingLiveApplyFromRecord(
    base::Time now, const store::ConfigRecord& record);

// The stored configuration when the record is "confirmed" or "reconciled", borrowed from
// `record`; null otherwise (also when nothing is stored).
[[nodiscard]] const config::Config* LiveConfigFromRecord(
    const std::optional<store::ConfigRecord>& record);

// The revision stamp a commit must still find: the record's, or none when nothing is
// stored (the commit then requires that nothing is stored).
[[nodiscard]] std::optional<base::Time> ExpectedUpdatedAtForCommit(
    const std::optional<store::ConfigRecord>& record);

}  // namespace corvane::service
