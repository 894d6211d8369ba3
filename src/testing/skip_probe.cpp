// A test binary for test_main_test.cpp: one test that passes, one that fails and one that
// skips for want of a host program, picked with --gtest_filter.
#include <gtest/gtest.h>

#include "testing/skip.h"

namespace {

TEST(Probe, Passes) { SUCCEED(); }

TEST(Probe, Fails) { FAIL() << "meant to fail"; }

TEST(Probe, SkipsForTheHost) {
  CORVANE_SKIP_HOST_TEST("probe-program is not installed");
  FAIL() << "ran past its skip";
}

}  // namespace
