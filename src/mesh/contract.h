// Records of the site-gateway contract "site-gateway.v1": the desired policy a coordinator sends,
// and the inventory and status the router reports.
// Plain values; the field lists give JSON keys in declaration order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::mesh {

// Flags the router reports inside Inventory. They start out false and none carries a write policy,
// so each one appears in the JSON even when false, and a reader can tell a flag that is off from
// one the sender does not report.
struct GatewayCapabilities {
  bool read_only_inventory = false;
  bool mesh_to_lan_resources = false;
  bool apply_plan = false;
  bool lan_exit = false;
  bool smart_exit = false;

  bool operator==(const GatewayCapabilities&) const = default;
  // The records here describe their JSON form this way: pairs of key and member pointer, in the
  // order the keys are written. As this is a template, its body is instantiated only when used. A
  // member added to a struct but not to its tuple still counts in operator== yet is lost in the
  // JSON.
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("read_only_inventory", &GatewayCapabilities::read_only_inventory),
                      F("mesh_to_lan_resources", &GatewayCapabilities::mesh_to_lan_resources),
                      F("apply_plan", &GatewayCapabilities::apply_plan),
                      F("lan_exit", &GatewayCapabilities::lan_exit),
                      F("smart_exit", &GatewayCapabilities::smart_exit)};
  }
};

// One enabled stored resource and whether its policy is applied ("active") or not ("").
struct AppliedResourceStatus {
  std::string id;
  std::string network_id;
  std::string host;
  std::string device_id;
  std::string protocol;
  std::vector<std::string> ports;
  // No write policy here, unlike host, device_id and ports: the unapplied state is an explicit
  // empty string in the JSON, not a missing key.
  std::string status;

  bool operator==(const AppliedResourceStatus&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &AppliedResourceStatus::id),
                      F("network_id", &AppliedResourceStatus::network_id),
                      F("host", &AppliedResourceStatus::host, json::kOmitEmpty),
                      F("device_id", &AppliedResourceStatus::device_id, json::kOmitEmpty),
                      F("protocol", &AppliedResourceStatus::protocol),
                      F("ports", &AppliedResourceStatus::ports, json::kOmitEmpty),
                      F("status", &AppliedResourceStatus::status)};
  }
};

// One resource inside DesiredPolicy. PolicyHash does not encode this record but copies it into
// RouterGatewayPolicyResource, where host becomes target_address and device_id becomes
// target_device_id. A field added here must also be copied in NormalizeResource, which fills a new
// value member by member; otherwise normalising resets it to its default without an error.
struct LANResource {
  std::string id;
  // Disabled resources stay in the list and enter the hash with this flag, so switching one on or
  // off gives a new hash.
  bool enabled = false;
  std::string name;
  // The one field of this record that the hash leaves out, so rewording it does not count as a
  // policy change.
  std::string description;
  std::string network_id;
  std::string host;
  std::string device_id;
  std::string protocol;
  // Text, not numbers, since an entry may be a range such as "8000-8080". Normalising keeps order
  // and duplicates, so they count in the hash: ["80","443"] and ["443","80"] hash differently.
  std::vector<std::string> ports;
  std::vector<std::string> allowed_group_ids;
  std::vector<std::string> mesh_source_cidrs;

  bool operator==(const LANResource&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // An empty host or list is left out when written, so a missing key and an empty value mean the
    // same in this record. The hash form follows other rules; an empty target_address, for
    // instance, is written there.
    return std::tuple{F("id", &LANResource::id),
                      F("enabled", &LANResource::enabled),
                      F("name", &LANResource::name, json::kOmitEmpty),
                      F("description", &LANResource::description, json::kOmitEmpty),
                      F("network_id", &LANResource::network_id),
                      F("host", &LANResource::host, json::kOmitEmpty),
                      F("device_id", &LANResource::device_id, json::kOmitEmpty),
                      F("protocol", &LANResource::protocol),
                      F("ports", &LANResource::ports, json::kOmitEmpty),
                      F("allowed_group_ids", &LANResource::allowed_group_ids, json::kOmitEmpty),
                      F("mesh_source_cidrs", &LANResource::mesh_source_cidrs, json::kOmitEmpty)};
  }
};

// Only resources enter PolicyHash; the other fields describe the policy around them and can change
// while the hash stays the same. NormalizeDesiredPolicy rebuilds this record member by member, so
// a new field must be added there as well.
struct DesiredPolicy {
  std::string contract_version;
  std::string coordinator_id;
  std::string router_gateway_id;
  std::string linked_peer_id;
  int64_t desired_policy_version = 0;
  // Carried as data: PolicyHash neither reads nor fills it, so a policy can be hashed with or
  // without its own hash in place.
  std::string policy_hash;
  std::string policy_hash_algorithm;
  std::string generated_at;
  std::string expires_at;
  std::string audit_correlation_id;
  // The order sent has no meaning for the hash, which sorts by id. Resources that share an id keep
  // their relative order in that sort, so swapping such a pair can change the hash.
  std::vector<LANResource> resources;

