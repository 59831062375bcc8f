#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/internal/errno_text.h"

namespace tq::fs {
namespace {

// "open /x: no such file or directory", in the lower case of system messages, at the
// file (a rename's at the file it moves, naming both).
Error SysError(const std::string& op, const std::string& path, int err,
               const std::string& other = {}) {
  return ErrnoErrorAt(op, path, err, other);
}

// The system would read such a path only up to its NUL, a different file: the one
// a manifest path "x.dll\0.txt" would otherwise make its temporary file overwrite.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

FileStamp StampOf(const struct stat& st) {
  return FileStamp{
      .id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
      .size = static_cast<int64_t>(st.st_size),
      .changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Owns fd_, which is -1 once Close() has run; the destructor closes only what Close() has not.
// path_ serves the error texts alone.
class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> Read(std::span<char> buf) override {
    // EINTR means that a signal came before any byte was read, so the call is simply made again.
    while (true) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(SysError("read", path_, errno));
    }
  }

  Status Write(std::span<const char> data) override {
    // The system may take only part of the data, so the loop goes on with the rest: when 4 of 10
    // bytes are taken, the next call gets the last 6. Empty data succeeds without any call.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("write", path_, errno));
      }
      // Taking nothing without an error would keep this loop going forever, so it counts as an I/O
      // error.
      if (n == 0) return Fail(SysError("write", path_, EIO));
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }

  Status Seek(int64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
      return std::unexpected(SysError("seek", path_, errno));
    return {};
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return Fail(SysError("sync", path_, errno));
    return {};
  }

  Result<std::unique_ptr<WritableMapping>> MapForWrite(int64_t size) override;

