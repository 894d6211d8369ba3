/*
 * Small helpers for checking list elements and texts. The caller owns the `seen` set and passes
 * the same one for each element of a list, which is how CheckElementID recognizes duplicates.
 */
#include "router/validate/features/detail/feature_checks.h"

#include <algorithm>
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
  if (seen.contains(id)) {
    result.AddErrorFragment(element_path, duplicate_fragment);
    return false;
  }
  seen.emplace(id);
  return true;
}

void CheckOptionalWord(std::string_view element_path, std::string_view key, std::string_view value,
                       std::initializer_list<std::string_view> allowed, Result& result) {
  if (value.empty()) return;
  std::string path(element_path);
  path.append(key);
  result.Check(path, OneOf(value, allowed));
}

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Plain char may be signed, and then a UTF-8 byte such as 0xc3 would be negative and pass as
    // below 0x20.
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace corvane::validate::detail
