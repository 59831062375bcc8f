// Children on posix_spawn, with both output pipes drained by one reader thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"

// POSIX has the program declare this variable itself.
extern char** environ;

namespace tq::test {
namespace {

// Inherited entries named in `options.env` are dropped first and the set ones added after, so the
// parent's value never stands beside the new one: with A=0 inherited, {"A", "1"} leaves A=1 and
// {"A", nullopt} leaves no A.
std::vector<std::string> ChildEnvironment(const ChildOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!options.env.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : options.env)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged until the spawn; argv and
// envp both need the closing null pointer.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns both descriptors and closes them. One poll loop serves both pipes, so a child that fills
// one is not stuck while the other is read; it ends once no process holds a write end.
void Drain(int outFd, int errFd, std::string* out, std::string* err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come without POLLIN, and it takes the read returning 0 to close the pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
}

}  // namespace

struct Child::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  ChildRun run;
  std::thread reader;

  // Keeps the exit status, since a pid can be waited for only once. Without `block`, waitpid gives
  // 0 for a running child and nothing changes.
  void Reap(bool block) {
    if (reaped) return;
    int st = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid) {
      reaped = true;
      status = st;
    }
  }

  // Reaps first: after that the pid may belong to another process, while an ended but unreaped
  // child still keeps its number.
  void Send(int sig) {
    Reap(false);
    if (!reaped) ::kill(pid, sig);
  }
};

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const ChildOptions& options)
    : impl_(std::make_unique<Impl>()) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these ends out of the started program; the dup2 copies on 1 and 2 do not
  // carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdoutFile.empty())
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = ChildEnvironment(options);
  std::vector<char*> argv = Pointers(argStrings), envp = Pointers(envStrings);
  const int spawned =
      ::posix_spawn(&impl_->pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends must go too, or Drain would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("cannot start " + program);
  }
  impl_->reader = std::thread(Drain, outPipe[0], errPipe[0], &impl_->run.out, &impl_->run.err);
}

Child::~Child() {
  Kill();
  impl_->Reap(true);
  if (impl_->reader.joinable()) impl_->reader.join();
}

bool Child::Running() {
  impl_->Reap(false);
  return !impl_->reaped;
}

void Child::Interrupt() { impl_->Send(SIGINT); }
void Child::Terminate() { impl_->Send(SIGTERM); }
void Child::Kill() { impl_->Send(SIGKILL); }

// The reader is joined before `run` is read, because it appends to it until then. An exit with 3
// gives 3, a SIGKILL 128 + 9 = 137. A second call returns the same result.
ChildRun Child::Wait() {
  impl_->Reap(true);
  if (impl_->reader.joinable()) impl_->reader.join();
  const int st = impl_->status;
  impl_->run.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return impl_->run;
}

}  // namespace tq::test
