// The observability views of the configuration in force (core/config_views.h) that more
// than one listing reads: the firewall analysis, its findings the event stream shows, the
// DNS filtering counts and query policy, and the configuration the intrusion gate judges
// by. Each is built once per stored record, on first use, and shared.
#pragma once

#include <vector>

namespace corvane::analyze {
struct Finding;
struct Report;
}  // namespace corvane::analyze
namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::service {

class ConfigViews;
class DNSQueryPolicy;
struct DNSFilteringCounts;

// analyze::Config of the configuration as read (ConfigViews::AsRead).
[[nodiscard]] const analyze::Report& FirewallAnalysisOf(const ConfigViews& views);
// analyze::Config of the normal configuration: its findings without those of severity "info".
[[nodiscard]] const std::vector<analyze::Finding>& FirewallEventFindingsOf(
    const ConfigViews& views);
// CountDNSFiltering of the normal configuration.
[[nodiscard]] const DNSFilteringCounts& DNSFilteringCountsOf(const ConfigViews& views);
// The query policy of the normal configuration's DNS section, its sets viewing its lists.
[[nodiscard]] const DNSQueryPolicy& DNSQueryPolicyOf(const ConfigViews& views);
// The normalised default with the normal configuration's intrusion section swapped in
// (the default's own when nothing is stored): what the intrusion gate judges alerts by.
[[nodiscard]] const config::Config& IntrusionJudgedConfigOf(const ConfigViews& views);

}  // namespace corvane::service
