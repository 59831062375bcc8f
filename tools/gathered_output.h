// Output that gathers while it is being written: text handed over is written on a
// thread of its own, all that has come since the last write at once. A burst of
// progress lines (one per file of a release of 100,000) costs a few hundred writes a
// second instead of one each, and a line that comes alone goes out at once.
//
//   GatheredOutput out(Err);
//   ProgressView view([&](std::string_view s) { out.Write(s); }, false);
//   ... the run ...
//   out.Drain();  // Everything written, before anything else goes to the same place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tq::cli {

class GatheredOutput {
 public:
  using Writer = std::function<void(std::string_view)>;

  /// Writes through `write`, on one thread at a time.
  explicit GatheredOutput(Writer write);
  /// Drains.
  ~GatheredOutput();
  GatheredOutput(const GatheredOutput&) = delete;
  GatheredOutput& operator=(const GatheredOutput&) = delete;

  /// Hands `text` over to be written, after everything handed over before it.
  void Write(std::string_view text);
  /// Returns once everything handed over has been written; later text is written on
  /// the caller's thread.
  void Drain();

 private:
  void Work();

  /// After a write, the thread lets this much pass before the next: what comes
  /// meanwhile gathers, and hands over without waking it.
  static constexpr std::chrono::milliseconds kLinger{2};

  Writer write_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::string pending_;
  bool draining_ = false;  // Drain() was called: the thread ends once all is written.
  bool waiting_ = false;   // The thread waits for text, with nothing written lately.
  bool drained_ = false;   // The thread has ended (or never started).
  std::thread worker_;
};

}  // namespace tq::cli
