// The texts of a turnover's second instance, shared by the files of this package only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::dnsmasq::detail {

struct TurnoverFiles {
  std::string pid;
  uint16_t port = 0;
  std::string leases_hosts;  // the first instance's leases as a hosts file
  std::string blocked;       // the block list's file that the main text names
  std::string blocked_from;  // the file the second instance reads it from
};

// The configuration of a second instance from `main`, the first one's new main text: its DNS
// alone (every DHCP and router-advertisement line left out), on `files.port`, with its own
// pid file, the block list read from `files.blocked_from`, and the first instance's DHCP
// names from `files.leases_hosts` besides its hosts, so that it answers what the first one
// would.
[[nodiscard]] std::string TurnoverText(std::string_view main, const TurnoverFiles& files);

// The names of a dnsmasq lease file as hosts-file lines: "10.0.0.7 laptop laptop.lan" per
// IPv4 lease with a name (the name in `domain` too, when one is given).
[[nodiscard]] std::string LeasesAsHosts(std::string_view leases, std::string_view domain);

}  // namespace corvane::dnsmasq::detail
