// Links, bridges, bonds, VRFs and VLANs, each device the adapter's own only by its mark.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "network/linuxcmd/adapter.h"
#include "network/linuxcmd/detail/checks.h"
#include "network/linuxcmd/detail/links.h"

namespace corvane::linuxcmd {
namespace {

using detail::ValidateInterfaceArg;

using base::Fail;

// An empty list fails with `empty_text`, while a bad name fails with a message that starts with
// `label`, such as "bridge member must be 15 characters or fewer". The first bad name ends the
// check.
base::Status CheckMembers(const std::vector<std::string>& members, std::string_view label,
                          std::string_view empty_text) {
  if (members.empty()) return Fail(std::string(empty_text));
  for (const std::string& member : members) {
    if (auto valid = ValidateInterfaceArg(label, member); !valid) return valid;
  }
  return {};
}

bool Listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Builds the arguments that follow `ip`: LinkSet("lan1", {"master", "br0"}) stands for `ip link
// set dev lan1 master br0`.
std::vector<std::string> LinkSet(std::string_view name, std::initializer_list<std::string> rest) {
  std::vector<std::string> args{"link", "set", "dev", std::string(name)};
  args.insert(args.end(), rest);
  return args;
}

}  // namespace

base::Status Adapter::SetLinkUp(const base::Context& ctx, std::string_view interface) {
  if (auto valid = ValidateInterfaceArg("interface", interface); !valid) return valid;
  return Run(ctx, "ip", LinkSet(interface, {"up"}));
}

// Arguments are checked before the first command, and ownership before the first change. From
// there a new bridge and one already marked take the same path, so a repeated call applies the
// settings and memberships again.
base::Status Adapter::EnsureBridge(const base::Context& ctx, const BridgeOptions& options) {
  const std::string& bridge = options.interface;
  if (auto valid = ValidateInterfaceArg("interface", bridge); !valid) return valid;
  if (auto valid = CheckMembers(options.members, "bridge member", "bridge members are required");
      !valid) {
    return valid;
  }
  auto exists = LinkExists(ctx, bridge);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto ownership = InterfaceOwned(bridge);
    if (!ownership) return std::unexpected(ownership.error());
    // The alias must be the bridge mark itself. A device that carries the bond mark is refused
    // just like one with no mark.
    if (ownership->alias != detail::kBridgeMark) {
      return std::unexpected(
          base::Errorf("refusing to manage existing unowned bridge interface %q", bridge));
    }
  } else if (auto created =
                 CreateMarked(ctx, bridge, {"link", "add", "name", bridge, "type", "bridge"},
                              detail::kBridgeMark);
             !created) {
    return created;
  }
  if (auto stp =
          Run(ctx, "ip", LinkSet(bridge, {"type", "bridge", "stp_state", options.stp ? "1" : "0"}));
      !stp) {
    return stp;
  }
  // The result is kept instead of being returned at once, because one kind of failure is
  // acceptable when filtering is not wanted.
  auto filtering = Run(
      ctx, "ip",
      LinkSet(bridge, {"type", "bridge", "vlan_filtering", options.vlan_filtering ? "1" : "0"}));
  // A kernel without VLAN filtering cannot turn it off either, and off is what it has.
  if (!filtering &&
      (options.vlan_filtering ||
       filtering.error().Text().find("Operation not supported") == std::string::npos)) {
    return filtering;
  }
  for (const std::string& member : options.members) {
    if (auto up = Run(ctx, "ip", LinkSet(member, {"up"})); !up) return up;
    if (auto enslaved = Run(ctx, "ip", LinkSet(member, {"master", bridge})); !enslaved) {
      return enslaved;
    }
  }
  // With filtering off, `options.vlans` is not read at all, so its ids are not checked either.
  if (!options.vlan_filtering) return {};
  return EnsureBridgeVLANs(ctx, options);
}

