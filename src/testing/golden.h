// Test data files beside a package's tests, and golden-file comparison. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace corvane::testing {

inline std::string TestdataPath(std::string_view dir, std::string_view name) {
  return std::string(dir) + "/" + std::string(name);
}

// The file's text without its trailing line feeds (golden files end in one).
inline std::string ReadTestdata(std::string_view dir, std::string_view name) {
  std::ifstream in(TestdataPath(dir, name));
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Compares `got` with a golden file; CORVANE_UPDATE_GOLDEN=1 rewrites the file instead.
inline void ExpectGolden(std::string_view dir, std::string_view name, const std::string& got) {
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(TestdataPath(dir, name)) << got << "\n";
    return;
  }
  EXPECT_EQ(got, ReadTestdata(dir, name)) << "golden " << name;
}

}  // namespace corvane::testing
