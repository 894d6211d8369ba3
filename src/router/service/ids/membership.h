// Which configured network an address or a neighbour belongs to, and which networks the
// device inventory counts. WAN networks never count. Pure: the configuration is read as
// it is given (pass a normalised one for canonical values); safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvane::config {
struct Config;
struct NetworkConfig;
}  // namespace corvane::config

namespace corvane::neighbors {
struct Neighbor;
}  // namespace corvane::neighbors

namespace corvane::service {

// The id of the first network, in configuration order, whose `cidr` contains the trimmed
// address; networks without a cidr, with an unparsable one, or of role "wan" are passed
// over. Empty when the text is no address or no network contains it. Families are kept
// apart: ::ffff:192.0.2.1 lies in no IPv4 prefix, and an address with a zone in none.
[[nodiscard]] std::string NetworkIDForIP(std::string_view ip, const config::Config& cfg);

// The trimmed role of the first network whose trimmed interface name equals the trimmed
// `name` (letter case counts); empty when none does or `name` is blank.
[[nodiscard]] std::string NetworkInterfaceRole(std::string_view name, const config::Config& cfg);

// The network a neighbour is counted in by the device inventory: none when it was seen on
// a WAN network's interface, else the network that contains its address.
[[nodiscard]] std::string DeviceInventoryNetworkIDForNeighbor(const config::Config& cfg,
                                                              const neighbors::Neighbor& neighbor);

// A network with an id that is not of role "wan".
[[nodiscard]] bool IsDeviceInventoryNetwork(const config::NetworkConfig& network);

}  // namespace corvane::service
