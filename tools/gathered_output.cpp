#include "tools/gathered_output.h"

#include <system_error>

namespace tq::cli {

GatheredOutput::GatheredOutput(Writer write) : write_(std::move(write)) {
  try {
    worker_ = std::thread(&GatheredOutput::Work, this);
  } catch (const std::system_error&) {
    drained_ = true;  // No thread: each text is written as it comes.
  }
}

GatheredOutput::~GatheredOutput() { Drain(); }

void GatheredOutput::Write(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    if (!drained_) {
      // Text already waiting, or a thread that has just written, takes this with it
      // when it next looks.
      const bool wake = waiting_ && pending_.empty();
      pending_ += text;
      if (wake) wake_.notify_one();
      return;
    }
  }
  write_(text);
}

void GatheredOutput::Drain() {
  {
    std::lock_guard lock(mu_);
    draining_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void GatheredOutput::Work() {
  std::string batch;  // Swapped with the pending text, so that neither is made anew.
  std::unique_lock lock(mu_);
  for (;;) {
    waiting_ = true;
    wake_.wait(lock, [&] { return draining_ || !pending_.empty(); });
    waiting_ = false;
    if (pending_.empty()) {
      drained_ = true;  // From now on, each text is written by whoever hands it over.
      return;
    }
    batch.swap(pending_);
    lock.unlock();
    write_(batch);
    batch.clear();
    lock.lock();
    wake_.wait_for(lock, kLinger, [&] { return draining_; });
  }
}

}  // namespace tq::cli
