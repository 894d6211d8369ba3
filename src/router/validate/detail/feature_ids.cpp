/*
 * Checks one list element's id against its format and the ids already accepted.
 */
#include "router/validate/detail/feature_ids.h"

#include <string>

#include "router/validate/names.h"

namespace corvane::validate::detail {

bool CheckElementID(std::string_view element_path, std::string_view id,
                    std::string_view duplicate_fragment, IdSet& seen, Result& result) {
  if (id.empty()) {
    result.AddErrorFragment(element_path, ".id is required");
    return false;
  }
  if (!result.Check(std::string(element_path) + ".id", ValidateID(id))) return false;
  // Malformed ids never reach `seen`, so repeating one brings the format message again, not the
  // duplicate one.
  if (seen.contains(id)) {
    result.AddErrorFragment(element_path, duplicate_fragment);
    return false;
  }
  seen.emplace(id);
  return true;
}

}  // namespace corvane::validate::detail
