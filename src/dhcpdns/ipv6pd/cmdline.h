// How the DHCPv6-PD manager reads dhcpcd command lines: dhcpcd replaces its own with a
// title ("dhcpcd: eth1 [ip6]"), so a process is told by the program field, the manager's
// paths and the interface it serves. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::ipv6pd {

// The manager's own files, which a command line may name.
struct ManagedPaths {
  std::string config;
  std::string pid;
  std::string hook;
};

// The last path element of `field` with one trailing ':' removed; "dhcpcd" for a field
// that names dhcpcd ("/usr/sbin/dhcpcd", "dhcpcd:").
[[nodiscard]] std::string_view DHCPCDFieldName(std::string_view field);

// Whether some field of `cmdline` names dhcpcd.
[[nodiscard]] bool NamesDHCPCD(std::string_view cmdline);

// The interface a dhcpcd command line or title serves: its last field that does not begin
// with '-', does not name dhcpcd, is not enclosed in '[' and ']' and is none of `paths`;
// "" when there is none.
[[nodiscard]] std::string ManagedInterface(std::string_view cmdline, const ManagedPaths& paths);

// Whether `cmdline` is a dhcpcd with a field equal to `interface` (false for a blank one).
[[nodiscard]] bool IsDHCPCDInterfaceProcess(std::string_view cmdline, std::string_view interface);

// The interface of the first "interface <name>" line of a dhcpcd configuration, or "".
[[nodiscard]] std::string ConfigInterface(std::string_view config);

// The interfaces that the "ia_pd" lines of a dhcpcd configuration give a part of the
// delegation to ("lan0" of "ia_pd 1/::/56 lan0/0/64"), in order, each once.
[[nodiscard]] std::vector<std::string> ConfigDelegationInterfaces(std::string_view config);

}  // namespace corvane::ipv6pd
