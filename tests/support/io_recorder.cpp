// A stand-in between a program and the C library's file calls (loaded with LD_PRELOAD),
// which records the order of what reaches the disk and when: each write to a file (by
// write, through a shared writable mapping, or by a change of its size), each flush
// (fsync, fdatasync, syncfs, sync) and each rename, one line each, into the file that
// TQ_IO_LOG names. It tells what a power cut could leave behind, which no test can
// stage: a rename that no flush of the file's data came before, for instance. With
// TQ_IO_KILL_AFTER_RENAME=N the program is killed outright (SIGKILL) right after the
// Nth rename of a staged download onto its target. Linux only; test-only.
//
//   write <path>        data or size of the file changed
//   fsync <path>        fsync or fdatasync of the file (or folder) open at <path>
//   syncfs <path>       syncfs of the file system holding <path>; "sync" for all
//   rename <from> <to>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace {

template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

struct Recorder {
  std::mutex mu;
  std::map<int, std::string> paths;           // The open files, by descriptor.
  std::map<uintptr_t, std::string> mappings;  // Shared writable mappings, by address.
  int log = -1;
  int killAfter = 0;
  std::atomic<int> stagedRenames{0};

  Recorder() {
    const char* to = getenv("TQ_IO_LOG");
    if (const char* kill = getenv("TQ_IO_KILL_AFTER_RENAME")) killAfter = atoi(kill);
    using OpenFn = int (*)(const char*, int, ...);
    if (to) log = Next<OpenFn>("open")(to, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }

  void Line(const std::string& line) {
    if (log < 0) return;
    using WriteFn = ssize_t (*)(int, const void*, size_t);
    static const auto write = Next<WriteFn>("write");
    const std::string text = line + "\n";
    (void)write(log, text.data(), text.size());  // One call: lines never interleave.
  }

  void Opened(int fd, const char* dirfdPath, const char* path) {
    if (fd < 0 || log < 0 || path == nullptr) return;
    std::string full = path;
    if (path[0] != '/' && dirfdPath) full = std::string(dirfdPath) + "/" + path;
    std::lock_guard lock(mu);
    paths[fd] = full;
  }

  std::string PathOf(int fd) {
    std::lock_guard lock(mu);
    auto at = paths.find(fd);
    return at == paths.end() ? std::string() : at->second;
  }

  void Closed(int fd) {
    std::lock_guard lock(mu);
    paths.erase(fd);
  }

  // A change to the data of an open file; sockets, pipes and the log are no files here.
  void Wrote(int fd) {
    if (fd == log) return;
    const std::string path = PathOf(fd);
    if (!path.empty()) Line("write " + path);
  }

  void Renamed(const char* from, const char* to) {
    Line(std::string("rename ") + from + " " + to);
    const bool staged = strstr(from, ".download.tmp") != nullptr;
    if (staged && killAfter > 0 && ++stagedRenames == killAfter) {
      Line("killed");
      kill(getpid(), SIGKILL);
    }
  }
};

Recorder& Rec() {
  static Recorder* recorder = new Recorder();  // Never destroyed: used to the last call.
  return *recorder;
}

int ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = ModeOf(flags, args);
  va_end(args);
  using Fn = int (*)(const char*, int, ...);
  static const auto real = Next<Fn>("open");
  const int fd = real(path, flags, mode);
  Rec().Opened(fd, nullptr, path);
  if (fd >= 0 && (flags & O_TRUNC)) Rec().Wrote(fd);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = ModeOf(flags, args);
  va_end(args);
  using Fn = int (*)(const char*, int, ...);
  static const auto real = Next<Fn>("open64");
  const int fd = real(path, flags, mode);
  Rec().Opened(fd, nullptr, path);
  if (fd >= 0 && (flags & O_TRUNC)) Rec().Wrote(fd);
  return fd;
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int mode = ModeOf(flags, args);
  va_end(args);
  using Fn = int (*)(int, const char*, int, ...);
  static const auto real = Next<Fn>("openat");
  const int fd = real(dirfd, path, flags, mode);
  const std::string dir = dirfd == AT_FDCWD ? std::string() : Rec().PathOf(dirfd);
  Rec().Opened(fd, dir.empty() ? nullptr : dir.c_str(), path);
  return fd;
}

