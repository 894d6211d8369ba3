// Checks of the HA section (VRRP groups and the config-sync draft) and of the flow
// telemetry exporters. Config sync has no runtime yet, so enabling it is refused while its
// other settings are still checked; so is an enabled sFlow exporter. Pure functions over the
// normalised copy; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/netaddr/ip.h"
#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// True when `text` is an interface name of a network (a key of Lookup::interface_owners) or
// the id of a network that has an interface name (one of its values).
[[nodiscard]] bool IsNetworkOrInterfaceReference(std::string_view text,
                                                 const IdMap<std::string>& interface_owners);

// ha.vrrp[i] for every group, enabled or not, then ValidateConfigSync. The maps are
// Lookup::network_roles, Lookup::interface_owners and Lookup::internal_prefixes; a virtual
// IP must lie inside the internal prefix of the group's network_id when it has one.
void ValidateHA(const IdMap<std::string>& network_roles, const IdMap<std::string>& interface_owners,
                const IdMap<netaddr::Prefix>& internal_prefixes, const config::Config& normalized,
                Result& result);

// ha.config_sync: an error when it is enabled, the form of node id, role and interval, a
// warning for include_secrets, and every peer. Its messages carry their full paths.
void ValidateConfigSync(const config::ConfigSyncConfig& sync, Result& result);

// telemetry.flow.exporters[i]; the maps as for ValidateHA.
void ValidateTelemetry(const IdMap<std::string>& network_roles,
                       const IdMap<std::string>& interface_owners, const config::Config& normalized,
                       Result& result);

}  // namespace corvane::validate
