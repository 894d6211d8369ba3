// The service's device operations: the lease report, the device inventory (recording the
// current sightings first when asked), the DNS host records and the identity listing.
// None takes a service lock; each works on its own copy of the configuration.
#include <utility>

#include "dhcpdns/leases/leases.h"
#include "router/config/config.h"
#include "router/config/normalize.h"
#include "router/service/core/config_in_force.h"
#include "router/service/core/config_views.h"
#include "router/service/devices/identity.h"
#include "router/service/devices/inventory.h"
#include "router/service/observability/observation.h"
#include "router/service/service.h"
#include "router/store/config_store.h"

namespace corvane::service {

std::expected<DHCPLeaseReport, base::Error> Service::ListDHCPLeaseReport(
    const base::Context& ctx) const {
  Observation observed(deps_, ctx);
  return observed.Leases();
}

std::expected<std::vector<leases::Lease>, base::Error> Service::ListDHCPLeases(
    const base::Context& ctx) const {
  auto report = ListDHCPLeaseReport(ctx);
  if (!report) return std::unexpected(report.error());
  return std::move(report->leases);
}

std::expected<std::vector<Device>, base::Error> Service::ListDevices(const base::Context& ctx) {
  return ListDeviceInventory(ctx, true);
}

std::expected<std::vector<Device>, base::Error> Service::ListDeviceInventory(
    const base::Context& ctx, bool record_sightings) {
  Observation observed(deps_, ctx);
  return ListDeviceInventory(observed, record_sightings);
}

std::expected<std::vector<Device>, base::Error> Service::ListDeviceInventory(
    Observation& observed, bool record_sightings) {
  const base::Context& ctx = observed.Context();
  const auto& report = observed.Leases();
  if (!report) return std::unexpected(report.error());
  const auto& neighbors = observed.Neighbors();
  if (!neighbors) return std::unexpected(neighbors.error());
  auto stored = LoadConfigInForce(ctx);
  if (!stored) return std::unexpected(stored.error());
  const NormalConfigOf normal(*stored);
  const config::Config& cfg = *normal;
  const base::Time now = now_().UTC();
  if (record_sightings) {
    // Also when nothing is active: the store's call is the listing's one write.
    auto recorded = store_.UpsertDeviceObservations(
        ctx, CurrentDeviceSightings(cfg, report->leases, *neighbors, now));
    if (!recorded) return std::unexpected(recorded.error());
  }
  auto sightings = store_.ListDeviceObservations(ctx);
  if (!sightings) return std::unexpected(sightings.error());
  std::vector<Device> devices = MergeDeviceInventory({.cfg = cfg,
                                                      .leases = report->leases,
                                                      .neighbors = *neighbors,
                                                      .sightings = *sightings,
                                                      .now = now});
  AnnotateDevicesWithIdentities(devices, now, cfg);
  return devices;
}

std::expected<std::vector<config::DNSHost>, base::Error> Service::ListDNSHosts(
    const base::Context& ctx) const {
  auto views = ConfigViewsInForce(ctx);
  if (!views) return std::unexpected(views.error());
  return (*views)->Normal().dns.hosts;
}

std::expected<std::vector<DeviceIdentityView>, base::Error> Service::ListDeviceIdentities(
    const base::Context& ctx) {
  Observation observed(deps_, ctx);
  return ListDeviceIdentities(observed);
}

std::expected<std::vector<DeviceIdentityView>, base::Error> Service::ListDeviceIdentities(
    Observation& observed) {
  const base::Context& ctx = observed.Context();
  // The inventory as ListDeviceInventory(ctx, false) reads and merges it, without its
  // identity summaries: resolving reads none of them and would only compute them again.
  const auto& report = observed.Leases();
  if (!report) return std::unexpected(report.error());
  const auto& neighbors = observed.Neighbors();
  if (!neighbors) return std::unexpected(neighbors.error());
  auto stored = LoadConfigInForce(ctx);
  if (!stored) return std::unexpected(stored.error());
  auto sightings = store_.ListDeviceObservations(ctx);
  if (!sightings) return std::unexpected(sightings.error());
  const NormalConfigOf cfg(*stored);
  const std::vector<Device> devices = MergeDeviceInventory({.cfg = *cfg,
                                                            .leases = report->leases,
                                                            .neighbors = *neighbors,
                                                            .sightings = *sightings,
                                                            .now = now_().UTC()});
  return ResolveDeviceIdentities(devices, now_().UTC(), *cfg).views;
}

std::expected<std::vector<logs::Event>, base::Error> Service::DeviceIdentityObservabilityEvents(
    const base::Context& ctx, base::Time now) {
  Observation observed(deps_, ctx);
  return DeviceIdentityObservabilityEvents(observed, now);
}

std::expected<std::vector<logs::Event>, base::Error> Service::DeviceIdentityObservabilityEvents(
    Observation& observed, base::Time now) {
  auto views = ListDeviceIdentities(observed);
  if (!views) return std::unexpected(views.error());
  return DeviceIdentityEvents(*views, now);
}

}  // namespace corvane::service
