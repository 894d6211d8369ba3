// Networks with their interface, DHCP and DNS settings, interface groups and device identities.
// Plain values; the field lists give JSON keys in declaration order and write policies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::config {

// One DHCP option entry with a list of values. The type checks nothing itself: NormalizeDHCP later
// trims id and values and passes option through NormalizeDHCPOption, so until then " Router" and
// "router" are two different option names.
struct DHCPOption {
  std::string id;
  bool enabled = false;
  std::string option;
  std::vector<std::string> values;

  // Compares member by member, so a newly added member takes part without further work. The order
  // inside vectors counts: values {"a", "b"} and {"b", "a"} are unequal. JsonFields gives no such
  // help, and a new member has to be listed there by hand.
  bool operator==(const DHCPOption&) const = default;
  // The parameter D makes FieldMaker<D> a dependent type, so the calls on F are resolved only when
  // some code instantiates JsonFields, not in each file that includes this header. The other
  // structs use the same pattern.
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &DHCPOption::id),
                      F("enabled", &DHCPOption::enabled),
                      F("option", &DHCPOption::option),
                      F("values", &DHCPOption::values, json::kOmitEmpty)};
  }
};

// The enabled flag and the other members are independent: a relay that is switched off may still
// hold servers, and they are normalised all the same.
struct DHCPRelay {
  bool enabled = false;
  std::vector<std::string> servers;
  std::string reply_interface;

  bool operator==(const DHCPRelay&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enabled", &DHCPRelay::enabled),
                      F("servers", &DHCPRelay::servers, json::kOmitEmpty),
                      F("reply_interface", &DHCPRelay::reply_interface, json::kOmitEmpty)};
  }
};

// The mac is plain text, so equality is sensitive to letter case until NormalizeDHCP has
// lower-cased it: "AA:BB:CC:00:11:22" and "aa:bb:cc:00:11:22" compare unequal before that step and
// equal after it.
struct StaticLease {
  std::string id;
  std::string mac;
  std::string ip;
  std::string hostname;

  bool operator==(const StaticLease&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &StaticLease::id),
                      F("mac", &StaticLease::mac),
                      F("ip", &StaticLease::ip),
                      F("hostname", &StaticLease::hostname, json::kOmitEmpty)};
  }
};

// The range ends and the DNS server are unparsed texts that may be empty. Nothing in the type ties
// them to enabled or checks that range_start comes before range_end.
struct DHCPConfig {
  bool enabled = false;
  std::string range_start;
  std::string range_end;
  std::string dns_server;
  // Held by value, not as an optional, so a relay exists even when none was configured; its
  // enabled flag tells the two cases apart. It is listed below without kOmitEmpty for the same
  // reason as any other plain member.
  DHCPRelay relay;
  std::vector<DHCPOption> options;
  std::vector<StaticLease> static_leases;

  bool operator==(const DHCPConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enabled", &DHCPConfig::enabled),
                      F("range_start", &DHCPConfig::range_start, json::kOmitEmpty),
                      F("range_end", &DHCPConfig::range_end, json::kOmitEmpty),
                      F("dns_server", &DHCPConfig::dns_server, json::kOmitEmpty),
                      F("relay", &DHCPConfig::relay),
                      F("options", &DHCPConfig::options, json::kOmitEmpty),
                      F("static_leases", &DHCPConfig::static_leases, json::kOmitEmpty)};
  }
};

// An empty mode stands for a network without a choice of its own; NormalizeNetworks turns it into
// "router", so code that reads a normalised document does not meet the empty text.
struct DNSNetworkPolicy {
  std::string mode;
  std::vector<std::string> servers;

  bool operator==(const DNSNetworkPolicy&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("mode", &DNSNetworkPolicy::mode, json::kOmitEmpty),
                      F("servers", &DNSNetworkPolicy::servers, json::kOmitEmpty)};
  }
};

struct BondConfig {
  std::vector<std::string> members;
  std::string mode;
  // Normalising leaves this number as it stands: 0 stays 0 and is not replaced by a default there.
  int64_t miimon_ms = 0;

