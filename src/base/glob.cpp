#include "base/glob.h"

#include <glob.h>

#include <algorithm>

namespace corvane::base {
namespace {

// Whether the pattern's syntax holds: every '[' closed with at least one item, no range
// left open, no '\' at the end.
bool ValidPattern(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (++i >= pattern.size()) return false;
      continue;
    }
    if (c != '[') continue;
    ++i;
    if (i < pattern.size() && (pattern[i] == '^' || pattern[i] == '!')) ++i;
    size_t items = 0;
    // One character of a class, escapes resolved; false when there is none.
    auto class_char = [&]() {
      if (i >= pattern.size() || pattern[i] == '-' || pattern[i] == ']') return false;
      if (pattern[i] == '\\' && ++i >= pattern.size()) return false;
      ++i;
      return true;
    };
    while (true) {
      if (i < pattern.size() && pattern[i] == ']' && items > 0) break;
      if (!class_char()) return false;
      if (i < pattern.size() && pattern[i] == '-') {
        ++i;
        if (!class_char()) return false;
      }
      ++items;
    }
  }
  return true;
}

}  // namespace

const Error kBadPattern("syntax error in pattern");

std::expected<std::vector<std::string>, Error> Glob(const std::string& pattern) {
  if (!ValidPattern(pattern)) return std::unexpected(kBadPattern);
  glob_t matches{};
  std::vector<std::string> found;
  if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
    found.reserve(matches.gl_pathc);
    for (size_t i = 0; i < matches.gl_pathc; ++i) found.emplace_back(matches.gl_pathv[i]);
  }
  ::globfree(&matches);
  std::ranges::sort(found);
  return found;
}

}  // namespace corvane::base
