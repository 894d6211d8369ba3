// The texts of a turnover's second instance.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "dhcpdns/dnsmasq/detail/manager_files.h"
#include "dhcpdns/dnsmasq/detail/turnover.h"

namespace corvane::dnsmasq::detail {
namespace {

// The options a DNS-only instance leaves out: DHCP, router advertisements, and what it has
// of its own.
constexpr std::array<std::string_view, 11> kLeftOut = {
    "dhcp-range",     "dhcp-option",   "dhcp-host", "dhcp-relay", "dhcp-authoritative",
    "dhcp-leasefile", "dhcp-hostsdir", "enable-ra", "pid-file",   "port",
    "leasefile-ro"};

std::string_view Key(std::string_view line) { return line.substr(0, line.find('=')); }

}  // namespace

std::string TurnoverText(std::string_view main, const TurnoverFiles& files) {
  std::string out;
  out.reserve(main.size() + 256);
  const std::string blocked = "conf-file=" + files.blocked;
  for (std::string_view line : Lines(main)) {
    if (std::ranges::find(kLeftOut, Key(line)) != kLeftOut.end()) continue;
    if (line == blocked) {
      out += "conf-file=" + files.blocked_from + "\n";
      continue;
    }
    out += line;
    out += '\n';
  }
  out += "pid-file=" + files.pid + "\n";
  out += "port=" + std::to_string(files.port) + "\n";
  return out;
}

}  // namespace corvane::dnsmasq::detail
