// One listing of the device inventory with its identities resolved, over what the record in
// force keeps of it (core/config_views.h): the static-lease devices with their summaries,
// observed views and encoded texts, the network membership and the identities' claims are
// derived once per record. A listing merges only its readings (leases, neighbours, stored
// sightings) in and resolves only the devices a reading touches, an identity claims or a
// reading adds; the others are the kept ones, shared. Devices and views are those that
// MergeDeviceInventory, AnnotateDevicesWithIdentities and ResolveDeviceIdentities give for
// the same inputs, in the same order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "router/service/devices/records.h"

namespace corvane::json {
class Writer;
}  // namespace corvane::json
namespace corvane::store {
struct DeviceObservation;
}  // namespace corvane::store

namespace corvane::service {

class ConfigViews;
class NetworkMembership;

namespace detail {
struct DeviceBasis;
}  // namespace detail

// What a listing reads of the host and the store.
struct DeviceReadings {
  const std::vector<leases::Lease>& leases;
  const std::vector<neighbors::Neighbor>& neighbors;
  const std::vector<store::DeviceObservation>& sightings;  // in store order
  base::Time now;                                          // UTC
};

// The membership of the networks of the views' normal configuration, kept with them.
[[nodiscard]] const NetworkMembership& DeviceNetworksOf(const ConfigViews& views);

// The static-lease devices that listings over `views` may keep, as they keep them, by
// inventory position; null for one that every listing resolves itself. For a view of
// another area that keeps something derived from each of them.
[[nodiscard]] std::vector<const Device*> KeepableDevices(const ConfigViews& views);

// Immutable once built; safe from any thread. Keeps the views it was built over alive.
class DeviceListing {
 public:
  [[nodiscard]] static std::shared_ptr<const DeviceListing> Build(
      std::shared_ptr<const ConfigViews> views, const DeviceReadings& readings);
  DeviceListing(const DeviceListing&) = delete;
  DeviceListing& operator=(const DeviceListing&) = delete;
  ~DeviceListing();

  [[nodiscard]] size_t Size() const { return kept_.size() + fresh_.size(); }
  // Device i in inventory order, with its identity summary.
  [[nodiscard]] const Device& At(size_t i) const;
  // Device i is kept static-lease device i (KeepableDevices), untouched by this listing.
  [[nodiscard]] bool Kept(size_t i) const { return i < kept_.size() && kept_[i] < 0; }
  [[nodiscard]] const std::shared_ptr<const ConfigViews>& Views() const { return views_; }
  // The devices as a JSON list, the kept ones from their kept texts.
  void WriteDevices(json::Writer& w) const;
  // About how long WriteDevices's text is.
  [[nodiscard]] size_t ExpectedDevicesBytes() const;

  // The configured identities' views, in list order.
  [[nodiscard]] const std::vector<DeviceIdentityView>& ConfiguredViews() const {
    return configured_;
  }
  // The listing's own views (DeviceIdentityList::Entry): the configured ones, then the
  // observed views of the devices it resolved, in inventory order.
  [[nodiscard]] const DeviceIdentityView& OwnView(uint32_t at) const;
  // The order of every view: what DeviceIdentityList holds.
  [[nodiscard]] std::vector<uint32_t> ViewOrder() const;
  // The observed view of kept static-lease device i, made again.
  [[nodiscard]] DeviceIdentityView KeptView(uint32_t i) const;
  // The views of `order` (ViewOrder) as a JSON list, the kept ones from their kept texts.
  void WriteViews(json::Writer& w, const std::vector<uint32_t>& order) const;

 private:
  explicit DeviceListing(std::shared_ptr<const ConfigViews> views);
  void Merge(const DeviceReadings& readings);
  void Resolve(base::Time now);

  std::shared_ptr<const ConfigViews> views_;
  const detail::DeviceBasis& basis_;
  base::Time now_;
  std::vector<Device> own_;      // the devices this listing merged or resolved itself
  std::vector<int32_t> kept_;    // by static-lease device: its index in own_, or -1 when kept
  std::vector<uint32_t> fresh_;  // the devices no static lease gives, in order, in own_
  std::vector<DeviceIdentityView> configured_;
  std::vector<DeviceIdentityView> observed_;  // of own devices, in inventory order
  std::vector<size_t> observed_positions_;    // the inventory position of each
};

}  // namespace corvane::service
