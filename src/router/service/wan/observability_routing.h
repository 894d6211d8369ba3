// What the observability report and its event stream take from the WAN checks: the event of
// one failover or load-balance member that is not "ok" (the members themselves come from
// WAN::WANFailoverMetricSnapshot and WANLoadBalanceMetricSnapshot), and the identifier
// part that those events and the report's routing findings share. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace corvane::logs {
struct Event;
}  // namespace corvane::logs
namespace corvane::metrics {
struct FailoverMemberMetric;
struct LoadBalanceMemberMetric;
}  // namespace corvane::metrics

namespace corvane::service {

// `text` trimmed and lower-cased, every run of characters other than a-z, 0-9, '.' and
// '_' one '-', no '-' at either end; "unknown" when nothing is left.
//   FailoverEventIDPart("Failover One-WAN_2") == "failover-one-wan_2"
[[nodiscard]] std::string FailoverEventIDPart(std::string_view text);

// "wan-failover-<group>-<network>" of kind "wan.failover.observed" at `at`: severity "error"
// for a member "down" or "degraded", else "warning"; its 14 fields.
[[nodiscard]] logs::Event ActiveFailoverEvent(base::Time at,
                                              const metrics::FailoverMemberMetric& member);

// "wan-load-balance-<group>-<network>" of kind "wan.load_balance.observed"; its 16 fields.
[[nodiscard]] logs::Event ActiveLoadBalanceEvent(base::Time at,
                                                 const metrics::LoadBalanceMemberMetric& member);

}  // namespace corvane::service
