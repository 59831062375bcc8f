// Where the update engine reports its progress, and what it reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/json_fields.h"

namespace tq {

/// One progress notification of the update engine.
struct ProgressEvent {
  std::string Stage;  // "checking", "downloading", "error" or "ready".
  std::string File;
  int64_t Downloaded = 0;
  int64_t Total = 0;
  int64_t Percent = 0;
  std::string Message;
  /// The whole run's bytes: those of its files made so far (the parts that earlier runs
  /// kept included from the first event on, so that a change of it is what this run
  /// moved), and those of every file it found to need a download before fetching the
  /// first. Both 0 (and left out) while the run does not know what it fetches.
  int64_t BytesDone = 0;
  int64_t BytesToFetch = 0;

  bool operator==(const ProgressEvent&) const = default;
};

template <FieldsOf<ProgressEvent> R, class V>
void Fields(R& r, V&& v) {
  v("stage", r.Stage);
  v("file", r.File);
  v("downloaded", r.Downloaded);
  v("total", r.Total);
  v("percent", r.Percent);
  v("message", r.Message);
  v("bytesDone", r.BytesDone, Omit::WhenEmpty);
  v("bytesToFetch", r.BytesToFetch, Omit::WhenEmpty);
}

/// Receives each progress event, synchronously, on the thread that runs the update.
/// An empty function means that nobody listens.
using ProgressSink = std::function<void(ProgressEvent)>;

}  // namespace tq
