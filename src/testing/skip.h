// Skipping a test that cannot run on this host (no root, no namespaces, a program missing)
// in a way CI can refuse: with CORVANE_REQUIRE_HOST_TESTS=1 in the environment, a process
// running as root fails such a test instead of skipping it, since as root every host test
// is expected to run once scripts/install-deps has run. Without root the skip stays a
// skip. Header-only; test_main.cpp reports the skipped tests.
//
//   if (tayga.empty()) CORVANE_SKIP_HOST_TEST("tayga is not installed");
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace corvane::testing {

inline constexpr const char* kRequireHostTests = "CORVANE_REQUIRE_HOST_TESTS";

// True when a host test that cannot run must fail: the switch is set to anything but "" or
// "0", and the process runs as root.
[[nodiscard]] inline bool HostSkipsFail() {
  const char* value = std::getenv(kRequireHostTests);
  if (value == nullptr) return false;
  const std::string_view v = value;
  return !v.empty() && v != "0" && ::geteuid() == 0;
}

// Records the skip, or the failure at `file`:`line` under the switch above; the caller
// returns at once (CORVANE_SKIP_HOST_TEST).
inline void ReportHostSkip(const char* file, int line, const std::string& reason) {
  if (HostSkipsFail()) {
    ADD_FAILURE_AT(file, line) << "cannot run here, and " << kRequireHostTests
                               << " is set: " << reason;
    return;
  }
  GTEST_SKIP() << reason;
}

}  // namespace corvane::testing

// Skips the test with `reason` (a text), or fails it under the switch above, and returns
// from the test body. A macro because only the body itself can return from it.
#define CORVANE_SKIP_HOST_TEST(reason) \
  return ::corvane::testing::ReportHostSkip(__FILE__, __LINE__, (reason))
