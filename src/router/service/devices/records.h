// The records of the device inventory and of device identity resolution, as the service
// answers them: devices with their identity summary, the lease report, and the resolved
// identity views with their bindings, evidence and conflicts. Plain values, and the lists
// of one listing (devices/device_listing.h); building them is left to devices/inventory.h,
// devices/identity.h and devices/device_listing.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"
#include "config/network.h"
#include "devices/neighbors/neighbors.h"
#include "dhcpdns/leases/leases.h"

namespace corvane::service {

// The leases in reader order ("leases" always written) with the reader's line warnings
// ("warnings" left out when there are none).
using DHCPLeaseReport = leases::ListResult;

// A device's short identity: the configured identity it matches, or its observed one.
struct DeviceIdentitySummary {
  std::string id;
  std::string subject_id;
  std::string name;
  std::string state;
  std::string confidence;
  bool policy_eligible = false;
  bool conflicted = false;
  std::vector<std::string> conflicts;

  bool operator==(const DeviceIdentitySummary&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = DeviceIdentitySummary;
    using json::kOmitEmpty;
    return std::tuple{F("id", &R::id),
                      F("subject_id", &R::subject_id),
                      F("name", &R::name, kOmitEmpty),
                      F("state", &R::state),
                      F("confidence", &R::confidence),
                      F("policy_eligible", &R::policy_eligible),
                      F("conflicted", &R::conflicted, kOmitEmpty),
                      F("conflicts", &R::conflicts, kOmitEmpty)};
  }
};

// One device of the inventory, keyed by `id` (the lower-case MAC, else the IP). Every
// attachment is the device's own copy.
struct Device {
  std::string id;
  std::string subject_id;
  std::string mac;
  std::string ip;
  std::string hostname;
  std::string network_id;
  std::string source;  // "static", "dhcp", or a sighting's or neighbour entry's source
  bool active = false;
  std::optional<DeviceIdentitySummary> identity;
  std::optional<base::Time> first_seen;  // UTC
  std::optional<base::Time> last_seen;   // UTC
  std::optional<leases::Lease> lease;
  std::optional<config::StaticLease> static_lease;
  std::optional<neighbors::Neighbor> neighbor;

  bool operator==(const Device&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = Device;
    using json::kOmitEmpty;
    return std::tuple{F("id", &R::id),
                      F("subject_id", &R::subject_id, kOmitEmpty),
                      F("mac", &R::mac),
                      F("ip", &R::ip),
                      F("hostname", &R::hostname, kOmitEmpty),
                      F("network_id", &R::network_id, kOmitEmpty),
                      F("source", &R::source, kOmitEmpty),
                      F("active", &R::active),
                      F("identity", &R::identity, kOmitEmpty),
                      F("first_seen", &R::first_seen, kOmitEmpty),
                      F("last_seen", &R::last_seen, kOmitEmpty),
                      F("lease", &R::lease, kOmitEmpty),
                      F("static_lease", &R::static_lease, kOmitEmpty),
                      F("neighbor", &R::neighbor, kOmitEmpty)};
  }
};

struct DeviceIdentityConflict {
  std::string signal;  // a binding key, or "runtime-device"
  std::string type;
  std::string value;
  std::string network_id;
  std::vector<std::string> identity_ids;  // sorted, unique
  std::string message;

  bool operator==(const DeviceIdentityConflict&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = DeviceIdentityConflict;
    using json::kOmitEmpty;
    return std::tuple{F("signal", &R::signal),
                      F("type", &R::type, kOmitEmpty),
                      F("value", &R::value, kOmitEmpty),
                      F("network_id", &R::network_id, kOmitEmpty),
                      F("identity_ids", &R::identity_ids, kOmitEmpty),
                      F("message", &R::message)};
  }
};

// One piece of runtime evidence drawn from a device.
struct DeviceIdentityEvidence {
  std::string type;
  std::string value;  // canonical
  std::string network_id;
  std::string source;
  std::string trust;       // "trusted" or "hint"
  std::string confidence;  // "trusted" or "observed"
  bool active = false;
  std::optional<base::Time> first_seen;
  std::optional<base::Time> last_seen;
  std::string device_id;

  bool operator==(const DeviceIdentityEvidence&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = DeviceIdentityEvidence;
    using json::kOmitEmpty;
    return std::tuple{F("type", &R::type),
                      F("value", &R::value),
                      F("network_id", &R::network_id, kOmitEmpty),
                      F("source", &R::source),
                      F("trust", &R::trust),
                      F("confidence", &R::confidence),
                      F("active", &R::active),
                      F("first_seen", &R::first_seen, kOmitEmpty),
                      F("last_seen", &R::last_seen, kOmitEmpty),
                      F("device_id", &R::device_id, kOmitEmpty)};
  }
};

// One configured binding as resolved: "missing", "conflicted", "matched" or "stale".
struct DeviceIdentityBindingView {
  std::string type;
  std::string value;  // canonical; empty when the configured value is not valid
  std::string network_id;
  std::string trust;
  std::string state;
  std::optional<base::Time> last_seen;

