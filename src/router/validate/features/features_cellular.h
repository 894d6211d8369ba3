// Check of the cellular access section: modems and connection profiles. There is no
// cellular WAN adapter yet, so profiles are drafts that must stay disabled; modems have no
// enabled flag and are checked for form only. No message quotes a password, SIM PIN or APN.
// Pure; safe from any thread.
#pragma once

#include <string>

#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// access.cellular of the normalised copy: all modems, then all profiles. `network_roles` is
// Lookup::network_roles; a profile's modem_id must name a modem whose id passed the modem id
// tests. The capability record is left to ValidateCapabilityState.
void ValidateCellular(const IdMap<std::string>& network_roles,
                      const config::CellularConfig& cellular, Result& result);

}  // namespace corvane::validate