  Status Close() override {
    if (fd_ < 0) return Fail(Error("close " + path_ + ": file already closed"));
    const int fd = fd_;
    // Forgotten before the call, whatever its outcome, so that neither a second Close() nor the
    // destructor closes the same number again, which may belong to another file by then.
    fd_ = -1;
    // EINTR is taken as closed: on Linux the descriptor is already released then, and a second try
    // could hit another file.
    if (::close(fd) != 0 && errno != EINTR) return Fail(SysError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// Symlink can come out only for a mode read without following links (lstat, or fstatat with
// AT_SYMLINK_NOFOLLOW); stat gives the mode of the target.
EntryKind KindFromMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Dir;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// The entry's own kind, never that of a link's target.
EntryKind KindOf(DIR* dir, const dirent& e) {
  switch (e.d_type) {
    case DT_REG: return EntryKind::File;
    case DT_DIR: return EntryKind::Dir;
    case DT_LNK: return EntryKind::Symlink;
    // Some file systems leave the type out of the listing; only then is a second call per entry
    // needed.
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Other;
      return KindFromMode(st.st_mode);
    }
    default: return EntryKind::Other;
  }
}

// O_CLOEXEC keeps the descriptor from leaking into programs started with exec. `mode` matters only
// when O_CREAT makes a file, and the umask takes bits from it: 0666 under a umask of 022 gives
// 0644.
Result<std::unique_ptr<File>> Open(const std::string& path, int flags, unsigned mode) {
  if (HasNul(path)) return Fail(SysError("open", path, EINVAL));
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(SysError("open", path, errno));
  return std::make_unique<PosixFile>(fd, path);
}

// A null base with size 0 stands for an empty file: Bytes() is then an empty span, and there is
// nothing to unmap.
class PosixMapping final : public MappedFile {
 public:
  PosixMapping(void* base, size_t size) : base_(base), size_(size) {}
  ~PosixMapping() override {
    if (base_) ::munmap(base_, size_);
  }
  std::span<const char> Bytes() const override { return {static_cast<const char*>(base_), size_}; }

 private:
  void* base_;
  size_t size_;
};

// Built only by PosixFile::MapForWrite, with a null base for an empty file, as in PosixMapping. It
// does not keep the file open; that is up to the caller.
class PosixWritableMapping final : public WritableMapping {
 public:
  PosixWritableMapping(void* base, size_t size) : base_(base), size_(size) {}
  ~PosixWritableMapping() override {
    // A shared mapping's pages are the file's: unmapping leaves them with the file.
    if (base_) ::munmap(base_, size_);
  }
  std::span<char> Bytes() override { return {static_cast<char*>(base_), size_}; }

 private:
  void* base_;
  size_t size_;
};

Result<std::unique_ptr<WritableMapping>> PosixFile::MapForWrite(int64_t size) {
  if (fd_ < 0) return Fail(Error("map " + path_ + ": file already closed"));
  // Guards the narrowing to size_t further down: where size_t has 32 bits, a size of 2 GiB or more
  // is refused here.
  if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX / 2)
    return Fail(SysError("map", path_, EFBIG));
  // Blocks allocated now are what the writes through the mapping land in: without
  // them, a disk that fills up meanwhile would end the program (SIGBUS) at the first
  // page that finds no room. The library writes the blocks itself where the file
  // system cannot allocate them.
  if (size > 0) {
    // posix_fallocate returns its error number instead of setting errno, so the result itself is
    // tested.
    int err = 0;
    do err = ::posix_fallocate(fd_, 0, static_cast<off_t>(size));
    while (err == EINTR);
    if (err != 0) return Fail(SysError("reserve", path_, err));
  }
  // posix_fallocate only ever grows a file.
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
    return Fail(SysError("reserve", path_, errno));
  if (size == 0) return std::make_unique<PosixWritableMapping>(nullptr, 0);
  // MAP_SHARED is what carries the writes to the file; with MAP_PRIVATE they would stay in copies
  // that only this process sees.
  void* base =
      ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (base == MAP_FAILED) return Fail(SysError("map", path_, errno));
  return std::make_unique<PosixWritableMapping>(base, static_cast<size_t>(size));
}

}  // namespace

Result<std::unique_ptr<MappedFile>> MapForRead(const std::string& path) {
  if (HasNul(path)) return Fail(SysError("map", path, EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("map", path, errno));
  struct stat st {};
  // From here on a failure is gathered in err instead of returned, so that the one close below
  // runs in each case and cannot disturb the errno that gets reported.
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  // A folder or a device has no fixed content to map, so it is refused as an invalid argument.
  if (err == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
  void* base = nullptr;
  const auto size = static_cast<size_t>(st.st_size);
  // An empty file has nothing to map; mmap refuses a length of 0.
  if (err == 0 && size > 0) {
    base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED) {
      err = errno;
      base = nullptr;
    }
  }
  // The mapping keeps what it needs of the file; the descriptor is no longer needed.
  ::close(fd);
  if (err != 0) return Fail(SysError("map", path, err));
  return std::make_unique<PosixMapping>(base, size);
}

namespace {

// Where a thread reads mapped pages through ReadMappedPages: the jump back out of the
// work, for a page of `mapped` that is gone.
struct PageGuard {
  sigjmp_buf back;
  std::span<const std::span<const char>> mapped;
};

thread_local PageGuard* pageGuard = nullptr;
struct sigaction otherBusHandler {};  // What SIGBUS did before this file's handler.
std::mutex busHandlerMu;

bool Guards(const PageGuard& guard, const void* address) {
  const auto* at = static_cast<const char*>(address);
  for (std::span<const char> span : guard.mapped)
    if (at >= span.data() && at < span.data() + span.size()) return true;
  return false;
}

void OnBusError(int signal, siginfo_t* info, void* context) {
  if (PageGuard* guard = pageGuard; guard && Guards(*guard, info->si_addr))
    siglongjmp(guard->back, 1);
  // No page of a guarded read: as if this handler were not there.
  if ((otherBusHandler.sa_flags & SA_SIGINFO) && otherBusHandler.sa_sigaction) {
    otherBusHandler.sa_sigaction(signal, info, context);
  } else if (!(otherBusHandler.sa_flags & SA_SIGINFO) && otherBusHandler.sa_handler != SIG_DFL &&
             otherBusHandler.sa_handler != SIG_IGN) {
    otherBusHandler.sa_handler(signal);
  } else {
    // The access runs again on return and meets the default action: the program ends.
    ::sigaction(SIGBUS, &otherBusHandler, nullptr);
  }
}

// Installed at the first guarded read, and again should something have put its own
// handler in its place since (which it then passes the signals of other faults on to).
void HandleBusErrors() {
  std::lock_guard lock(busHandlerMu);
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnBusError) return;
  struct sigaction ours {};
  ours.sa_sigaction = OnBusError;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  otherBusHandler = current;
  ::sigaction(SIGBUS, &ours, nullptr);
}

}  // namespace

bool internal::CallOverMappedPages(std::span<const std::span<const char>> mapped,
                                   void (*call)(void*), void* work) {
  HandleBusErrors();
  PageGuard guard;
  guard.mapped = mapped;
  PageGuard* const outer = pageGuard;
  // The signal mask is saved and put back by the jump: SIGBUS is blocked inside its
  // handler, and must not stay blocked.
  if (sigsetjmp(guard.back, 1) != 0) {
    pageGuard = outer;
    return false;
  }
  pageGuard = &guard;
  call(work);
  pageGuard = outer;
  return true;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  if (HasNul(path)) return Fail(SysError("open", path, EINVAL));
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Fail(SysError("open", path, errno));
  std::vector<DirEntry> entries;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), KindOf(dir, *e)});
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(SysError("readdirent", path, err));
  return entries;
}

