// Checks of IP reputation blocking (security.ip_reputation): the blocked, managed and
// allowed source lists, the refresh interval and the reputation feeds. Messages go to the
// Result; pure, and safe from any thread.
#pragma once

#include "config/config.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Entries parse with reputation::ParseEntry and are compared by its canonical prefix text
// (192.0.2.7 and 192.0.2.7/32 are one entry), each list against itself; an allowed source
// must not equal a blocked source. Feed URLs need only be http or https URLs with a host:
// credentials and private hosts are accepted here. A disabled section gives one warning
// when anything is left in it.
void ValidateIPReputation(const config::IPReputationConfig& reputation, Result& result);

}  // namespace corvane::validate
