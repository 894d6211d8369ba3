/*
 * Matches the devices seen on the networks against the identities in the configuration, and gives
 * a view per identity, a summary per device and a view for each device no identity took in. The
 * configured bindings become numbered claims, each device becomes a list of evidence items, and
 * both sides meet on a text key of type, network and value. Bindings are resolved identity by
 * identity, and only then can a device matched by several identities be found, so the affected
 * views are finalised a second time. Summaries and observed views come after that, because they
 * read the finished configured views. Positions into the views are recorded last, once sorting has
 * settled them.
 */
#include "router/service/devices/identity.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/netaddr/ip.h"
#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"
#include "router/service/devices/detail/identity_resolver.h"
#include "router/service/ids/identifiers.h"

namespace corvane::service {
namespace {

constexpr std::string_view kTrusted = "trusted";
// The signal of a conflict found through a device, where a conflict between bindings uses the
// shared evidence key instead.
constexpr std::string_view kRuntimeDevice = "runtime-device";

// The key of evidence whose type is normalised and whose value is canonical already.
std::string EvidenceKey(std::string_view type, std::string_view network_id,
                        std::string_view value) {
  // A MAC on "lan" gives "mac|lan|aa:bb:cc:00:00:01", and without a network
  // "mac||aa:bb:cc:00:00:01". AddKeyRef and ClaimsAny build the same layout by hand, and it has to
  // equal the keys the claims are stored under, or lookups find nothing. The two extra characters
  // reserved are the bars.
  std::string key;
  key.reserve(type.size() + network_id.size() + value.size() + 2);
  key.append(type).append("|").append(network_id).append("|").append(value);
  return key;
}

// Folds one more time into a running minimum. A missing or zero candidate leaves the running value
// as it is, so an item without a time cannot make a device look older than it is.
std::optional<base::Time> OldestTime(const std::optional<base::Time>& current,
                                     const std::optional<base::Time>& candidate) {
  if (!candidate || candidate->IsZero()) return current;
  if (!current || candidate->Before(*current)) return TimePtr(*candidate);
  return current;
}

// The running maximum, with the same treatment of missing and zero times.
std::optional<base::Time> NewestTime(const std::optional<base::Time>& current,
                                     const std::optional<base::Time>& candidate) {
  if (!candidate || candidate->IsZero()) return current;
  if (!current || candidate->After(*current)) return TimePtr(*candidate);
  return current;
}

using EvidenceList = std::vector<DeviceIdentityEvidence>;
using ItemRefs = std::vector<uint32_t>;
using detail::IdentityClaims;

// Every item once, in device order; the maps hold positions, so that building the index
// copies no item. Its keys view the ids of the devices it was built from. Only claimed keys
// are ever looked up, so only those keep their items.
struct EvidenceIndex {
  // There is one list per claim from the start, so AddKeyRef can use a claim number as a position
  // without a check. The index must therefore be filled and read with the same claims object.
  explicit EvidenceIndex(const IdentityClaims& claims) : claimed(claims.Size()) {}
  EvidenceList items;
  // Positions stay valid while `items` grows during the build, where pointers to its elements
  // would not.
  std::unordered_map<std::string_view, ItemRefs> by_device;
  std::vector<ItemRefs> claimed;  // by claim
  std::string key;  // scratch for the evidence keys, one allocation for all of them