  bool operator==(const BondConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("members", &BondConfig::members, json::kOmitEmpty),
                      F("mode", &BondConfig::mode, json::kOmitEmpty),
                      F("miimon_ms", &BondConfig::miimon_ms, json::kOmitEmpty)};
  }
};

// One VLAN of a bridge. The id is a signed 64-bit number with no range check in the type, so a
// value outside the 12-bit VLAN id space can be held.
struct BridgeVLANConfig {
  int64_t id = 0;
  std::vector<std::string> tagged;
  std::vector<std::string> untagged;
  // A list of texts like tagged and untagged, not a VLAN number; NormalizeBridge trims all three
  // lists in the same way.
  std::vector<std::string> pvid;

  bool operator==(const BridgeVLANConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &BridgeVLANConfig::id),
                      F("tagged", &BridgeVLANConfig::tagged, json::kOmitEmpty),
                      F("untagged", &BridgeVLANConfig::untagged, json::kOmitEmpty),
                      F("pvid", &BridgeVLANConfig::pvid, json::kOmitEmpty)};
  }
};

// The vlans list does not depend on vlan_filtering: entries can be present while the flag is
// false, and NormalizeBridge cleans them either way.
struct BridgeConfig {
  std::vector<std::string> members;
  bool stp = false;
  bool vlan_filtering = false;
  std::vector<BridgeVLANConfig> vlans;

  bool operator==(const BridgeConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // Both flags carry kOmitEmpty, unlike the enabled flags of the DHCP structs, which are listed
    // without it.
    return std::tuple{F("members", &BridgeConfig::members, json::kOmitEmpty),
                      F("stp", &BridgeConfig::stp, json::kOmitEmpty),
                      F("vlan_filtering", &BridgeConfig::vlan_filtering, json::kOmitEmpty),
                      F("vlans", &BridgeConfig::vlans, json::kOmitEmpty)};
  }
};

struct PPPoEConfig {
  std::string parent;
  std::string username;
  std::string password;
  std::string service_name;
  std::string ac_name;

  bool operator==(const PPPoEConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // The parent and username are listed without a write policy, while password and the two names
    // after it carry kOmitEmpty.
    return std::tuple{F("parent", &PPPoEConfig::parent),
                      F("username", &PPPoEConfig::username),
                      F("password", &PPPoEConfig::password, json::kOmitEmpty),
                      F("service_name", &PPPoEConfig::service_name, json::kOmitEmpty),
                      F("ac_name", &PPPoEConfig::ac_name, json::kOmitEmpty)};
  }
};

// A VLAN on top of a parent interface, as opposed to BridgeVLANConfig, which describes a VLAN
// inside a bridge. Both fields are listed without kOmitEmpty, so a default id of 0 is not marked
// for omission.
struct VLANConfig {
  std::string parent;
  int64_t id = 0;

  bool operator==(const VLANConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("parent", &VLANConfig::parent),
                      F("id", &VLANConfig::id)};
  }
};

struct VRFConfig {
  std::string name;
  int64_t table = 0;

  bool operator==(const VRFConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("name", &VRFConfig::name),
                      F("table", &VRFConfig::table)};
  }
};

// Settings common to any interface, plus five optional records for special kinds. The type does
// not make those records exclusive: several can be set at once, and nothing ties them to role or
// mode.
struct InterfaceConfig {
  std::string name;
  std::string role;
  std::string mode;
  std::string address;
  std::string gateway;
  int64_t mtu = 0;
  int64_t mss_clamp = 0;
  // An absent record differs from a present one with default values, also under operator==: an
  // empty optional is not equal to BridgeConfig{}. Test the optional before dereferencing it;
  // normalising touches only the records that are present and creates none.
  std::optional<BridgeConfig> bridge;
  std::optional<BondConfig> bond;
  std::optional<VRFConfig> vrf;
  std::optional<PPPoEConfig> pppoe;
  std::optional<VLANConfig> vlan;

