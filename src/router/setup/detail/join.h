// The texts of a list joined by a separator, as setup's messages and summary write them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::setup::detail {

inline std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace corvane::setup::detail
