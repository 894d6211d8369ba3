// The appliers of WireGuard, which the plan executor holds: a set of interfaces, and what
// applying one would run on the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::wireguard {

struct ConfigSet;

class Applier {
 public:
  virtual ~Applier() = default;
  // Brings the set's interfaces up and takes `disable_interfaces` down, as one transaction.
  [[nodiscard]] virtual base::Status ApplyWireGuard(
      const base::Context& ctx, const ConfigSet& config_set,
      const std::vector<std::string>& disable_interfaces) = 0;
};

// What applying a WireGuard set runs on the host, as its applier tells it beforehand.
enum class Work : uint8_t {
  kNone,   // every interface runs its file already and nothing is to be disabled
  kPeers,  // only peers change, on the running interfaces: `wg`, `ip` and `wg-quick strip`
  // An interface is taken down (`wg-quick down` lists every nftables table) and brought up
  // (a userspace WireGuard where the kernel has none), or a peer's default route adds or
  // removes wg-quick's own nftables table.
  kInterfaces,
};

// A WireGuard applier that can tell what an apply of a set would run (Work). A capability
// of the object in the WireGuard slot; asked for a plan's memory estimate.
class InForce {
 public:
  virtual ~InForce() = default;
  [[nodiscard]] virtual Work ConfigSetWork(const ConfigSet& config_set,
                                           const std::vector<std::string>& disable_interfaces) = 0;
};

}  // namespace corvane::wireguard
