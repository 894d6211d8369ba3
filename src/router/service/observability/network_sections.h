// The WAN, DHCP, DNS, connection-tracking and VPN members of the observability report, and
// the default-route test the routing member shares. Pure functions of what the report
// read: no host state, no lock, no failure. Each takes the report's effective
// configuration, which is normalised already.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "dhcpdns/leases/leases.h"
#include "network/conntrack/conntrack.h"
#include "network/routes/routes.h"
#include "observability/metrics/report.h"
#include "vpn/wireguard/status.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::service {

// Some route is a main-table default route ("0.0.0.0/0" or "default") of exactly
// `interface` and `gateway` (an empty gateway matches only a route without one) and, for a
// metric of 0 or more, that metric; a negative metric accepts any.
[[nodiscard]] bool DefaultRoutePresent(const std::vector<routes::Route>& routes,
                                       std::string_view interface, std::string_view gateway,
                                       int64_t metric);

// One record per network whose interface role is "wan", in configuration order: its link
// from the interface metrics, its main-table default routes from `routes`.
[[nodiscard]] std::vector<metrics::WANMetric> BuildWANMetrics(
    const std::vector<metrics::InterfaceMetric>& interfaces,
    const std::vector<routes::Route>& routes, const config::Config& normal);

[[nodiscard]] metrics::DHCPMetrics BuildDHCPMetrics(const leases::ListResult& leases,
                                                    const config::Config& normal);

// `query_error` is the failed read of the query log, if it failed.
[[nodiscard]] metrics::DNSMetrics BuildDNSMetrics(
    const std::vector<dnsmasq::QueryLogEntry>& queries,
    const std::optional<base::Error>& query_error, const config::Config& normal);

// The DNSSEC members of the DNS section, from the unbound render of `normal`: validating
// when unbound is wanted with DNSSEC; a render error gives "degraded" under DNS-over-TLS,
// else "disabled". Pure, so one configuration revision always gives the same answer.
struct DNSSECState {
  bool validation = false;
  std::string status;
};
[[nodiscard]] DNSSECState DNSSECOfNormal(const config::Config& normal);
// BuildDNSMetrics with the DNSSEC members given.
[[nodiscard]] metrics::DNSMetrics BuildDNSMetrics(
    const std::vector<dnsmasq::QueryLogEntry>& queries,
    const std::optional<base::Error>& query_error, const config::Config& normal,
    const DNSSECState& dnssec);

[[nodiscard]] metrics::ConntrackMetrics BuildConntrackMetricsFromReport(
    const conntrack::Report& report);

// One counter per name, the largest count first, equal counts by name in byte order.
[[nodiscard]] std::vector<metrics::MetricCounter> MetricCounters(
    const std::map<std::string, int64_t, std::less<>>& counts);

[[nodiscard]] metrics::VPNMetrics BuildVPNMetrics(const std::vector<wireguard::PeerStatus>& peers,
                                                  const config::Config& normal);

}  // namespace corvane::service
