/*
 * Builds a device list and its identity views from a configuration's shared basis plus one set of
 * readings, copying only the devices that need it. Merge runs the readings through ListingTable,
 * which fills own_, kept_ and fresh_; Resolve then sets identities on the own devices and stores
 * their views. Positions run over the static leases first and the newly seen devices after them.
 * Writing joins the basis's ready texts with freshly encoded own entries, and ViewOrder merges the
 * two kinds of view into one order. DeviceList and DeviceIdentityList share a finished listing and
 * read from it.
 */
#include "router/service/devices/device_listing.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "base/json/codec.h"
#include "config/config.h"
#include "router/service/core/config_views.h"
#include "router/service/devices/detail/device_basis.h"
#include "router/service/devices/detail/identity_resolver.h"
#include "router/service/devices/detail/merge_stages.h"
#include "router/service/devices/inventory.h"
#include "router/store/records.h"

namespace corvane::service {
namespace {

// In kept_, this marks a static-lease device still served from the basis; another value is the
// index of its copy in own_.
constexpr int32_t kKeptDevice = -1;

// The merge stages' table over the kept static-lease devices: one that a reading finds is
// copied into the listing's own devices, without the summary the resolution sets again.
class ListingTable {
 public:
  ListingTable(const detail::DeviceBasis& basis, std::vector<Device>& own,
               std::vector<int32_t>& kept, std::vector<uint32_t>& fresh)
      : basis_(basis), own_(own), kept_(kept), fresh_(fresh) {}

  Device* Find(const std::string& key) {
    // Fresh devices are known only to this index, so it is asked first. A static-lease device
    // found in the basis is copied at once, because the merge stages write through the returned
    // pointer.
    if (auto mine = index_.find(key); mine != index_.end()) return &own_[mine->second];
    auto found = basis_.by_key.find(key);
    return found == basis_.by_key.end() ? nullptr : &Take(found->second);
  }
  Device& Insert(Device device) {
    index_.emplace(device.id, own_.size());
    // Only devices without a static lease are noted here; copies made by Take keep their static
    // position through kept_.
    fresh_.push_back(static_cast<uint32_t>(own_.size()));
    own_.push_back(std::move(device));
    return own_.back();
  }
  // The listing's own copy of static-lease device i, made on the first call.
  Device& Take(uint32_t i) {
    if (kept_[i] == kKeptDevice) {
      Device copy = basis_.statics[i];
      // The basis summary is for a device that no identity matches, so it is dropped before
      // resolution sets the right one.
      copy.subject_id.clear();
      copy.identity.reset();
      kept_[i] = static_cast<int32_t>(own_.size());
      index_.emplace(copy.id, own_.size());
      own_.push_back(std::move(copy));
    }
    return own_[kept_[i]];
  }

