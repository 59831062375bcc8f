/*
 * Checks that ParallelFor hands out each index exactly once, for several counts.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace tq {
namespace {

TEST(ParallelFor, CallsTheWorkOnceForEveryItem) {
  // With 100003 items a batch is 16, so the last holds only 3.
  for (const size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}, size_t{100003}}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> calls(count);
    ParallelFor(count, [&](size_t i) { calls[i].fetch_add(1); });
    size_t once = 0;
    for (const auto& c : calls) once += c.load() == 1;
    EXPECT_EQ(once, count);
  }
}

}  // namespace
}  // namespace tq
