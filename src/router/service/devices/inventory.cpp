/*
 * Joins static leases, sightings, neighbours and leases into one device table, and turns the
 * active readings into sightings to store. Both paths ask a NetworkMembership which entries belong
 * to a non-WAN network; an empty network id means none does. Neither path touches a store or a
 * clock, so the caller passes `now` in.
 */
#include "router/service/devices/inventory.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "config/config.h"
#include "router/service/devices/detail/merge_stages.h"
#include "router/service/devices/device_table.h"
#include "router/service/ids/identifiers.h"
#include "router/service/ids/membership.h"
#include "router/store/records.h"

namespace corvane::service {
namespace {

bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

using detail::LowerMAC;

}  // namespace

std::vector<Device> MergeDeviceInventory(const DeviceInventoryInputs& in) {
  // Counts each reading as a device of its own; those that share a MAC end up as fewer, and static
  // leases are not counted.
  detail::DeviceTable table(in.sightings.size() + in.neighbors.size() + in.leases.size());
  const NetworkMembership networks(in.cfg);
  // Static leases must go in first: the first appearance fixes a device's place, and the readings
  // then replace its address.
  detail::AddStaticLeases(table, in.cfg);
  detail::AddReadings(table, in, networks);
  return table.Take();
}

std::vector<store::DeviceObservation> CurrentDeviceSightings(
    const config::Config& cfg, const std::vector<leases::Lease>& leases,
    const std::vector<neighbors::Neighbor>& neighbors, base::Time now) {
  return CurrentDeviceSightings(NetworkMembership(cfg), leases, neighbors, now);
}

std::vector<store::DeviceObservation> CurrentDeviceSightings(
    const NetworkMembership& networks, const std::vector<leases::Lease>& leases,
    const std::vector<neighbors::Neighbor>& neighbors, base::Time now) {
  std::vector<store::DeviceObservation> out;
  out.reserve(leases.size() + neighbors.size());
  for (const leases::Lease& lease : leases) {
    if (!lease.active || Blank(lease.mac) || networks.NetworkIDForIP(lease.ip).empty()) continue;
    out.push_back({.mac = LowerMAC(lease.mac),
                   .ip = lease.ip,
                   .hostname = lease.hostname,
                   .source = "dhcp",
                   .first_seen = now,
                   .last_seen = now});
  }
  for (const neighbors::Neighbor& entry : neighbors) {
    if (!entry.active || Blank(entry.mac) || networks.NetworkIDForNeighbor(entry).empty()) {
      continue;
    }
    out.push_back({.mac = LowerMAC(entry.mac),
                   .ip = entry.ip,
                   .hostname = {},
                   .source = entry.source,
                   .first_seen = now,
                   .last_seen = now});
  }
  return out;
}

}  // namespace corvane::service
