// One network's interface assignment: merged into the stored network by the table of the
// change, or a new network when none has the id; the PPPoE password kept where the client
// echoed the redaction marker for an unchanged account.
#include <algorithm>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "router/service/config/configuration.h"
#include "router/service/errors.h"
#include "router/service/network/mutations.h"
#include "router/service/network/network.h"

namespace corvane::service {
namespace {

// An empty text counts as not given, so this can replace a field but not empty it. Among the
// texts, only the profile has a clear flag for that.
void TakeText(std::string& field, const std::string& given) {
  if (!given.empty()) field = given;
}

// The clear flag wins over a number given with it: `mtu` 1400 together with `clear_mtu` stores 0.
// Without the flag, 0 means not given and keeps the stored value.
void TakeNumber(int64_t& field, int64_t given, bool clear) {
  if (clear) {
    field = 0;
  } else if (given != 0) {
    field = given;
  }
}

// A given block replaces the stored one as a whole; its fields are not merged, so a key missing
// from the block does not keep its stored value. The clear flag wins here too.
template <typename Block>
void TakeBlock(std::optional<Block>& field, const std::optional<Block>& given, bool clear) {
  if (clear) {
    field.reset();
  } else if (given) {
    field = given;
  }
}

// The PPPoE rule of the merge; `merged_mode` is the interface mode after the merge.
std::optional<config::PPPoEConfig> MergedPPPoE(const std::optional<config::PPPoEConfig>& stored,
                                               const InterfaceAssignment& assignment,
                                               std::string_view merged_mode) {
  if (assignment.clear_pppoe) return std::nullopt;
  if (!assignment.pppoe) {
    // With no block in the request, the merged mode decides: an interface that stays in "pppoe"
    // keeps its stored block, while one moved to another mode loses it, password included.
    if (base::TrimSpace(merged_mode) != "pppoe") return std::nullopt;
    return stored;
  }
  if (ShouldPreserveExistingPPPoEPassword(stored, assignment.pppoe)) {
    // Only the password comes from the stored block; everything else is taken from the request, so
    // other settings can change without the password being sent again.
    config::PPPoEConfig kept = *assignment.pppoe;
    kept.password = stored->password;
    return kept;
  }
  return assignment.pppoe;
}

// The assignment would store the marker itself as the password: a PPPoE block is given and
// kept, its password is the marker, and there is no stored password it may stand for.
bool StoresMarkerPassword(const std::optional<config::PPPoEConfig>& stored,
                          const InterfaceAssignment& assignment, bool merging) {
  // A merge with `clear_pppoe` drops the block, so its password cannot be stored. A new network
  // ignores the clear flags, which is why the flag counts only when merging.
  if (!assignment.pppoe || (merging && assignment.clear_pppoe)) return false;
  if (base::TrimSpace(assignment.pppoe->password) != kRedactionMarker) return false;
  return !ShouldPreserveExistingPPPoEPassword(stored, assignment.pppoe);
}

}  // namespace

bool ShouldPreserveExistingPPPoEPassword(const std::optional<config::PPPoEConfig>& stored,
                                         const std::optional<config::PPPoEConfig>& given) {
  if (!stored || !given || stored->password.empty()) return false;
  // An empty password and the marker both mean "unchanged"; any other text is a new password and
  // is taken as given.
  const std::string_view password = base::TrimSpace(given->password);
  if (!password.empty() && password != kRedactionMarker) return false;
  auto same = [](std::string_view a, std::string_view b) {
    return base::TrimSpace(a) == base::TrimSpace(b);
  };
  // The stored password belongs to one account. If the parent, username, service name or access
  // concentrator differs after trimming, it is not carried over; a marker sent with a new username
  // is therefore refused by AssignInterfaceEdit.
  return same(stored->parent, given->parent) && same(stored->username, given->username) &&
         same(stored->service_name, given->service_name) && same(stored->ac_name, given->ac_name);
}

// Builds the network from the request alone, so the clear flags have no effect here, and absent
// DHCP and DNS policy blocks become default ones.
config::NetworkConfig NetworkFromAssignment(const InterfaceAssignment& assignment) {
  config::NetworkConfig network;
  network.id = assignment.network_id;
  network.interface = {.name = assignment.name,
                       .role = assignment.role,
                       .mode = assignment.mode,
                       .address = assignment.address,
                       .gateway = assignment.gateway,
                       .mtu = assignment.mtu,
                       .mss_clamp = assignment.mss_clamp,
                       .bridge = assignment.bridge,
                       .bond = assignment.bond,
                       .vrf = assignment.vrf,
                       .pppoe = assignment.pppoe,
                       .vlan = assignment.vlan};
  network.cidr = assignment.cidr;
  network.profile = assignment.profile;
  network.dhcp = assignment.dhcp.value_or(config::DHCPConfig{});
  network.dns_policy = assignment.dns_policy.value_or(config::DNSNetworkPolicy{});
  return network;
}

config::NetworkConfig MergeInterfaceAssignment(const config::NetworkConfig& stored,
                                               const InterfaceAssignment& assignment) {
  config::NetworkConfig merged = stored;
  config::InterfaceConfig& iface = merged.interface;
  TakeText(iface.name, assignment.name);
  TakeText(iface.role, assignment.role);
  TakeText(iface.mode, assignment.mode);
  TakeText(iface.address, assignment.address);
  TakeText(iface.gateway, assignment.gateway);
  TakeNumber(iface.mtu, assignment.mtu, assignment.clear_mtu);
  TakeNumber(iface.mss_clamp, assignment.mss_clamp, assignment.clear_mss_clamp);
  TakeBlock(iface.bridge, assignment.bridge, assignment.clear_bridge);
  TakeBlock(iface.bond, assignment.bond, assignment.clear_bond);
  TakeBlock(iface.vrf, assignment.vrf, assignment.clear_vrf);
  TakeBlock(iface.vlan, assignment.vlan, assignment.clear_vlan);
  // This has to follow the merge of the mode above, since the rule depends on the resulting mode.
  // A request that only changes `mode` from "pppoe" to another value thus also removes the block.
  iface.pppoe = MergedPPPoE(stored.interface.pppoe, assignment, iface.mode);
  TakeText(merged.cidr, assignment.cidr);
  if (assignment.clear_profile) {
    merged.profile.clear();
  } else {
    TakeText(merged.profile, assignment.profile);
  }
  // There is no clear flag for DHCP: a given block replaces the stored one, and an absent one
  // keeps it.
  if (assignment.dhcp) merged.dhcp = *assignment.dhcp;
  if (assignment.clear_dns_policy) {
    merged.dns_policy = {};
  } else if (assignment.dns_policy) {
    merged.dns_policy = *assignment.dns_policy;
  }
  return merged;
}

std::expected<ConfigEdit, ApplyOutcome> AssignInterfaceEdit(config::Config cfg,
                                                            const InterfaceAssignment& assignment) {
  auto it =
      std::find_if(cfg.networks.begin(), cfg.networks.end(),
                   [&](const config::NetworkConfig& n) { return n.id == assignment.network_id; });
  const bool merging = it != cfg.networks.end();
  // Decided before the edit, because the merge below overwrites the stored PPPoE block that the
  // check compares with.
  const bool refused = StoresMarkerPassword(
      merging ? it->interface.pppoe : std::optional<config::PPPoEConfig>{}, assignment, merging);
  if (merging) {
    *it = MergeInterfaceAssignment(*it, assignment);
  } else {
    cfg.networks.push_back(NetworkFromAssignment(assignment));
  }
  // The edit has already been made, so the refused outcome carries the configuration as the
  // request would have left it, next to the validation message.
  if (refused) {
    ApplyOutcome out;
    out.result.config = std::move(cfg);
    out.result.validation.AddErrorMessage(std::string(kPPPoEPasswordRequired));
    out.error = base::Errorf("%w: %s", kErrInvalidConfig, kPPPoEPasswordRequired);
    return std::unexpected(std::move(out));
  }
  std::string text = MutationText(
      assignment.reason,
      base::Sprintf("assign interface %s to network %s", assignment.name, assignment.network_id));
  return ConfigEdit{std::move(cfg), assignment.network_id, std::move(text)};
}

ApplyOutcome Network::AssignInterface(const base::Context& ctx, std::string_view actor,
                                      const InterfaceAssignment& assignment) {
  // The edit works on the configuration handed to the callback, not on one read here. The callback
  // holds `assignment` by reference and so must not be kept beyond this call.
  return configuration_.ApplyConfigEdit(ctx, actor, "interface.assign",
                                        [&assignment](config::Config cfg) {
                                          return AssignInterfaceEdit(std::move(cfg), assignment);
                                        });
}

}  // namespace corvane::service
