// Work spread over the processor's cores: jobs that each work on one thread or on
// several (a zstd stream with its workers, the frames of a large file), started so that
// the threads at work never outnumber the threads allowed, the longest job first so that
// the last one to finish is a short one, each as soon as a thread is free.
//
//   CoreQueue queue(0);                                  // One thread per core.
//   queue.Add(file.size, 4, [&](int threads) { return Compress(file, threads); });
//   TQ_TRY(queue.Run());
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"

namespace tq {

class CoreQueue {
 public:
  /// A job gets the number of threads it may work on: as many of its weight as were free
  /// when it started, at least one.
  using Job = std::function<Status(int threads)>;

  /// `threads`: how many threads may work at once; 0 for one per core.
  explicit CoreQueue(int threads);

  int threads() const { return threads_; }

  /// Adds a job that can work on up to `weight` threads (more than threads() is cut to
  /// that). `cost` only orders the jobs: the longer it is expected to take, the earlier
  /// it starts.
  void Add(int64_t cost, int weight, Job job);

  /// Runs every job added since the last Run, in the order of their costs, each once a
  /// thread is free. `done`, when given, is called
  /// after each job that succeeded, one call at a time. Returns once all have ended:
  /// the first failure, after which no further job is started.
  Status Run(const std::function<void()>& done = {});

 private:
  struct Entry {
    int64_t cost;
    int weight;
    Job job;
  };

  int threads_;
  std::vector<Entry> jobs_;
};

/// Runs `work` on `threads` threads, the caller's among them; when no more threads can
/// be started, on those there are.
void RunOnThreads(int threads, const std::function<void()>& work);

}  // namespace tq
