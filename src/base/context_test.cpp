/*
 * Checks that a context ends with the error that fits its cause, and that deadline and
 * cancellation pass from parent to child but not back.
 */
#include "base/context.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

using namespace std::chrono_literals;

TEST(CancelContext, EndsByDeadlineOrCancelAndInheritsBothFromItsParent) {
  CancelContext never;
  EXPECT_TRUE(never.Check());
  EXPECT_FALSE(never.Deadline());

  CancelContext past(CancelContext::Clock::now() - 1ms);
  ASSERT_FALSE(past.Check());
  EXPECT_EQ(past.Check().error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(past.Check().error().message(), "context deadline exceeded");

  const auto soon = CancelContext::Clock::now() + 1h;
  CancelContext parent(soon);
  // The child's own 2 h lies beyond the parent's 1 h, so the sooner one, `soon`, counts.
  CancelContext child(CancelContext::Clock::now() + 2h, &parent);
  EXPECT_EQ(child.Deadline(), soon);
  EXPECT_TRUE(child.Check());
  parent.Cancel();
  ASSERT_FALSE(child.Check());
  EXPECT_EQ(child.Check().error().kind(), ErrorKind::Canceled);
  EXPECT_EQ(child.Check().error().message(), "context canceled");
  // The same deadline is still an hour off, so it was the cancellation that ended the child.
  EXPECT_TRUE(CancelContext(soon).Check());

  // A child without a deadline of its own takes its parent's, and ends alone.
  CancelContext root(soon);
  CancelContext scoped(&root);
  EXPECT_EQ(scoped.Deadline(), soon);
  scoped.Cancel();
  EXPECT_TRUE(scoped.Canceled());
  EXPECT_FALSE(root.Canceled());
}

}  // namespace
}  // namespace tq
