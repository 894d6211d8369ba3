// What the candidate collections of one request (a listing's harvest and its current
// events, and any other listing the request makes) share: the results derived from the
// configuration record in force alone. They are kept for that one record object, so a
// collection that meets another record (any write of the configuration in between)
// derives them afresh; the request's observation (observation.h) holds them, so nothing
// outlives the request.
#pragma once

#include <optional>
#include <vector>

#include "firewall/analyze/report.h"
#include "router/config/config.h"
#include "router/service/core/config_in_force.h"
#include "router/service/observability/dns_policy.h"
#include "router/service/observability/event_builders.h"

namespace corvane::service::detail {

// Not thread-safe: one request's collections run one after the other.
class EventConfigShare {
 public:
  struct Derived {
    std::optional<DNSFilteringCounts> dns_counts;
    std::optional<std::vector<analyze::Finding>> findings;  // the firewall's, "info" left out
    std::optional<DNSQueryPolicy> query_policy;
    std::optional<config::Config> intrusion_judged;  // the default with the intrusion section
  };

  // The results kept for `record`, emptied first when they were kept for another one.
  Derived& For(const ConfigInForce::Shared& record) {
    if (record != record_) {
      record_ = record;
      derived_ = Derived{};
    }
    return derived_;
  }

 private:
  ConfigInForce::Shared record_;
  Derived derived_;
};

}  // namespace corvane::service::detail
