// The edits behind the service's single-object network changes: one static route, policy
// route, WAN probe profile, failover or load-balance group inserted or replaced by id, and
// one network's interface assignment merged into the stored network. Pure and in memory;
// they check nothing that validation checks (the apply validates the whole result). The
// network area's operations that apply them are declared in network/network.h.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "router/service/config/mutation_helpers.h"
#include "router/service/network/inputs.h"

namespace corvane::service {

// What the API and the interface views show in place of a secret.
inline constexpr std::string_view kRedactionMarker = "[redacted]";
// The refusal of an assignment that would store the marker as the PPPoE password.
inline constexpr std::string_view kPPPoEPasswordRequired =
    "pppoe password is required when the PPPoE account changes";

// Each builds the object from the input (texts trimmed, numbers as given; profiles and
// groups then normalised alone, which fills their defaults), generates an id when it has
// none ("route", "policy", "probe", "failover", "load-balance" with their bases, "-2", "-3"
// ... on a collision), and replaces the list's item of that exact id whole, in its place,
// or appends it. The text is the input's reason, else "configure static route <id>" and so
// on.
[[nodiscard]] ConfigEdit UpsertStaticRoute(config::Config cfg, const StaticRouteInput& input);
[[nodiscard]] ConfigEdit UpsertPolicyRoute(config::Config cfg, const PolicyRouteInput& input);
[[nodiscard]] ConfigEdit UpsertRoutingProbeProfile(config::Config cfg,
                                                   const RoutingProbeProfileInput& input);
[[nodiscard]] ConfigEdit UpsertWANFailover(config::Config cfg, const WANFailoverInput& input);
[[nodiscard]] ConfigEdit UpsertWANLoadBalance(config::Config cfg, const WANLoadBalanceInput& input);

// Whether an assignment's PPPoE block keeps the stored password: both blocks exist, the
// stored password is not empty, the given one trimmed is empty or the marker, and the
// trimmed parent, user name, service name and concentrator name are equal (case counts).
[[nodiscard]] bool ShouldPreserveExistingPPPoEPassword(
    const std::optional<config::PPPoEConfig>& stored,
    const std::optional<config::PPPoEConfig>& given);

// The network an assignment describes on its own (nothing trimmed; no labels; a zero DHCP
// block and an empty DNS policy when it gives none).
[[nodiscard]] config::NetworkConfig NetworkFromAssignment(const InterfaceAssignment& assignment);

// The stored network with the assignment merged in: given texts and numbers replace the
// stored ones, given blocks replace them whole, the clear flags empty them; id and labels
// stay. The PPPoE block: none when cleared, or when the merged mode is not "pppoe" and none
// is given; the stored one when none is given; the given one with the stored password when
// ShouldPreserveExistingPPPoEPassword holds; the given one otherwise.
[[nodiscard]] config::NetworkConfig MergeInterfaceAssignment(const config::NetworkConfig& stored,
                                                             const InterfaceAssignment& assignment);

// The assignment's network merged into the network of exactly `network_id`, or appended
// when there is none; text the reason, else "assign interface <name> to network <id>".
// Refused as an invalid configuration (kErrInvalidConfig, the validation carrying
// kPPPoEPasswordRequired) when the stored PPPoE password would be replaced by the marker:
// a client that echoes the views' "[redacted]" with a changed account has no password.
[[nodiscard]] std::expected<ConfigEdit, ApplyOutcome> AssignInterfaceEdit(
    config::Config cfg, const InterfaceAssignment& assignment);

}  // namespace corvane::service
