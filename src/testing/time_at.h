// The instant an RFC 3339 text names, for tests that write their times as text; a text that
// does not parse fails the test and gives the zero time. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "base/time.h"

namespace corvane::testing {

[[nodiscard]] inline base::Time At(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(base::Time());
}

}  // namespace corvane::testing
