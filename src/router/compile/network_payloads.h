// Payloads of the interface steps of a plan: links, virtual devices, addresses, default
// routes, DHCP and PPPoE clients and the NetworkManager hand-over. Plain values; the field
// lists give JSON keys in order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "config/network.h"

namespace corvane::compile {

// Callers fill these payloads by position, and both fields are strings, so swapping the network id
// and the interface still compiles.
struct DHCPClientPayload {
  std::string network_id;
  std::string interface;

  // Equality takes in each field by itself, so a new field joins it at once, while its JSON key
  // has to be added to the field list by hand.
  bool operator==(const DHCPClientPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // Neither key is marked kOmitEmpty, so an empty payload still gives both keys with "" as their
    // values.
    return std::tuple{F("network_id", &DHCPClientPayload::network_id),
                      F("interface", &DHCPClientPayload::interface)};
  }
};

// The per-network steps build this only for a static WAN network with a gateway that no enabled
// group manages. PPPoE expresses the same choice through the default_route flag of its client
// payload.
struct DefaultRoutePayload {
  std::string network_id;
  std::string interface;
  std::string gateway;

  bool operator==(const DefaultRoutePayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("network_id", &DefaultRoutePayload::network_id),
                      F("interface", &DefaultRoutePayload::interface),
                      F("gateway", &DefaultRoutePayload::gateway)};
  }
};

// Shared by links of different kinds. For a VLAN or PPPoE parent the role is "parent" and
// network_id is the network that needs it, so two networks on one parent give two payloads for the
// same interface.
struct InterfacePayload {
  std::string network_id;
  std::string interface;
  std::string role;  // a network role such as "wan", or "parent", or "vrf"

  bool operator==(const InterfacePayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("network_id", &InterfacePayload::network_id),
                      F("interface", &InterfacePayload::interface),
                      F("role", &InterfacePayload::role)};
  }
};

// When several networks share a VRF, the per-network steps emit one payload, and network_id is
// that of the first network in configuration order.
struct VRFPayload {
  std::string network_id;
  std::string interface;  // the VRF device
  int64_t table = 0;

  bool operator==(const VRFPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // Only network_id may drop out here. A table of 0 is still written, so an empty payload
    // becomes {"interface":"","table":0}.
    return std::tuple{F("network_id", &VRFPayload::network_id, json::kOmitEmpty),
                      F("interface", &VRFPayload::interface),
                      F("table", &VRFPayload::table)};
  }
};

struct InterfaceAddressPayload {
  std::string network_id;
  std::string interface;
  std::string role;
  std::string address;  // as the configuration gives it

  bool operator==(const InterfaceAddressPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("network_id", &InterfaceAddressPayload::network_id),
                      F("interface", &InterfaceAddressPayload::interface),
                      F("role", &InterfaceAddressPayload::role),
                      F("address", &InterfaceAddressPayload::address)};
  }
};

// The per-network steps build this only for an MTU above 0 and not for PPPoE, whose MTU travels in
// the client payload.
struct InterfaceMTUPayload {
  std::string network_id;
  std::string interface;
  std::string role;
  int64_t mtu = 0;

  bool operator==(const InterfaceMTUPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // mtu has no omit mark, so 0 would be written as 0 and not as a missing key.
    return std::tuple{F("network_id", &InterfaceMTUPayload::network_id),
                      F("interface", &InterfaceMTUPayload::interface),
                      F("role", &InterfaceMTUPayload::role),
                      F("mtu", &InterfaceMTUPayload::mtu)};
  }
};

// A clear step carries the network id and the interface only.
struct InterfaceVRFPayload {
  std::string network_id;
  std::string interface;
  std::string vrf;
  int64_t table = 0;

  bool operator==(const InterfaceVRFPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // Omitting empty values is what gives a clear step its short form: {"lan", "br0", "", 0} is
    // written without vrf and table. A set step with table 0 would lose its table key the same
    // way.
    return std::tuple{F("network_id", &InterfaceVRFPayload::network_id),
                      F("interface", &InterfaceVRFPayload::interface),
                      F("vrf", &InterfaceVRFPayload::vrf, json::kOmitEmpty),
                      F("table", &InterfaceVRFPayload::table, json::kOmitEmpty)};
  }
};

struct VLANPayload {
  std::string network_id;
  // For PPPoE over a VLAN this is the PPPoE parent, such as eth0.7, and not the PPP device ppp0.
  std::string interface;  // the VLAN device
  std::string parent;
  int64_t id = 0;

