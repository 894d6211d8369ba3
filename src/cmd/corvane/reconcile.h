// The start-up reconciliation of live mode: an interrupted pending live apply resumed (rolled
// back when its deadline has passed), then the stored configuration put on the host again.
// Its failures are logged; the API stays up for recovery.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace corvane::service {
class Service;
}  // namespace corvane::service

namespace corvane::corvane {

// The pending live apply's resumption first (its error returned, no reconcile then; a
// rollback it made logged as WARN "restored expired pending live apply during startup"),
// then the reconcile as actor "system" (its error returned); logs what it found: nothing
// stored, a skip with its state and reason, or the reconciled state with the step count.
[[nodiscard]] base::Status ReconcileStartupConfig(const base::Context& ctx,
                                                  service::Service& service,
                                                  const base::Logger& logger);

// The task: ReconcileStartupConfig between its start and end records; an end through the
// context's cancellation is "startup config reconciliation stopped during shutdown", any
// other failure an ERROR. Never ends the daemon.
void RunStartupReconcileTask(service::Service& service, const base::Context& ctx,
                             const base::Logger& logger);

}  // namespace corvane::corvane
