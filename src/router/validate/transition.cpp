#include "router/validate/transition.h"

#include <cstdint>
#include <string>

#include "base/format.h"
#include "config/normalize.h"
#include "router/validate/lookup.h"

namespace corvane::validate {
namespace {

// The device a network's interface settings act on: the PPPoE parent for PPPoE networks.
const std::string& TargetInterface(const config::NetworkConfig& network) {
  const auto& iface = network.interface;
  if (iface.mode == "pppoe" && iface.pppoe.has_value() && !iface.pppoe->parent.empty()) {
    return iface.pppoe->parent;
  }
  return iface.name;
}

// Interface name -> id of the previous network that managed it; later networks win.
struct ManagedDevices {
  IdMap<std::string> vlans;
  IdMap<std::string> bridges;
  IdMap<std::string> bonds;
  IdMap<std::string> vrfs;
  IdMap<int64_t> vrf_tables;
};

ManagedDevices CollectManaged(const config::Config& previous) {
  ManagedDevices managed;
  for (const auto& network : previous.networks) {
    const auto& iface = network.interface;
    const std::string& target = TargetInterface(network);
    if (iface.vlan.has_value() && !target.empty()) managed.vlans[target] = network.id;
    if (iface.bridge.has_value() && !iface.name.empty()) managed.bridges[iface.name] = network.id;
    if (iface.bond.has_value() && !iface.name.empty()) managed.bonds[iface.name] = network.id;
    if (iface.vrf.has_value() && !iface.vrf->name.empty()) {
      managed.vrfs[iface.vrf->name] = network.id;
      managed.vrf_tables[iface.vrf->name] = iface.vrf->table;
    }
  }
  return managed;
}

void CheckRemoved(bool has_block, const IdMap<std::string>& managed, std::string_view kind,
                  size_t index, const std::string& target, Result& result) {
  if (has_block) return;
  auto it = managed.find(target);
  if (it == managed.end()) return;
  result.AddErrorMessage(base::Sprintf(
      "networks[%d].interface target %q was previously a managed %s interface on network %q; "
      "remove %s metadata only by changing to a different plain interface name or PPPoE parent",
      index, target, kind, it->second, kind));
}

}  // namespace

Result ConfigTransition(const config::Config& previous, const config::Config& next,
                        bool has_previous) {
  if (!has_previous) return Result{};
  return ConfigTransitionNormalized(config::Normalize(previous), config::Normalize(next), true);
}

Result ConfigTransitionNormalized(const config::Config& previous, const config::Config& wanted,
                                  bool has_previous) {
  Result result;
  if (!has_previous) return result;
  const ManagedDevices managed = CollectManaged(previous);
  for (size_t i = 0; i < wanted.networks.size(); ++i) {
    const auto& iface = wanted.networks[i].interface;
    const std::string& target = TargetInterface(wanted.networks[i]);
    if (target.empty()) continue;
    CheckRemoved(iface.vlan.has_value(), managed.vlans, "VLAN", i, target, result);
    CheckRemoved(iface.bridge.has_value(), managed.bridges, "bridge", i, target, result);
    CheckRemoved(iface.bond.has_value(), managed.bonds, "bond", i, target, result);
    CheckRemoved(iface.vrf.has_value() && iface.vrf->name == target, managed.vrfs, "VRF", i, target,
                 result);
    if (iface.vrf.has_value() && !iface.vrf->name.empty()) {
      auto table = managed.vrf_tables.find(iface.vrf->name);
      if (table != managed.vrf_tables.end() && table->second != iface.vrf->table) {
        result.AddErrorMessage(base::Sprintf(
            "networks[%d].interface.vrf.name %q was previously managed with table %d; change VRF "
            "table only by using a different VRF interface name",
            i, iface.vrf->name, table->second));
      }
    }
  }
  result.valid = result.errors.empty();
  return result;
}

}  // namespace corvane::validate
