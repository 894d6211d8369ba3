/*
 * Splits the static-lease devices of one configuration into those whose encoded text listings can
 * reuse and those each listing must resolve itself. The DeviceBasis constructor merges the leases
 * through StaticTable, then tests every device's evidence against the identity claims. The text
 * and view builders start from that basis and fill only the kept positions, so their vectors share
 * the index of `statics`. All three results come from ConfigViews::Get, and their users keep the
 * views alive for as long as they hold the references.
 */
#include "router/service/devices/detail/device_basis.h"

#include <algorithm>
#include <utility>

#include "base/json/codec.h"
#include "config/config.h"
#include "router/service/core/config_views.h"
#include "router/service/devices/detail/merge_stages.h"
#include "router/service/devices/device_listing.h"

namespace corvane::service::detail {
namespace {

// AddStaticLeases' table: the basis's devices and their keys.
struct StaticTable {
  DeviceBasis& basis;

  Device* Find(const std::string& key) {
    auto found = basis.by_key.find(key);
    return found == basis.by_key.end() ? nullptr : &basis.statics[found->second];
  }
  Device& Insert(Device device) {
    // The size before the push is the new device's index, so this must come first. The returned
    // reference lasts only until the next Insert, which may reallocate `statics`.
    basis.by_key.emplace(device.id, static_cast<uint32_t>(basis.statics.size()));
    basis.statics.push_back(std::move(device));
    return basis.statics.back();
  }
};

}  // namespace

DeviceBasis::DeviceBasis(const config::Config& normal) : networks(normal), claims(normal) {
  StaticTable table{*this};
  AddStaticLeases(table, normal);
  kept.assign(statics.size(), true);
  for (uint32_t i = 0; i < statics.size(); ++i) {
    Device& device = statics[i];
    // One claimed key is enough to exclude a device, since its result could then depend on other
    // devices.
    if (device.id.empty() || claims.ClaimsAny(KeptDeviceEvidence(device))) {
      resolved.push_back(i);
      kept[i] = false;
    }
    // Resolved devices get this summary too; a listing clears it from its own copy.
    DeviceIdentitySummary summary = ObservedIdentitySummary(device);
    device.subject_id = summary.subject_id;
    device.identity = std::move(summary);
  }
}

std::vector<DeviceIdentityEvidence> KeptDeviceEvidence(const Device& device) {
  std::vector<DeviceIdentityEvidence> evidence;
  // The default time serves because a kept device has no reading, so its evidence does not depend
  // on the clock.
  AppendDeviceEvidence(device, base::Time(), evidence);
  return evidence;
}

const DeviceBasis& DeviceBasisOf(const ConfigViews& views) {
  return views.Get<DeviceBasis>([&] { return DeviceBasis(views.Normal()); });
}

const KeptDeviceTexts& KeptDeviceTextsOf(const ConfigViews& views) {
  return views.Get<KeptDeviceTexts>([&] {
    const DeviceBasis& basis = DeviceBasisOf(views);
    KeptDeviceTexts out;
    out.texts.resize(basis.statics.size());
    for (size_t i = 0; i < basis.statics.size(); ++i) {
      if (basis.kept[i]) out.texts[i] = json::Encode(basis.statics[i]);
    }
    return out;
  });
}

const KeptIdentityViews& KeptIdentityViewsOf(const ConfigViews& views) {
  return views.Get<KeptIdentityViews>([&] {
    const DeviceBasis& basis = DeviceBasisOf(views);
    KeptIdentityViews out;
    out.ids.resize(basis.statics.size());
    out.texts.resize(basis.statics.size());
    // Skipped devices keep empty strings, so `ids` and `texts` still line up with `statics`, while
    // `order` holds kept indices only.
    for (uint32_t i = 0; i < basis.statics.size(); ++i) {
      if (!basis.kept[i]) continue;
      const Device& device = basis.statics[i];
      DeviceIdentityView view = ObservedIdentityView(device, KeptDeviceEvidence(device));
      out.texts[i] = json::Encode(view);
      out.ids[i] = std::move(view.id);
      out.order.push_back(i);
    }
    // A kept view is observed and never active, so the list orders them by id alone; ties
    // keep inventory order.
    std::stable_sort(out.order.begin(), out.order.end(),
                     [&out](uint32_t a, uint32_t b) { return out.ids[a] < out.ids[b]; });
    return out;
  });
}

}  // namespace corvane::service::detail

namespace corvane::service {

const NetworkMembership& DeviceNetworksOf(const ConfigViews& views) {
  return detail::DeviceBasisOf(views).networks;
}

}  // namespace corvane::service
