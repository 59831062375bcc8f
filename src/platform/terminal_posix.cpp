/*
 * Answers questions about the standard streams from their file descriptors, and ties SIGINT and
 * SIGTERM to a running job through one process-wide atomic pointer. CancelOnStopRequest publishes
 * the job there and installs the handler, which loads the pointer and cancels; StopCancelling
 * undoes both in the opposite order.
 */
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/terminal.h"

namespace tq {
namespace {

std::atomic<CancelContext*> stopTarget{nullptr};
static_assert(std::atomic<CancelContext*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free,
              "cancelling from a signal handler needs a lock-free flag");

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

extern "C" void OnStopSignal(int) {
  // Only lock-free atomics here: this runs inside a signal handler.
  if (CancelContext* job = stopTarget.load()) job->Cancel();
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // With argc 0 the range below would start behind its own end.
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void UseUtf8StandardStreams() {}

bool IsTerminal(StdStream stream) {
  return ::isatty(stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

size_t TerminalColumns(StdStream stream) {
  const int fd = stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO;
  struct winsize size {};
  // A terminal that answers but does not know its width leaves ws_col at 0, which callers read as
  // unknown.
  if (::isatty(fd) != 1 || ::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::optional<fs::FileId> StandardOutputFile() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fs::FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void CancelOnStopRequest(CancelContext& job) {
  // Stored before the handler is installed, so that a signal arriving at once already finds the
  // job.
  stopTarget.store(&job);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND: the second request finds the default action again and ends the process.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int sig : kStopSignals) ::sigaction(sig, &action, nullptr);
}

void StopCancelling() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // The default actions come back first: were the pointer cleared before, a signal in between
  // would neither cancel nor end the process.
  for (int sig : kStopSignals) ::sigaction(sig, &action, nullptr);
  stopTarget.store(nullptr);
}

}  // namespace tq
