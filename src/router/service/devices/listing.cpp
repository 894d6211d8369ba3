// The service's device operations: the lease report, the device inventory (recording the
// current sightings first when asked), the DNS host records and the identity listing.
// None takes a service lock; the listings share what the record in force keeps of them.
#include <utility>

#include "base/log.h"
#include "config/config.h"
#include "dhcpdns/leases/leases.h"
#include "host/storage/room.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/config_views.h"
#include "router/service/core/core.h"
#include "router/service/devices/device_listing.h"
#include "router/service/devices/devices.h"
#include "router/service/devices/identity.h"
#include "router/service/devices/inventory.h"
#include "router/service/observability/observation.h"
#include "router/store/config_store.h"

namespace corvane::service {

Devices::Devices(Core& core, Configuration& configuration)
    : core_(core),
      reads_(core.ConfigReads()),
      configuration_(configuration),
      store_(core.Store()),
      deps_(core.Dependencies()),
      now_(core.Clock()),
      logger_(core.Logger()) {}

std::expected<DHCPLeaseReport, base::Error> Devices::ListDHCPLeaseReport(
    const base::Context& ctx) const {
  Observation observed(deps_, ctx);
  return observed.Leases();
}

std::expected<std::vector<leases::Lease>, base::Error> Devices::ListDHCPLeases(
    const base::Context& ctx) const {
  auto report = ListDHCPLeaseReport(ctx);
  if (!report) return std::unexpected(report.error());
  return std::move(report->leases);
}

std::expected<DeviceList, base::Error> Devices::ListDevices(const base::Context& ctx) {
  Observation observed(deps_, ctx);
  auto listing = DeviceListingOf(observed, true);
  if (!listing) return std::unexpected(listing.error());
  return DeviceList(std::move(*listing));
}

std::expected<std::vector<Device>, base::Error> Devices::ListDeviceInventory(
    const base::Context& ctx, bool record_sightings) {
  Observation observed(deps_, ctx);
  return ListDeviceInventory(observed, record_sightings);
}

std::expected<std::vector<Device>, base::Error> Devices::ListDeviceInventory(
    Observation& observed, bool record_sightings) {
  auto listing = DeviceListingOf(observed, record_sightings);
  if (!listing) return std::unexpected(listing.error());
  return DeviceList(std::move(*listing)).ToVector();
}

std::expected<std::shared_ptr<const DeviceListing>, base::Error> Devices::DeviceListingOf(
    Observation& observed, bool record_sightings) {
  const base::Context& ctx = observed.Context();
  const auto& report = observed.Leases();
  if (!report) return std::unexpected(report.error());
  const auto& neighbors = observed.Neighbors();
  if (!neighbors) return std::unexpected(neighbors.error());
  auto views = reads_.ConfigViewsInForce(ctx);
  if (!views) return std::unexpected(views.error());
  const base::Time now = now_().UTC();
  auto list = [&]() -> Reading<std::shared_ptr<const DeviceListing>> {
    auto sightings = store_.ListDeviceObservations(ctx);
    if (!sightings) return std::unexpected(sightings.error());
    return DeviceListing::Build(
        *views,
        {.leases = report->leases, .neighbors = *neighbors, .sightings = *sightings, .now = now});
  };
  // A listing that records reads what it wrote; one that does not is the request's one.
  if (!record_sightings) return observed.DeviceListingOf(*views, list);
  // Also when nothing is active: the store's call is the listing's one write.
  auto recorded = store_.UpsertDeviceObservations(
      ctx, CurrentDeviceSightings(DeviceNetworksOf(**views), report->leases, *neighbors, now));
  // A full file system keeps the sightings from being recorded, not the listing from being
  // answered: the next listing records them.
  if (!recorded && base::Is(recorded.error(), storage::kNoRoom)) {
    if (logger_ != nullptr) {
      logger_->Warn("device sightings not recorded", {{"error", recorded.error()}});
    }
  } else if (!recorded) {
    return std::unexpected(recorded.error());
  }
  return list();
}

std::expected<std::vector<config::DNSHost>, base::Error> Devices::ListDNSHosts(
    const base::Context& ctx) const {
  auto views = reads_.ConfigViewsInForce(ctx);
  if (!views) return std::unexpected(views.error());
  return (*views)->Normal().dns.hosts;
}

std::expected<DeviceIdentityList, base::Error> Devices::ListDeviceIdentities(
    const base::Context& ctx) {
  Observation observed(deps_, ctx);
  return ListDeviceIdentities(observed);
}

std::expected<DeviceIdentityList, base::Error> Devices::ListDeviceIdentities(
    Observation& observed) {
  auto listing = DeviceListingOf(observed, false);
  if (!listing) return std::unexpected(listing.error());
  return DeviceIdentityList(std::move(*listing));
}

std::expected<std::vector<logs::Event>, base::Error> Devices::DeviceIdentityObservabilityEvents(
    const base::Context& ctx, base::Time now) {
  Observation observed(deps_, ctx);
  return DeviceIdentityObservabilityEvents(observed, now);
}

std::expected<std::vector<logs::Event>, base::Error> Devices::DeviceIdentityObservabilityEvents(
    Observation& observed, base::Time now) {
  // Observed views yield no event: the configured ones are all it reads.
  auto listing = DeviceListingOf(observed, false);
  if (!listing) return std::unexpected(listing.error());
  return DeviceIdentityEvents((*listing)->ConfiguredViews(), now);
}

}  // namespace corvane::service
