// The network area: the host views (interfaces, routes, connection tracking, WireGuard, the
// intrusion logs) and the single-object network changes; records in network/views.h and
// network/inputs.h, edits in network/mutations.h. The views take no lock of the service's
// and change nothing; reader errors are returned as they are.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::config {
struct StaticRoute;
struct PolicyRoute;
struct RoutingProbeProfile;
struct WANFailover;
struct WANLoadBalance;
}  // namespace corvane::config
namespace corvane::routes {
struct Route;
}  // namespace corvane::routes
namespace corvane::conntrack {
struct Report;
}  // namespace corvane::conntrack
namespace corvane::wireguard {
struct PeerStatus;
struct ClientProfile;
}  // namespace corvane::wireguard
namespace corvane::intrusion {
struct Alert;
struct NSMEvent;
struct NSMReport;
}  // namespace corvane::intrusion

namespace corvane::service {

class Core;
class ConfigReads;
class Configuration;
class Devices;
class Observation;
struct ServiceDependencies;
struct ApplyOutcome;
struct InterfaceView;
struct WireGuardClientConfigInput;
struct StaticRouteInput;
struct PolicyRouteInput;
struct RoutingProbeProfileInput;
struct WANFailoverInput;
struct WANLoadBalanceInput;
struct InterfaceAssignment;

// Every operation may be called from many tasks at once.
class Network {
 public:
  Network(Core& core, Configuration& configuration, Devices& devices);
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // The host's interfaces joined with the configured networks, then the configured-only
  // ones (present false); PPPoE passwords shown as "[redacted]".
  [[nodiscard]] std::expected<std::vector<InterfaceView>, base::Error> ListInterfaces(
      const base::Context& ctx) const;
  // The view of exactly `name` (letter case counts) and true; an empty view and false
  // when there is none.
  [[nodiscard]] std::expected<std::pair<InterfaceView, bool>, base::Error> GetInterface(
      const base::Context& ctx, std::string_view name) const;
  // The route reader's kernel routes.
  [[nodiscard]] std::expected<std::vector<routes::Route>, base::Error> ListRoutes(
      const base::Context& ctx) const;
  // The reader's own report when it offers one; else its list, read with the limit clamped
  // (500 for 0 or less, at most 5000), wrapped with that limit and status "ok".
  [[nodiscard]] std::expected<conntrack::Report, base::Error> ListConntrackReport(
      const base::Context& ctx, int64_t limit) const;
  // The status reader's peers; without one, the configured peers, none observed.
  [[nodiscard]] std::expected<std::vector<wireguard::PeerStatus>, base::Error> ListWireGuardStatus(
      const base::Context& ctx) const;
  // The same over the readings of one request's observation.
  [[nodiscard]] std::expected<std::vector<wireguard::PeerStatus>, base::Error> ListWireGuardStatus(
      Observation& observed) const;
  // The client profile of one configured peer, or the profile builder's error as it is.
  // The request's private key goes into the profile only.
  [[nodiscard]] std::expected<wireguard::ClientProfile, base::Error> WireGuardClientConfig(
      const base::Context& ctx, const WireGuardClientConfigInput& input) const;
  // Limit 100 for 0 or less, at most 1000; empty while intrusion detection is off.
  [[nodiscard]] std::expected<std::vector<intrusion::Alert>, base::Error> ListIntrusionAlerts(
      const base::Context& ctx, int64_t limit) const;
  // Limit 200 for 0 or less, at most 1000; the empty report while intrusion detection is
  // off. Each event is attributed to its local client, which lists (and so records) the
  // devices once per call.
  [[nodiscard]] std::expected<intrusion::NSMReport, base::Error> ListIntrusionNSM(
      const base::Context& ctx, int64_t limit);

  // routing_mutations.cpp, interface_mutations.cpp: the single-object network changes (edits
  // in network/mutations.h). The lists read the stored (else the default) configuration,
  // normalised, and are empty, never absent. Each change is applied as
  // Configuration::ApplyConfigEdit says, under its action: "routing.static_route.upsert",
  // "routing.policy_route.upsert", "routing.probe_profile.upsert", "routing.failover.upsert",
  // "routing.load_balance.upsert", "interface.assign".
  [[nodiscard]] std::expected<std::vector<config::StaticRoute>, base::Error> ListStaticRoutes(
      const base::Context& ctx) const;
  [[nodiscard]] std::expected<std::vector<config::PolicyRoute>, base::Error> ListPolicyRoutes(
      const base::Context& ctx) const;
  [[nodiscard]] std::expected<std::vector<config::RoutingProbeProfile>, base::Error>
  ListRoutingProbeProfiles(const base::Context& ctx) const;
  [[nodiscard]] std::expected<std::vector<config::WANFailover>, base::Error> ListWANFailover(
      const base::Context& ctx) const;
  [[nodiscard]] std::expected<std::vector<config::WANLoadBalance>, base::Error> ListWANLoadBalance(
      const base::Context& ctx) const;
  [[nodiscard]] ApplyOutcome AddStaticRoute(const base::Context& ctx, std::string_view actor,
                                            const StaticRouteInput& input);
  [[nodiscard]] ApplyOutcome AddPolicyRoute(const base::Context& ctx, std::string_view actor,
                                            const PolicyRouteInput& input);
  [[nodiscard]] ApplyOutcome AddRoutingProbeProfile(const base::Context& ctx,
                                                    std::string_view actor,
                                                    const RoutingProbeProfileInput& input);
  [[nodiscard]] ApplyOutcome AddWANFailover(const base::Context& ctx, std::string_view actor,
                                            const WANFailoverInput& input);
  [[nodiscard]] ApplyOutcome AddWANLoadBalance(const base::Context& ctx, std::string_view actor,
                                               const WANLoadBalanceInput& input);
  // Refused as an invalid configuration, nothing applied, when it would store the marker
  // "[redacted]" as a PPPoE password (the account changed, or there is none to keep).
  [[nodiscard]] ApplyOutcome AssignInterface(const base::Context& ctx, std::string_view actor,
                                             const InterfaceAssignment& assignment);

  // For the other areas (intrusion/, observability/): ListInterfaces, ListIntrusionAlerts and
  // ListIntrusionNSM over the readings of one request's observation.
  [[nodiscard]] std::expected<std::vector<InterfaceView>, base::Error> ListInterfaces(
      Observation& observed) const;
  [[nodiscard]] std::expected<std::vector<intrusion::Alert>, base::Error> ListIntrusionAlerts(
      Observation& observed, int64_t limit) const;
  [[nodiscard]] std::expected<intrusion::NSMReport, base::Error> ListIntrusionNSM(
      Observation& observed, int64_t limit);

 private:
  [[nodiscard]] std::expected<bool, base::Error> IntrusionRuntimeEnabled(
      const base::Context& ctx) const;
  // Never fails: a configuration, inventory or connection-tracking read that fails only
  // removes that way of attribution.
  [[nodiscard]] std::vector<intrusion::NSMEvent> EnrichIntrusionNSMEvents(
      Observation& observed, std::vector<intrusion::NSMEvent> events);

  Core& core_;
  const ConfigReads& reads_;
  Configuration& configuration_;
  Devices& devices_;
  const ServiceDependencies& deps_;
};

}  // namespace corvane::service
