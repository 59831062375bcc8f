// Work on many independent items, spread over the processor's cores.
//
//   std::vector<char> current(files.size());
//   ParallelFor(files.size(), [&](size_t i) { current[i] = IsCurrent(files[i]); });
#pragma once

#include <cstddef>
#include <functional>

namespace tq {

/// The threads ParallelFor uses: one per core, at least one.
size_t ParallelWorkers();

/// Calls `work(i)` once for each i in [0, count), on up to ParallelWorkers() threads
/// (the caller's among them), and returns once every call has returned. The calls
/// take the items in rising order, a few at a time, so a slow one holds up no other
/// thread's. Without threads (too few items, or none could be started) they all run
/// on the caller's thread. `work` must be safe to call from several threads at once.
void ParallelFor(size_t count, const std::function<void(size_t)>& work);
/// ParallelFor on at most `workers` threads: for work that waits on others (a server)
/// rather than on the cores.
void ParallelFor(size_t count, const std::function<void(size_t)>& work, size_t workers);

}  // namespace tq
