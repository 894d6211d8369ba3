// The appliers of the plan executor: one interface per kind of host change that a Linux
// run makes, with the option records that carry their arguments. Interfaces only, so that
// the network adapter and the daemon managers implement them without linking the executor;
// the NAT64, queue-management, VRRP, flow-export and intrusion appliers are their drivers'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "router/apply/firewall_applier.h"

namespace corvane::compile {
struct ApplyPlan;
}  // namespace corvane::compile
namespace corvane::dnsmasq {
struct Artifact;
}  // namespace corvane::dnsmasq
namespace corvane::ipv6pd {
struct Artifact;
}  // namespace corvane::ipv6pd
namespace corvane::wireguard {
struct ConfigSet;
}  // namespace corvane::wireguard

namespace corvane::apply {

// Option records: plain values built fresh for every call; their lists are the callee's
// own copies.
struct VRFOptions {
  std::string interface;  // the VRF device
  int64_t table = 0;
  bool operator==(const VRFOptions&) const = default;
};

struct BondOptions {
  std::string interface;
  std::vector<std::string> members;
  std::string mode;  // bonding mode; empty leaves the kernel's
  int64_t mii_monitor_ms = 0;
  bool operator==(const BondOptions&) const = default;
};

struct BridgeVLANOptions {
  int64_t id = 0;
  std::vector<std::string> tagged;
  std::vector<std::string> untagged;
  std::vector<std::string> pvid;
  bool operator==(const BridgeVLANOptions&) const = default;
};

struct BridgeOptions {
  std::string interface;
  std::vector<std::string> members;
  bool stp = false;
  bool vlan_filtering = false;
  std::vector<BridgeVLANOptions> vlans;
  bool operator==(const BridgeOptions&) const = default;
};

// `password` is the PPPoE secret in clear: never log it.
struct PPPoEOptions {
  std::string interface;  // the PPP device
  std::string parent;     // the Ethernet device that carries the session
  std::string vrf;        // empty: none
  std::string username;
  std::string password;
  std::string service_name;
  std::string ac_name;
  int64_t mtu = 0;  // 0: none
  bool default_route = false;
  bool operator==(const PPPoEOptions&) const = default;
};

struct NetworkManagerOptions {
  std::string interface;
  std::string role;
  std::string mode;
  bool managed = false;
  bool operator==(const NetworkManagerOptions&) const = default;
};

// One next hop of a multipath default route.
struct WeightedDefaultRouteNexthop {
  std::string interface;
  std::string gateway;
  int64_t weight = 0;
  bool operator==(const WeightedDefaultRouteNexthop&) const = default;
};

// Every operation below succeeds with an empty status; removals succeed when the object is
// already gone. Implementations may be called from several plan runs at once.

// Links, virtual devices, addresses, MTU and the DHCP and PPPoE clients.
class InterfaceApplier {
 public:
  virtual ~InterfaceApplier() = default;
  [[nodiscard]] virtual base::Status ClearInterfaceVRF(const base::Context& ctx,
                                                       std::string_view interface) = 0;
  [[nodiscard]] virtual base::Status DeleteInterface(const base::Context& ctx,
                                                     std::string_view interface) = 0;
  // `address` with its prefix length, such as "192.0.2.1/24".
  [[nodiscard]] virtual base::Status EnsureAddress(const base::Context& ctx,
                                                   std::string_view interface,
                                                   std::string_view address) = 0;
  [[nodiscard]] virtual base::Status EnsureBond(const base::Context& ctx,
                                                const BondOptions& options) = 0;
  [[nodiscard]] virtual base::Status EnsureBridge(const base::Context& ctx,
                                                  const BridgeOptions& options) = 0;
  [[nodiscard]] virtual base::Status EnsureDHCPClient(const base::Context& ctx,
                                                      std::string_view interface) = 0;
  [[nodiscard]] virtual base::Status EnsureMTU(const base::Context& ctx, std::string_view interface,
                                               int64_t mtu) = 0;
  [[nodiscard]] virtual base::Status EnsurePPPoEClient(const base::Context& ctx,
                                                       const PPPoEOptions& options) = 0;
  // The parent comes first: EnsureVLAN(ctx, "eth1", "eth1.20", 20).
  [[nodiscard]] virtual base::Status EnsureVLAN(const base::Context& ctx, std::string_view parent,
                                                std::string_view interface, int64_t id) = 0;
  [[nodiscard]] virtual base::Status EnsureVRF(const base::Context& ctx,
                                               const VRFOptions& options) = 0;
  [[nodiscard]] virtual base::Status RemoveAddress(const base::Context& ctx,
                                                   std::string_view interface,
                                                   std::string_view address) = 0;
  [[nodiscard]] virtual base::Status SetInterfaceVRF(const base::Context& ctx,
                                                     std::string_view interface,
                                                     std::string_view vrf) = 0;
  [[nodiscard]] virtual base::Status SetLinkUp(const base::Context& ctx,
                                               std::string_view interface) = 0;
  [[nodiscard]] virtual base::Status StopDHCPClient(const base::Context& ctx,
                                                    std::string_view interface) = 0;
  [[nodiscard]] virtual base::Status StopPPPoEClient(const base::Context& ctx,
                                                     std::string_view interface) = 0;
};

// Default, static, policy, failover and weighted routes. Gateways, sources and
// destinations are address texts.
class RouteApplier {
 public:
  virtual ~RouteApplier() = default;
  [[nodiscard]] virtual base::Status EnsureDefaultRoute(const base::Context& ctx,
                                                        std::string_view interface,
                                                        std::string_view gateway) = 0;
  [[nodiscard]] virtual base::Status EnsureDefaultRouteWithMetric(const base::Context& ctx,
                                                                  std::string_view interface,
                                                                  std::string_view gateway,
                                                                  int64_t metric) = 0;
  [[nodiscard]] virtual base::Status EnsurePolicyRoute(
      const base::Context& ctx, std::string_view source, std::string_view destination,
      std::string_view interface, std::string_view gateway, int64_t table, int64_t priority) = 0;
  [[nodiscard]] virtual base::Status EnsureStaticRoute(const base::Context& ctx,
                                                       std::string_view destination,
                                                       std::string_view interface,
                                                       std::string_view gateway,
                                                       int64_t metric) = 0;
  [[nodiscard]] virtual base::Status EnsureWeightedDefaultRoute(
      const base::Context& ctx, int64_t metric,
      const std::vector<WeightedDefaultRouteNexthop>& nexthops) = 0;
  [[nodiscard]] virtual base::Status RemoveDefaultRoute(const base::Context& ctx,
                                                        std::string_view interface,
                                                        std::string_view gateway) = 0;
  [[nodiscard]] virtual base::Status RemoveDefaultRouteWithMetric(const base::Context& ctx,
                                                                  std::string_view interface,
                                                                  std::string_view gateway,
                                                                  int64_t metric) = 0;
  [[nodiscard]] virtual base::Status RemovePolicyRoute(const base::Context& ctx,
                                                       std::string_view source,
                                                       std::string_view destination, int64_t table,
                                                       int64_t priority) = 0;
  [[nodiscard]] virtual base::Status RemoveStaticRoute(const base::Context& ctx,
                                                       std::string_view destination,
                                                       std::string_view interface,
                                                       std::string_view gateway,
                                                       int64_t metric) = 0;
  [[nodiscard]] virtual base::Status RemoveWeightedDefaultRoute(
      const base::Context& ctx, int64_t metric,
      const std::vector<WeightedDefaultRouteNexthop>& nexthops) = 0;
};

class SysctlApplier {
 public:
  virtual ~SysctlApplier() = default;
  [[nodiscard]] virtual base::Status EnsureSysctl(const base::Context& ctx, std::string_view key,
                                                  std::string_view value) = 0;
};

// The default dnsmasq instance alone.
class DNSMasqApplier {
 public:
  virtual ~DNSMasqApplier() = default;
  [[nodiscard]] virtual base::Status ApplyDNSMasq(const base::Context& ctx, bool enabled,
                                                  std::string_view config) = 0;
};

// A whole dnsmasq artifact, one instance per VRF group. A capability of the object in the
// dnsmasq slot: when it offers this, the executor never calls ApplyDNSMasq.
class DNSMasqSetApplier {
 public:
  virtual ~DNSMasqSetApplier() = default;
  [[nodiscard]] virtual base::Status ApplyDNSMasqSet(const base::Context& ctx,
                                                     const dnsmasq::Artifact& artifact) = 0;
};

// What the instances of a dnsmasq artifact that must restart run on: the bytes of their new
// texts (main configuration and block list), and of the files the running ones among them
// were started on. Both 0 when no instance restarts (a change of DNS hosts and DHCP hosts
// alone, which the instances read again while they run).
struct DNSMasqRestart {
  uint64_t text_bytes = 0;
  uint64_t running_bytes = 0;
  bool operator==(const DNSMasqRestart&) const = default;
};

// A dnsmasq set applier that can tell, without running dnsmasq, that the host runs exactly
// `artifact` already: each instance's files hold its texts and its proven process runs, and
// no other instance is there, so that applying it again runs nothing; and which instances
// of it would restart. A capability of the object in the dnsmasq slot; asked for a plan's
// memory estimate.
class DNSMasqInForce {
 public:
  virtual ~DNSMasqInForce() = default;
  [[nodiscard]] virtual bool ArtifactInForce(const dnsmasq::Artifact& artifact) = 0;
  [[nodiscard]] virtual DNSMasqRestart RestartOf(const dnsmasq::Artifact& artifact) = 0;
};

class UnboundApplier {
 public:
  virtual ~UnboundApplier() = default;
  [[nodiscard]] virtual base::Status ApplyUnbound(const base::Context& ctx, bool enabled,
                                                  std::string_view config) = 0;
};

class MDNSApplier {
 public:
  virtual ~MDNSApplier() = default;
  [[nodiscard]] virtual base::Status ApplyMDNS(const base::Context& ctx, bool enabled,
                                               std::string_view config) = 0;
};

class NTPApplier {
 public:
  virtual ~NTPApplier() = default;
  [[nodiscard]] virtual base::Status ApplyNTP(const base::Context& ctx, bool enabled,
                                              std::string_view config) = 0;
};

class IPv6PDApplier {
 public:
  virtual ~IPv6PDApplier() = default;
  [[nodiscard]] virtual base::Status ApplyIPv6PD(const base::Context& ctx,
                                                 const ipv6pd::Artifact& artifact) = 0;
};

class WireGuardApplier {
 public:
  virtual ~WireGuardApplier() = default;
  // Brings the set's interfaces up and takes `disable_interfaces` down, as one transaction.
  [[nodiscard]] virtual base::Status ApplyWireGuard(
      const base::Context& ctx, const wireguard::ConfigSet& config_set,
      const std::vector<std::string>& disable_interfaces) = 0;
};

// What applying a WireGuard set runs on the host, as its applier tells it beforehand.
enum class WireGuardWork : uint8_t {
  kNone,   // every interface runs its file already and nothing is to be disabled
  kPeers,  // only peers change, on the running interfaces: `wg`, `ip` and `wg-quick strip`
  // An interface is taken down (`wg-quick down` lists every nftables table) and brought up
  // (a userspace WireGuard where the kernel has none), or a peer's default route adds or
  // removes wg-quick's own nftables table.
  kInterfaces,
};

// A WireGuard applier that can tell what an apply of a set would run (WireGuardWork). A
// capability of the object in the WireGuard slot; asked for a plan's memory estimate.
class WireGuardInForce {
 public:
  virtual ~WireGuardInForce() = default;
  [[nodiscard]] virtual WireGuardWork ConfigSetWork(
      const wireguard::ConfigSet& config_set,
      const std::vector<std::string>& disable_interfaces) = 0;
};

// A capability of the object in the interfaces slot; without it the NetworkManager step
// succeeds with no call.
class NetworkManagerApplier {
 public:
  virtual ~NetworkManagerApplier() = default;
  [[nodiscard]] virtual base::Status ReconcileNetworkManager(
      const base::Context& ctx, const NetworkManagerOptions& options) = 0;
};

// A capability of the object in the interfaces slot: checks a whole plan against the live
// host before its first step. Without it the live check is left out.
class PlanPreflighter {
 public:
  virtual ~PlanPreflighter() = default;
  [[nodiscard]] virtual base::Status PreflightPlan(const base::Context& ctx,
                                                   const compile::ApplyPlan& plan) = 0;
};

}  // namespace corvane::apply
