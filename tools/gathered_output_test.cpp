#include "tools/gathered_output.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace tq::cli {
namespace {

TEST(GatheredOutput, WritesWhatGatheredMeanwhileAtOnceAndInOrder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> firstStarted;
  std::vector<std::string> writes;  // Only ever touched by one writer at a time.
  GatheredOutput out([&](std::string_view text) {
    writes.emplace_back(text);
    if (writes.size() == 1) {
      firstStarted.set_value();
      released.wait();  // A slow terminal or pipe: what comes meanwhile gathers.
    }
  });
  out.Write("one\n");
  firstStarted.get_future().wait();
  out.Write("two\n");
  out.Write("three\n");
  release.set_value();
  out.Drain();
  out.Write("after\n");  // On the caller's thread, after everything before it.
  EXPECT_EQ(writes, (std::vector<std::string>{"one\n", "two\nthree\n", "after\n"}));
}

}  // namespace
}  // namespace tq::cli
