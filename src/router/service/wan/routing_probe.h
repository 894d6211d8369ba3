// What the WAN checks and the routing part of the observability report share: the probe
// settings of one failover or load-balance member, the wait argument of one ping, and the
// tests of which routing table a kernel route lies in; and the WAN DHCP recovery's
// candidates, plan and audit text. Pure functions, safe from any thread; running the
// recovery is the WAN area's (wan/dhcp_recovery.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::routes {
struct Route;
}  // namespace corvane::routes
namespace corvane::compile {
struct ApplyPlan;
}  // namespace corvane::compile

namespace corvane::service {

inline constexpr int64_t kDefaultWANProbeThreshold = 2;
inline constexpr int64_t kDefaultWANProbeTimeoutMS = 4000;

// The probe settings of one member. The thresholds and the timeout are always above 0; the
// targets are a copy of the profile's or the group's, neither trimmed nor checked here.
struct WANProbeSettings {
  std::string probe_profile;  // the group's value as given; may be empty
  std::vector<std::string> probe_targets;
  int64_t failure_threshold = kDefaultWANProbeThreshold;
  int64_t recovery_threshold = kDefaultWANProbeThreshold;
  int64_t probe_timeout_ms = kDefaultWANProbeTimeoutMS;
  std::chrono::milliseconds probe_timeout{kDefaultWANProbeTimeoutMS};

  bool operator==(const WANProbeSettings&) const = default;
};

// The settings of the first profile of `cfg` whose id is `profile_id` exactly (2, 2 and
// 4000 ms without one, and for its values of 0 or less); the group's own targets replace
// the profile's when there are any, and without targets a non-empty gateway is the one.
[[nodiscard]] WANProbeSettings ResolveWANProbeSettings(
    std::string_view profile_id, const std::vector<std::string>& group_targets,
    std::string_view gateway, const config::Config& cfg);

// The ping's "-W" argument: `timeout` rounded up to whole seconds, at least "1"; 0 or less
// reads as 4 s.
[[nodiscard]] std::string WANProbePingWaitSeconds(std::chrono::nanoseconds timeout);

// Whether the route's table (trimmed; empty reads "main", "253" "default", "254" "main",
// "255" "local", any other text as it is, case included) is "main", or `table` in decimal.
[[nodiscard]] bool RouteInMainTable(const routes::Route& route);
[[nodiscard]] bool RouteInTable(int64_t table, const routes::Route& route);

// A WAN interface whose DHCP client the recovery restarts.
struct WANDHCPRecoveryCandidate {
  std::string network_id;
  std::string interface;

  bool operator==(const WANDHCPRecoveryCandidate&) const = default;
};

// Whether some route to "0.0.0.0/0" or "default" of the main table leaves through exactly
// `interface` (gateway, metric and protocol do not matter).
[[nodiscard]] bool MainDefaultRouteForInterfacePresent(const std::vector<routes::Route>& routes,
                                                       std::string_view interface);

// The networks of `cfg` (normalised) with role "wan", mode "dhcp" and an interface name,
// not members of an enabled failover or load-balance group, that have no main default
// route in `routes`; sorted by interface name, then network id.
[[nodiscard]] std::vector<WANDHCPRecoveryCandidate> WANDHCPRecoveryCandidates(
    const std::vector<routes::Route>& routes, const config::Config& cfg);

// "network-wan-dhcp-recovery-<ns>" at `at`: per candidate a stop and an ensure step of its
// DHCP client, ids "wan-dhcp-stop-<if>" and "wan-dhcp-ensure-<if>"; risk "medium".
[[nodiscard]] compile::ApplyPlan WANDHCPRecoveryPlan(
    const std::vector<WANDHCPRecoveryCandidate>& candidates, base::Time at);

// "restarted WAN DHCP clients missing default routes: <id>/<if>, ...", sanitised.
[[nodiscard]] std::string WANDHCPRecoveryAuditSummary(
    const std::vector<WANDHCPRecoveryCandidate>& candidates);

}  // namespace corvane::service
