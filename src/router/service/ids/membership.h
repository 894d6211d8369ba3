// Which configured network an address or a neighbour belongs to, and which networks the
// device inventory counts. WAN networks never count. Pure: the configuration is read as
// it is given (pass a normalised one for canonical values); safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/netaddr/ip.h"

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

// NetworkIDForIP and DeviceInventoryNetworkIDForNeighbor over one configuration, indexed
// once: the same answers, for callers that ask about many addresses, at a cost per address
// of one look-up per distinct prefix length. Borrows `cfg`, which must outlive it and stay
// unchanged.
class NetworkMembership {
 public:
  explicit NetworkMembership(const config::Config& cfg);
  [[nodiscard]] std::string NetworkIDForIP(std::string_view ip) const;
  [[nodiscard]] std::string NetworkIDForNeighbor(const neighbors::Neighbor& neighbor) const;

 private:
  struct Length {
    int family_bits;
    int bits;
  };
  std::vector<Length> lengths_;
  // The masked prefix of each counted network, to the position of the first such network.
  std::unordered_map<netaddr::Prefix, size_t> first_;
  std::vector<const std::string*> ids_;  // by position in the configuration
  // The trimmed interface name, to the trimmed role of its first network.
  std::unordered_map<std::string_view, std::string_view> roles_;
};

// A network with an id that is not of role "wan".
[[nodiscard]] bool IsDeviceInventoryNetwork(const config::NetworkConfig& network);

}  // namespace corvane::service
