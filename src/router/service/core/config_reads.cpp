// The reads every area leans on: liveness, the stored configuration, and the runtime form
// of a configuration that every validation, plan and reconcile target goes through.

#include <mutex>
#include <utility>

#include "base/format.h"
#include "router/config/config.h"
#include "router/config/default.h"
#include "router/config/normalize.h"
#include "router/service/service.h"
#include "router/store/config_store.h"

namespace corvane::service {

std::expected<service::Health, base::Error> Service::Health(const base::Context& ctx) const {
  auto stored = store_.LoadConfig(ctx);
  if (!stored) return std::unexpected(stored.error());
  // The system clock, not the service clock: liveness reports the host's real time.
  service::Health health{.status = "ok",
                         .started_at = started_at_,
                         .now = base::Time::Now().UTC(),
                         .config_present = stored->has_value(),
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

std::expected<std::pair<config::Config, bool>, base::Error> Service::GetConfig(
    const base::Context& ctx) const {
  auto stored = store_.LoadConfig(ctx);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->has_value()) return std::pair{config::Default(), false};
  return std::pair{std::move(**stored), true};
}

config::Config Service::RuntimeConfig(const config::Config& cfg) const {
  config::Config out = config::Normalize(cfg);
  if (management_listen_.empty()) return out;
  out.system.management_listen = management_listen_;
  return config::Normalize(std::move(out));
}

}  // namespace corvane::service
