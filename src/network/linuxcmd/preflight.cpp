// The live check of a whole plan before its first step: what it creates must not collide
// with devices that are not ours, and what it needs must exist now. Reads only.
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "network/linuxcmd/adapter.h"
#include "network/linuxcmd/detail/links.h"

namespace corvane::linuxcmd {
namespace {

// Gathers a plan's devices by name, works out which names must already be live, and then queries
// the system without changing it. PreflightPlan fills the device maps of Needs first, because a
// name given as a member, PPPoE parent or target is required only if none of those maps creates
// it. The VRFs, bonds, bridges and VLANs to be created are checked next, where an existing device
// is judged by its alias and ownership. A collision or a failed query ends the check at once,
// while missing names from the required map are collected into one message. The maps sort by name,
// so the same plan is checked in the same order each time.
template <typename T>
using ByName = std::map<std::string, T, std::less<>>;

// What the plan creates, one map per kind, and the names it needs live with the first
// reason given for each.
struct Needs {
  ByName<PlanLinks::VRF> vrfs;
  ByName<PlanLinks::Membered> bonds;
  ByName<PlanLinks::Membered> bridges;
  ByName<PlanLinks::VLAN> vlans;
  ByName<PlanLinks::PPPoE> pppoe;
  ByName<std::string> required;

  // Blank names are dropped, so callers can pass an optional field such as an empty VRF without
  // testing it first.
  void Require(std::string_view raw, std::string reason) {
    const std::string name(base::TrimSpace(raw));
    if (name.empty()) return;
    // try_emplace keeps the reason already stored, so the order of the calls decides which one the
    // user reads.
    required.try_emplace(name, std::move(reason));
  }
  // Right only once the five device maps are full: a device added later would already have been
  // recorded as required.
  void RequireUnlessCreated(std::string_view raw, std::string reason) {
    const std::string_view name = base::TrimSpace(raw);
    if (vlans.contains(name) || pppoe.contains(name) || bridges.contains(name) ||
        bonds.contains(name) || vrfs.contains(name)) {
      return;
    }
    Require(name, std::move(reason));
  }
};

// Reads the device maps and writes only to required, so nothing it loops over changes under it.
// PPPoE comes first, so a device that is both a PPPoE parent and a target is reported as the
// parent.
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

}  // namespace

base::Status Adapter::PreflightPlan(const base::Context& ctx, const PlanLinks& links) {
  Needs needs;
  // A later device of a name stands for an earlier one.
  for (const PlanLinks::VRF& v : links.vrfs) needs.vrfs.insert_or_assign(v.name, v);
  for (const PlanLinks::Membered& b : links.bonds) needs.bonds.insert_or_assign(b.name, b);
  for (const PlanLinks::Membered& b : links.bridges) needs.bridges.insert_or_assign(b.name, b);
  for (const PlanLinks::VLAN& v : links.vlans) needs.vlans.insert_or_assign(v.name, v);
  for (const PlanLinks::PPPoE& p : links.pppoe) needs.pppoe.insert_or_assign(p.name, p);
  // Has to follow the five loops above, which supply the names the plan creates itself.
  CollectMembers(needs);
  // Targets come after the members, so a target's reason is used only for a name that has none
  // yet.
  for (const PlanLinks::Target& t : links.targets) needs.RequireUnlessCreated(t.name, t.reason);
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
    // A query that fails is not proof of absence, so it ends the check here and does not add the
    // name to the list.
    auto exists = LinkExists(ctx, name);
    if (!exists) {
      return std::unexpected(
          base::Errorf("check required live interface %q (%s): %w", name, reason, exists.error()));
    }
    if (!*exists) missing.push_back(name + " (" + reason + ")");
  }
  if (missing.empty()) return {};
  std::string joined;
  // Two missing names read as `wan0 (reason), wan1 (reason)`.
  for (const std::string& note : missing) joined += (joined.empty() ? "" : ", ") + note;
  return std::unexpected(
      base::Errorf("required live interface(s) missing before apply: %s", joined));
}

// An absent VRF passes, since the plan will create it. An existing one must carry the mark for
// exactly this table.
base::Status Adapter::PreflightVRF(const base::Context& ctx, const std::string& name,
                                   int64_t table) const {
  auto exists = LinkExists(ctx, name);
  if (!exists)
    return std::unexpected(base::Errorf("check VRF interface %q: %w", name, exists.error()));
  if (!*exists) return {};
  auto ownership = InterfaceOwned(name);
  if (!ownership) return std::unexpected(ownership.error());
  // The prefix is tested before the whole mark to tell two refusals apart: a device without our
  // mark, and a marked one whose table is not the planned one.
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

// Serves bonds and bridges alike: kind only words the messages, while mark decides ownership. An
// absent device passes, but its members are still checked.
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
    // The whole alias has to equal the mark of this kind. Being marked in some other way is not
    // enough to take the device over.
    if (ownership->alias != mark) {
      return std::unexpected(base::Errorf(
          "refusing live apply because existing %s interface %q is not owned by vantel-router",
          kind, name));
    }
  }
  // Unlike the required names in PreflightPlan, the first absent member ends the check, and the
  // message names the device that wants it.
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

// The parent is checked first and must be live even when the VLAN itself does not exist yet. For
// an existing device the answer depends on two things: whether its parent and id match the plan,
// and whether it is owned.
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
  // The right parent and id do not make a VLAN ours: one set up by someone else with the same
  // shape is still refused.
  if (*shape) {
    if (ownership->owned) return {};
    return std::unexpected(base::Errorf(
        "refusing live apply because existing VLAN interface %q is not owned by vantel-router",
        name));
  }
  if (ownership->owned) {
    // An owned VLAN of another shape may be replaced. If the name is a VLAN with id 10 and the
    // plan wants id 20, it passes here as long as its alias has the VLAN prefix; an owned device
    // with another alias is refused.
    if (ownership->alias.starts_with(detail::kVLANMarkPrefix)) return {};
    return std::unexpected(
        base::Errorf("refusing live apply because existing interface %q has unexpected alias %q",
                     name, ownership->alias));
  }
  // Reached only when the shape differs and the device is not owned, so going ahead would mean
  // replacing someone else's interface.
  return std::unexpected(
      base::Errorf("refusing live apply because existing interface %q would be replaced by managed "
                   "VLAN %d on %q",
                   name, id, parent));
}

}  // namespace corvane::linuxcmd
