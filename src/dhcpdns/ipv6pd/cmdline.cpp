/*
 * Splits command lines and dhcpcd configuration text into fields and answers questions about them
 * by comparing whole fields. DHCPCDFieldName is the shared test for the program's name, and the
 * functions that read a command line pass its fields through it. The parsing works on views into
 * the caller's text, while an interface name that goes back to the caller is copied into a string
 * of its own.
 */
#include "dhcpdns/ipv6pd/cmdline.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"

namespace corvane::ipv6pd {

std::string_view DHCPCDFieldName(std::string_view field) {
  if (field.ends_with(':')) field.remove_suffix(1);
  if (size_t slash = field.rfind('/'); slash != std::string_view::npos) {
    field.remove_prefix(slash + 1);
  }
  return field;
}

bool NamesDHCPCD(std::string_view cmdline) {
  for (std::string_view field : base::Fields(cmdline)) {
    if (DHCPCDFieldName(field) == "dhcpcd") return true;
  }
  return false;
}

std::string ManagedInterface(std::string_view cmdline, const ManagedPaths& paths) {
  std::string_view found;
  for (std::string_view field : base::Fields(cmdline)) {
    if (field.starts_with('-') || DHCPCDFieldName(field) == "dhcpcd") continue;
    if (field.size() >= 2 && field.starts_with('[') && field.ends_with(']')) continue;
    if (field == paths.config || field == paths.hook || field == paths.pid) continue;
    // There is no break, so the last match wins, as dhcpcd takes the interface after its options.
    // In "dhcpcd: eth1 [ip6]" the program name and the bracketed part are skipped and eth1 stays.
    found = field;
  }
  return std::string(found);
}

bool IsDHCPCDInterfaceProcess(std::string_view cmdline, std::string_view interface) {
  interface = base::TrimSpace(interface);
  if (interface.empty()) return false;
  bool names_dhcpcd = false;
  bool names_interface = false;
  for (std::string_view field : base::Fields(cmdline)) {
    if (DHCPCDFieldName(field) == "dhcpcd") names_dhcpcd = true;
    // Whole-field equality keeps eth1 from matching a client on eth10.
    if (field == interface) names_interface = true;
  }
  return names_dhcpcd && names_interface;
}

std::string ConfigInterface(std::string_view config) {
  for (std::string_view line : base::Split(config, '\n')) {
    std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() >= 2 && fields[0] == "interface") return std::string(fields[1]);
  }
  return {};
}

std::vector<std::string> ConfigDelegationInterfaces(std::string_view config) {
  std::vector<std::string> interfaces;
  for (std::string_view line : base::Split(config, '\n')) {
    std::vector<std::string_view> fields = base::Fields(line);
    if (fields.empty() || fields[0] != "ia_pd") continue;
    // The first argument is the IAID (with the prefix asked for); each one after it is
    // interface/sub-prefix/length.
    for (size_t i = 2; i < fields.size(); ++i) {
      std::string interface(fields[i].substr(0, fields[i].find('/')));
      // A field without '/' is taken whole, since find gives npos; one that starts with '/' gives
      // an empty name and is dropped.
      if (!interface.empty() && std::ranges::find(interfaces, interface) == interfaces.end()) {
        interfaces.push_back(std::move(interface));
      }
    }
  }
  return interfaces;
}

}  // namespace corvane::ipv6pd