int close(int fd) {
  using Fn = int (*)(int);
  static const auto real = Next<Fn>("close");
  Rec().Closed(fd);
  return real(fd);
}

ssize_t write(int fd, const void* data, size_t size) {
  using Fn = ssize_t (*)(int, const void*, size_t);
  static const auto real = Next<Fn>("write");
  const ssize_t n = real(fd, data, size);
  if (n > 0) Rec().Wrote(fd);
  return n;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  static const auto real = Next<Fn>("pwrite");
  const ssize_t n = real(fd, data, size, at);
  if (n > 0) Rec().Wrote(fd);
  return n;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  using Fn = ssize_t (*)(int, const struct iovec*, int);
  static const auto real = Next<Fn>("writev");
  const ssize_t n = real(fd, iov, count);
  if (n > 0) Rec().Wrote(fd);
  return n;
}

int ftruncate(int fd, off_t size) {
  using Fn = int (*)(int, off_t);
  static const auto real = Next<Fn>("ftruncate");
  Rec().Wrote(fd);
  return real(fd, size);
}

int posix_fallocate(int fd, off_t at, off_t size) {
  using Fn = int (*)(int, off_t, off_t);
  static const auto real = Next<Fn>("posix_fallocate");
  Rec().Wrote(fd);
  return real(fd, at, size);
}

// What a shared writable mapping holds is the file's data: it counts as written until
// the mapping goes, which this records as the mapping's last write.
void* mmap(void* at, size_t size, int prot, int flags, int fd, off_t offset) {
  using Fn = void* (*)(void*, size_t, int, int, int, off_t);
  static const auto real = Next<Fn>("mmap");
  void* base = real(at, size, prot, flags, fd, offset);
  if (base != MAP_FAILED && (prot & PROT_WRITE) && (flags & MAP_SHARED) && fd >= 0) {
    Rec().Wrote(fd);
    const std::string path = Rec().PathOf(fd);
    std::lock_guard lock(Rec().mu);
    if (!path.empty()) Rec().mappings[reinterpret_cast<uintptr_t>(base)] = path;
  }
  return base;
}

int munmap(void* base, size_t size) {
  using Fn = int (*)(void*, size_t);
  static const auto real = Next<Fn>("munmap");
  std::string path;
  {
    std::lock_guard lock(Rec().mu);
    if (auto found = Rec().mappings.find(reinterpret_cast<uintptr_t>(base));
        found != Rec().mappings.end()) {
      path = found->second;
      Rec().mappings.erase(found);
    }
  }
  const int done = real(base, size);
  if (!path.empty()) Rec().Line("write " + path);
  return done;
}

int fsync(int fd) {
  using Fn = int (*)(int);
  static const auto real = Next<Fn>("fsync");
  const int done = real(fd);
  if (done == 0) Rec().Line("fsync " + Rec().PathOf(fd));
  return done;
}

int fdatasync(int fd) {
  using Fn = int (*)(int);
  static const auto real = Next<Fn>("fdatasync");
  const int done = real(fd);
  if (done == 0) Rec().Line("fsync " + Rec().PathOf(fd));
  return done;
}

int syncfs(int fd) {
  using Fn = int (*)(int);
  static const auto real = Next<Fn>("syncfs");
  const int done = real(fd);
  if (done == 0) Rec().Line("syncfs " + Rec().PathOf(fd));
  return done;
}

void sync() {
  using Fn = void (*)();
  static const auto real = Next<Fn>("sync");
  real();
  Rec().Line("sync");
}

int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static const auto real = Next<Fn>("rename");
  const int done = real(from, to);
  if (done == 0) Rec().Renamed(from, to);
  return done;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  using Fn = int (*)(int, const char*, int, const char*);
  static const auto real = Next<Fn>("renameat");
  const int done = real(fromDir, from, toDir, to);
  if (done == 0) Rec().Renamed(from, to);
  return done;
}

// Onto a free name only (RENAME_NOREPLACE), as a fresh install's files go in.
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  using Fn = int (*)(int, const char*, int, const char*, unsigned);
  static const auto real = Next<Fn>("renameat2");
  const int done = real(fromDir, from, toDir, to, flags);
  if (done == 0) Rec().Renamed(from, to);
  return done;
}

}  // extern "C"
