// The texts of a turnover's second instance, shared by the files of this package only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::dnsmasq::detail {

struct TurnoverFiles {
  std::string pid;
  uint16_t port = 0;
  std::string blocked;       // the block list's file that the main text names
  std::string blocked_from;  // the file the second instance reads it from
};

// The configuration of a second instance from `main`, the first one's new main text: its DNS
// alone (every DHCP and router-advertisement line left out), on `files.port`, with its own
// pid file and the block list read from `files.blocked_from`. It reads the first one's hosts
// and asks the DHCP instance for its leases' names as the first one does, so that it answers
// what the first one would.
[[nodiscard]] std::string TurnoverText(std::string_view main, const TurnoverFiles& files);

}  // namespace corvane::dnsmasq::detail
