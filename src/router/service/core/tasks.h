// What the service's background tasks share: the seams of their downloads and waits, and
// the list of those whose last run failed, which the event stream shows.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/netaddr/ip.h"
#include "base/time.h"

namespace corvane::service {

// The seams of the feed downloads (see RemoteFeedGuard) and of the background tasks; the
// daemon's service has the defaults construction fills in.
struct FeedSettings {
  std::vector<netaddr::Addr> test_addresses{};
  std::string ca_bundle{};
  // How a task waits: true when `ctx` ended first. The context's own wait by default.
  std::function<bool(const base::Context& ctx, std::chrono::nanoseconds wait)> wait{};
  std::string eve_log_dir{};     // the Suricata event logs the retention bounds
  std::string query_log_path{};  // the dnsmasq query log it bounds
};

// The scheduled refreshes whose last run failed (their memory refused, say), kept until one
// succeeds so that observability can say which refresh is failing and why. Safe from any
// thread.
class ScheduledRefreshFailures {
 public:
  struct Failure {
    std::string task;     // the refresh's id: "dns-shield", "ip-reputation", ...
    std::string source;   // the events' source of its area
    std::string summary;  // what its log says of the failure
    base::Time at;        // when it failed
    base::Time retry_at;  // when it is tried again
    std::string error;
  };
  void Record(Failure failure);
  void Clear(std::string_view task);
  // In the order of their ids.
  [[nodiscard]] std::vector<Failure> List() const;

 private:
  mutable std::mutex mu_;
  std::vector<Failure> failures_;  // guarded by mu_; by task
};

}  // namespace corvane::service
