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

inline std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace corvane::maintenance::detail
