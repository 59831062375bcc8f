// Watched children on posix_spawn. Each child leads a process group of its own, so
// that Kill() ends what it started too; one thread drains its output pipe.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/child_program.h"
#include "platform/internal/errno_text.h"

extern char** environ;

namespace tq {
namespace {

// The output read so far, shared with the thread that reads it.
struct Collected {
  std::mutex mu;
  std::string text;
  // Set once nothing more will be appended: at the pipe's end, on a read error, or from the start
  // when there is no pipe.
  bool ended = false;
};

class PosixChild final : public ChildProgram {
 public:
  // A negative outFd means that no output is collected. The type is written ::tq::Collected
  // because the method Collected() hides the plain name inside this class.
  PosixChild(pid_t pid, int outFd) : pid_(pid), output_(std::make_shared<::tq::Collected>()) {
    if (outFd < 0) {
      output_->ended = true;
      return;
    }
    // The thread holds its own copies of the descriptor and the shared output and nothing of this
    // object, so it can be detached and outlive it.
    reader_ = std::thread([fd = outFd, output = output_] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(output->mu);
        // With 65000 bytes kept, room is 536, so a read of 4096 adds only 536. After that room is
        // 0, yet reading goes on: a full pipe would block the child.
        const size_t room = kChildOutputLimit - std::min(kChildOutputLimit, output->text.size());
        output->text.append(buf, std::min(room, static_cast<size_t>(n)));
      }
      ::close(fd);
      std::lock_guard lock(output->mu);
      output->ended = true;
    });
  }

  ~PosixChild() override {
    // A child still running is left to run; a thread of its own reaps it.
    if (!reaped_) std::thread([pid = pid_] { Reap(pid, 0); }).detach();
    if (reader_.joinable()) reader_.detach();
  }

  std::optional<int> Wait(std::chrono::milliseconds wait) override {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // The child is reaped once and its status remembered, since its pid may name another process
      // after waitpid() has returned it; a later Wait() answers from status_.
      if (!reaped_) {
        if (auto status = Reap(pid_, WNOHANG)) {
          reaped_ = true;
          status_ = *status;
        }
      }
      if (reaped_) {
        // The output ends with the child, unless something it started holds the pipe.
        if (OutputEnded() || std::chrono::steady_clock::now() >= until) return status_;
      } else if (std::chrono::steady_clock::now() >= until) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // SIGKILL goes to the group, whose number is the child's pid because Start() makes it a session
  // leader, and then to the child itself.
  void Kill() override {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    if (!reaped_) {
      status_ = Reap(pid_, 0).value_or(-1);
      reaped_ = true;
    }
    // A program it started outside its group may hold the pipe: the reader is not
    // waited for.
    if (reader_.joinable()) reader_.detach();
  }

  std::string Collected() override {
    std::lock_guard lock(output_->mu);
    return output_->text;
  }

 private:
  // Nothing means that the child still runs (waitpid() gives 0 with WNOHANG) or that the call
  // failed. A child ended by SIGKILL, signal 9, gives 137.
  static std::optional<int> Reap(pid_t pid, int flags) {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, flags);
    } while (got < 0 && errno == EINTR);
    if (got != pid) return std::nullopt;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
  }

  bool OutputEnded() {
    std::lock_guard lock(output_->mu);
    return output_->ended;
  }

  pid_t pid_;
  bool reaped_ = false;
  int status_ = -1;
  std::shared_ptr<::tq::Collected> output_;
  std::thread reader_;
};

Error OsError(const std::string& op, int err) {
  return Error::Wrap(op, Error(ErrnoText(err), ErrnoKind(err)));
}

}  // namespace

Result<std::unique_ptr<ChildProgram>> ChildProgram::Start(const std::string& executable,
                                                          const std::vector<std::string>& arguments,
                                                          const std::string& workingDir,
                                                          Output output) {
  const std::string op = "fork/exec " + executable;
  int pipeFds[2] = {-1, -1};
  if (output == Output::Collect && ::pipe2(pipeFds, O_CLOEXEC) != 0)
    return Fail(OsError(op, errno));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int rc = 0;
  // Keeps the first error: later steps are still called but cannot overwrite it, and a nonzero rc
  // skips the spawn. The posix_spawn functions return the error number instead of setting errno.
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  step(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
  if (pipeFds[1] >= 0) {
    step(posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1));
  } else {
    step(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
  }
  step(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
  // File actions run in the order they were added, so this must follow the dup2: it closes every
  // descriptor from 3 up in the child, the one just duplicated among them.
  step(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
  if (!workingDir.empty()) step(posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str()));
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Without the empty mask and the default actions the child would inherit the signals that the
  // launcher blocks or ignores.
  step(posix_spawnattr_setsigmask(&attr, &none));
  step(posix_spawnattr_setsigdefault(&attr, &all));
  step(posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID));
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> cargv;
  // The pointers reach into argv's strings, so argv must stay unchanged until the spawn.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent keeps its own write end open, the reader cannot see the end of the output.
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  if (rc != 0) {
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    return Fail(OsError(op, rc));
  }
  return std::make_unique<PosixChild>(pid, pipeFds[0]);
}

}  // namespace tq
