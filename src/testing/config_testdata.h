// Test data of the renderers' tests: configuration documents read from a package's
// testdata folder, and the values that would break a line of a rendered file.
// Header-only.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "config/codec.h"
#include "config/config.h"
#include "testing/golden.h"

namespace corvane::testing {

// `json` decoded strictly; a decode failure fails the test and gives the empty document.
inline config::Config DecodedConfig(std::string_view json) {
  auto config = config::DecodeStrict(json);
  EXPECT_TRUE(config.has_value()) << config.error().Text();
  return config.value_or(config::Config{});
}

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

// One row of a refusal table: a change to a base document and the error it must give.
struct RefusalCase {
  const char* name;
  void (*edit)(config::Config&);
  const char* want;
};

// Renders `base` with each row's change through `render` (a renderer returning an expected
// artifact with a `config` text) and expects exactly the row's error.
template <typename Render>
void ExpectRefusals(const config::Config& base, std::span<const RefusalCase> cases, Render render) {
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = base;
    c.edit(config);
    auto artifact = render(config);
    if (artifact) {
      ADD_FAILURE() << "rendered:\n" << artifact->config;
      continue;
    }
    EXPECT_EQ(artifact.error().Text(), c.want);
  }
}

}  // namespace corvane::testing
