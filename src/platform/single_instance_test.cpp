/*
 * Claims names several times within one process, which works because the claim belongs to the
 * returned object and not to the process. The test follows one name from first claim through two
 * later starts to its release, then claims a second name.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/paths.h"
#include "tests/support/temp_dir.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

// Starts of this test run only: the name of a fresh temporary folder is unique.
std::string UniqueName(const TempDir& dir) { return "tq-test-" + BaseName(dir.path()); }

TEST(SingleInstance, ALaterStartWakesTheFirstAndIsToldToEnd) {
  TempDir dir;
  std::mutex mu;
  std::condition_variable woken;
  int wakes = 0;
  auto first = SingleInstance::Claim(UniqueName(dir), [&] {
    std::lock_guard lock(mu);
    ++wakes;
    woken.notify_all();
  });
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first) << "nobody held the name";

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    // Each wake is awaited before the next start, since two quick signals to the Windows
    // auto-reset event could merge into one and leave the count short.
    auto later = SingleInstance::Claim(UniqueName(dir), [] {});
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_FALSE(*later) << "the first still holds the name";
    std::unique_lock lock(mu);
    EXPECT_TRUE(woken.wait_for(lock, 10s, [&] { return wakes == start; })) << wakes;
  }

  // The destructor joins its thread and frees the name before it returns, so the next claim needs
  // no wait.
  first->reset();
  auto next = SingleInstance::Claim(UniqueName(dir), [] {});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(*next) << "the name is free once its holder is gone";

  TempDir other;
  auto elsewhere = SingleInstance::Claim(UniqueName(other), [] {});
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  EXPECT_TRUE(*elsewhere) << "another name is another program";
}

}  // namespace
}  // namespace tq