// Works in three passes: collect the ids each port should have, remove the others from the
// members, then set each wanted membership afresh. The id check sits in the first pass, so an id
// out of range fails before a `bridge` command has run.
base::Status Adapter::EnsureBridgeVLANs(const base::Context& ctx,
                                        const BridgeOptions& options) const {
  std::map<std::string, std::set<int64_t>, std::less<>> wanted;
  for (const std::string& member : options.members) wanted[member];
  for (const BridgeVLANOptions& vlan : options.vlans) {
    if (vlan.id < 1 || vlan.id > 4094) return Fail("bridge vlan id must be between 1 and 4094");
    // The kind of membership does not matter for the removal pass. An id named in one of the three
    // lists is enough to keep it.
    for (const auto* ports : {&vlan.tagged, &vlan.untagged, &vlan.pvid}) {
      for (const std::string& port : *ports) wanted[port].insert(vlan.id);
    }
  }
  for (const std::string& member : options.members) {
    auto current = CurrentBridgeVLANIDs(ctx, member);
    if (!current) return std::unexpected(current.error());
    // A member that no VLAN names has an empty set here and so loses every id it holds. With
    // current ids 1, 10 and 11 and 10 wanted, 1 and 11 are removed.
    const std::set<int64_t>& keep = wanted[member];
    for (int64_t id : *current) {
      if (keep.contains(id)) continue;
      if (auto removed = DelBridgeVLAN(ctx, member, id); !removed) return removed;
    }
  }
  for (const BridgeVLANOptions& vlan : options.vlans) {
    // Deleting first resets the flags of a membership that changes kind.
    auto reset = [&](const std::string& port, const std::vector<std::string>& flags) {
      // CheckMembers has seen the bridge members, but a VLAN may name other ports, so the name is
      // checked again before it reaches a command.
      if (auto valid = ValidateInterfaceArg("bridge vlan member", port); !valid) return valid;
      // DelBridgeVLAN accepts a membership that is not there, so the same steps serve a new port
      // and a changed one.
      if (auto removed = DelBridgeVLAN(ctx, port, vlan.id); !removed) return removed;
      return AddBridgeVLAN(ctx, port, vlan.id, flags);
    };
    // A pvid port is added with both flags at once, which is why the untagged pass can skip it.
    for (const std::string& port : vlan.pvid) {
      if (auto done = reset(port, {"pvid", "untagged"}); !done) return done;
    }
    for (const std::string& port : vlan.untagged) {
      // Resetting this port with "untagged" alone would drop the pvid flag it was just given. Its
      // name has already passed the check in the pvid pass.
      if (Listed(vlan.pvid, port)) {
        if (auto valid = ValidateInterfaceArg("bridge vlan member", port); !valid) return valid;
        continue;
      }
      if (auto done = reset(port, {"untagged"}); !done) return done;
    }
    // No flags means tagged. As this pass runs last, a port that is listed as pvid or untagged too
    // ends up tagged.
    for (const std::string& port : vlan.tagged) {
      if (auto done = reset(port, {}); !done) return done;
    }
  }
  return {};
}

// Asks for JSON first and falls back to the plain text listing, either because the command failed
// or because its output did not parse. The error a caller sees is that of the second listing.
std::expected<std::set<int64_t>, base::Error> Adapter::CurrentBridgeVLANIDs(
    const base::Context& ctx, std::string_view port) const {
  if (auto listing = Output(ctx, "bridge", {"-j", "vlan", "show", "dev", std::string(port)});
      listing) {
    if (auto ids = detail::ParseBridgeVLANJSON(*listing); ids) return *ids;
  }
  auto listing = Output(ctx, "bridge", {"vlan", "show", "dev", std::string(port)});
  if (!listing) {
    return std::unexpected(base::Errorf("show bridge VLANs for %s: %w", port, listing.error()));
  }
  return detail::ParseBridgeVLANText(*listing);
}

base::Status Adapter::AddBridgeVLAN(const base::Context& ctx, std::string_view port, int64_t id,
                                    const std::vector<std::string>& flags) const {
  std::vector<std::string> args{
      "vlan", "add", "dev", std::string(port), "vid", base::Sprintf("%d", id)};
  args.insert(args.end(), flags.begin(), flags.end());
  auto added = Run(ctx, "bridge", args);
  // An entry that is already there counts as added.
  if (!added && added.error().Text().find("File exists") != std::string::npos) return {};
  return added;
}

base::Status Adapter::DelBridgeVLAN(const base::Context& ctx, std::string_view port,
                                    int64_t id) const {
  auto removed =
      Run(ctx, "bridge", {"vlan", "del", "dev", std::string(port), "vid", base::Sprintf("%d", id)});
  // An entry that is already gone counts as removed, which lets the reset in EnsureBridgeVLANs
  // delete without asking first.
  if (!removed && detail::IsMissingIPObjectError(removed.error())) return {};
  return removed;
}

// `bring_up` is false for a slave that EnsureBond will enslave again right away, since it must be
// down for that anyway. A port that leaves for good is brought up again.
base::Status Adapter::ReleaseBondSlave(const base::Context& ctx, std::string_view slave,
                                       bool bring_up) const {
  if (auto down = Run(ctx, "ip", LinkSet(slave, {"down"})); !down) return down;
  if (auto freed = Run(ctx, "ip", LinkSet(slave, {"nomaster"})); !freed) return freed;
  if (!bring_up) return {};
  return Run(ctx, "ip", LinkSet(slave, {"up"}));
}

