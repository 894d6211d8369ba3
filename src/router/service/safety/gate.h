// The live-apply safety gate's pieces: whether a configuration about to be put in force
// leaves the operator a way back in (the management API on a reachable address, or an
// explicit WAN rule that admits management traffic), and the firewall analysis error
// that blocks it. Pure functions of a normalised configuration, safe from any thread;
// Safety::EnsureLiveApplySafe (safety/gate.cpp) decides when they run. Package-internal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr/ip.h"

namespace corvane::config {
struct Config;
struct FirewallRule;
struct AddressAlias;
}  // namespace corvane::config
namespace corvane::analyze {
struct Finding;
}  // namespace corvane::analyze
namespace corvane::validate {
class PrefixOverlapIndex;
}  // namespace corvane::validate

namespace corvane::service {

// An interface the management networks name: a network's (`role` its role) or an enabled
// WireGuard interface's (`role` "vpn"), with the router's own addresses in prefix form.
struct ManagementAccessInterface {
  std::string name;
  std::string role;
  std::vector<std::string> addresses;

  bool operator==(const ManagementAccessInterface&) const = default;
};

// Selector id to role: networks with an id map to their role, enabled WireGuard interfaces
// with an id to "vpn" (replacing a network of the same id).
using RecoveryRoleMap = std::map<std::string, std::string, std::less<>>;
using RecoveryIDSet = std::set<std::string, std::less<>>;
// Address alias id to the prefixes of its values, then of its resolved values.
using RecoveryAliasPrefixes = std::map<std::string, std::vector<netaddr::Prefix>, std::less<>>;
// Interface group id to its member selectors.
using ManagementGroupMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// The first "error" finding of the firewall analysis of `cfg`, in the report's order
// (errors come first, by id).
[[nodiscard]] std::optional<analyze::Finding> BlockingFirewallAnalysisFinding(
    const config::Config& cfg);

// The gate's verdict on `cfg` (normalised on a copy) whatever the executor's mode: nothing,
// or one of its two refusals, each wrapping kErrUnsafeLiveApply.
[[nodiscard]] base::Status CheckLiveApplySafety(const config::Config& cfg);

// True for "localhost" in any letter case and for a loopback address literal (127.0.0.0/8,
// ::1, an IPv4-mapped 127.0.0.0/8 included): a host only this machine can reach.
[[nodiscard]] bool IsLoopbackHost(std::string_view host);

// True when the management API stays reachable: its listen host is no loopback host and
// it is carried by the management networks when there are any, else by a non-WAN network
// whose profile grants full router access.
[[nodiscard]] bool RemoteManagementAccessPreserved(const config::Config& cfg);
// The same walk without profiles: any non-WAN network with an interface name qualifies.
[[nodiscard]] bool UnprofiledManagementAccessPreserved(std::string_view host,
                                                       const config::Config& cfg);
// True when some management interface exists and the host is a wildcard, or one of the
// interfaces' addresses is the host address.
[[nodiscard]] bool ExplicitManagementAccessPreserved(std::string_view host,
                                                     const config::Config& cfg);
// The interfaces `system.management.networks` names, groups expanded, in order; one per
// interface name (the first wins), ids that name nothing dropped.
[[nodiscard]] std::vector<ManagementAccessInterface> ExplicitManagementAccessInterfaces(
    const config::Config& cfg);
// The selector ids `selector` stands for: itself, or a group's members expanded in order
// (repeats kept). A group already in `expanding` gives nothing, which ends cycles;
// `expanding` is as it was on return.
[[nodiscard]] std::vector<std::string> ExpandManagementSelector(std::string_view selector,
                                                                const ManagementGroupMap& groups,
                                                                RecoveryIDSet& expanding);

// True when an enabled, unscheduled inbound allow rule can match WAN traffic on TCP from a
// source outside the internal prefixes and covers a management port.
[[nodiscard]] bool HasExplicitWANManagementAllow(const config::Config& cfg);
[[nodiscard]] RecoveryRoleMap RecoveryRoles(const config::Config& cfg);
[[nodiscard]] RecoveryIDSet WANNetworkIDs(const config::Config& cfg);
// The masked cidrs of the "lan" and "opt" networks, then per enabled WireGuard interface
// its addresses and its enabled peers' allowed IPs, in order.
[[nodiscard]] std::vector<netaddr::Prefix> RecoveryBlockedPrefixList(const config::Config& cfg);
// 22, and the port of `management_listen` when it splits and the port is decimal.
[[nodiscard]] std::set<int64_t> ManagementPorts(std::string_view management_listen);
[[nodiscard]] bool InputRuleCanMatchWAN(const RecoveryRoleMap& roles, const RecoveryIDSet& wan_ids,
                                        const config::FirewallRule& rule);
// `blocked` indexes RecoveryBlockedPrefixList.
[[nodiscard]] bool SourceAllowsWANRecovery(std::string_view source, const RecoveryRoleMap& roles,
                                           const RecoveryAliasPrefixes& aliases,
                                           const validate::PrefixOverlapIndex& blocked);
// True when the entry ("22", "20-30") is a decimal port or range holding a management
// port; a port alias name never is.
[[nodiscard]] bool PortSpecCoversAny(std::string_view entry, const std::set<int64_t>& ports);
// Appends the prefix `text` stands for: a plain address as its one-address prefix (zone
// dropped), a prefix masked. Blank and other texts append nothing.
void AppendRecoveryBlockedPrefix(std::vector<netaddr::Prefix>& prefixes, std::string_view text);
[[nodiscard]] RecoveryAliasPrefixes RecoveryAddressAliasPrefixes(
    const std::vector<config::AddressAlias>& aliases);

}  // namespace corvane::service
