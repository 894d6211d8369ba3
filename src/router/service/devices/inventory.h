// The device inventory's merge: static leases, stored sightings, neighbour entries and
// DHCP leases of the router's non-WAN networks joined into one device list, and the
// sightings a listing records. Pure: the readers and the store stay with the service
// (Devices::ListDevices); safe from any thread.
#pragma once

#include <vector>

#include "base/time.h"
#include "router/service/devices/records.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::store {
struct DeviceObservation;
}  // namespace corvane::store

namespace corvane::service {

class NetworkMembership;

// What the inventory is merged from; `cfg` normalised, sightings in store order.
struct DeviceInventoryInputs {
  const config::Config& cfg;
  const std::vector<leases::Lease>& leases;
  const std::vector<neighbors::Neighbor>& neighbors;
  const std::vector<store::DeviceObservation>& sightings;
  base::Time now;  // UTC
};

// The devices in the order their keys first appeared, from the stages static leases,
// sightings, neighbours, leases: a later stage replaces the MAC and IP of an earlier one,
// a lease also the source ("dhcp"), the active flag and a host name it has; a sighting
// only fills empty fields. Leases and sightings outside every non-WAN network and
// neighbours on a WAN interface are left out. No identity is set.
[[nodiscard]] std::vector<Device> MergeDeviceInventory(const DeviceInventoryInputs& in);

// The sightings of now to record: every active lease with a MAC in a non-WAN network
// (source "dhcp"), then every active neighbour entry with a MAC counted in one (its own
// source, no host name); MACs trimmed and lower-cased, both times `now`.
[[nodiscard]] std::vector<store::DeviceObservation> CurrentDeviceSightings(
    const config::Config& cfg, const std::vector<leases::Lease>& leases,
    const std::vector<neighbors::Neighbor>& neighbors, base::Time now);
// The same over the membership of a configuration's networks.
[[nodiscard]] std::vector<store::DeviceObservation> CurrentDeviceSightings(
    const NetworkMembership& networks, const std::vector<leases::Lease>& leases,
    const std::vector<neighbors::Neighbor>& neighbors, base::Time now);

}  // namespace corvane::service