// Makes the missing folders from the top down by calling itself for the parent first. For /a/b/c
// where only /a exists, the call for /a/b finds /a in place and makes b, and then c is made. A
// link to a folder counts as a folder, because stat follows it. When a deeper step fails, the
// folders made so far stay.
Status MkdirAll(const std::string& path, unsigned mode) {
  if (HasNul(path)) return Fail(SysError("mkdir", path, EINVAL));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  const std::string parent = ParentPath(path, PathStyle::Posix);
  // The recursion ends at "." and "/", and at a parent equal to the path, which would otherwise
  // call itself without end.
  if (parent != path && parent != "." && parent != "/") {
    TQ_TRY(MkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Somebody else may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, err));
  }
  return {};
}

// stat follows links, so a link to nothing counts as absent here, although EntryKindAt still
// reports it.
bool Exists(const std::string& path) {
  struct stat st {};
  return !HasNul(path) && ::stat(path.c_str(), &st) == 0;
}

// A link to a folder counts as a folder here, unlike in DirEntry::isDir().
bool IsDir(const std::string& path) {
  struct stat st {};
  return !HasNul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<EntryKind> EntryKindAt(const std::string& path) {
  if (HasNul(path)) return std::unexpected(SysError("lstat", path, EINVAL));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(SysError("lstat", path, errno));

  return KindFromMode(st.st_mode);
}

// An entry that cannot be examined gives false, the same as one that is not a sole regular file.
bool IsSoleRegularFile(const std::string& path) {
  struct stat st {};
  return !HasNul(path) && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_nlink == 1;
}

Result<int64_t> FileSize(const std::string& path) {
  if (HasNul(path)) return Fail(SysError("stat", path, EINVAL));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<int64_t> FreeSpace(const std::string& path) {
  if (HasNul(path)) return Fail(SysError("statvfs", path, EINVAL));
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(SysError("statvfs", path, errno));
  // f_bavail leaves out the blocks kept for the superuser, and it counts in units of f_frsize:
  // 1000 blocks of 4096 bytes give 4096000.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

Result<FileId> IdentityOf(const std::string& path) {
  if (HasNul(path)) return Fail(SysError("stat", path, EINVAL));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  // An inode number is unique only within its file system, so the device has to go with it.
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<FileStamp> StampOf(const std::string& path) {
  if (HasNul(path)) return Fail(SysError("stat", path, EINVAL));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return StampOf(st);
}

// Tries unlink, then rmdir, so that no stat is needed to learn what the entry is. For a folder
// that still has content both fail, and the rmdir error is reported, since it tells that the
// folder is not empty.
Status Remove(const std::string& path) {
  if (HasNul(path)) return Fail(SysError("remove", path, EINVAL));
  if (::unlink(path.c_str()) == 0) return {};
  const int unlinkErr = errno;
  // Nothing there: no folder to try either (a common case, worth no second call).
  if (unlinkErr == ENOENT) return Fail(SysError("remove", path, ENOENT));
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of a file says ENOTDIR; then the unlink error is the real one.
  const int rmdirErr = errno;
  return Fail(SysError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr));
}

Status Rename(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return Fail(SysError("rename", from, EINVAL, to));
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SysError("rename", from, errno, to));
  return {};
}

// rename already swaps the name in one step, pays no heed to the permission bits of the file at
// `to`, and replaces a link there rather than its target.
Status Replace(const std::string& from, const std::string& to) { return Rename(from, to); }

Result<bool> RenameIfFree(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return Fail(SysError("rename", from, EINVAL, to));
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int err = errno;
  // EINVAL and the others: a file system (or a kernel) that does not take the flag.
  if (err == EEXIST || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) return false;
  return Fail(SysError("rename", from, err, to));
}

Result<bool> ReplaceKeeping(const std::string& from, const std::string& to,
                            const std::string& aside) {
  if (HasNul(from) || HasNul(to) || HasNul(aside))
    return Fail(SysError("rename", from, EINVAL, to));
  struct stat st {};
  if (::lstat(to.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(SysError("lstat", to, errno));
    TQ_TRY(Rename(from, to));
    return false;
  }
  (void)::unlink(aside.c_str());
  if (::link(to.c_str(), aside.c_str()) == 0) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    const int err = errno;
    (void)::unlink(aside.c_str());
    return Fail(SysError("rename", from, err, to));
  }
  // A file system without hard links (FAT, some network shares): the old file moves
  // aside, and for a moment nothing is at `to`.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != EXDEV)
    return Fail(SysError("link", to, errno, aside));
  TQ_TRY(Rename(to, aside));
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  const int err = errno;
  (void)::rename(aside.c_str(), to.c_str());
  return Fail(SysError("rename", from, err, to));
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

namespace {

// `path` alone: fdatasync for a file, fsync for a folder (whose entries are its data).
Status FlushOne(const std::string& path, bool folder) {
  if (HasNul(path)) return Fail(SysError("sync", path, EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return Fail(SysError("sync", path, errno));
  const int err = (folder ? ::fsync(fd) : ::fdatasync(fd)) != 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return Fail(SysError("sync", path, err));
  return {};
}

// Many at once: one flush of each file system that holds one of `paths`, which takes
// their data to the disk with every other dirty page of that file system.
Status FlushEach(std::span<const std::string> paths, bool folders) {
  if (paths.size() == 1) return FlushOne(paths.front(), folders);
  std::vector<dev_t> flushed;
  for (const std::string& path : paths) {
    struct stat st {};
    if (HasNul(path)) return Fail(SysError("sync", path, EINVAL));
    if (::stat(path.c_str(), &st) != 0) return Fail(SysError("sync", path, errno));
    if (std::find(flushed.begin(), flushed.end(), st.st_dev) != flushed.end()) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("sync", path, errno));
    const int err = ::syncfs(fd) != 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return Fail(SysError("sync", path, err));
    flushed.push_back(st.st_dev);
  }
  return {};
}

}  // namespace

Status FlushFiles(std::span<const std::string> paths) { return FlushEach(paths, false); }

Status FlushFolders(std::span<const std::string> dirs) { return FlushEach(dirs, true); }

// Follows a link at `path`. Unlike the mode given when a file is created, this one is not reduced
// by the umask.
Status SetPermissions(const std::string& path, unsigned mode) {
  if (HasNul(path)) return Fail(SysError("chmod", path, EINVAL));
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
    return Fail(SysError("chmod", path, errno));
  return {};
}

Result<std::string> CurrentDir() {
  std::string buf(PATH_MAX, '\0');
  if (!::getcwd(buf.data(), buf.size())) return Fail(SysError("getwd", ".", errno));
  // getcwd ends the path with a NUL inside the larger buffer; without the cut, the padding would
  // become part of the path.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// Only a relative path asks for the working folder, so an absolute one works even when that folder
// has been removed.
Result<std::string> AbsolutePath(const std::string& path) {
  if (IsAbsolutePath(path, PathStyle::Posix)) return CleanPath(path, PathStyle::Posix);
  const std::string cwd = TQ_TRY(CurrentDir());
  return JoinPath({cwd, path}, PathStyle::Posix);
}

Result<std::unique_ptr<File>> OpenForRead(const std::string& path) {
  return Open(path, O_RDONLY, 0);
}

Result<OpenedFile> OpenRegularForRead(const std::string& path) {
  if (HasNul(path)) return Fail(SysError("open", path, EINVAL));
  // Without blocking: a pipe's open would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return Fail("open " + path + ": a link, not a file", ErrorKind::Refused);
    return Fail(SysError("open", path, err));
  }
  OpenedFile opened{std::make_unique<PosixFile>(fd, path), {}};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a file", ErrorKind::Refused);
  // Reads of a regular file never block anyway; the flag goes all the same.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    return Fail(SysError("open", path, errno));
  opened.stamp = StampOf(st);
  return opened;
}

Result<std::unique_ptr<File>> CreateTruncate(const std::string& path, unsigned mode) {
  return Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

Result<std::unique_ptr<File>> OpenForAppend(const std::string& path) {
  if (HasNul(path)) return Fail(SysError("open", path, EINVAL));
  // Without O_CREAT a missing file is an error. O_APPEND puts each write at the end the file has
  // at that moment. O_NOFOLLOW refuses a link as the last part of the path only; links among the
  // folders above are still followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  // Owned by the object from here on, so that the early returns below close the descriptor.
  auto file = std::make_unique<PosixFile>(fd, path);
  // Judged on the open file, so that nothing can change between the check and the writes.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return Fail("open " + path + ": not a regular file with one name", ErrorKind::Refused);
  return file;
}

Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, unsigned mode) {
  // O_CREAT with O_EXCL fails on any existing entry, a link to nothing included. O_RDWR is needed
  // because a shared mapping for writing requires a descriptor that can also read.
  return Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

}  // namespace tq::fs
