// Edits of a JSON document by a patch document, so that an engine can mutate a large
// document through small inputs. An object patch merges member by member (a null member
// removes the key, a new key is added); an array patch edits the base array element by
// element (null keeps the element) and appends what is left over, or, when its first
// element is the string "...", appends all its other elements. Any other patch replaces
// the value.
#pragma once

#include <string>

#include "base/json/value.h"

namespace corvane::fuzz {

// The compact text of `base` edited by `patch`.
[[nodiscard]] std::string MergePatch(const json::Value& base, const json::Value& patch);

}  // namespace corvane::fuzz
