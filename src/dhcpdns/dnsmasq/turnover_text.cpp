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
constexpr std::array<std::string_view, 10> kLeftOut = {
    "dhcp-range",     "dhcp-option",   "dhcp-host", "dhcp-relay", "dhcp-authoritative",
    "dhcp-leasefile", "dhcp-hostsdir", "enable-ra", "pid-file",   "port"};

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
  out += "addn-hosts=" + files.leases_hosts + "\n";
  return out;
}

std::string LeasesAsHosts(std::string_view leases, std::string_view domain) {
  std::string out;
  for (std::string_view line : Lines(leases)) {
    const std::vector<std::string_view> fields = base::Fields(line);
    // "<expiry> <mac or iaid> <address> <name> <client id>"; the server's DUID line has two.
    if (fields.size() < 4 || fields[0] == "duid") continue;
    const std::string_view address = fields[2];
    const std::string_view name = fields[3];
    if (name == "*" || name.find('#') != std::string_view::npos) continue;
    out += address;
    out += ' ';
    out += name;
    if (!domain.empty() && name.find('.') == std::string_view::npos) {
      out += ' ';
      out += name;
      out += '.';
      out += domain;
    }
    out += '\n';
  }
  return out;
}

}  // namespace corvane::dnsmasq::detail
