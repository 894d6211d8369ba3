// What the event collection reads through views that the stream shares with the rest of
// the observability area: the DNS query log, the firewall log, the DNS blocking rule and
// the gateway monitors. One seam, so that the collection reads each as the views do.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::dnsmasq {
struct QueryLogEntry;
}  // namespace corvane::dnsmasq
namespace corvane::nft {
struct LogEntry;
}  // namespace corvane::nft
namespace corvane::metrics {
struct GatewayMetric;
}  // namespace corvane::metrics
namespace corvane::routes {
struct Route;
}  // namespace corvane::routes

namespace corvane::service {

class Service;

// The DNS queries as the query view lists them; a log not written yet is an empty list.
[[nodiscard]] std::expected<std::vector<dnsmasq::QueryLogEntry>, base::Error> EventDNSQueries(
    Service& service, const base::Context& ctx, int64_t limit);
// The firewall log entries as the log view lists them; a missing log is an error.
[[nodiscard]] std::expected<std::vector<nft::LogEntry>, base::Error> EventFirewallLogs(
    Service& service, const base::Context& ctx, int64_t limit);

// The blocked and allowed domains of one configuration, built once per collection.
struct EventDNSBlockSets {
  std::vector<std::string> blocked;
  std::vector<std::string> allowed;
};
[[nodiscard]] EventDNSBlockSets EventDNSBlockSetsOf(const config::Config& cfg);
// Whether the queried name is blocked: no allowed domain matches it and a blocked one does.
[[nodiscard]] bool EventDNSQueryBlocked(std::string_view name, const EventDNSBlockSets& sets);

// The gateway monitors of the routes and the configuration.
[[nodiscard]] std::vector<metrics::GatewayMetric> EventGatewayMonitors(
    const std::vector<routes::Route>& routes, const config::Config& cfg);

}  // namespace corvane::service
