/*
 * Turns the enabled VRRP groups of a configuration into the artifact to be applied. Each group
 * passes through the same steps: its interface is resolved, the values to be copied are checked,
 * and an instance is built with defaults filled in. The configuration text is made once, from all
 * instances together. The first group that fails ends the rendering with an error, so no partial
 * artifact is returned. RenderNormalized expects a configuration that has been through Normalize,
 * which Render does first.
 */
#include "network/vrrp/render.h"

#include <optional>
#include <utility>

#include "base/charset.h"
#include "base/format.h"
#include "base/netaddr/ip.h"
#include "config/config.h"
#include "config/network_index.h"
#include "config/normalize.h"
#include "network/vrrp/keepalived.h"

namespace corvane::vrrp {
namespace {

struct ResolvedInterface {
  std::string name;
  std::optional<netaddr::Prefix> prefix;  // of the network, masked, when its cidr parses
};

std::optional<netaddr::Prefix> NetworkPrefix(const config::NetworkConfig& network) {
  auto prefix = netaddr::ParsePrefix(network.cidr);
  if (!prefix) return std::nullopt;
  return prefix->Masked();
}

// By network id first; then by interface name, where a name that no network uses still
// counts, without a prefix.
std::optional<ResolvedInterface> ResolveVRRPInterface(const config::NetworkIndex& networks,
                                                      const config::VRRPGroup& group) {
  if (!group.network_id.empty()) {
    // An id that matches no network is not an error yet; the interface name below gets its turn.
    if (const config::NetworkConfig* network = networks.ByID(group.network_id)) {
      return ResolvedInterface{network->interface.name, NetworkPrefix(*network)};
    }
  }
  // With neither a known network nor a name there is nothing to bind to, and RenderNormalized
  // reports the group.
  if (group.interface.empty()) return std::nullopt;
  if (const config::NetworkConfig* network = networks.ByInterface(group.interface)) {
    return ResolvedInterface{network->interface.name, NetworkPrefix(*network)};
  }
  return ResolvedInterface{group.interface, std::nullopt};
}

base::Status CheckLine(const config::VRRPGroup& group, std::string_view field,
                       std::string_view value) {
  // The text is made of lines, so a line break inside a value would end its line and start a
  // directive of its own. The error names the field but not the value, which may be the password.
  if (!base::ContainsControlCharacter(value)) return {};
  return std::unexpected(base::Error(
      base::Sprintf("VRRP group %q %s must not contain control characters", group.id, field)));
}

// Every value the configuration text copies.
base::Status CheckValues(const config::VRRPGroup& group, const ResolvedInterface& interface) {
  if (auto ok = CheckLine(group, "interface", interface.name); !ok) return ok;
  for (size_t i = 0; i < group.virtual_ips.size(); ++i) {
    // The index goes into the field name, so a bad second address is reported as virtual_ips[1].
    auto ok = CheckLine(group, base::Sprintf("virtual_ips[%d]", i), group.virtual_ips[i]);
    if (!ok) return ok;
  }
  return CheckLine(group, "authentication", group.authentication);
}

Instance BuildInstance(const config::VRRPGroup& group, const ResolvedInterface& interface) {
  Instance instance;
  instance.id = group.id;
  instance.network_id = group.network_id;
  instance.interface = interface.name;
  instance.vrid = group.vrid;
  // 0 means not set, here and for the interval below: they become 100 and 1000 ms.
  instance.priority = group.priority == 0 ? 100 : group.priority;
  for (const std::string& vip : group.virtual_ips) {
    // The prefix can be absent, when the cidr did not parse or the interface belongs to no
    // network.
    instance.virtual_ips.push_back(KeepalivedVIP(vip, interface.prefix, interface.name));
  }
  instance.advert_interval_ms = group.advert_interval_ms == 0 ? 1000 : group.advert_interval_ms;
  instance.preempt = group.preempt;
  instance.authentication = group.authentication;
  return instance;
}

}  // namespace

std::expected<Artifact, base::Error> Render(const config::Config& config) {
  return RenderNormalized(config::Normalize(config));
}

std::expected<Artifact, base::Error> RenderNormalized(const config::Config& normalized) {
  const config::NetworkIndex networks(normalized.networks);
  Artifact artifact;
  artifact.config_path = kConfigPath;
  artifact.pid_path = kPIDPath;
  artifact.vrrp_pid_path = kVRRPPIDPath;
  for (const config::VRRPGroup& group : normalized.ha.vrrp) {
    // Skipped before anything is resolved, so a disabled group with a bad interface does not fail
    // the rest.
    if (!group.enabled) continue;
    auto interface = ResolveVRRPInterface(networks, group);
    if (!interface) {
      return std::unexpected(base::Error(base::Sprintf(
          "VRRP group %q must reference a configured network id or interface", group.id)));
    }
    // This has to come before the instance is built, as RenderConfig works from the instances and
    // not from the group.
    if (auto ok = CheckValues(group, *interface); !ok) return std::unexpected(ok.error());
    artifact.instances.push_back(BuildInstance(group, *interface));
  }
  // No enabled group is a valid result: the paths are set, the text stays empty, and Summary
  // describes it as a stop.
  artifact.enabled = !artifact.instances.empty();
  if (artifact.enabled) artifact.config = RenderConfig(artifact.instances);
  return artifact;
}

std::string Summary(const Artifact& artifact) {
  if (!artifact.enabled) return "stop managed VRRP high availability";
  // A single group is named, as in "apply managed VRRP group lan on eth0"; several are only
  // counted.
  if (artifact.instances.size() == 1) {
    return base::Sprintf("apply managed VRRP group %s on %s", artifact.instances[0].id,
                         artifact.instances[0].interface);
  }
  return base::Sprintf("apply %d managed VRRP groups", artifact.instances.size());
}

}  // namespace corvane::vrrp
