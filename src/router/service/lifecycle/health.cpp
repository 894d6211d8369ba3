// Liveness: the service's start, the host's time, whether a configuration is stored, and
// whether the automatic rollback of a pending live apply keeps failing.

#include <mutex>

#include "base/format.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/core.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/store/config_record.h"

namespace corvane::service {

std::expected<service::Health, base::Error> Lifecycle::Health(const base::Context& ctx) const {
  auto stored = reads_.LoadConfigInForce(ctx);
  if (!stored) return std::unexpected(stored.error());
  // The system clock, not the service clock: liveness reports the host's real time.
  service::Health health{.status = "ok",
                         .started_at = core_.StartedAt(),
                         .now = base::Time::Now().UTC(),
                         .config_present = (*stored)->has_value(),
                         .message = {}};
  std::lock_guard lock(pending_mu_);
  if (pending_retry_) {
    // The protection against a change that cut off management is not in force.
    health.status = "degraded";
    health.message = base::Sprintf(
        "automatic rollback of the pending live apply failed %d time(s); next try at %s: %s",
        pending_retry_->failures, base::FormatRFC3339Nano(pending_retry_->next_try_at.UTC()),
        pending_retry_->last_error);
  }
  return health;
}

}  // namespace corvane::service
