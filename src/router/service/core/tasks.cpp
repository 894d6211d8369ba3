// The background tasks' failures, and the guard of the feed downloads.
#include "router/service/core/tasks.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "config/config.h"
#include "router/service/core/core.h"
#include "router/service/feeds/feed_readers.h"

namespace corvane::service {

// Keeps failures_ sorted by task with at most one entry for each: the binary search gives either
// the entry to replace or the place where an insert keeps the order. List depends on this, since
// it does not sort.
void ScheduledRefreshFailures::Record(Failure failure) {
  std::lock_guard lock(mu_);
  auto it =
      std::lower_bound(failures_.begin(), failures_.end(), failure.task,
                       [](const Failure& f, const std::string& task) { return f.task < task; });
  if (it != failures_.end() && it->task == failure.task) {
    *it = std::move(failure);
  } else {
    failures_.insert(it, std::move(failure));
  }
}

void ScheduledRefreshFailures::Clear(std::string_view task) {
  std::lock_guard lock(mu_);
  // Clearing a task that has no entry changes nothing, so a successful run need not check first.
  std::erase_if(failures_, [task](const Failure& f) { return f.task == task; });
}

std::vector<ScheduledRefreshFailures::Failure> ScheduledRefreshFailures::List() const {
  std::lock_guard lock(mu_);
  // The copy is made while the lock is held, so the caller reads it without one.
  return failures_;
}

RemoteFeedGuard Core::FeedGuard(const config::Config& cfg) const {
  RemoteFeedGuard guard{.nat64_prefixes = {},
                        .test_addresses = tasks_->test_addresses,
                        .ca_bundle = tasks_->ca_bundle};
  if (cfg.nat.nat64.enabled) {
    // A prefix that does not parse adds nothing, and the guard is still returned.
    if (auto prefix = netaddr::ParsePrefix(cfg.nat.nat64.prefix)) {
      guard.nat64_prefixes.push_back(prefix->Masked());
    }
  }
  return guard;
}

}  // namespace corvane::service