 private:
  const detail::DeviceBasis& basis_;
  std::vector<Device>& own_;
  std::vector<int32_t>& kept_;
  std::vector<uint32_t>& fresh_;
  std::unordered_map<std::string, size_t> index_;  // device key -> index in own_
};

}  // namespace

std::vector<const Device*> KeepableDevices(const ConfigViews& views) {
  const detail::DeviceBasis& basis = detail::DeviceBasisOf(views);
  // Entries that are not kept stay null, so an index here is also an index in the basis's statics.
  std::vector<const Device*> out(basis.statics.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (basis.kept[i]) out[i] = &basis.statics[i];
  }
  return out;
}

// basis_ is bound through views_, as the parameter has been moved from by then. The listing holds
// the views, which keeps the basis alive.
DeviceListing::DeviceListing(std::shared_ptr<const ConfigViews> views)
    : views_(std::move(views)), basis_(detail::DeviceBasisOf(*views_)) {}

DeviceListing::~DeviceListing() = default;

std::shared_ptr<const DeviceListing> DeviceListing::Build(std::shared_ptr<const ConfigViews> views,
                                                          const DeviceReadings& readings) {
  std::shared_ptr<DeviceListing> listing(new DeviceListing(std::move(views)));
  // Merge has to come first: Resolve reads the own_, kept_ and fresh_ that it fills.
  listing->Merge(readings);
  listing->Resolve(readings.now);
  return listing;
}

void DeviceListing::Merge(const DeviceReadings& readings) {
  now_ = readings.now;
  kept_.assign(basis_.statics.size(), kKeptDevice);
  // An upper bound: each reading adds at most one device, and so does each resolved index. own_
  // therefore never reallocates during the merge, and references handed out by the table stay
  // valid.
  own_.reserve(readings.sightings.size() + readings.neighbors.size() + readings.leases.size() +
               basis_.resolved.size());
  ListingTable table(basis_, own_, kept_, fresh_);
  detail::AddReadings(table,
                      {.cfg = views_->Normal(),
                       .leases = readings.leases,
                       .neighbors = readings.neighbors,
                       .sightings = readings.sightings,
                       .now = readings.now},
                      basis_.networks);
  // Copies the resolved devices that no reading touched; for the others Take returns the existing
  // copy. Example: with three static leases, resolved = {2}, a new neighbour and a lease for
  // device 0, own_ holds the neighbour, copy 0 and copy 2, so kept_ = {1, -1, 2} and fresh_ = {0}.
  for (uint32_t i : basis_.resolved) table.Take(i);
}

void DeviceListing::Resolve(base::Time now) {
  // The own devices in inventory order, with their positions: the kept ones change
  // nothing of these devices' resolution, and it nothing of theirs.
  std::vector<const Device*> taking_part;
  std::vector<size_t> positions;
  taking_part.reserve(own_.size());
  positions.reserve(own_.size());
  for (size_t i = 0; i < kept_.size(); ++i) {
    if (kept_[i] == kKeptDevice) continue;
    taking_part.push_back(&own_[kept_[i]]);
    positions.push_back(i);
  }
  for (size_t k = 0; k < fresh_.size(); ++k) {
    taking_part.push_back(&own_[fresh_[k]]);
    // Fresh devices are numbered after all static ones. In the example at Merge, the devices
    // taking part have the positions 0, 2 and 3.
    positions.push_back(kept_.size() + k);
  }
  detail::ParticipantResolution resolved =
      detail::ResolveParticipants(taking_part, now, basis_.claims, true);
  for (Device& device : own_) {
    auto found = resolved.summaries.find(device.id);
    if (found == resolved.summaries.end()) continue;
    // Copied before the summary is moved out on the next line.
    device.subject_id = found->second.subject_id;
    device.identity = std::move(found->second);
  }
  configured_ = std::move(resolved.configured);
  std::stable_sort(configured_.begin(), configured_.end(), detail::ListedBefore);
  observed_ = std::move(resolved.observed);
  observed_positions_.reserve(observed_.size());
  // The resolver's indices count only the devices that took part, so they are translated to
  // inventory positions, which ViewOrder needs to break ties against kept devices.
  for (size_t at : resolved.observed_devices) observed_positions_.push_back(positions[at]);
}

// Accepts positions below Size(): the first kept_.size() are static leases, from the basis or
// their copy, and the rest go through fresh_.
const Device& DeviceListing::At(size_t i) const {
  if (i >= kept_.size()) return own_[fresh_[i - kept_.size()]];
  return kept_[i] == kKeptDevice ? basis_.statics[i] : own_[kept_[i]];
}

const DeviceIdentityView& DeviceListing::OwnView(uint32_t at) const {
  return at < configured_.size() ? configured_[at] : observed_[at - configured_.size()];
}

// Entries come in two forms: with the kKept bit set, the rest is an index in the basis's statics;
// without it, the number is one that OwnView takes, configured views first and observed ones
// after.
std::vector<uint32_t> DeviceListing::ViewOrder() const {
  const detail::KeptIdentityViews& kept = detail::KeptIdentityViewsOf(*views_);
  const auto first_observed = static_cast<uint32_t>(configured_.size());
  std::vector<uint32_t> order(configured_.size());
  std::iota(order.begin(), order.end(), 0);
  order.reserve(configured_.size() + observed_.size() + kept.order.size());
  // Observed views are never conflicted: active ones first, then by id, ties in inventory
  // order (which observed_ is in).
  std::vector<uint32_t> own(observed_.size());
  std::iota(own.begin(), own.end(), 0);
  std::stable_sort(own.begin(), own.end(), [this](uint32_t a, uint32_t b) {
    if (observed_[a].active != observed_[b].active) return observed_[a].active;
    return observed_[a].id < observed_[b].id;
  });
  auto next = own.begin();
  // Active views all go ahead of the kept ones, so they are emitted before the merge by id starts.
  for (; next != own.end() && observed_[*next].active; ++next) {
    order.push_back(first_observed + *next);
  }
  // The kept views, never active, merged in by id and inventory position.
  for (uint32_t i : kept.order) {
    // A device copied into the listing is represented by the listing's own views, so its kept view
    // would be a duplicate or out of date.
    if (kept_[i] != kKeptDevice) continue;
    for (; next != own.end(); ++next) {
      const DeviceIdentityView& view = observed_[*next];
      // Stops at the first own view that belongs after kept device i. With kept id "b" at position
      // 1, an own "a" goes before it and "c" waits; an own "b" goes before it from position 0 but
      // after it from position 4.
      if (view.id > kept.ids[i] || (view.id == kept.ids[i] && observed_positions_[*next] > i)) {
        break;
      }
      order.push_back(first_observed + *next);
    }
    order.push_back(DeviceIdentityList::kKept | i);
  }
  for (; next != own.end(); ++next) order.push_back(first_observed + *next);
  return order;
}

// The basis stores kept views only as text, so the view is built again from the same evidence. `i`
// must be a kept index.
DeviceIdentityView DeviceListing::KeptView(uint32_t i) const {
  const Device& device = basis_.statics[i];
  return detail::ObservedIdentityView(device, detail::KeptDeviceEvidence(device));
}

namespace {

// What a listing's text takes: its kept texts, and as much again for each of its own
// entries as a kept one takes on average. Asked of the writer at once, the text of a large
// listing is written into one buffer, not copied at every doubling of it.
template <typename IsKept, typename KeptBytes>
size_t ExpectedBytes(size_t entries, IsKept is_kept, KeptBytes kept_bytes) {
  size_t kept = 0;
  size_t bytes = 0;
  for (size_t i = 0; i < entries; ++i) {
    // kept_bytes is asked only about kept entries; in WriteViews the number of an own entry is no
    // index in the kept texts.
    if (!is_kept(i)) continue;
    ++kept;
    bytes += kept_bytes(i) + 1;
  }
  const size_t own = entries - kept;
  // The 1 added for each entry covers its comma and the 2 the brackets. Ten entries with eight
  // kept texts of 99 bytes give 800 + 2 * 100 + 2 = 1002. With nothing kept there is no average,
  // so 256 is assumed, which also avoids dividing by zero.
  return bytes + own * (kept == 0 ? 256 : bytes / kept) + 2;
}

}  // namespace

size_t DeviceListing::ExpectedDevicesBytes() const {
  const detail::KeptDeviceTexts& kept = detail::KeptDeviceTextsOf(*views_);
  return ExpectedBytes(
      Size(), [&](size_t i) { return Kept(i); }, [&](size_t i) { return kept.texts[i].size(); });
}

void DeviceListing::WriteDevices(json::Writer& w) const {
  const detail::KeptDeviceTexts& kept = detail::KeptDeviceTextsOf(*views_);
  w.Expect(ExpectedDevicesBytes());
  w.BeginArray();
  for (size_t i = 0; i < Size(); ++i) {
    if (Kept(i)) {
      // The text was encoded from the same basis device that At(i) would return, so it can be
      // written as it is.
      w.Raw(kept.texts[i]);
    } else {
      json::EncodeTo(w, At(i));
    }
  }
  w.EndArray();
}

// `order` must come from this listing's ViewOrder, since its numbers index this listing's views
// and its basis.
void DeviceListing::WriteViews(json::Writer& w, const std::vector<uint32_t>& order) const {
  const detail::KeptIdentityViews& kept = detail::KeptIdentityViewsOf(*views_);
  w.Expect(ExpectedBytes(
      order.size(), [&](size_t i) { return (order[i] & DeviceIdentityList::kKept) != 0; },
      [&](size_t i) { return kept.texts[order[i] & ~DeviceIdentityList::kKept].size(); }));
  w.BeginArray();
  for (uint32_t entry : order) {
    if ((entry & DeviceIdentityList::kKept) != 0) {
      w.Raw(kept.texts[entry & ~DeviceIdentityList::kKept]);
    } else {
      json::EncodeTo(w, OwnView(entry));
    }
  }
  w.EndArray();
}

DeviceList::DeviceList(std::shared_ptr<const DeviceListing> listing)
    : listing_(std::move(listing)) {}

size_t DeviceList::size() const { return listing_ ? listing_->Size() : 0; }

size_t DeviceList::ExpectedTextBytes() const {
  // Without a listing the text is just "[]", two bytes.
  return listing_ ? listing_->ExpectedDevicesBytes() : 2;
}

// Needs i < size(), so a list without a listing has no valid index.
const Device& DeviceList::operator[](size_t i) const { return listing_->At(i); }

std::vector<Device> DeviceList::ToVector() const {
  std::vector<Device> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back(listing_->At(i));
  return out;
}

// The order is computed once, from listing_ because the parameter has been moved from. Unlike
// DeviceList, this list requires a listing.
DeviceIdentityList::DeviceIdentityList(std::shared_ptr<const DeviceListing> listing)
    : listing_(std::move(listing)), order_(listing_->ViewOrder()) {}

const std::vector<DeviceIdentityView>& DeviceIdentityList::Configured() const {
  return listing_->ConfiguredViews();
}

std::vector<DeviceIdentityView> DeviceIdentityList::ToVector() const {
  std::vector<DeviceIdentityView> out;
  out.reserve(order_.size());
  for (uint32_t entry : order_) {
    if ((entry & kKept) != 0) {
      out.push_back(listing_->KeptView(entry & ~kKept));
    } else {
      out.push_back(listing_->OwnView(entry));
    }
  }
  return out;
}

}  // namespace corvane::service

namespace corvane::json {

void Codec<service::DeviceList>::Write(Writer& w, const service::DeviceList& v) {
  // A DeviceList without a listing is still written as an empty array, in agreement with its size
  // of 0.
  if (v.Listing() == nullptr) {
    w.BeginArray();
    w.EndArray();
    return;
  }
  v.Listing()->WriteDevices(w);
}

void Codec<service::DeviceIdentityList>::Write(Writer& w, const service::DeviceIdentityList& v) {
  v.Listing().WriteViews(w, v.Order());
}

}  // namespace corvane::json