  bool operator==(const DesiredPolicy&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("contract_version", &DesiredPolicy::contract_version),
                      F("coordinator_id", &DesiredPolicy::coordinator_id, json::kOmitEmpty),
                      F("router_gateway_id", &DesiredPolicy::router_gateway_id, json::kOmitEmpty),
                      F("linked_peer_id", &DesiredPolicy::linked_peer_id, json::kOmitEmpty),
                      F("desired_policy_version", &DesiredPolicy::desired_policy_version),
                      F("policy_hash", &DesiredPolicy::policy_hash, json::kOmitEmpty),
                      F("policy_hash_algorithm", &DesiredPolicy::policy_hash_algorithm, json::kOmitEmpty),
                      F("generated_at", &DesiredPolicy::generated_at, json::kOmitEmpty),
                      F("expires_at", &DesiredPolicy::expires_at, json::kOmitEmpty),
                      F("audit_correlation_id", &DesiredPolicy::audit_correlation_id, json::kOmitEmpty),
                      F("resources", &DesiredPolicy::resources, json::kOmitEmpty)};
  }
};

// The exact input of the policy hash: HashSorted encodes a list of these and digests the text. Key
// names, their order and the write policies below are therefore part of the hash, and both ends
// must agree on them. Changing one alters the hash of unchanged policies and calls for a new
// algorithm name. Member order matters too, because PolicyHash uses designated initialisers, which
// must follow the declaration.
struct RouterGatewayPolicyResource {
  std::string id;
  std::string name;
  std::string network_id;
  std::string target_address;
  std::string target_device_id;
  std::string protocol;
  std::vector<std::string> ports;
  std::vector<std::string> allowed_group_ids;
  std::vector<std::string> mesh_source_cidrs;
  bool enabled = false;

  bool operator==(const RouterGatewayPolicyResource&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // target_address is written even when empty, while an empty target_device_id is left out. An
    // empty ports list becomes null, but empty group and source lists vanish. A resource with no
    // host and no ports thus gives "target_address":"" and "ports":null.
    return std::tuple{F("id", &RouterGatewayPolicyResource::id),
                      F("name", &RouterGatewayPolicyResource::name),
                      F("network_id", &RouterGatewayPolicyResource::network_id),
                      F("target_address", &RouterGatewayPolicyResource::target_address),
                      F("target_device_id", &RouterGatewayPolicyResource::target_device_id, json::kOmitEmpty),
                      F("protocol", &RouterGatewayPolicyResource::protocol),
                      F("ports", &RouterGatewayPolicyResource::ports, json::kNullWhenEmpty),
                      F("allowed_group_ids", &RouterGatewayPolicyResource::allowed_group_ids, json::kOmitEmpty),
                      F("mesh_source_cidrs", &RouterGatewayPolicyResource::mesh_source_cidrs, json::kOmitEmpty),
                      F("enabled", &RouterGatewayPolicyResource::enabled)};
  }
};

struct DeviceInventory {
  std::string id;
  std::string subject_id;
  std::string network_id;
  std::string ip;
  std::string mac;
  std::string hostname;
  bool active = false;
  std::string trust_level;
  std::string identity_id;
  bool conflicted = false;
  std::vector<std::string> conflicts;
  std::string first_seen;
  std::string last_seen;

  bool operator==(const DeviceInventory&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // active and trust_level are written whatever their value, but conflicted carries kOmitEmpty,
    // so a reader must take its absence as the default.
    return std::tuple{F("id", &DeviceInventory::id),
                      F("subject_id", &DeviceInventory::subject_id, json::kOmitEmpty),
                      F("network_id", &DeviceInventory::network_id, json::kOmitEmpty),
                      F("ip", &DeviceInventory::ip, json::kOmitEmpty),
                      F("mac", &DeviceInventory::mac, json::kOmitEmpty),
                      F("hostname", &DeviceInventory::hostname, json::kOmitEmpty),
                      F("active", &DeviceInventory::active),
                      F("trust_level", &DeviceInventory::trust_level),
                      F("identity_id", &DeviceInventory::identity_id, json::kOmitEmpty),
                      F("conflicted", &DeviceInventory::conflicted, json::kOmitEmpty),
                      F("conflicts", &DeviceInventory::conflicts, json::kOmitEmpty),
                      F("first_seen", &DeviceInventory::first_seen, json::kOmitEmpty),
                      F("last_seen", &DeviceInventory::last_seen, json::kOmitEmpty)};
  }
};

struct NetworkInventory {
  std::string id;
  std::string role;
  std::string interface;
  std::string cidr;
  std::string profile;
  bool exported = false;
  bool dhcp_enabled = false;