  bool operator==(const DeviceIdentityBindingView&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = DeviceIdentityBindingView;
    using json::kOmitEmpty;
    return std::tuple{F("type", &R::type),
                      F("value", &R::value),
                      F("network_id", &R::network_id, kOmitEmpty),
                      F("trust", &R::trust),
                      F("state", &R::state),
                      F("last_seen", &R::last_seen, kOmitEmpty)};
  }
};

// A configured identity, or a device that no identity claims, as resolved.
struct DeviceIdentityView {
  std::string id;
  std::string subject_id;
  std::string name;
  std::string description;
  bool configured = false;
  bool confirmed = false;
  bool configured_policy_eligible = false;
  bool policy_eligible = false;
  std::string state;       // "conflicted", "trusted", "confirmed", "unconfirmed", "observed"
  std::string confidence;  // "conflicted", "trusted", "hint", "observed"
  bool active = false;
  bool stale = false;
  bool conflicted = false;
  std::vector<DeviceIdentityConflict> conflicts;
  std::vector<DeviceIdentityBindingView> bindings;
  std::vector<DeviceIdentityEvidence> evidence;
  std::vector<std::string> current_ips;
  std::vector<std::string> current_macs;
  std::vector<std::string> hostnames;
  std::vector<std::string> network_ids;
  std::optional<base::Time> first_seen;
  std::optional<base::Time> last_seen;
  std::vector<std::string> tags;
  std::string notes;

  bool operator==(const DeviceIdentityView&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = DeviceIdentityView;
    using json::kOmitEmpty;
    return std::tuple{F("id", &R::id),
                      F("subject_id", &R::subject_id),
                      F("name", &R::name, kOmitEmpty),
                      F("description", &R::description, kOmitEmpty),
                      F("configured", &R::configured),
                      F("confirmed", &R::confirmed),
                      F("configured_policy_eligible", &R::configured_policy_eligible),
                      F("policy_eligible", &R::policy_eligible),
                      F("state", &R::state),
                      F("confidence", &R::confidence),
                      F("active", &R::active),
                      F("stale", &R::stale, kOmitEmpty),
                      F("conflicted", &R::conflicted, kOmitEmpty),
                      F("conflicts", &R::conflicts, kOmitEmpty),
                      F("bindings", &R::bindings, kOmitEmpty),
                      F("evidence", &R::evidence, kOmitEmpty),
                      F("current_ips", &R::current_ips, kOmitEmpty),
                      F("current_macs", &R::current_macs, kOmitEmpty),
                      F("hostnames", &R::hostnames, kOmitEmpty),
                      F("network_ids", &R::network_ids, kOmitEmpty),
                      F("first_seen", &R::first_seen, kOmitEmpty),
                      F("last_seen", &R::last_seen, kOmitEmpty),
                      F("tags", &R::tags, kOmitEmpty),
                      F("notes", &R::notes, kOmitEmpty)};
  }
};

class DeviceListing;  // devices/device_listing.h

// The devices of one listing (DeviceListing) with their identity summaries, in inventory
// order: what the device list answers. The devices that nothing observed touches are the
// ones the record in force keeps, encoded once. Immutable; cheap to copy.
class DeviceList {
 public:
  DeviceList() = default;  // no devices
  explicit DeviceList(std::shared_ptr<const DeviceListing> listing);

  [[nodiscard]] size_t size() const;
  [[nodiscard]] const Device& operator[](size_t i) const;
  // Every device as a value of its own.
  [[nodiscard]] std::vector<Device> ToVector() const;
  // About how long its JSON text is, to make room for it at once.
  [[nodiscard]] size_t ExpectedTextBytes() const;
  // Null for the list of no devices.
  [[nodiscard]] const DeviceListing* Listing() const { return listing_.get(); }

 private:
  std::shared_ptr<const DeviceListing> listing_;
};

// The identity views of one listing, in list order: the configured identities' views, then
// the observed views of the devices no configured view holds evidence of. Those of the
// devices nothing observed touches are the ones the record in force keeps, encoded once.
// Immutable; cheap to copy.
class DeviceIdentityList {
 public:
  explicit DeviceIdentityList(std::shared_ptr<const DeviceListing> listing);

  [[nodiscard]] size_t size() const { return order_.size(); }
  // The configured identities' views, in list order; they come first.
  [[nodiscard]] const std::vector<DeviceIdentityView>& Configured() const;
  // Every view as a value of its own.
  [[nodiscard]] std::vector<DeviceIdentityView> ToVector() const;
  [[nodiscard]] const DeviceListing& Listing() const { return *listing_; }
  // Each view in list order: the listing's own view (DeviceListing::OwnView) when below
  // kKept, else kKept plus the index of the kept static-lease device whose view it is.
  static constexpr uint32_t kKept = UINT32_C(1) << 31;
  [[nodiscard]] const std::vector<uint32_t>& Order() const { return order_; }

 private:
  std::shared_ptr<const DeviceListing> listing_;
  std::vector<uint32_t> order_;
};

}  // namespace corvane::service

namespace corvane::json {

template <typename T>
struct Codec;
class Writer;

// Written as the lists of their records: `[{...},...]`.
template <>
struct Codec<service::DeviceList> {
  static void Write(Writer& w, const service::DeviceList& v);
  static bool IsEmpty(const service::DeviceList& v) { return v.size() == 0; }
};
template <>
struct Codec<service::DeviceIdentityList> {
  static void Write(Writer& w, const service::DeviceIdentityList& v);
  static bool IsEmpty(const service::DeviceIdentityList& v) { return v.size() == 0; }
};

}  // namespace corvane::json
