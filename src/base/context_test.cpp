/*
 * Checks how a context ends and what passes between parent and child, using deadlines already past
 * or hours away so that nothing has to sleep.
 */
#include "base/context.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

using namespace std::chrono_literals;

TEST(CancelContext, EndsByDeadlineOrCancelAndInheritsBothFromItsParent) {
  CancelContext never;
  EXPECT_FALSE(never.Err());
  EXPECT_FALSE(never.Deadline());

  CancelContext past(CancelContext::Clock::now() - 1ms);
  ASSERT_TRUE(past.Err());
  EXPECT_EQ(past.Err()->kind(), ErrorKind::Timeout);
  EXPECT_EQ(past.Err()->message(), "context deadline exceeded");

  const auto soon = CancelContext::Clock::now() + 1h;
  CancelContext parent(soon);
  // The child asks for two hours, but the parent's one hour is sooner and wins.
  CancelContext child(CancelContext::Clock::now() + 2h, &parent);
  EXPECT_EQ(child.Deadline(), soon);
  EXPECT_FALSE(child.Err());
  parent.Cancel();
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->kind(), ErrorKind::Canceled);
  EXPECT_EQ(child.Err()->message(), "context canceled");
  // The same deadline is still live here, so the child's error above came from the cancel alone.
  EXPECT_FALSE(CancelContext(soon).Err());

  // A child without a deadline of its own takes its parent's, and ends alone.
  CancelContext root(soon);
  CancelContext scoped(&root);
  EXPECT_EQ(scoped.Deadline(), soon);
  // Cancelling reaches down to children, never up to the parent.
  scoped.Cancel();
  EXPECT_TRUE(scoped.Canceled());
  EXPECT_FALSE(root.Canceled());
}

}  // namespace
}  // namespace tq