  bool operator==(const InterfaceConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("name", &InterfaceConfig::name),
                      F("role", &InterfaceConfig::role),
                      F("mode", &InterfaceConfig::mode),
                      F("address", &InterfaceConfig::address, json::kOmitEmpty),
                      F("gateway", &InterfaceConfig::gateway, json::kOmitEmpty),
                      F("mtu", &InterfaceConfig::mtu, json::kOmitEmpty),
                      F("mss_clamp", &InterfaceConfig::mss_clamp, json::kOmitEmpty),
                      F("bridge", &InterfaceConfig::bridge, json::kOmitEmpty),
                      F("bond", &InterfaceConfig::bond, json::kOmitEmpty),
                      F("vrf", &InterfaceConfig::vrf, json::kOmitEmpty),
                      F("pppoe", &InterfaceConfig::pppoe, json::kOmitEmpty),
                      F("vlan", &InterfaceConfig::vlan, json::kOmitEmpty)};
  }
};

// One network and the interface that carries it. NetworkIndex keeps views into id and
// interface.name and hands out pointers to these objects, so neither the texts nor the vector
// holding them may change while an index over them is in use.
struct NetworkConfig {
  // Uniqueness is not enforced by the type; with duplicates NetworkIndex answers with the first
  // one it indexed.
  std::string id;
  InterfaceConfig interface;
  std::string cidr;
  std::string profile;
  DHCPConfig dhcp;
  DNSNetworkPolicy dns_policy;
  // A sorted map, so the order in which labels were added affects neither equality nor iteration,
  // in contrast to the vectors of this header.
  std::map<std::string, std::string> labels;

  bool operator==(const NetworkConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &NetworkConfig::id),
                      F("interface", &NetworkConfig::interface),
                      F("cidr", &NetworkConfig::cidr),
                      F("profile", &NetworkConfig::profile, json::kOmitEmpty),
                      F("dhcp", &NetworkConfig::dhcp),
                      F("dns_policy", &NetworkConfig::dns_policy),
                      F("labels", &NetworkConfig::labels, json::kOmitEmpty)};
  }
};

// A named list of interfaces. The entries are plain texts, so nothing in the type guarantees that
// an interface of that name exists or that an entry occurs once.
struct InterfaceGroupConfig {
  std::string id;
  std::string description;
  std::vector<std::string> interfaces;

  bool operator==(const InterfaceGroupConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &InterfaceGroupConfig::id),
                      F("description", &InterfaceGroupConfig::description, json::kOmitEmpty),
                      F("interfaces", &InterfaceGroupConfig::interfaces, json::kOmitEmpty)};
  }
};

// Ties a device to one identifying value. Several spellings of type and trust mean the same, but
// equality compares the raw text: types "ip" and "ipv4" differ until NormalizeDevices has mapped
// both to "ipv4".
struct DeviceIdentityBinding {
  std::string type;
  std::string value;
  std::string network_id;
  // May be empty, which normalising turns into "trusted", not into "hint".
  std::string trust;

  bool operator==(const DeviceIdentityBinding&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("type", &DeviceIdentityBinding::type),
                      F("value", &DeviceIdentityBinding::value),
                      F("network_id", &DeviceIdentityBinding::network_id, json::kOmitEmpty),
                      F("trust", &DeviceIdentityBinding::trust, json::kOmitEmpty)};
  }
};

// A device and the bindings that identify it. The flags confirmed and policy_eligible are
// independent members that both start false, and neither is derived from the trust of the
// bindings.
struct DeviceIdentity {
  std::string id;
  std::string name;
  std::string description;
  bool confirmed = false;
  bool policy_eligible = false;
  std::vector<DeviceIdentityBinding> bindings;
  std::vector<std::string> tags;
  std::string notes;

  bool operator==(const DeviceIdentity&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &DeviceIdentity::id),
                      F("name", &DeviceIdentity::name, json::kOmitEmpty),
                      F("description", &DeviceIdentity::description, json::kOmitEmpty),
                      F("confirmed", &DeviceIdentity::confirmed, json::kOmitEmpty),
                      F("policy_eligible", &DeviceIdentity::policy_eligible, json::kOmitEmpty),
                      F("bindings", &DeviceIdentity::bindings, json::kOmitEmpty),
                      F("tags", &DeviceIdentity::tags, json::kOmitEmpty),
                      F("notes", &DeviceIdentity::notes, json::kOmitEmpty)};
  }
};

}  // namespace corvane::config
