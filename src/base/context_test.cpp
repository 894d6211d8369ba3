/*
 * These tests run real short waits to check how deadlines and cancellation travel down a chain of
 * contexts. The long limits of five seconds only bound a failing run.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, DeadlinePassesToChildren) {
  Context root = Context::Background();
  EXPECT_FALSE(root.Err().has_value());
  Context parent = root.WithTimeout(20ms);
  Context child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());  // the earlier deadline holds
  // The child inherited the 20ms deadline, so this returns long before its own hour or the 5s wait
  // is up.
  EXPECT_TRUE(child.WaitFor(5s));
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), kDeadlineExceeded));
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded");
}

TEST(Context, CancelEndsChildrenNotParent) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    child.Cancel();
  });
  EXPECT_TRUE(grandchild.WaitFor(5s));
  // Joined before the first ASSERT, since an early return would destroy a joinable thread and
  // terminate the process.
  canceller.join();
  EXPECT_FALSE(parent.Err().has_value());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), kCanceled));
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  // A child of an ended context is born ended.
  EXPECT_TRUE(Is(*child.WithTimeout(1h).Err(), kCanceled));
}

TEST(Context, WaitForReturnsFalseWhenStillLive) {
  Context ctx = Context::Background().WithCancel();
  // Running out the wait must not end the context itself.
  EXPECT_FALSE(ctx.WaitFor(1ms));
  ctx.Cancel();
  ctx.Cancel();  // a second cancel changes nothing
  EXPECT_TRUE(Is(*ctx.Err(), kCanceled));
}

}  // namespace
}  // namespace corvane::base
