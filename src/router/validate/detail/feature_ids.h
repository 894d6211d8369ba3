// The id chain that every list of the feature sections applies to its elements.
#pragma once

#include <string_view>

#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate::detail {

// Reports the first that applies, after `element_path`: ".id is required", ".id " with
// ValidateID's text, or `duplicate_fragment` (such as ".id duplicates another VRRP group")
// when `seen` already holds the id. Only an id that passes all three is added to `seen`;
// returns whether it was.
bool CheckElementID(std::string_view element_path, std::string_view id,
                    std::string_view duplicate_fragment, IdSet& seen, Result& result);

}  // namespace corvane::validate::detail