  bool operator==(const NetworkInventory&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // profile is the only key that may be missing. The two flags are written even when false, so a
    // network that is not exported says so outright.
    return std::tuple{F("id", &NetworkInventory::id),
                      F("role", &NetworkInventory::role),
                      F("interface", &NetworkInventory::interface),
                      F("cidr", &NetworkInventory::cidr),
                      F("profile", &NetworkInventory::profile, json::kOmitEmpty),
                      F("exported", &NetworkInventory::exported),
                      F("dhcp_enabled", &NetworkInventory::dhcp_enabled)};
  }
};

// "networks" and "devices" are always lists, [] when there is none.
struct Inventory {
  std::string contract_version;
  std::string router_gateway_id;
  std::string linked_peer_id;
  std::string router_version;
  std::string display_version;
  std::string commit;
  std::vector<NetworkInventory> networks;
  std::vector<DeviceInventory> devices;
  GatewayCapabilities capabilities;
  // A base::Time, while the times in DeviceInventory and DesiredPolicy are plain text that may be
  // empty and is then left out.
  base::Time reported_at;

  bool operator==(const Inventory&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("contract_version", &Inventory::contract_version),
                      F("router_gateway_id", &Inventory::router_gateway_id, json::kOmitEmpty),
                      F("linked_peer_id", &Inventory::linked_peer_id, json::kOmitEmpty),
                      F("router_version", &Inventory::router_version, json::kOmitEmpty),
                      F("display_version", &Inventory::display_version, json::kOmitEmpty),
                      F("commit", &Inventory::commit, json::kOmitEmpty),
                      F("networks", &Inventory::networks),
                      F("devices", &Inventory::devices),
                      F("capabilities", &Inventory::capabilities),
                      F("reported_at", &Inventory::reported_at)};
  }
};

// Separate members for the received, staged and applied versions let the router report a newer
// policy while an older one is still applied; policy_hash and applied_policy_hash are kept apart
// in the same way.
struct GatewayStatus {
  std::string contract_version;
  bool enabled = false;
  bool emergency_disabled = false;
  std::string status;
  std::string enforcement;
  bool fail_closed = false;
  std::string coordinator_id;
  std::string coordinator_url;
  std::string router_gateway_id;
  std::string linked_peer_id;
  std::string mesh_interface;
  // This version and the next two carry kOmitEmpty, so a reader must accept that their keys are
  // missing. desired_policy_version in DesiredPolicy has no such policy and is written even at
  // zero.
  int64_t received_policy_version = 0;
  int64_t staged_policy_version = 0;
  int64_t applied_policy_version = 0;
  std::string policy_hash;
  std::string applied_policy_hash;
  std::vector<std::string> exported_networks;
  std::vector<AppliedResourceStatus> resources;
  bool pending_live_apply = false;
  std::string last_error;
  std::vector<std::string> warnings;
  base::Time reported_at;

  bool operator==(const GatewayStatus&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // enabled and fail_closed are written even when false, while emergency_disabled and
    // pending_live_apply may be absent. last_error and warnings are left out when empty, so the
    // presence of either key is a signal in itself.
    return std::tuple{F("contract_version", &GatewayStatus::contract_version),
                      F("enabled", &GatewayStatus::enabled),
                      F("emergency_disabled", &GatewayStatus::emergency_disabled, json::kOmitEmpty),
                      F("status", &GatewayStatus::status),
                      F("enforcement", &GatewayStatus::enforcement),
                      F("fail_closed", &GatewayStatus::fail_closed),
                      F("coordinator_id", &GatewayStatus::coordinator_id, json::kOmitEmpty),
                      F("coordinator_url", &GatewayStatus::coordinator_url, json::kOmitEmpty),
                      F("router_gateway_id", &GatewayStatus::router_gateway_id, json::kOmitEmpty),
                      F("linked_peer_id", &GatewayStatus::linked_peer_id, json::kOmitEmpty),
                      F("mesh_interface", &GatewayStatus::mesh_interface, json::kOmitEmpty),
                      F("received_policy_version", &GatewayStatus::received_policy_version, json::kOmitEmpty),
                      F("staged_policy_version", &GatewayStatus::staged_policy_version, json::kOmitEmpty),
                      F("applied_policy_version", &GatewayStatus::applied_policy_version, json::kOmitEmpty),
                      F("policy_hash", &GatewayStatus::policy_hash, json::kOmitEmpty),
                      F("applied_policy_hash", &GatewayStatus::applied_policy_hash, json::kOmitEmpty),
                      F("exported_networks", &GatewayStatus::exported_networks, json::kOmitEmpty),
                      F("resources", &GatewayStatus::resources, json::kOmitEmpty),
                      F("pending_live_apply", &GatewayStatus::pending_live_apply, json::kOmitEmpty),
                      F("last_error", &GatewayStatus::last_error, json::kOmitEmpty),
                      F("warnings", &GatewayStatus::warnings, json::kOmitEmpty),
                      F("reported_at", &GatewayStatus::reported_at)};
  }
};

}  // namespace corvane::mesh
