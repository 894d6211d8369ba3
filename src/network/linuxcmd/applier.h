// The appliers of the host's network, which the plan executor holds and the Linux adapter
// implements: links and virtual devices, routes, sysctls, the NetworkManager hand-off and the
// live check of a plan's links, with the option records that carry their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::linuxcmd {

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

// A capability of the object in the interfaces slot; without it the NetworkManager step
// succeeds with no call.
class NetworkManagerApplier {
 public:
  virtual ~NetworkManagerApplier() = default;
  [[nodiscard]] virtual base::Status ReconcileNetworkManager(
      const base::Context& ctx, const NetworkManagerOptions& options) = 0;
};

// What a plan makes and needs of the host's links, read from its steps for the live check
// before the first of them: the devices it creates, by kind in step order (a later one of a
// name stands for it), and the devices its other steps act on, in step order, each with the
// reason its step needs it. Removals are not in it: what they take away may be gone already.
struct PlanLinks {
  struct VRF {
    std::string name;
    int64_t table = 0;
  };
  // A bond or a bridge.
  struct Membered {
    std::string name;
    std::vector<std::string> members;
  };
  struct VLAN {
    std::string name;
    std::string parent;
    int64_t id = 0;
  };
  struct PPPoE {
    std::string name;
    std::string parent;  // the Ethernet device
    std::string vrf;     // empty: none
  };
  struct Target {
    std::string name;
    std::string reason;  // such as "address target"
  };
  std::vector<VRF> vrfs;
  std::vector<Membered> bonds;
  std::vector<Membered> bridges;
  std::vector<VLAN> vlans;
  std::vector<PPPoE> pppoe;
  std::vector<Target> targets;
};

// A capability of the object in the interfaces slot: checks a plan's links against the
// live host before its first step. Without it the live check is left out.
class PlanPreflighter {
 public:
  virtual ~PlanPreflighter() = default;
  [[nodiscard]] virtual base::Status PreflightPlan(const base::Context& ctx,
                                                   const PlanLinks& links) = 0;
};

}  // namespace corvane::linuxcmd
