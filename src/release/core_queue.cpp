#include "release/core_queue.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace tq {

CoreQueue::CoreQueue(int threads)
    : threads_(threads > 0 ? threads
                           : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))) {}

void CoreQueue::Add(int64_t cost, int weight, Job job) {
  jobs_.push_back({cost, std::clamp(weight, 1, threads_), std::move(job)});
}

void RunOnThreads(int threads, const std::function<void()>& work) {
  std::vector<std::thread> started;
  for (int i = 1; i < threads; ++i) {
    try {
      started.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : started) t.join();
}

Status CoreQueue::Run(const std::function<void()>& done) {
  std::vector<Entry> jobs = std::exchange(jobs_, {});
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Entry& a, const Entry& b) { return a.cost > b.cost; });
  std::mutex mu;
  std::condition_variable freed;
  size_t next = 0;
  int idle = threads_;  // Threads no job works on.
  std::optional<Error> failure;
  // A job takes the threads that are free when its turn comes rather than wait for all
  // it could use: waiting would leave them idle, and the longest jobs come first, when
  // most are free.
  RunOnThreads(std::min<int>(threads_, static_cast<int>(jobs.size())), [&] {
    std::unique_lock lock(mu);
    for (;;) {
      freed.wait(lock, [&] { return failure || next == jobs.size() || idle > 0; });
      if (failure || next == jobs.size()) return;
      Entry& entry = jobs[next++];
      const int threads = std::min(entry.weight, idle);
      idle -= threads;
      lock.unlock();
      Status result = entry.job(threads);
      entry.job = nullptr;  // What it held goes now, not when the run ends.
      lock.lock();
      idle += threads;
      if (!result && !failure) failure = result.error();
      if (result && done) done();
      freed.notify_all();
    }
  });
  if (failure) return Fail(std::move(*failure));
  return {};
}

}  // namespace tq
