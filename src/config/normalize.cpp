#include "config/normalize.h"

#include <utility>

#include "config/detail/rules.h"
#include "config/detail/sections.h"

namespace corvane::config {

Config Normalize(Config config) {
  // Taken by value: one deep copy for a caller that keeps its document, none for one that
  // hands it over; every step then works in place.
  Config out = std::move(config);
  detail::NormalizeTopLevel(out);
  detail::NormalizeNetworks(out);
  detail::NormalizeInterfaceGroups(out);
  detail::NormalizeDevices(out);
  detail::NormalizeDNSSection(out);
  detail::NormalizeNTPSection(out);
  detail::NormalizeIPReputationSection(out);
  detail::NormalizeIntrusionSection(out);
  detail::NormalizeFirewallSection(out);
  detail::NormalizeNATSection(out);
  detail::NormalizeRoutingSection(out);
  detail::NormalizeIPv6Section(out);
  detail::NormalizeWireGuardSection(out);
  detail::NormalizeMeshSection(out);
  detail::NormalizeAccessSection(out);
  detail::NormalizeQoSSection(out);
  detail::NormalizeHASection(out);
  detail::NormalizeTelemetrySection(out);
  detail::NormalizeAuthSection(out);
  detail::NormalizeOpenVPNSection(out);
  detail::NormalizeIPsecSection(out);
  return out;
}

namespace detail {

void NormalizeTopLevel(Config& config) {
  Trim(config.version);
  Trim(config.system.hostname);
  Trim(config.system.management_listen);
  TrimList(config.system.management.networks);
  TrimLabels(config.labels);
}

}  // namespace detail
}  // namespace corvane::config
