// Starting programs with posix_spawn. Windows executables (the game client is one)
// run through the `wine` found on PATH, or the one the caller names. Start errors are worded like
// Go's os/exec
// ("fork/exec /games/d2.exe: no such file or directory", "chdir /games: ...").
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/env.h"
#include "platform/internal/errno_text.h"
#include "platform/internal/process_start.h"
#include "platform/process.h"

extern char** environ;

namespace tq {
namespace {

Error OsError(const std::string& op, int err) {
  return Error::Wrap(op, Error(ErrnoText(err), ErrnoKind(err)));
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Searches PATH for `name`. Entries that are empty or relative name the current folder
// of the moment and are skipped, so that a program lying in whatever folder the
// launcher was started from is never picked up by accident.
std::optional<std::string> LookPath(const std::string& name) {
  const std::optional<std::string> path = GetEnv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// A Windows executable (PE) begins with the DOS header's "MZ".
bool IsWindowsExecutable(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[2] = {};
  ssize_t n = read(fd, magic, sizeof magic);
  close(fd);
  return n == 2 && magic[0] == 'M' && magic[1] == 'Z';
}

// A relative path means the launcher's current folder, as it does for CreateProcess;
// the child changes into its working folder before the program is looked up.
std::string AbsoluteFromCurrentDir(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }

  // Standard streams on the null device, no other descriptor passed on, the working
  // folder, and a child of its own session whose signals start out as a fresh
  // program's: neither a mask nor an ignored SIGPIPE of the launcher carries over,
  // and the terminal the launcher may have been started from can hang up without
  // taking the game with it.
  int Prepare(const std::string& dir) {
    int rc = 0;
    auto step = [&rc](int r) {
      if (rc == 0) rc = r;
    };
    step(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    step(posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0));
    step(posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0));
    step(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
    if (!dir.empty()) step(posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str()));
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    step(posix_spawnattr_setsigmask(&attr_, &none));
    step(posix_spawnattr_setsigdefault(&attr_, &all));
    step(posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID));
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Starts `program` with `argv` in `dir` (empty: the launcher's folder) and returns
// once the program runs or has failed to start; glibc's posix_spawn reports a failed
// chdir or exec of the child synchronously.
//
// The child is never waited for by the caller, yet must not stay behind as a zombie
// for the hours the launcher runs. Each child gets a detached thread that waits for
// exactly that process id. That is preferred over a double fork: forking a process
// with a GTK main loop and a web view's threads leaves only async-signal-safe calls to
// the intermediate child, and waitpid on one specific id never steals the exit status
// of a child someone else in the process waits for (GLib's child watches do the same).
// The thread exists before the child does, so a launch that cannot be reaped is
// refused instead of leaking a zombie.
Status SpawnDetached(const std::string& program, const std::vector<std::string>& argv,
                     const std::string& dir, char* const* envp = environ,
                     std::shared_ptr<std::atomic<bool>> running = nullptr) {
  const std::string op = "fork/exec " + program;
  if (!dir.empty()) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return Fail(OsError("chdir " + dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(OsError("chdir " + dir, ENOTDIR));
  }

  std::promise<pid_t> started;
  try {
    std::thread([child = started.get_future(), running]() mutable {
      pid_t pid = -1;
      try {
        pid = child.get();
      } catch (const std::future_error&) {
        return;  // The launch was abandoned before a child existed.
      }
      if (pid > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      if (running) *running = false;
    }).detach();
  } catch (const std::system_error& e) {
    return Wrap(op, Error(e.what()));
  }

  SpawnSetup setup;
  if (int rc = setup.Prepare(dir); rc != 0) {
    started.set_value(-1);
    return Fail(OsError(op, rc));
  }
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), cargv.data(), envp);
  started.set_value(rc == 0 ? pid : -1);
  if (rc != 0) return Fail(OsError(op, rc));
  return {};
}

// The launcher's environment with WINEPREFIX set to `prefix` (kept as it is when
// `prefix` is empty): the entries, and the pointers to them that posix_spawn takes.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::string& prefix) {
    for (char** entry = environ; *entry; ++entry) {
      if (!prefix.empty() && std::string_view(*entry).starts_with("WINEPREFIX=")) continue;
      entries_.emplace_back(*entry);
    }
    if (!prefix.empty()) entries_.push_back("WINEPREFIX=" + prefix);
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace

namespace process {

Status Start(const std::string& executable, const std::string& workingDir,
             const std::vector<std::string>& arguments, const WineSetup& wine,
             std::shared_ptr<std::atomic<bool>> running) {
  const std::string path = AbsoluteFromCurrentDir(executable);
  ChildEnvironment environment(wine.prefix);
  if (!IsWindowsExecutable(path)) {
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return SpawnDetached(path, argv, workingDir, environment.get(), std::move(running));
  }
  std::optional<std::string> program = LookPath("wine");
  if (!wine.program.empty()) program = wine.program;
  if (!program) {
    return Fail(Error("exec: \"wine\": executable file not found in $PATH", ErrorKind::NotFound));
  }
  std::vector<std::string> argv{*program, path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return SpawnDetached(*program, argv, workingDir, environment.get(), std::move(running));
}

void StartUrlHandler(const std::string& address) {
  // Opening a link is a courtesy to the player: nothing waits for it or can report it.
  if (auto opener = LookPath("xdg-open")) (void)SpawnDetached(*opener, {*opener, address}, "");
}

Result<int> RunToEnd(const std::string& program, const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard output carries only a command's own answer; a tool's talk is a note.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, 2, 1);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(OsError("fork/exec " + program, rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(OsError("wait " + program, errno));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace process

std::optional<std::string> FindProgram(const std::string& name) { return LookPath(name); }

}  // namespace tq
