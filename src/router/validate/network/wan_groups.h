// Checks of the WAN health settings: `routing.probe_profiles`, the `routing.failover` groups
// and the `routing.load_balance` groups. The three run in that order and hand on what the
// next needs: the probe profile ids, then which WAN network an enabled failover group holds,
// so that a network serves at most one enabled group. Pure; safe from any thread.
#pragma once

#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Judges the profiles under "routing.probe_profiles[%d]": id, mode "icmp", thresholds 1 to
// 10, timeout_ms 500 to 30000 (zero means not set) and targets, a target repeating an
// earlier one of the same profile in canonical form being an error. Returns the valid,
// distinct profile ids that groups may reference.
[[nodiscard]] IdSet ValidateProbeProfiles(const config::Config& normalized, Result& result);

// Judges the groups under "routing.failover[%d]": id, member count when enabled, probe
// profile reference (`probe_profile_ids` from ValidateProbeProfiles), members (WAN network,
// gateway reachable from the network's static address, metric, metrics unique in the group
// with 0 meaning 100 × (index + 1)) and probe targets. Reads network_roles, gateways and
// interface_prefixes of `lookup`. Returns each WAN network of an enabled group mapped to the
// id of the first enabled group that holds it, for ValidateLoadBalance.
[[nodiscard]] IdMap<std::string> ValidateFailover(const config::Config& normalized,
                                                  const IdSet& probe_profile_ids,
                                                  const Lookup& lookup, Result& result);

// Judges the groups under "routing.load_balance[%d]": id, member count when enabled, probe
// profile reference, group metric (0 meaning 100; unique among enabled groups), members
// (WAN network not held by an enabled failover group, per `failover_members`, nor by
// another enabled load-balance group; weight 1 to 256, 0 meaning 1; gateway as for
// failover) and probe targets. Reads the same members of `lookup` as ValidateFailover.
void ValidateLoadBalance(const config::Config& normalized, const IdSet& probe_profile_ids,
                         const IdMap<std::string>& failover_members, const Lookup& lookup,
                         Result& result);

}  // namespace corvane::validate
