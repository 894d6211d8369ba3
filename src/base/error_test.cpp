/*
 * Checks the identity rules of errors: what wrapping, formatting and joining keep reachable for Is
 * and CodeOf, and what text they produce. Most cases hang from one shared sentinel.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace corvane::base {
namespace {

const Error kSentinel("not found");

TEST(Error, IsFindsSentinelThroughWrapping) {
  Error wrapped = Wrap(Wrap(kSentinel, "load"), "apply");
  EXPECT_EQ(wrapped.Text(), "apply: load: not found");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_TRUE(Is(kSentinel, kSentinel));
  // Identity, not text: an error that merely reads the same is something else.
  EXPECT_FALSE(Is(Error("not found"), kSentinel));
  // Matching runs from wrapper to cause only; a cause does not match its wrapper.
  EXPECT_FALSE(Is(kSentinel, wrapped));
  Error copy = wrapped;
  EXPECT_TRUE(Is(copy, wrapped));
}

TEST(Error, ErrorfWrapsOnlyPercentW) {
  Error other("other");
  // Both errors are printed, but only the %w one becomes a cause.
  Error err = Errorf("%s failed: %w (%v)", "nft", kSentinel, other);
  EXPECT_EQ(err.Text(), "nft failed: not found (other)");
  EXPECT_TRUE(Is(err, kSentinel));
  EXPECT_FALSE(Is(err, other));
}

TEST(Error, JoinAppendsSecondaryFailure) {
  Error audit("disk full");
  Error err = Join({kSentinel, Wrap(audit, "audit failed")}, "; ");
  EXPECT_EQ(err.Text(), "not found; audit failed: disk full");
  EXPECT_TRUE(Is(err, kSentinel));
  // audit sits two levels down, below the error that Wrap made.
  EXPECT_TRUE(Is(err, audit));
}

TEST(Error, CodeOfFindsOutermostCode) {
  Error status = Error::WithCode("exit status 3", 3);
  EXPECT_EQ(CodeOf(Wrap(status, "nft")), 3);
  EXPECT_EQ(CodeOf(kSentinel), std::nullopt);
}

TEST(Error, DeepWrappingDoesNotRecurse) {
  Error err = kSentinel;
  // Each pass makes the previous error the only cause of a new one, leaving the sentinel 10,000
  // levels down.
  for (int i = 0; i < 10000; ++i) err = Error::Wrapping("x", {err});
  EXPECT_TRUE(Is(err, kSentinel));
}

}  // namespace
}  // namespace corvane::base
