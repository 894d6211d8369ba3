// Check of the captive portal list. There is no captive portal adapter yet, so every portal
// is a draft that must stay disabled; unlike the Wi-Fi and cellular drafts a portal needs
// its network also while disabled. Pure; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// access.captive_portal.portals of the normalised copy, each portal under
// "access.captive_portal.portals[i]". `network_roles` is Lookup::network_roles. Errors only.
void ValidateCaptivePortal(const std::vector<config::CaptivePortalInstance>& portals,
                           const IdMap<std::string>& network_roles, Result& result);

}  // namespace corvane::validate
