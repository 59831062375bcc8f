// Where the update engine reports its progress.
#pragma once

#include <functional>

#include "base/records.h"

namespace tq {

/// Receives each progress event, synchronously, on the thread that runs the update.
/// An empty function means that nobody listens.
using ProgressSink = std::function<void(ProgressEvent)>;

}  // namespace tq
