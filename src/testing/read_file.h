// The whole content of a file, for tests that look at what a program or a pass wrote:
// empty when it cannot be read. Header-only.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace corvane::testing {

[[nodiscard]] inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace corvane::testing
