// Judges the change from the configuration in force to the next one where the apply
// machinery cannot carry it out on the same interface names: a managed VLAN, bridge, bond
// or VRF device turned into a plain interface, and an existing VRF given another table.
// Pure; safe from any thread.
#pragma once

#include "config/config.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Without a previous configuration (`has_previous` false) the result is valid and empty.
// Otherwise both are normalised (copies; the arguments are never changed) and every refusal
// is an error, in next-network order. Never gives warnings.
[[nodiscard]] Result ConfigTransition(const config::Config& previous, const config::Config& next,
                                      bool has_previous);

// ConfigTransition of documents that config::Normalize gave already (`previous` read only
// when `has_previous`): the same result without the copies.
[[nodiscard]] Result ConfigTransitionNormalized(const config::Config& previous,
                                                const config::Config& next, bool has_previous);

}  // namespace corvane::validate