// Compares the bond's slaves and settings in sysfs with the wanted ones and disturbs as little as
// it can. When mode and interval match, the wanted slaves stay enslaved; when they differ, the
// bond is emptied, set and filled again.
base::Status Adapter::EnsureBond(const base::Context& ctx, const BondOptions& options) {
  const std::string& bond = options.interface;
  if (auto valid = ValidateInterfaceArg("interface", bond); !valid) return valid;
  if (auto valid = CheckMembers(options.members, "bond member", "bond members are required");
      !valid) {
    return valid;
  }
  // A mode of blanks alone counts as not given, so " " becomes "active-backup".
  std::string mode(base::TrimSpace(options.mode));
  if (mode.empty()) mode = "active-backup";
  // Zero stands for "not given" and becomes 100. Other values must lie in the range below, so 9
  // and negative numbers are refused.
  const int64_t interval = options.mii_monitor_ms == 0 ? 100 : options.mii_monitor_ms;
  if (interval < 10 || interval > 60000) return Fail("bond miimon_ms must be between 10 and 60000");
  const std::string interval_text = base::Sprintf("%d", interval);

  auto exists = LinkExists(ctx, bond);
  if (!exists) return std::unexpected(exists.error());
  // For a new bond these keep their first values: no slaves and no match. It therefore gets its
  // options set once more below, and each member joins as a new one.
  std::vector<std::string> slaves;
  bool matches = false;
  if (*exists) {
    auto ownership = InterfaceOwned(bond);
    if (!ownership) return std::unexpected(ownership.error());
    if (ownership->alias != detail::kBondMark) {
      return std::unexpected(
          base::Errorf("refusing to manage existing unowned bond interface %q", bond));
    }
    auto current = CurrentBondSlaves(bond);
    if (!current) return std::unexpected(current.error());
    // All the state is read before the first change, so a file that cannot be read leaves the bond
    // as it was.
    auto match = CurrentBondOptionsMatch(bond, mode, interval);
    if (!match) return std::unexpected(match.error());
    slaves = std::move(*current);
    matches = *match;
  } else if (auto created = CreateMarked(
                 ctx, bond,
                 {"link", "add", bond, "type", "bond", "mode", mode, "miimon", interval_text},
                 detail::kBondMark);
             !created) {
    return created;
  }
  if (*exists && !matches) {
    // The kernel changes mode only on an empty bond.
    for (const std::string& slave : slaves) {
      // A slave that is still wanted stays down, because the last loop enslaves it again.
      if (auto released = ReleaseBondSlave(ctx, slave, !Listed(options.members, slave));
          !released) {
        return released;
      }
    }
    // The bond is empty now. Without this the last loop would take the wanted members for enslaved
    // and never join them.
    slaves.clear();
  }
  if (!matches) {
    if (auto set =
            Run(ctx, "ip", LinkSet(bond, {"type", "bond", "mode", mode, "miimon", interval_text}));
        !set) {
      return set;
    }
  }
  // Reached with slaves when the settings matched; these are the ones no longer wanted. After a
  // full release the list is empty and the loop does nothing.
  for (const std::string& slave : slaves) {
    if (Listed(options.members, slave)) continue;
    if (auto released = ReleaseBondSlave(ctx, slave, true); !released) return released;
  }
  for (const std::string& member : options.members) {
    if (!Listed(slaves, member)) {
      // The bonding driver does not take in a device that is up, so a joining member goes down
      // first and comes up once it is enslaved.
      if (auto down = Run(ctx, "ip", LinkSet(member, {"down"})); !down) return down;
      if (auto joined = Run(ctx, "ip", LinkSet(member, {"master", bond})); !joined) return joined;
    }
    if (auto up = Run(ctx, "ip", LinkSet(member, {"up"})); !up) return up;
  }
  return {};
}

base::Status Adapter::EnsureVRF(const base::Context& ctx, const VRFOptions& options) {
  const std::string& vrf = options.interface;
  if (auto valid = ValidateInterfaceArg("vrf interface", vrf); !valid) return valid;
  if (options.table < 1 || options.table > 2147483647) {
    return Fail("vrf table must be between 1 and 2147483647");
  }
  // The table is part of the mark, as in "vantel-router:vrf:100", so the alias alone tells which
  // table the device was made for.
  const std::string mark = detail::VRFMark(options.table);
  auto exists = LinkExists(ctx, vrf);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto ownership = InterfaceOwned(vrf);
    if (!ownership) return std::unexpected(ownership.error());
    // Two questions in turn: the prefix tells whether the device is a VRF of ours, the full mark
    // whether it has this table. A VRF made for table 100 is refused for table 200, not changed.
    if (!ownership->alias.starts_with(detail::kVRFMarkPrefix)) {
      return std::unexpected(
          base::Errorf("refusing to manage existing unowned VRF interface %q", vrf));
    }
    if (ownership->alias != mark) {
      return std::unexpected(
          base::Errorf("refusing to change existing managed VRF interface %q from alias %q to %q",
                       vrf, ownership->alias, mark));
    }
  } else if (auto created = CreateMarked(
                 ctx, vrf,
                 {"link", "add", vrf, "type", "vrf", "table", base::Sprintf("%d", options.table)},
                 mark);
             !created) {
    return created;
  }
  // These two steps also run for a VRF that already exists, so a repeated call restores them.
  if (auto up = Run(ctx, "ip", LinkSet(vrf, {"up"})); !up) return up;
  return DisableReversePathFilter(ctx, vrf);
}

