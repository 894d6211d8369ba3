// The device inventory's merge stages after the static leases (sightings, neighbours,
// leases), over any table of devices by key that has `Device* Find(const std::string&)`
// and `Device& Insert(Device)`: the whole list's DeviceTable, and a listing's table over
// the kept static-lease devices, which copies a kept device in when a reading touches it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "config/config.h"
#include "router/service/devices/inventory.h"
#include "router/service/devices/records.h"
#include "router/service/ids/identifiers.h"
#include "router/service/ids/membership.h"
#include "router/store/records.h"

namespace corvane::service::detail {

// The static-lease devices of `cfg`'s inventory networks, in order, into `table`; the first
// static lease of a key wins.
template <typename Table>
void AddStaticLeases(Table& table, const config::Config& cfg) {
  for (const config::NetworkConfig& network : cfg.networks) {
    if (!IsDeviceInventoryNetwork(network)) continue;
    for (const config::StaticLease& lease : network.dhcp.static_leases) {
      std::string key = DeviceID(lease.mac, lease.ip);
      // Nothing of a later static lease of the same key is merged.
      if (table.Find(key) != nullptr) continue;
      Device device;
      device.id = std::move(key);
      device.mac = base::ToLower(lease.mac);
      device.ip = lease.ip;
      device.hostname = lease.hostname;
      device.network_id = network.id;
      device.source = "static";
      device.static_lease = lease;
      table.Insert(std::move(device));
    }
  }
}

inline void FillEmpty(std::string& field, const std::string& value) {
  if (field.empty()) field = value;
}

inline void FillEmpty(std::optional<base::Time>& field, base::Time value) {
  if (!field) field = TimePtr(value);
}

inline std::string LowerMAC(std::string_view mac) { return base::ToLower(base::TrimSpace(mac)); }

template <typename Table>
void AddSightings(Table& table, const DeviceInventoryInputs& in,
                  const NetworkMembership& networks) {
  for (const store::DeviceObservation& seen : in.sightings) {
    std::string network = networks.NetworkIDForIP(seen.ip);
    if (network.empty()) continue;
    std::string key = DeviceID(seen.mac, seen.ip);
    Device* device = table.Find(key);
    if (device == nullptr) {
      Device fresh;
      fresh.id = std::move(key);
      fresh.mac = seen.mac;
      fresh.ip = seen.ip;
      fresh.hostname = seen.hostname;
      fresh.network_id = std::move(network);
      fresh.source = seen.source;
      fresh.first_seen = TimePtr(seen.first_seen);
      fresh.last_seen = TimePtr(seen.last_seen);
      table.Insert(std::move(fresh));
      continue;
    }
    FillEmpty(device->ip, seen.ip);
    FillEmpty(device->hostname, seen.hostname);
    FillEmpty(device->network_id, network);
    FillEmpty(device->first_seen, seen.first_seen);
    FillEmpty(device->last_seen, seen.last_seen);
  }
}

template <typename Table>
void AddNeighbors(Table& table, const DeviceInventoryInputs& in,
                  const NetworkMembership& networks) {
  for (const neighbors::Neighbor& entry : in.neighbors) {
    std::string network = networks.NetworkIDForNeighbor(entry);
    if (network.empty()) continue;
    std::string key = DeviceID(entry.mac, entry.ip);
    Device* device = table.Find(key);
    if (device == nullptr) {
      Device fresh;
      fresh.id = std::move(key);
      fresh.network_id = network;
      fresh.source = entry.source;
      fresh.active = entry.active;
      device = &table.Insert(std::move(fresh));
    }
    device->mac = LowerMAC(entry.mac);
    device->ip = entry.ip;
    FillEmpty(device->network_id, network);
    FillEmpty(device->source, entry.source);
    if (entry.active) {
      device->active = true;
      FillEmpty(device->first_seen, in.now);
      device->last_seen = TimePtr(in.now);
    }
    device->neighbor = entry;
  }
}

template <typename Table>
void AddLeases(Table& table, const DeviceInventoryInputs& in, const NetworkMembership& networks) {
  for (const leases::Lease& lease : in.leases) {
    std::string network = networks.NetworkIDForIP(lease.ip);
    if (network.empty()) continue;
    std::string key = DeviceID(lease.mac, lease.ip);
    Device* device = table.Find(key);
    if (device == nullptr) {
      Device fresh;
      fresh.id = std::move(key);
      fresh.hostname = lease.hostname;
      fresh.network_id = network;
      device = &table.Insert(std::move(fresh));
    }
    device->mac = LowerMAC(lease.mac);
    device->ip = lease.ip;
    if (!lease.hostname.empty()) device->hostname = lease.hostname;
    FillEmpty(device->network_id, network);
    device->source = "dhcp";
    // An expired lease makes the device inactive, even over an active neighbour entry.
    device->active = lease.active;
    device->lease = lease;
    if (lease.active) {
      FillEmpty(device->first_seen, in.now);
      device->last_seen = TimePtr(in.now);
    }
  }
}

// The stages after the static leases, in their order.
template <typename Table>
void AddReadings(Table& table, const DeviceInventoryInputs& in, const NetworkMembership& networks) {
  AddSightings(table, in, networks);
  AddNeighbors(table, in, networks);
  AddLeases(table, in, networks);
}

}  // namespace corvane::service::detail
