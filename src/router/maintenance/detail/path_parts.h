// The directory and last name of an absolute path, as text.
#pragma once

#include <string>
#include <string_view>

namespace corvane::maintenance::detail {

// "/" for a name directly below the root.
inline std::string DirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Lexical cleaning of a path read as absolute: "/" and its segments without empty and "."
// ones, each ".." removing the segment before it (none above the root); "/" when nothing is
// left.
[[nodiscard]] std::string CleanAbsolute(std::string_view path);

inline std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace corvane::maintenance::detail