  bool operator==(const VLANPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("network_id", &VLANPayload::network_id),
                      F("interface", &VLANPayload::interface),
                      F("parent", &VLANPayload::parent),
                      F("id", &VLANPayload::id)};
  }
};

// Role and mode are those of the network that asks.
struct NetworkManagerPayload {
  std::string network_id;
  // Not necessarily the network's own interface: a WAN on eth0.7 also asks for its VLAN parent
  // eth0.
  std::string interface;
  std::string role;
  std::string mode;
  bool managed = false;  // whether NetworkManager may keep managing the interface

  bool operator==(const NetworkManagerPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // managed is written even when false, because false is the value that asks for the release.
    return std::tuple{F("network_id", &NetworkManagerPayload::network_id),
                      F("interface", &NetworkManagerPayload::interface),
                      F("role", &NetworkManagerPayload::role),
                      F("mode", &NetworkManagerPayload::mode),
                      F("managed", &NetworkManagerPayload::managed)};
  }
};

// The per-network steps fill in the default mode and monitor interval before they build this, so
// an unset configuration still yields both keys. Only a payload built without them omits them.
struct BondPayload {
  std::string network_id;
  std::string interface;
  std::string role;
  std::vector<std::string> members;
  std::string mode;
  // Milliseconds between link checks. Only 0 counts as empty in the JSON; a negative value is
  // written as it is.
  int64_t miimon_ms = 0;

  bool operator==(const BondPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("network_id", &BondPayload::network_id),
                      F("interface", &BondPayload::interface),
                      F("role", &BondPayload::role),
                      F("members", &BondPayload::members, kOmitEmpty),
                      F("mode", &BondPayload::mode, kOmitEmpty),
                      F("miimon_ms", &BondPayload::miimon_ms, kOmitEmpty)};
  }
};

// Both flags are omitted when false, so a reader has to take a missing stp or vlan_filtering as
// false.
struct BridgePayload {
  std::string network_id;
  std::string interface;
  std::string role;
  std::vector<std::string> members;
  bool stp = false;
  bool vlan_filtering = false;
  // A copy of the configuration's entries, so later edits to the configuration do not reach the
  // plan. Their JSON keys come from the configuration type, and a change there changes this
  // payload too.
  std::vector<config::BridgeVLANConfig> vlans;

  bool operator==(const BridgePayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    return std::tuple{F("network_id", &BridgePayload::network_id),
                      F("interface", &BridgePayload::interface),
                      F("role", &BridgePayload::role),
                      F("members", &BridgePayload::members, kOmitEmpty),
                      F("stp", &BridgePayload::stp, kOmitEmpty),
                      F("vlan_filtering", &BridgePayload::vlan_filtering, kOmitEmpty),
                      F("vlans", &BridgePayload::vlans, kOmitEmpty)};
  }
};

// A stop step carries the network id and the interface only. `password` is the PPPoE
// secret in clear: never log it, and mask it wherever a plan is shown.
struct PPPoEClientPayload {
  std::string network_id;
  std::string interface;  // the PPP device of the network
  std::string parent;     // the Ethernet or VLAN device that carries PPPoE
  std::string vrf;
  std::string username;
  std::string password;
  std::string service_name;
  std::string ac_name;
  // 0 means that no MTU was configured, and the key is then omitted.
  int64_t mtu = 0;
  // False when an enabled failover or load-balance group has this network as a member, since the
  // group then owns the route.
  bool default_route = false;  // whether the PPP link installs the default route

  bool operator==(const PPPoEClientPayload&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    // parent, username and default_route carry no omit mark, so a stop step still shows them as
    // "", "" and false. The other optional values vanish when empty, the password among them.
    return std::tuple{F("network_id", &PPPoEClientPayload::network_id),
                      F("interface", &PPPoEClientPayload::interface),
                      F("parent", &PPPoEClientPayload::parent),
                      F("vrf", &PPPoEClientPayload::vrf, kOmitEmpty),
                      F("username", &PPPoEClientPayload::username),
                      F("password", &PPPoEClientPayload::password, kOmitEmpty),
                      F("service_name", &PPPoEClientPayload::service_name, kOmitEmpty),
                      F("ac_name", &PPPoEClientPayload::ac_name, kOmitEmpty),
                      F("mtu", &PPPoEClientPayload::mtu, kOmitEmpty),
                      F("default_route", &PPPoEClientPayload::default_route)};
  }
};

}  // namespace corvane::compile
