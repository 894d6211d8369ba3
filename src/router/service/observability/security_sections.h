// The security, intrusion and WAN privacy members of the observability report, and the
// rule that says whether the management API is reachable from the WAN side. Pure functions
// of what the report read; none fails. Each takes the report's effective configuration,
// which is normalised already.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/netaddr/ip.h"
#include "base/time.h"
#include "ids/intrusion/records.h"
#include "observability/metrics/report.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::service {

[[nodiscard]] metrics::SecurityMetrics BuildSecurityMetrics(const config::Config& normal);

// The intrusion settings and their enforcement ("active" only in executor mode "linux"
// with a protection-set enforcer and the response mode "block"), and each alert judged by
// the intrusion gate at `now` against the router's and the gateways' addresses. The gate
// only judges here; nothing is blocked.
struct IntrusionMetricsInputs {
  std::span<const intrusion::Alert> alerts = {};
  std::string_view executor_mode = {};
  bool has_enforcer = false;
  std::span<const netaddr::Addr> router_addresses = {};
  std::span<const netaddr::Addr> gateway_addresses = {};
  base::Time now = {};
};
[[nodiscard]] metrics::IntrusionMetrics BuildIntrusionMetrics(const IntrusionMetricsInputs& in,
                                                              const config::Config& normal);

// The score (100 less the penalties of the configuration's and the counters' findings),
// from the firewall counters that are not NAT counters, with the management API listening
// on `management_listen`.
[[nodiscard]] metrics::WANPrivacyMetrics BuildWANPrivacyMetrics(
    const std::vector<metrics::RuleCounter>& firewall, const config::Config& normal,
    std::string_view management_listen);

// True when some network has the role "wan" and `management_listen` listens on every
// address, on a host name, on an unspecified address, or on the address of a WAN
// interface; false for a loopback host and for a value without a port.
[[nodiscard]] bool RemoteManagementExposedToWAN(const config::Config& normal,
                                                std::string_view management_listen);

}  // namespace corvane::service
