// Checks of dynamic DNS updates (dns.dynamic): each provider's id, service, host name, WAN
// interface, interval and the credentials its service needs. No message quotes a password,
// token or zone id. Messages go to the Result; pure, and safe from any thread.
#pragma once

#include <string>

#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Reads `roles` (network id -> interface.role) and `interface_owners` (interface.name ->
// network id) of the Lookup for a provider's `interface`. A disabled provider gets only the
// id checks; a disabled section with providers gives one warning.
void ValidateDynamicDNS(const IdMap<std::string>& roles, const IdMap<std::string>& interface_owners,
                        const config::Config& normalized, Result& result);

}  // namespace corvane::validate
