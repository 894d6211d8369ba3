// The live check of a whole plan before its first step: what it creates must not collide
// with devices that are not ours, and what it needs must exist now. Reads only.
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "network/linuxcmd/adapter.h"
#include "network/linuxcmd/detail/links.h"
#include "router/compile/plan.h"

namespace corvane::linuxcmd {
namespace {

using compile::ApplyPlan;
using compile::ApplyStep;

template <typename T>
using ByName = std::map<std::string, T, std::less<>>;

base::Status InvalidPayload(const ApplyStep& step) {
  return std::unexpected(base::Errorf("invalid payload for %s", step.action));
}

// What the plan creates, one map per kind, and the names it needs live with the first
// reason given for each.
struct Needs {
  ByName<compile::VRFPayload> vrfs;
  ByName<compile::BondPayload> bonds;
  ByName<compile::BridgePayload> bridges;
  ByName<compile::VLANPayload> vlans;
  ByName<compile::PPPoEClientPayload> pppoe;
  ByName<std::string> required;

  void Require(std::string_view raw, std::string reason) {
    const std::string name(base::TrimSpace(raw));
    if (name.empty()) return;
    required.try_emplace(name, std::move(reason));
  }
  void RequireUnlessCreated(std::string_view raw, std::string reason) {
    const std::string_view name = base::TrimSpace(raw);
    if (vlans.contains(name) || pppoe.contains(name) || bridges.contains(name) ||
        bonds.contains(name) || vrfs.contains(name)) {
      return;
    }
    Require(name, std::move(reason));
  }
};

template <typename T>
base::Status File(const ApplyStep& step, ByName<T>& into) {
  const T* payload = std::get_if<T>(&step.payload);
  if (payload == nullptr) return InvalidPayload(step);
  into.insert_or_assign(payload->interface, *payload);
  return {};
}

base::Status CollectCreated(const ApplyPlan& plan, Needs& needs) {
  for (const ApplyStep& step : plan.steps) {
    base::Status filed;
    if (step.action == "interface.vrf.ensure")
      filed = File(step, needs.vrfs);
    else if (step.action == "interface.bond.ensure")
      filed = File(step, needs.bonds);
    else if (step.action == "interface.vlan.ensure")
      filed = File(step, needs.vlans);
    else if (step.action == "interface.bridge.ensure")
      filed = File(step, needs.bridges);
    else if (step.action == "interface.pppoe.client.ensure")
      filed = File(step, needs.pppoe);
    if (!filed) return filed;
  }
  return {};
}

void CollectMembers(Needs& needs) {
  for (const auto& [name, p] : needs.pppoe) {
    needs.RequireUnlessCreated(p.parent, base::Sprintf("PPPoE parent for %s", name));
    needs.RequireUnlessCreated(p.vrf, base::Sprintf("PPPoE VRF for %s", name));
  }
  for (const auto& [name, p] : needs.bonds) {
    for (const std::string& m : p.members) {
      needs.RequireUnlessCreated(m, base::Sprintf("bond member for %s", name));
    }
  }
  for (const auto& [name, p] : needs.bridges) {
    for (const std::string& m : p.members) {
      needs.RequireUnlessCreated(m, base::Sprintf("bridge member for %s", name));
    }
  }
}

// The step's payload of type T handed to `add`, or the invalid-payload error.
template <typename T, typename Fn>
base::Status Target(const ApplyStep& step, Fn&& add) {
  const T* payload = std::get_if<T>(&step.payload);
  if (payload == nullptr) return InvalidPayload(step);
  add(*payload);
  return {};
}

base::Status CollectTargets(const ApplyPlan& plan, Needs& needs) {
  for (const ApplyStep& step : plan.steps) {
    const std::string& a = step.action;
    auto one = [&](const char* reason) {
      return [&needs, reason](const auto& p) { needs.RequireUnlessCreated(p.interface, reason); };
    };
    auto members = [&](const char* reason) {
      return [&needs, reason](const auto& p) {
        for (const auto& m : p.members) needs.RequireUnlessCreated(m.interface, reason);
      };
    };
    base::Status done;
    if (a == "interface.link.up") {
      done = Target<compile::InterfacePayload>(step, one("link-up target"));
    } else if (a == "interface.vrf.set") {
      done = Target<compile::InterfaceVRFPayload>(step, [&](const compile::InterfaceVRFPayload& p) {
        needs.RequireUnlessCreated(p.interface, "VRF member target");
        needs.RequireUnlessCreated(p.vrf, "VRF master target");
      });
    } else if (a == "route.policy.ensure") {
      done = Target<compile::PolicyRoutePayload>(step, one("policy route target"));
    } else if (a == "route.static.ensure") {
      done = Target<compile::StaticRoutePayload>(step, one("static route target"));
    } else if (a == "interface.mtu.ensure") {
      done = Target<compile::InterfaceMTUPayload>(step, one("MTU target"));
    } else if (a == "route.default.ensure") {
      done = Target<compile::DefaultRoutePayload>(step, one("default route target"));
    } else if (a == "route.failover.ensure") {
      done = Target<compile::WANFailoverPayload>(step, members("WAN failover target"));
    } else if (a == "interface.address.ensure") {
      done = Target<compile::InterfaceAddressPayload>(step, one("address target"));
    } else if (a == "route.load_balance.ensure") {
      done = Target<compile::WANLoadBalancePayload>(step, members("WAN load-balance target"));
    } else if (a == "interface.dhcp.client.ensure") {
      done = Target<compile::DHCPClientPayload>(step, one("DHCP client target"));
    }
    if (!done) return done;
  }
  return {};
}

}  // namespace

base::Status Adapter::PreflightPlan(const base::Context& ctx, const compile::ApplyPlan& plan) {
  Needs needs;
  if (auto s = CollectCreated(plan, needs); !s) return s;
  CollectMembers(needs);
  if (auto s = CollectTargets(plan, needs); !s) return s;
  for (const auto& [name, p] : needs.vrfs) {
    if (auto s = PreflightVRF(ctx, name, p.table); !s) return s;
  }
  for (const auto& [name, p] : needs.bonds) {
    if (auto s = PreflightMembered(ctx, name, p.members, "bond", detail::kBondMark); !s) return s;
  }
  for (const auto& [name, p] : needs.bridges) {
    if (auto s = PreflightMembered(ctx, name, p.members, "bridge", detail::kBridgeMark); !s) {
      return s;
    }
  }
  for (const auto& [name, p] : needs.vlans) {
    if (auto s = PreflightVLAN(ctx, p.parent, name, p.id); !s) return s;
  }
  std::vector<std::string> missing;
  for (const auto& [name, reason] : needs.required) {
    auto exists = LinkExists(ctx, name);
    if (!exists) {
      return std::unexpected(
          base::Errorf("check required live interface %q (%s): %w", name, reason, exists.error()));
    }
    if (!*exists) missing.push_back(name + " (" + reason + ")");
  }
  if (missing.empty()) return {};
  std::string joined;
  for (const std::string& note : missing) joined += (joined.empty() ? "" : ", ") + note;
  return std::unexpected(
      base::Errorf("required live interface(s) missing before apply: %s", joined));
}

base::Status Adapter::PreflightVRF(const base::Context& ctx, const std::string& name,
                                   int64_t table) const {
  auto exists = LinkExists(ctx, name);
  if (!exists)
    return std::unexpected(base::Errorf("check VRF interface %q: %w", name, exists.error()));
  if (!*exists) return {};
  auto ownership = InterfaceOwned(name);
  if (!ownership) return std::unexpected(ownership.error());
  if (!ownership->alias.starts_with(detail::kVRFMarkPrefix)) {
    return std::unexpected(base::Errorf(
        "refusing live apply because existing VRF interface %q is not owned by vantel-router",
        name));
  }
  const std::string mark = detail::VRFMark(table);
  if (ownership->alias != mark) {
    return std::unexpected(
        base::Errorf("refusing live apply because existing VRF interface %q has alias %q, want %q",
                     name, ownership->alias, mark));
  }
  return {};
}

base::Status Adapter::PreflightMembered(const base::Context& ctx, const std::string& name,
                                        const std::vector<std::string>& members,
                                        std::string_view kind, std::string_view mark) const {
  auto exists = LinkExists(ctx, name);
  if (!exists) {
    return std::unexpected(base::Errorf("check %s interface %q: %w", kind, name, exists.error()));
  }
  if (*exists) {
    auto ownership = InterfaceOwned(name);
    if (!ownership) return std::unexpected(ownership.error());
    if (ownership->alias != mark) {
      return std::unexpected(base::Errorf(
          "refusing live apply because existing %s interface %q is not owned by vantel-router",
          kind, name));
    }
  }
  for (const std::string& member : members) {
    auto present = LinkExists(ctx, member);
    if (!present) {
      return std::unexpected(
          base::Errorf("check %s member %q for %q: %w", kind, member, name, present.error()));
    }
    if (!*present) {
      return std::unexpected(
          base::Errorf("required live interface %q is missing before apply (%s member for %s)",
                       member, kind, name));
    }
  }
  return {};
}

base::Status Adapter::PreflightVLAN(const base::Context& ctx, const std::string& parent,
                                    const std::string& name, int64_t id) const {
  auto parent_exists = LinkExists(ctx, parent);
  if (!parent_exists) {
    return std::unexpected(
        base::Errorf("check VLAN parent %q for %q: %w", parent, name, parent_exists.error()));
  }
  if (!*parent_exists) {
    return std::unexpected(base::Errorf(
        "required live interface %q is missing before apply (VLAN parent for %s)", parent, name));
  }
  auto exists = LinkExists(ctx, name);
  if (!exists)
    return std::unexpected(base::Errorf("check VLAN interface %q: %w", name, exists.error()));
  if (!*exists) return {};
  auto ownership = InterfaceOwned(name);
  if (!ownership) return std::unexpected(ownership.error());
  auto shape = VLANInterfaceMatches(ctx, parent, name, id);
  if (!shape)
    return std::unexpected(base::Errorf("inspect VLAN interface %q: %w", name, shape.error()));
  if (*shape) {
    if (ownership->owned) return {};
    return std::unexpected(base::Errorf(
        "refusing live apply because existing VLAN interface %q is not owned by vantel-router",
        name));
  }
  if (ownership->owned) {
    if (ownership->alias.starts_with(detail::kVLANMarkPrefix)) return {};
    return std::unexpected(
        base::Errorf("refusing live apply because existing interface %q has unexpected alias %q",
                     name, ownership->alias));
  }
  return std::unexpected(
      base::Errorf("refusing live apply because existing interface %q would be replaced by managed "
                   "VLAN %d on %q",
                   name, id, parent));
}

}  // namespace corvane::linuxcmd
