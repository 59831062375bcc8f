#include "release/core_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tq {
namespace {

using namespace std::chrono_literals;

// Jobs of every weight, each holding its threads for a moment: the threads at work never
// outnumber the queue's, and every job runs once on at most its weight, the longest first.
TEST(CoreQueue, RunsEveryJobOnceWithoutMoreThreadsAtWorkThanItHas) {
  CoreQueue queue(4);
  std::atomic<int> busy{0};
  std::atomic<int> most{0};
  std::mutex mu;
  std::vector<int> started;  // Costs, in the order the jobs started.
  std::vector<int> ran(40, 0);
  for (int i = 0; i < 40; ++i) {
    const int weight = 1 + i % 6;  // Up to 6: more than the queue's threads.
    queue.Add(i, weight, [&, i, weight](int threads) -> Status {
      EXPECT_GE(threads, 1);
      EXPECT_LE(threads, std::min(weight, 4));
      const int now = busy += threads;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard lock(mu);
        started.push_back(i);
        ++ran[i];
      }
      std::this_thread::sleep_for(2ms);
      busy -= threads;
      return {};
    });
  }
  ASSERT_TRUE(queue.Run());
  EXPECT_LE(most.load(), 4);
  EXPECT_GT(most.load(), 1);
  EXPECT_EQ(ran, std::vector<int>(40, 1));
  EXPECT_EQ(started.size(), 40u);

  // One at a time, the order shows: the costliest first.
  CoreQueue one(1);
  std::vector<int> order;
  for (int cost : {3, 9, 1, 7})
    one.Add(cost, 2, [&order, cost](int threads) -> Status {
      EXPECT_EQ(threads, 1);
      order.push_back(cost);
      return {};
    });
  ASSERT_TRUE(one.Run());
  EXPECT_EQ(order, (std::vector<int>{9, 7, 3, 1}));
}

TEST(CoreQueue, TheFirstFailureStopsWhatHasNotStartedAndIsWhatRunGives) {
  CoreQueue queue(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i)
    queue.Add(100 - i, 1, [&, i](int) -> Status {
      ++ran;
      if (i == 3) return Fail("job 3 failed");
      std::this_thread::sleep_for(1ms);
      return {};
    });
  const Status result = queue.Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "job 3 failed");
  EXPECT_LT(ran.load(), 50);
  // The queue is empty again: a second run has nothing to do.
  EXPECT_TRUE(queue.Run());
}

}  // namespace
}  // namespace tq
