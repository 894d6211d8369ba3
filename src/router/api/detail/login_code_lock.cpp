/*
 * Counts wrong codes in a map under mu_, keyed by the trimmed, lower-cased user name. Each attempt
 * that Admit lets in holds a place until one call of Rejected, Accepted or Abandoned gives it
 * back. The last two also drop an entry left with no failures and no open attempts.
 */
#include "router/api/detail/login_code_lock.h"

#include "base/text.h"

namespace corvane::api::detail {

bool LoginCodeLock::Admit(std::string_view username, base::Time now) {
  const std::string name = base::ToLower(base::TrimSpace(username));
  std::lock_guard lock(mu_);
  Entry& entry = users_[name];
  if (!entry.locked_until.IsZero()) {
    if (now.Before(entry.locked_until)) return false;
    // The lock ran out: the count starts again.
    entry.failures = 0;
    entry.locked_until = base::Time();
  }
  // Open attempts count as if they will fail: with 3 failures and 2 in flight, another is refused,
  // so parallel requests cannot exceed five.
  if (entry.failures + entry.in_flight >= kMaxLoginCodeFailures) return false;
  ++entry.in_flight;
  return true;
}

void LoginCodeLock::Rejected(std::string_view username, base::Time now) {
  const std::string name = base::ToLower(base::TrimSpace(username));
  std::lock_guard lock(mu_);
  Entry& entry = users_[name];
  if (entry.in_flight > 0) --entry.in_flight;
  ++entry.failures;
  // A lock already running keeps its end; a late rejection does not extend it.
  if (entry.failures >= kMaxLoginCodeFailures && entry.locked_until.IsZero()) {
    entry.locked_until = now.Add(kLoginCodeLockDuration);
  }
}

void LoginCodeLock::Accepted(std::string_view username) {
  const std::string name = base::ToLower(base::TrimSpace(username));
  std::lock_guard lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return;
  if (it->second.in_flight > 0) --it->second.in_flight;
  it->second.failures = 0;
  it->second.locked_until = base::Time();
  DropIfIdle(name);
}

void LoginCodeLock::Abandoned(std::string_view username) {
  const std::string name = base::ToLower(base::TrimSpace(username));
  std::lock_guard lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return;
  if (it->second.in_flight > 0) --it->second.in_flight;
  DropIfIdle(name);
}

// The caller holds mu_.
void LoginCodeLock::DropIfIdle(const std::string& name) {
  auto it = users_.find(name);
  if (it != users_.end() && it->second.failures == 0 && it->second.in_flight == 0) {
    users_.erase(it);
  }
}

}  // namespace corvane::api::detail
