// Helpers of the host tests that run an installed program on rendered texts: finding the
// program and pointing a text's fixed paths into the test's own directory. Header-only.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

namespace corvane::testing {

// The path of an executable `name` in the system program directories, or "" when it is
// not installed.
inline std::string FindHostProgram(std::string_view name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Every occurrence of `from` in `text` replaced by `to`.
inline std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace corvane::testing
