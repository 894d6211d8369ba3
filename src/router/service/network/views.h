// The host views' records and their pure parts: the interface list (host interfaces
// joined with the configured networks, VLAN parents and VRFs), the redacted PPPoE block,
// and the attribution of monitoring events to local clients, also through a NAT entry.
// Reading the host and the configuration is left to the network area's operations
// (network/interface_views.cpp, network/host_views.cpp). Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/json/fields.h"
#include "config/network.h"
#include "ids/intrusion/records.h"
#include "network/conntrack/conntrack.h"
#include "network/interfaces/interfaces.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::service {

struct Device;

// One interface as the views show it: what the host reports (`observed`, only while
// `present`) and what the configuration wants of it.
struct InterfaceView {
  std::string name;
  bool present = false;
  std::optional<interfaces::Interface> observed;
  std::string network_id;
  std::string role;  // the interface's role, or "parent" / "vrf" for a derived entry
  std::string mode;
  std::string desired_address;
  std::string desired_gateway;
  int64_t desired_mtu = 0;
  int64_t desired_mss_clamp = 0;
  std::string cidr;
  std::string profile;
  std::optional<config::BridgeConfig> bridge;
  std::optional<config::BondConfig> bond;
  std::optional<config::VRFConfig> vrf;
  std::optional<config::PPPoEConfig> pppoe;  // its password "[redacted]"
  std::optional<config::VLANConfig> vlan;
  config::DHCPConfig dhcp;  // a zero block for an interface without a network

  bool operator==(const InterfaceView&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = InterfaceView;
    using json::kOmitEmpty;
    return std::tuple{F("name", &R::name),
                      F("present", &R::present),
                      F("observed", &R::observed, kOmitEmpty),
                      F("network_id", &R::network_id, kOmitEmpty),
                      F("role", &R::role, kOmitEmpty),
                      F("mode", &R::mode, kOmitEmpty),
                      F("desired_address", &R::desired_address, kOmitEmpty),
                      F("desired_gateway", &R::desired_gateway, kOmitEmpty),
                      F("desired_mtu", &R::desired_mtu, kOmitEmpty),
                      F("desired_mss_clamp", &R::desired_mss_clamp, kOmitEmpty),
                      F("cidr", &R::cidr, kOmitEmpty),
                      F("profile", &R::profile, kOmitEmpty),
                      F("bridge", &R::bridge, kOmitEmpty),
                      F("bond", &R::bond, kOmitEmpty),
                      F("vrf", &R::vrf, kOmitEmpty),
                      F("pppoe", &R::pppoe, kOmitEmpty),
                      F("vlan", &R::vlan, kOmitEmpty),
                      F("dhcp", &R::dhcp)};
  }
};

// The host's interfaces in its order, then one view per configured interface it lacks and
// per VLAN parent and VRF device the networks name, in the order they were made. When
// several networks name one interface, the last one's values stand. `cfg` is normalised
// here; it is never changed.
[[nodiscard]] std::vector<InterfaceView> MergeInterfaceViews(
    const std::vector<interfaces::Interface>& observed, const config::Config& cfg);
// The same for a configuration normalised already.
[[nodiscard]] std::vector<InterfaceView> MergeNormalInterfaceViews(
    const std::vector<interfaces::Interface>& observed, const config::Config& normal);

// A copy of `block` whose password, unless blank, reads "[redacted]"; none for none.
[[nodiscard]] std::optional<config::PPPoEConfig> RedactedInterfacePPPoE(
    const std::optional<config::PPPoEConfig>& block);

// Where a monitoring event's client is looked up: devices by trimmed address, and the
// configuration for network membership (none when it could not be read).
struct NSMAttributionSources {
  const std::unordered_map<std::string, const Device*>& devices_by_ip;
  const config::Config* cfg;
  const std::vector<conntrack::Entry>& conntrack;
};

// Each event attributed by the first of: its source as a known device, its source's
// network, its destination as a device, its destination's network, and through the NAT
// entry whose reply side the event shows, that entry's local client as a device or by
// network. An attribution already set is kept; unattributed events stay as they came.
void AttributeNSMEvents(std::vector<intrusion::NSMEvent>& events,
                        const NSMAttributionSources& sources);

// The first entry (reader order) of the same protocol whose reply side is the event's
// flow (addresses compared as text, ports only where both sides have one) and whose
// original source is set: the connection the sensor saw after address translation.
[[nodiscard]] const conntrack::Entry* MatchNATedNSMConntrack(
    const std::vector<conntrack::Entry>& entries, const intrusion::NSMEvent& event);

// The number of entries to read for attributing `events` events: 4 each, 500 to 1000.
[[nodiscard]] int64_t NSMConntrackLimit(size_t events);

}  // namespace corvane::service
