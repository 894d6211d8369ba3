// Test data of the renderers' tests: configuration documents read from a package's
// testdata folder, and the values that would break a line of a rendered file.
// Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "router/config/codec.h"
#include "router/config/config.h"
#include "testing/golden.h"

namespace corvane::testing {

// <dir>/<name>.json decoded strictly; a decode failure fails the test and gives the empty
// document.
inline config::Config LoadConfig(std::string_view dir, const std::string& name) {
  auto config = config::DecodeStrict(ReadTestdata(dir, name + ".json"));
  EXPECT_TRUE(config) << name << ": " << config.error().Text();
  return config ? *config : config::Config{};
}

// `before` and `after` joined by a line feed, a carriage return and a NUL: each would end
// a line of a generated file early and start a line of its own.
inline std::vector<std::string> LineBreakValues(std::string_view before, std::string_view after) {
  std::vector<std::string> values;
  for (char c : {'\n', '\r', '\0'}) values.push_back(std::string(before) + c + std::string(after));
  return values;
}

// `want` with its "%s" replaced by `value` as %q writes it.
inline std::string WithQuoted(std::string want, std::string_view value) {
  want.replace(want.find("%s"), 2, base::Quote(value));
  return want;
}

}  // namespace corvane::testing
