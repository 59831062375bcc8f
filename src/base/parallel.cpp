#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace tq {
namespace {

// The most items a thread takes at once: enough that taking them costs little beside
// the work, few enough that the last ones spread over the threads.
constexpr size_t kMostBatch = 16;
// Beyond this, more threads only contend for the disk and the memory bus.
constexpr size_t kMostWorkers = 32;

}  // namespace

size_t ParallelWorkers() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostWorkers);
}

void ParallelFor(size_t count, const std::function<void(size_t)>& work) {
  ParallelFor(count, work, ParallelWorkers());
}

void ParallelFor(size_t count, const std::function<void(size_t)>& work, size_t workers) {
  workers = std::max<size_t>(workers, 1);
  // A few large items go one at a time; many small ones in batches, several per thread.
  const size_t batch = std::clamp<size_t>(count / (workers * 8), 1, kMostBatch);
  std::atomic<size_t> next{0};
  const auto drain = [&] {
    for (;;) {
      const size_t first = next.fetch_add(batch, std::memory_order_relaxed);
      if (first >= count) return;
      for (size_t i = first; i < std::min(first + batch, count); ++i) work(i);
    }
  };
  const size_t wanted = std::min(workers, count);
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // Fewer threads; the caller's own always works.
    }
  }
  drain();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace tq