  // Copies the items, as the caller's view owns its evidence. The result is empty for an id with
  // no items, and for the empty id, which BuildEvidenceIndex does not enter.
  [[nodiscard]] EvidenceList DeviceItems(const std::string& device_id) const {
    EvidenceList out;
    auto found = by_device.find(device_id);
    if (found == by_device.end()) return out;
    out.reserve(found->second.size());
    for (uint32_t at : found->second) out.push_back(items[at]);
    return out;
  }
};

// What every item of one device shares.
struct DeviceEvidenceBase {
  std::string source;
  std::string trust;
  std::optional<base::Time> first_seen;
  std::optional<base::Time> last_seen;
};

// Files position `at` under the claim of this key, or drops it if no configured binding has the
// key. Most of the cost on a network of unknown devices is this failed lookup, which the filter in
// IdentityClaims shortens.
void AddKeyRef(EvidenceIndex& index, const IdentityClaims& claims, std::string_view type,
               std::string_view network_id, std::string_view value, uint32_t at) {
  index.key.assign(type).append("|").append(network_id).append("|").append(value);
  if (const uint32_t claim = claims.Find(index.key); claim != IdentityClaims::kNone) {
    index.claimed[claim].push_back(at);
  }
}

// Appends `item` completed for `device`, unless its value is not valid for its type.
void AppendItem(EvidenceList& out, const Device& device, DeviceIdentityEvidence item) {
  // The value is made canonical before it is stored, so that equal addresses written differently
  // give the same key. An empty result ends here, which keeps empty values out of the list.
  item.value = NormalizedEvidenceValue(item.type, item.value);
  if (item.value.empty()) return;
  item.network_id = std::string(base::TrimSpace(item.network_id));
  item.source = FirstNonEmptyString({item.source, "observed"});
  // The two normal trusts (what the index itself gives) normalise to themselves.
  if (item.trust != kTrusted && item.trust != "hint") {
    item.trust = config::NormalizeDeviceIdentityTrust(item.trust);
  }
  // Derived from the trust, so it has to follow the normalising above: an alias would otherwise be
  // taken for plain observation.
  item.confidence = item.trust == kTrusted ? "trusted" : "observed";
  // Ties the item to its device. ResolveBinding follows this id from one matching item to the rest
  // of the device's evidence.
  item.device_id = device.id;
  out.push_back(std::move(item));
}

// Leaves the confidence and device id empty, since AppendItem sets both.
DeviceIdentityEvidence Item(const DeviceEvidenceBase& base, const Device& device,
                            std::string type, std::string value, std::string source,
                            std::string trust, bool active) {
  return {.type = std::move(type),
          .value = std::move(value),
          .network_id = device.network_id,
          .source = std::move(source),
          .trust = std::move(trust),
          .confidence = {},
          .active = active,
          .first_seen = base.first_seen,
          .last_seen = base.last_seen,
          .device_id = {}};
}

// The index of `devices`, which must outlive it; each claimed key gets its items.
EvidenceIndex BuildEvidenceIndex(std::span<const Device* const> devices, base::Time now,
                                 const IdentityClaims& claims) {
  EvidenceIndex index(claims);
  // An estimate only. A device gives at most five items: static lease, client id, MAC, address and
  // host name.
  index.items.reserve(devices.size() * 4);
  index.by_device.reserve(devices.size());
  for (const Device* device : devices) {
    // The devices share one list, so the items from this position on are the ones just added for
    // this device.
    const size_t first = index.items.size();
    detail::AppendDeviceEvidence(*device, now, index.items);
    for (size_t at = first; at < index.items.size(); ++at) {
      const DeviceIdentityEvidence& item = index.items[at];
      const auto ref = static_cast<uint32_t>(at);
      AddKeyRef(index, claims, item.type, item.network_id, item.value, ref);
      // The second key has no network, so a binding without one matches the device on whichever
      // network it is. A MAC on "lan" is filed under "mac|lan|..." and "mac||...", as far as these
      // are claimed. An item without a network already has the second form, and filing it again
      // would list it twice.
      if (!item.network_id.empty()) AddKeyRef(index, claims, item.type, "", item.value, ref);
      if (!device->id.empty()) index.by_device[device->id].push_back(ref);
    }
  }
  return index;
}

// Adds the conflict unless the view has one with the same signal and identities. The ids are made
// unique before the comparison, and the message takes no part in it.
void AddConflict(DeviceIdentityView& view, DeviceIdentityConflict conflict) {
  conflict.identity_ids = UniqueStrings(conflict.identity_ids);
  for (const DeviceIdentityConflict& have : view.conflicts) {
    if (have.signal == conflict.signal && have.identity_ids == conflict.identity_ids) return;
  }
  view.conflicts.push_back(std::move(conflict));
}

// The non-empty members, sorted and unique.
std::vector<std::string> SortedSet(std::vector<std::string> items) {
  std::erase(items, std::string());
  std::sort(items.begin(), items.end());
  // std::unique only drops neighbours that are equal, so the sort has to come first.
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

// Trust, times and activity are left out on purpose of the key: two items that differ only there
// count as duplicates, and the earlier one stays. That is how the trusted copy ResolveBinding
// pushes survives the plain copy of the same item that follows it.
bool SameEvidenceKey(const DeviceIdentityEvidence& a, const DeviceIdentityEvidence& b) {
  return a.type == b.type && a.network_id == b.network_id && a.value == b.value &&
         a.source == b.source && a.device_id == b.device_id;
}

// The first item of each key (signal key, source, device) stays, in its place. A view holds
// a handful of items, so a scan is cheaper than hashing their keys; a long list is hashed.
void UniqueEvidence(EvidenceList& evidence) {
  constexpr size_t kScanLimit = 32;
  EvidenceList kept;
  kept.reserve(evidence.size());
  // Up to 32 items are compared with those kept so far, and from 33 on their keys are hashed. Both
  // branches keep the first of each key.
  if (evidence.size() <= kScanLimit) {
    for (DeviceIdentityEvidence& item : evidence) {
      const bool seen = std::any_of(kept.begin(), kept.end(), [&item](const auto& have) {
        return SameEvidenceKey(have, item);
      });
      if (!seen) kept.push_back(std::move(item));
    }
  } else {
    std::unordered_set<std::string> seen;
    for (DeviceIdentityEvidence& item : evidence) {
      std::string key = EvidenceKey(item.type, item.network_id, item.value);
      key.append("|").append(item.source).append("|").append(item.device_id);
      if (seen.insert(std::move(key)).second) kept.push_back(std::move(item));
    }
  }
  evidence = std::move(kept);
  // Active items come first, then type, network and value decide. The sort is stable, so items
  // that differ only in source or device keep the order they were found in.
  std::stable_sort(evidence.begin(), evidence.end(),
                   [](const DeviceIdentityEvidence& a, const DeviceIdentityEvidence& b) {
                     if (a.active != b.active) return a.active;
                     return std::tie(a.type, a.network_id, a.value) <
                            std::tie(b.type, b.network_id, b.value);
                   });
}

// Works out the derived fields from the evidence, the conflicts and the configured flags. It
// resets what it accumulates, so it can be run again, and it must be after a conflict is added:
// the state and policy eligibility would otherwise still be those from before.
void FinalizeView(DeviceIdentityView& view) {
  UniqueEvidence(view.evidence);
  view.conflicted = !view.conflicts.empty();
  view.active = false;
  view.stale = false;
  view.first_seen.reset();
  view.last_seen.reset();
  bool trusted = false;
  std::vector<std::string> ips, macs, hostnames, networks;
  for (const DeviceIdentityEvidence& item : view.evidence) {
    view.active = view.active || item.active;
    trusted = trusted || item.trust == kTrusted;
    view.first_seen = OldestTime(view.first_seen, item.first_seen);
    view.last_seen = NewestTime(view.last_seen, item.last_seen);
    if (item.type == "ipv4" || item.type == "ipv6") ips.push_back(item.value);
    if (item.type == "mac") macs.push_back(item.value);
    if (item.type == "hostname") hostnames.push_back(item.value);
    networks.push_back(item.network_id);
  }
  view.current_ips = SortedSet(std::move(ips));
  view.current_macs = SortedSet(std::move(macs));
  view.hostnames = SortedSet(std::move(hostnames));
  // Items without a network add an empty string to the list, which SortedSet removes.
  view.network_ids = SortedSet(std::move(networks));
  view.policy_eligible = false;
  // The first condition that holds decides, so a conflict outweighs everything else. Eligibility
  // starts out false and only the last branch can raise it, which bars identities that are
  // conflicted, unconfirmed or without evidence.
  if (view.conflicted) {
    view.state = view.confidence = "conflicted";
  } else if (!view.configured) {
    view.state = view.confidence = "observed";
  } else if (!view.confirmed) {
    view.state = "unconfirmed";
    view.confidence = "hint";
  } else if (view.evidence.empty()) {
    view.state = "confirmed";
    view.confidence = "hint";
  } else {
    // The state is "trusted" for a confirmed identity with whatever evidence, but eligibility asks
    // for more: the configuration must allow it, at least one item must be trusted, and an address
    // must be known. A confirmed identity matched by a hint binding to a device without a static
    // lease is thus "trusted" and still not eligible.
    view.state = view.confidence = "trusted";
    view.policy_eligible =
        view.configured_policy_eligible && trusted && !view.current_ips.empty();
  }
}

// Carries over what the configuration says and leaves bindings and evidence to be filled in. The
// state set here holds only until FinalizeView replaces it.
DeviceIdentityView ConfiguredView(const config::DeviceIdentity& identity) {
  DeviceIdentityView view;
  view.id = identity.id;
  view.subject_id = "device:" + SanitizeID(identity.id);
  view.name = std::string(base::TrimSpace(identity.name));
  view.description = std::string(base::TrimSpace(identity.description));
  view.notes = std::string(base::TrimSpace(identity.notes));
  view.configured = true;
  view.confirmed = identity.confirmed;
  view.configured_policy_eligible = identity.policy_eligible;
  view.tags = identity.tags;
  view.state = "unconfirmed";
  view.confidence = "hint";
  return view;
}

// The resolution's working state: the index, the claims, and which identities each
// device matched.
struct Resolver {
  base::Time now;
  // Only a reference, so the claims must outlive the resolver, and they must be those the index
  // was built with.
  const IdentityClaims& claims;
  EvidenceIndex index;
  // A set, so two bindings of one identity that match the same device count once, and a size of
  // two or more means different identities. It also gives the ids in sorted order.
  std::unordered_map<std::string, std::set<std::string>> matches;  // device key -> ids

  // Adds copies of the device's items to the view. With a network given, only the items of that
  // network are taken; an empty one takes them all.
  void AppendDeviceEvidence(DeviceIdentityView& view, const std::string& device_id,
                            std::string_view network_id) {
    auto found = index.by_device.find(device_id);
    if (found == index.by_device.end()) return;
    for (uint32_t at : found->second) {
      const DeviceIdentityEvidence& item = index.items[at];
      if (network_id.empty() || base::TrimSpace(item.network_id) == network_id) {
        view.evidence.push_back(item);
      }
    }
  }

  // Resolves one binding against the evidence filed under its claim. The binding starts as
  // "missing", and live evidence adds to the view the matching item and then the device's other
  // items. The result is appended to the view's bindings in each case, so a binding that found
  // nothing is still reported.
  void ResolveBinding(DeviceIdentityView& view, const config::DeviceIdentity& identity,
                      const config::DeviceIdentityBinding& binding) {
    DeviceIdentityBindingView bv{
        .type = config::NormalizeDeviceIdentityBindingType(binding.type),
        .value = NormalizedEvidenceValue(binding.type, binding.value),
        .network_id = std::string(base::TrimSpace(binding.network_id)),
        .trust = config::NormalizeDeviceIdentityTrust(binding.trust),
        .state = "missing",
        .last_seen = {}};
    // A value that is not valid for its type normalises to nothing. Such a binding skips the
    // lookup and stays "missing".
    if (!bv.value.empty()) {
      const std::string key = EvidenceKey(bv.type, bv.network_id, bv.value);
      const uint32_t claim = claims.Find(key);
      // An identity that lists the same binding twice appears twice among the owners. Made unique,
      // {"tv", "tv"} becomes {"tv"} and is no conflict.
      std::vector<std::string> owners = claim == IdentityClaims::kNone
                                            ? std::vector<std::string>{}
                                            : UniqueStrings(claims.Owners(claim));
      if (owners.size() > 1) {
        bv.state = "conflicted";
        AddConflict(view, {.signal = key,
                           .type = bv.type,
                           .value = bv.value,
                           .network_id = bv.network_id,
                           .identity_ids = std::move(owners),
                           .message = "configured binding is claimed by more than one identity"});
      }
      if (claim != IdentityClaims::kNone) {
        for (uint32_t at : index.claimed[claim]) {
          const DeviceIdentityEvidence& item = index.items[at];
          // Stale evidence can turn "missing" into "stale" but cannot undo a match, so the order
          // of the items does not matter here. It adds nothing to the view and records no match
          // for the device.
          if (EvidenceIsStale(now, item)) {
            if (bv.state == "missing") bv.state = "stale";
            continue;
          }
          bv.state = "matched";
          bv.last_seen = NewestTime(bv.last_seen, item.last_seen);
          // The index is shared by all identities. The trust a binding lends must stay in this
          // view, so it is set on a copy.
          DeviceIdentityEvidence copy = item;
          if (bv.trust == kTrusted) copy.trust = copy.confidence = "trusted";
          view.evidence.push_back(std::move(copy));
          if (!item.device_id.empty()) {
            // One matching item brings in the rest of the device's evidence. A binding by MAC
            // learns the current address this way, which policy eligibility needs. The matched
            // item comes in a second time and UniqueEvidence drops the repeat.
            AppendDeviceEvidence(view, item.device_id, bv.network_id);
            matches[item.device_id].insert(identity.id);
          }
        }
      }
    }
    view.bindings.push_back(std::move(bv));
  }
};

// Starts from the device's own observed summary, so the device keeps its own id and name and is
// not credited to one of the identities in dispute.
DeviceIdentitySummary ConflictedSummary(const Device& device, const std::set<std::string>& ids) {
  DeviceIdentitySummary summary = detail::ObservedIdentitySummary(device);
  summary.state = summary.confidence = "conflicted";
  summary.conflicted = true;
  std::string joined;
  for (const std::string& id : ids) {
    if (!joined.empty()) joined += ", ";
    joined += id;
  }
  summary.conflicts = {"runtime evidence matches multiple configured identities: " + joined};
  return summary;
}

// Reads the state, eligibility and conflicts as they stand, so the view has to be finalised
// before, runtime conflicts included.
DeviceIdentitySummary ViewSummary(const DeviceIdentityView& view) {
  std::vector<std::string> messages;
  for (const DeviceIdentityConflict& conflict : view.conflicts) messages.push_back(conflict.message);
  return {.id = view.id,
          .subject_id = view.subject_id,
          .name = view.name,
          .state = view.state,
          .confidence = view.confidence,
          .policy_eligible = view.policy_eligible,
          .conflicted = view.conflicted,
          .conflicts = UniqueStrings(messages)};
}

// Devices matching two or more identities: a runtime conflict on each of their views,
// each view finalised once more afterwards.
void AddRuntimeConflicts(std::span<const Device* const> devices, Resolver& r,
                         std::vector<DeviceIdentityView>& views,
                         const std::unordered_map<std::string, size_t>& positions) {
  // Collects positions first, so a view that shares several devices with others is finalised once
  // and not once per device.
  std::set<size_t> touched;
  for (const Device* device : devices) {
    auto found = r.matches.find(device->id);
    if (found == r.matches.end() || found->second.size() < 2) continue;
    std::vector<std::string> ids(found->second.begin(), found->second.end());
    for (const std::string& id : ids) {
      auto at = positions.find(id);
      if (at == positions.end()) continue;
      // The signal is the same for all devices, so AddConflict folds repeats. Two devices that
      // both match "a" and "b" leave one conflict on each of the two views.
      AddConflict(views[at->second],
                  {.signal = std::string(kRuntimeDevice),
                   .type = {},
                   .value = {},
                   .network_id = {},
                   .identity_ids = ids,
                   .message = "runtime evidence matches more than one configured identity"});
      touched.insert(at->second);
    }
  }
  for (size_t at : touched) FinalizeView(views[at]);
}

// A device counts as taken when an item of it is in some configured view. One that a binding met
// only through stale evidence gave no item, so it is listed as observed.
void AddObservedViews(std::span<const Device* const> devices, const Resolver& r,
                      detail::ParticipantResolution& out) {
  std::unordered_set<std::string> claimed;
  for (const DeviceIdentityView& view : out.configured) {
    for (const DeviceIdentityEvidence& item : view.evidence) claimed.insert(item.device_id);
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    const Device& device = *devices[i];
    if (claimed.contains(device.id)) continue;
    out.observed.push_back(detail::ObservedIdentityView(device, r.index.DeviceItems(device.id)));
    // Grows in step with `out.observed`: the entry at the same position tells which of `devices`
    // that view came from.
    out.observed_devices.push_back(i);
  }
}

// Sorts positions, then moves each view once: a view is a large record.
void SortViews(std::vector<DeviceIdentityView>& views) {
  std::vector<size_t> order(views.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The comparison reads the views themselves, so none may be moved until the order is complete.
  std::stable_sort(order.begin(), order.end(), [&views](size_t x, size_t y) {
    return detail::ListedBefore(views[x], views[y]);
  });
  std::vector<DeviceIdentityView> sorted;
  sorted.reserve(views.size());
  for (size_t at : order) sorted.push_back(std::move(views[at]));
  views = std::move(sorted);
}

// The whole resolution, or with `summaries_only` the configured views and the device
// summaries alone (what an annotation needs: no observed views, no sorting).
DeviceIdentityResolution Resolve(const std::vector<Device>& devices, base::Time now,
                                 const config::Config& cfg, bool summaries_only) {
  const IdentityClaims claims(cfg);
  // Staleness is measured against `now`, and a device without a last-seen time may receive it, so
  // a zero time is replaced before evidence is built.
  if (now.IsZero()) now = base::Time::Now().UTC();
  std::vector<const Device*> taking_part;
  taking_part.reserve(devices.size());
  // The pointers refer into the caller's vector, which is not changed while they are in use.
  for (const Device& device : devices) taking_part.push_back(&device);
  detail::ParticipantResolution resolved =
      detail::ResolveParticipants(taking_part, now, claims, !summaries_only);
  DeviceIdentityResolution out;
  out.views = std::move(resolved.configured);
  out.summaries = std::move(resolved.summaries);
  if (summaries_only) return out;
  out.views.insert(out.views.end(), std::make_move_iterator(resolved.observed.begin()),
                   std::make_move_iterator(resolved.observed.end()));
  SortViews(out.views);
  for (size_t i = 0; i < out.views.size(); ++i) {
    const DeviceIdentityView& view = out.views[i];
    if (!view.configured) continue;
    // Recorded after the sort, since these are positions in the final list.
    out.configured_views[view.id] = i;
    // The address, MAC and activity maps hold only eligible identities. An id missing from them
    // may still have a view.
    if (!view.policy_eligible) continue;
    out.current_ips[view.id] = view.current_ips;
    out.current_macs[view.id] = view.current_macs;
    out.active[view.id] = view.active;
  }
  return out;
}

}  // namespace

namespace detail {

IdentityClaims::IdentityClaims(const config::Config& cfg) {
  // Only the devices are read, and normalising them reads no other section: a large
  // document's other sections are neither copied nor normalised.
  config::Config devices_only;
  devices_only.devices = cfg.devices;
  identities_ = config::Normalize(std::move(devices_only)).devices;
  for (const config::DeviceIdentity& identity : identities_) {
    for (const config::DeviceIdentityBinding& binding : identity.bindings) {
      // A binding without a usable key makes no claim. Its identity stays in the list and still
      // gets a view.
      std::string key = NormalizedIdentityBindingKey(binding);
      if (key.empty()) continue;
      // The number of owner lists so far is the next free claim number. A new key gets that number
      // and a new list, which keeps the two in step. A key seen before keeps its number: if "a"
      // made claim 0, a later "b" with the same binding makes its owners {"a", "b"}.
      auto [at, fresh] = claims_.try_emplace(std::move(key), owners_.size());
      if (fresh) owners_.emplace_back();
      owners_[at->second].push_back(identity.id);
    }
  }
  // At least sixteen bits per claim and no fewer than 4096, rounded up to a power of two and
  // stored in words of 64. Up to 256 claims take 64 words; 300 claims ask for 4800 bits, get 8192
  // and take 128 words.
  filter_.assign(std::bit_ceil(std::max<size_t>(claims_.size() * 16, 4096)) / 64, 0);
  for (const auto& entry : claims_) {
    const size_t bit = Bit(entry.first);
    filter_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

size_t IdentityClaims::Bit(std::string_view key) const {
  // The number of bits is a power of two, so the mask keeps the low bits of the hash and the
  // result is within the filter. With 8192 bits the mask is 8191.
  return std::hash<std::string_view>{}(key) & (filter_.size() * 64 - 1);
}

uint32_t IdentityClaims::Find(const std::string& key) const {
  const size_t bit = Bit(key);
  // A clear bit proves that the key was not entered, which spares the map lookup. A set bit may
  // belong to another key, so the map has the last word.
  if ((filter_[bit / 64] >> (bit % 64) & 1) == 0) return kNone;
  auto found = claims_.find(key);
  return found == claims_.end() ? kNone : found->second;
}

// Tries the same two keys per item that BuildEvidenceIndex files: with the item's network, then
// without. The two must agree, or a device could be reported as unclaimed although a binding would
// match it. Without a network the first key is already the second form.
bool IdentityClaims::ClaimsAny(const std::vector<DeviceIdentityEvidence>& evidence) const {
  std::string key;
  for (const DeviceIdentityEvidence& item : evidence) {
    key.assign(item.type).append("|").append(item.network_id).append("|").append(item.value);
    if (Find(key) != kNone) return true;
    if (item.network_id.empty()) continue;
    key.assign(item.type).append("||").append(item.value);
    if (Find(key) != kNone) return true;
  }
  return false;
}

void AppendDeviceEvidence(const Device& device, base::Time now, EvidenceList& out) {
  DeviceEvidenceBase base{.source = FirstNonEmptyString({device.source, "observed"}),
                          .trust = device.static_lease ? "trusted" : "hint",
                          .first_seen = device.first_seen,
                          .last_seen = device.last_seen};
  // An active device with no recorded time counts as seen now.
  if (!base.last_seen && device.active) base.last_seen = TimePtr(now);
  if (device.static_lease) {
    AppendItem(out, device,
               Item(base, device, "static_lease", device.static_lease->id, "static", "trusted",
                    device.active));
    // The MAC, address and host name below then carry the source "static", so this has to come
    // before them. The client id is not affected, as it names its own source.
    base.source = "static";
  }
  // A client id is a hint even on a device with a static lease, and its activity is that of the
  // lease, not of the device.
  if (device.lease && !base::TrimSpace(device.lease->client_id).empty()) {
    AppendItem(out, device,
               Item(base, device, "client_id", device.lease->client_id, "dhcp", "hint",
                    device.lease->active));
  }
  if (!device.mac.empty()) {
    AppendItem(out, device,
               Item(base, device, "mac", device.mac, base.source, base.trust, device.active));
  }
  if (!device.ip.empty()) {
    auto addr = netaddr::ParseAddr(device.ip);
    // Text that does not parse is typed as "ipv4" as well. AppendItem then drops it if normalising
    // leaves no value.
    const char* type = addr && addr->Is6() ? "ipv6" : "ipv4";
    AppendItem(out, device,
               Item(base, device, type, device.ip, base.source, base.trust, device.active));
  }
  if (!device.hostname.empty()) {
    AppendItem(out, device,
               Item(base, device, "hostname", device.hostname, base.source, base.trust,
                    device.active));
  }
}

// Runs the steps in the order they depend on: the index, each identity's view, the conflicts
// across identities, the summaries, then the observed views if asked for. The evidence index lives
// only for this call, and the views hold copies of its items.
ParticipantResolution ResolveParticipants(std::span<const Device* const> devices, base::Time now,
                                          const IdentityClaims& claims, bool observed_views) {
  Resolver r{.now = now,
             .claims = claims,
             .index = BuildEvidenceIndex(devices, now, claims),
             .matches = {}};
  ParticipantResolution out;
  std::unordered_map<std::string, size_t> positions;
  for (const config::DeviceIdentity& identity : claims.Identities()) {
    DeviceIdentityView view = ConfiguredView(identity);
    for (const config::DeviceIdentityBinding& binding : identity.bindings) {
      r.ResolveBinding(view, identity, binding);
    }
    FinalizeView(view);
    // The size before the push is the position the view is about to get.
    positions[identity.id] = out.configured.size();
    out.configured.push_back(std::move(view));
  }
  // Needs the matches of all identities, so it cannot move into the loop above. The summaries
  // below depend on it for the conflicted flag.
  AddRuntimeConflicts(devices, r, out.configured, positions);
  out.summaries.reserve(devices.size());
  for (const Device* device : devices) {
    auto found = r.matches.find(device->id);
    DeviceIdentitySummary summary;
    if (found == r.matches.end() || found->second.empty()) {
      summary = ObservedIdentitySummary(*device);
    } else if (found->second.size() == 1 &&
               !out.configured[positions.at(*found->second.begin())].conflicted) {
      summary = ViewSummary(out.configured[positions.at(*found->second.begin())]);
    } else {
      summary = ConflictedSummary(*device, found->second);
    }
    // If devices share an id, the summary of the last one stays.
    out.summaries.insert_or_assign(device->id, std::move(summary));
  }
  if (observed_views) AddObservedViews(devices, r, out);
  return out;
}

// Uses the device's own id and names it by host name, MAC or address, in that order, with a fixed
// text when it has none. The evidence is set before FinalizeView, which reads the addresses and
// activity from it.
DeviceIdentityView ObservedIdentityView(const Device& device, EvidenceList evidence) {
  DeviceIdentityView view;
  view.id = ObservedDeviceIdentityID(device);
  view.subject_id = "device:" + view.id;
  view.name = FirstNonEmptyString({device.hostname, device.mac, device.ip, "observed device"});
  view.evidence = std::move(evidence);
  FinalizeView(view);
  return view;
}

DeviceIdentitySummary ObservedIdentitySummary(const Device& device) {
  std::string id = ObservedDeviceIdentityID(device);
  // Built before `id` is moved into the result.
  std::string subject_id = "device:" + id;
  return {.id = std::move(id),
          .subject_id = std::move(subject_id),
          .name = FirstNonEmptyString({device.hostname, device.mac, device.ip}),
          .state = "observed",
          .confidence = "observed",
          .policy_eligible = false,
          .conflicted = false,
          .conflicts = {}};
}

// Configured views come before observed ones, then conflicted, then active, so those needing
// attention lead each group. The id settles the rest and gives a steady order.
bool ListedBefore(const DeviceIdentityView& a, const DeviceIdentityView& b) {
  if (a.configured != b.configured) return a.configured;
  if (a.conflicted != b.conflicted) return a.conflicted;
  if (a.active != b.active) return a.active;
  return a.id < b.id;
}

}  // namespace detail

DeviceIdentityResolution ResolveDeviceIdentities(const std::vector<Device>& devices,
                                                 base::Time now, const config::Config& cfg) {
  return Resolve(devices, now, cfg, false);
}

void AnnotateDevicesWithIdentities(std::vector<Device>& devices, base::Time now,
                                   const config::Config& cfg) {
  DeviceIdentityResolution resolved = Resolve(devices, now, cfg, true);
  for (Device& device : devices) {
    auto found = resolved.summaries.find(device.id);
    // A device without a summary still gets a subject id, made from its observed id, while its
    // identity field is left as it was.
    if (found == resolved.summaries.end()) {
      device.subject_id = "device:" + ObservedDeviceIdentityID(device);
      continue;
    }
    // The resolution is this call's own: its summaries are moved, not copied.
    device.subject_id = found->second.subject_id;
    device.identity = std::move(found->second);
  }
}

}  // namespace corvane::service