// The interface joins first, so a failed join leaves both filters untouched. Reverse path
// filtering is then turned off on the port as well as on the VRF device.
base::Status Adapter::SetInterfaceVRF(const base::Context& ctx, std::string_view interface,
                                      std::string_view vrf) {
  if (auto valid = ValidateInterfaceArg("interface", interface); !valid) return valid;
  if (auto valid = ValidateInterfaceArg("vrf interface", vrf); !valid) return valid;
  if (auto joined = Run(ctx, "ip", LinkSet(interface, {"master", std::string(vrf)})); !joined) {
    return joined;
  }
  if (auto rpf = DisableReversePathFilter(ctx, interface); !rpf) return rpf;
  return DisableReversePathFilter(ctx, vrf);
}

base::Status Adapter::ClearInterfaceVRF(const base::Context& ctx, std::string_view interface) {
  if (auto valid = ValidateInterfaceArg("interface", interface); !valid) return valid;
  // Only a VRF lets go: "nomaster" would as well take the device out of a bridge or bond,
  // which one change may have put it into before its cleanup clears the VRF it left. A
  // device that is gone (a VLAN after a reboot, say) is in no VRF any more.
  auto in_vrf = InVRF(ctx, interface);
  // When it is unclear whether the device is in a VRF, it is not released and the caller gets the
  // error.
  if (!in_vrf) return std::unexpected(in_vrf.error());
  if (!*in_vrf) return {};
  return Run(ctx, "ip", LinkSet(interface, {"nomaster"}));
}

// For an existing device two facts decide. Right shape and owned: keep it and renew the mark if
// needed. Wrong shape and owned: delete it and create it anew. Unowned: refuse, with a message
// that depends on the shape.
base::Status Adapter::EnsureVLAN(const base::Context& ctx, std::string_view parent,
                                 std::string_view interface, int64_t id) {
  if (auto valid = ValidateInterfaceArg("parent interface", parent); !valid) return valid;
  if (auto valid = ValidateInterfaceArg("interface", interface); !valid) return valid;
  if (id < 1 || id > 4094) return Fail("vlan id must be between 1 and 4094");
  const std::string mark = detail::VLANMark(parent, id);
  auto exists = LinkExists(ctx, interface);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto ownership = InterfaceOwned(interface);
    if (!ownership) return std::unexpected(ownership.error());
    auto shape = VLANInterfaceMatches(ctx, parent, interface, id);
    if (!shape) return std::unexpected(shape.error());
    // `owned` accepts an outdated mark. A VLAN 20 on lan0 still marked
    // "vantel-router:vlan:old0:20" gets the new alias and is not created again.
    if (*shape && ownership->owned) {
      if (ownership->alias == mark) return {};
      return SetInterfaceAlias(ctx, interface, mark);
    }
    if (*shape) {
      return std::unexpected(
          base::Errorf("refusing to manage existing unowned interface %q as VLAN %d on %q",
                       interface, id, parent));
    }
    if (!ownership->owned) {
      return std::unexpected(base::Errorf(
          "refusing to replace existing unowned interface %q while ensuring VLAN %d on %q",
          interface, id, parent));
    }
    // Once the old device is gone, the code goes on to the same creation as for a name that was
    // free.
    if (auto removed = DeleteInterface(ctx, interface); !removed) return removed;
  }
  return CreateMarked(ctx, interface,
                      {"link", "add", "link", std::string(parent), "name", std::string(interface),
                       "type", "vlan", "id", base::Sprintf("%d", id)},
                      mark);
}

// An absent device is a success, so a cleanup can be repeated. A present one must carry one of our
// marks, of whichever kind, or it is left alone.
base::Status Adapter::DeleteInterface(const base::Context& ctx, std::string_view interface) {
  if (auto valid = ValidateInterfaceArg("interface", interface); !valid) return valid;
  auto exists = LinkExists(ctx, interface);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  auto ownership = InterfaceOwned(interface);
  if (!ownership) return std::unexpected(ownership.error());
  if (!ownership->owned) {
    return std::unexpected(
        base::Errorf("refusing to delete existing unowned interface %q", interface));
  }
  return Run(ctx, "ip", {"link", "delete", "dev", std::string(interface)});
}

}  // namespace corvane::linuxcmd
