// File system access through the wide Win32 API. Paths arrive in UTF-8 and are
// converted at every call. Error texts read "op path: cause" with the system's own
// message as the cause, and carry the code's kind (win::ErrorKindOf).
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/parallel.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "platform/internal/win_utf.h"

namespace tq::fs {
namespace {

// At the file (a rename's at the file it moves, naming both).
Error SysError(const std::string& op, const std::string& path, DWORD code,
               const std::string& other = {}) {
  return win::SystemErrorAt(op, path, code, other);
}

// The system would read such a path only up to its NUL, a different file: the one a
// manifest path "x.dll\0.txt" would otherwise make its temporary file overwrite. The
// refusal reads as Go's does on Windows.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

Error NulError(const std::string& op, const std::string& path, const std::string& other = {}) {
  return Error::AtFile(op + " " + path + (other.empty() ? "" : " " + other), path,
                       Error("invalid argument"));
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Moves `from` to `to` with `flags` of MoveFileExW. Windows refuses to replace a file that someone
// has open, even one that shares deletion: another thread reading the state file, a virus scanner
// or an indexer looking at a file just written. They let go within moments, so a refusal is tried
// again for about half a second before it counts; the error is then the last one.
BOOL MoveRetrying(const std::wstring& from, const std::wstring& to, DWORD flags) {
  DWORD pause = 1;
  for (DWORD waited = 0;; waited += pause, pause *= 2) {
    if (MoveFileExW(from.c_str(), to.c_str(), flags)) return TRUE;
    const DWORD err = GetLastError();
    const bool busy =
        err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (!busy || waited >= 500) {
      SetLastError(err);
      return FALSE;
    }
    Sleep(pause);
  }
}

BOOL MoveReplacing(const std::wstring& from, const std::wstring& to) {
  return MoveRetrying(from, to, MOVEFILE_REPLACE_EXISTING);
}

class WinFile final : public File {
 public:
  WinFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (!h_.valid()) return Fail(Error("read " + path_ + ": file already closed"));
    const DWORD want = buf.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.size());
    DWORD got = 0;
    if (!::ReadFile(h_.get(), buf.data(), want, &got, nullptr)) {
      const DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return size_t{0};
      return Fail(SysError("read", path_, err));
    }
    return static_cast<size_t>(got);
  }

  Status Write(std::span<const char> data) override {
    if (!h_.valid()) return Fail(Error("write " + path_ + ": file already closed"));
    while (!data.empty()) {
      const DWORD want = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
      DWORD put = 0;
      if (!::WriteFile(h_.get(), data.data(), want, &put, nullptr))
        return Fail(SysError("write", path_, GetLastError()));
      if (put == 0) return Fail(SysError("write", path_, ERROR_WRITE_FAULT));
      data = data.subspan(put);
    }
    return {};
  }

  Status Seek(int64_t offset) override {
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (!SetFilePointerEx(h_.get(), to, nullptr, FILE_BEGIN))
      return std::unexpected(SysError("seek", path_, GetLastError()));
    return {};
  }

  Status Sync() override {
    if (!FlushFileBuffers(h_.get())) return Fail(SysError("sync", path_, GetLastError()));
    return {};
  }

  Result<std::unique_ptr<WritableMapping>> MapForWrite(int64_t size) override;

  HANDLE handle() const { return h_.get(); }

  Status Close() override {
    if (!h_.valid()) return Fail(Error("close " + path_ + ": file already closed"));
    if (!CloseHandle(h_.release())) return Fail(SysError("close", path_, GetLastError()));
    return {};
  }

 private:
  win::Handle h_;
  std::string path_;
};

class WinWritableMapping final : public WritableMapping {
 public:
  WinWritableMapping(void* view, size_t size) : view_(view), size_(size) {}
  ~WinWritableMapping() override {
    // The view's pages are the file's: unmapping leaves them with the file.
    if (view_) UnmapViewOfFile(view_);
  }
  std::span<char> Bytes() override { return {static_cast<char*>(view_), size_}; }

 private:
  void* view_;
  size_t size_;
};

Result<std::unique_ptr<WritableMapping>> WinFile::MapForWrite(int64_t size) {
  if (!h_.valid()) return Fail(Error("map " + path_ + ": file already closed"));
  if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX / 2)
    return Fail(SysError("map", path_, ERROR_FILE_TOO_LARGE));
  // Clusters allocated now are what the writes through the view land in: without
  // them, a disk that fills up meanwhile would fail a page of the view in the middle
  // of the writing. A file system that cannot allocate ahead of the file's end
  // allocates with the end itself; Wine does not have the call at all, and its end
  // leaves a sparse file (the update's free-space check before the first request is
  // what stands between it and a full disk there).
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = size;
  if (!SetFileInformationByHandle(h_.get(), FileAllocationInfo, &allocation, sizeof allocation)) {
    const DWORD err = GetLastError();
    if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED &&
        err != ERROR_INVALID_FUNCTION && err != ERROR_CALL_NOT_IMPLEMENTED)
      return Fail(SysError("reserve", path_, err));
  }
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(h_.get(), FileEndOfFileInfo, &end, sizeof end))
    return Fail(SysError("reserve", path_, GetLastError()));
  // A mapping of 0 bytes is refused; an empty file has nothing to map.
  if (size == 0) return std::make_unique<WinWritableMapping>(nullptr, 0);
  win::Handle mapping(CreateFileMappingW(h_.get(), nullptr, PAGE_READWRITE, 0, 0, nullptr));
  if (!mapping.valid()) return Fail(SysError("map", path_, GetLastError()));
  // The view keeps the mapping open; its handle can go.
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
  if (!view) return Fail(SysError("map", path_, GetLastError()));
  return std::make_unique<WinWritableMapping>(view, static_cast<size_t>(size));
}

Result<std::unique_ptr<File>> Open(const std::string& path, DWORD access, DWORD disposition,
                                   DWORD attrs) {
  if (HasNul(path)) return Fail(NulError("open", path));
  HANDLE h =
      CreateFileW(win::Wide(path).c_str(), access, kShareAll, nullptr, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(SysError("open", path, GetLastError()));
  return std::make_unique<WinFile>(h, path);
}

DWORD Attributes(const std::string& path) { return GetFileAttributesW(win::Wide(path).c_str()); }

FileStamp StampOf(const BY_HANDLE_FILE_INFORMATION& info) {
  auto join = [](DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; };
  // FILETIME counts 100-nanosecond steps.
  const uint64_t written =
      join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
  return FileStamp{.id = {info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow)},
                   .size = static_cast<int64_t>(join(info.nFileSizeHigh, info.nFileSizeLow)),
                   .changed = static_cast<int64_t>(written * 100)};
}

// The entry's own kind: symbolic links and junctions are links, whatever they point to.
EntryKind KindOf(const WIN32_FIND_DATAW& data) {
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
        data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT)
      return EntryKind::Symlink;
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Dir;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
  return EntryKind::File;
}

}  // namespace

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  if (HasNul(path)) return Fail(NulError("open", path));
  const DWORD attrs = Attributes(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(SysError("open", path, GetLastError()));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Fail(SysError("readdir", path, ERROR_DIRECTORY));

  std::wstring pattern = win::Wide(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  HANDLE find =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  std::vector<DirEntry> entries;
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A drive's root folder has no "." and "..": empty, it matches nothing.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_NO_MORE_FILES) return entries;
    return Fail(SysError("readdir", path, err));
  }
  DWORD err = ERROR_NO_MORE_FILES;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back({win::Narrow(name), KindOf(data)});
  } while (FindNextFileW(find, &data) || (err = GetLastError()) != ERROR_NO_MORE_FILES);
  FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return Fail(SysError("readdir", path, err));
  return entries;
}

Status MkdirAll(const std::string& path, unsigned mode) {
  if (HasNul(path)) return Fail(NulError("mkdir", path));
  const DWORD attrs = Attributes(path);
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(SysError("mkdir", path, ERROR_DIRECTORY));
  }
  const std::string parent = ParentPath(path, PathStyle::Windows);
  if (parent != path && parent != ".") {
    TQ_TRY(MkdirAll(parent, mode));
  }
  if (!CreateDirectoryW(win::Wide(path).c_str(), nullptr)) {
    const DWORD err = GetLastError();
    // Somebody else may have made it meanwhile.
    if (err == ERROR_ALREADY_EXISTS && IsDir(path)) return {};
    return Fail(SysError("mkdir", path, err));
  }
  return {};
}

bool Exists(const std::string& path) {
  return !HasNul(path) && Attributes(path) != INVALID_FILE_ATTRIBUTES;
}

bool IsDir(const std::string& path) {
  if (HasNul(path)) return false;
  const DWORD attrs = Attributes(path);
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

Result<EntryKind> EntryKindAt(const std::string& path) {
  if (HasNul(path)) return std::unexpected(NulError("lstat", path));
  // Attributes of the entry itself: a link or a junction is not followed here.
  const DWORD attrs = Attributes(path);
  if (attrs == INVALID_FILE_ATTRIBUTES)
    return std::unexpected(SysError("lstat", path, GetLastError()));
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Symlink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Dir;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
  return EntryKind::File;
}

bool IsSoleRegularFile(const std::string& path) {
  if (HasNul(path)) return false;
  // The entry itself: a reparse point is opened as itself, never followed.
  win::Handle h(CreateFileW(win::Wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                            OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)) return false;
  constexpr DWORD kNotRegular =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  return (info.dwFileAttributes & kNotRegular) == 0 && info.nNumberOfLinks == 1;
}

Result<int64_t> FileSize(const std::string& path) {
  if (HasNul(path)) return Fail(NulError("stat", path));
  // Opened (which follows links) rather than looked up, so that a link reports its target.
  win::Handle h(CreateFileW(win::Wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(SysError("stat", path, GetLastError()));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return Fail(SysError("stat", path, GetLastError()));
  return static_cast<int64_t>(size.QuadPart);
}

Result<int64_t> FreeSpace(const std::string& path) {
  if (HasNul(path)) return Fail(NulError("free space of", path));
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(win::Wide(path).c_str(), &available, nullptr, nullptr))
    return Fail(SysError("free space of", path, GetLastError()));
  return static_cast<int64_t>(available.QuadPart);
}

Result<FileId> IdentityOf(const std::string& path) {
  if (HasNul(path)) return Fail(NulError("stat", path));
  win::Handle h(CreateFileW(win::Wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(SysError("stat", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return Fail(SysError("stat", path, GetLastError()));
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<FileStamp> StampOf(const std::string& path) {
  if (HasNul(path)) return Fail(NulError("stat", path));
  win::Handle h(CreateFileW(win::Wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(SysError("stat", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return Fail(SysError("stat", path, GetLastError()));
  return StampOf(info);
}

Result<OpenedFile> OpenRegularForRead(const std::string& path) {
  // A reparse point is opened as itself, then refused; a folder does not open without
  // FILE_FLAG_BACKUP_SEMANTICS.
  std::unique_ptr<File> file = TQ_TRY(Open(path, GENERIC_READ, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(static_cast<WinFile&>(*file).handle(), &info))
    return Fail(SysError("stat", path, GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return Fail("open " + path + ": a link, not a file", ErrorKind::Refused);
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
    return Fail("open " + path + ": not a file", ErrorKind::Refused);
  return OpenedFile{std::move(file), StampOf(info)};
}

Status Remove(const std::string& path) {
  if (HasNul(path)) return Fail(NulError("remove", path));
  const std::wstring wpath = win::Wide(path);
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(SysError("remove", path, GetLastError()));
  // A read-only mark would make the deletion fail; it goes first, and comes back
  // when the entry could not be removed after all (in use, for example).
  const bool readOnly = attrs & FILE_ATTRIBUTE_READONLY;
  if (readOnly) {
    DWORD cleared = attrs & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (cleared == 0) cleared = FILE_ATTRIBUTE_NORMAL;
    SetFileAttributesW(wpath.c_str(), cleared);
  }
  const BOOL removed = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(wpath.c_str())
                                                          : DeleteFileW(wpath.c_str());
  if (removed) return {};
  const DWORD err = GetLastError();
  if (readOnly) SetFileAttributesW(wpath.c_str(), attrs);
  return Fail(SysError("remove", path, err));
}

Status Rename(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return Fail(NulError("rename", from, to));
  if (!MoveReplacing(win::Wide(from), win::Wide(to)))
    return Fail(SysError("rename", from, GetLastError(), to));
  return {};
}

Status Replace(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return std::unexpected(NulError("rename", from, to));
  const std::wstring wto = win::Wide(to);
  // A read-only file cannot be replaced; its mark goes first and comes back when the
  // move fails after all.
  const DWORD attrs = GetFileAttributesW(wto.c_str());
  const bool readOnly = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
                        !(attrs & FILE_ATTRIBUTE_DIRECTORY);
  if (readOnly) {
    DWORD cleared = attrs & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (cleared == 0) cleared = FILE_ATTRIBUTE_NORMAL;
    SetFileAttributesW(wto.c_str(), cleared);
  }
  if (MoveReplacing(win::Wide(from), wto)) return {};
  const DWORD err = GetLastError();
  if (readOnly) SetFileAttributesW(wto.c_str(), attrs);
  return std::unexpected(SysError("rename", from, err, to));
}

Result<bool> RenameIfFree(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return Fail(NulError("rename", from, to));
  if (MoveRetrying(win::Wide(from), win::Wide(to), 0)) return true;
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  return Fail(SysError("rename", from, err, to));
}

Result<bool> ReplaceKeeping(const std::string& from, const std::string& to,
                            const std::string& aside) {
  if (HasNul(from) || HasNul(to) || HasNul(aside)) return Fail(NulError("rename", from, to));
  const std::wstring wfrom = win::Wide(from), wto = win::Wide(to), waside = win::Wide(aside);
  if (GetFileAttributesW(wto.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
      return Fail(SysError("stat", to, err));
    TQ_TRY(Rename(from, to));
    return false;
  }
  DeleteFileW(waside.c_str());
  // The old file is copied aside and the new one replaces it in one step, so that
  // nothing is ever missing at `to`. (A second name of the file would not do: the name
  // of a running program's file cannot be removed, and Windows keeps it from being
  // replaced.)
  if (CopyFileW(wto.c_str(), waside.c_str(), TRUE)) {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    const DWORD err = GetLastError();
    DeleteFileW(waside.c_str());
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION)
      return Fail(SysError("rename", from, err, to));
  }
  // Windows keeps a running program's file open but lets it be renamed, never replaced:
  // for a moment nothing is at `to` (the launcher's swap journal repairs a stop there).
  if (!MoveFileExW(wto.c_str(), waside.c_str(), 0))
    return Fail(SysError("rename", to, GetLastError(), aside));
  if (MoveFileExW(wfrom.c_str(), wto.c_str(), 0)) return true;
  const DWORD err = GetLastError();
  MoveFileExW(waside.c_str(), wto.c_str(), 0);
  return Fail(SysError("rename", from, err, to));
}

namespace {

// FlushFileBuffers needs a handle that may write.
Status FlushOne(const std::string& path) {
  if (HasNul(path)) return Fail(NulError("sync", path));
  win::Handle h(CreateFileW(win::Wide(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(SysError("sync", path, GetLastError()));
  if (!FlushFileBuffers(h.get())) return Fail(SysError("sync", path, GetLastError()));
  return {};
}

}  // namespace

Status FlushFiles(std::span<const std::string> paths) {
  // Each flush waits for the disk; several at once overlap those waits.
  std::vector<std::optional<Error>> failed(paths.size());
  ParallelFor(paths.size(), [&](size_t i) {
    if (auto flushed = FlushOne(paths[i]); !flushed) failed[i] = std::move(flushed.error());
  });
  for (auto& error : failed)
    if (error) return Fail(std::move(*error));
  return {};
}

Status FlushFolders(std::span<const std::string> dirs) {
  for (const std::string& dir : dirs) {
    if (HasNul(dir)) return Fail(NulError("sync", dir));
    win::Handle h(CreateFileW(win::Wide(dir).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return Fail(SysError("sync", dir, GetLastError()));
    if (FlushFileBuffers(h.get())) continue;
    // A file system that flushes no folder (FlushFileBuffers is documented for files)
    // refuses it. NTFS journals a folder's entries in the order they were made, and a
    // later flush of a file (the state file's, before its own rename) writes them out.
    const DWORD code = GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_INVALID_FUNCTION &&
        code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_PARAMETER)
      return Fail(SysError("sync", dir, code));
  }
  return {};
}

bool IsExecutable(const std::string& path) { return Exists(path) && !IsDir(path); }

// NTFS keeps no POSIX permission bits; a program is one by its name.
Status SetPermissions(const std::string& path, unsigned) {
  if (HasNul(path)) return Fail(NulError("chmod", path));
  return {};
}

Result<std::string> CurrentDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return Fail(SysError("getwd", ".", GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    buf.resize(n);
  }
}

Result<std::string> AbsolutePath(const std::string& path) {
  if (HasNul(path)) return Fail(NulError("abs", path));
  if (IsAbsolutePath(path, PathStyle::Windows)) return CleanPath(path, PathStyle::Windows);
  if (VolumeName(path, PathStyle::Windows).empty() &&
      !(path.size() > 0 && IsPathSeparator(path[0], PathStyle::Windows))) {
    const std::string cwd = TQ_TRY(CurrentDir());
    return JoinPath({cwd, path}, PathStyle::Windows);
  }
  // Rooted ("\x") and drive-relative ("D:x") paths depend on the current drive and
  // the drive's own current folder, which only the system knows.
  const std::wstring wpath = win::Wide(path);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(wpath.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return Fail(SysError("abs", path, GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return CleanPath(win::Narrow(buf), PathStyle::Windows);
    }
    buf.resize(n);
  }
}

namespace {

class WinMapping final : public MappedFile {
 public:
  WinMapping(const void* view, size_t size) : view_(view), size_(size) {}
  ~WinMapping() override {
    if (view_) UnmapViewOfFile(view_);
  }
  std::span<const char> Bytes() const override { return {static_cast<const char*>(view_), size_}; }

 private:
  const void* view_;
  size_t size_;
};

}  // namespace

// Windows refuses to shrink a file that is mapped: its pages stay.
bool internal::CallOverMappedPages(std::span<const std::span<const char>>, void (*call)(void*),
                                   void* work) {
  call(work);
  return true;
}

Result<std::unique_ptr<MappedFile>> MapForRead(const std::string& path) {
  if (HasNul(path)) return Fail(NulError("map", path));
  // Others may read it meanwhile, but not write it: a mapped file must not change.
  win::Handle file(CreateFileW(win::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Fail(SysError("map", path, GetLastError()));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return Fail(SysError("map", path, GetLastError()));
  // An empty file has nothing to map; a mapping of 0 bytes is refused.
  if (size.QuadPart == 0) return std::make_unique<WinMapping>(nullptr, 0);
  win::Handle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping.valid()) return Fail(SysError("map", path, GetLastError()));
  // The view keeps the file and the mapping open; their handles can go.
  const void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
  if (!view) return Fail(SysError("map", path, GetLastError()));
  return std::make_unique<WinMapping>(view, static_cast<size_t>(size.QuadPart));
}

Result<std::unique_ptr<File>> OpenForRead(const std::string& path) {
  return Open(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

Result<std::unique_ptr<File>> CreateTruncate(const std::string& path, unsigned mode) {
  // Without the owner's write bit a new file is made read-only, the nearest thing
  // Windows has to the mode.
  const DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  return Open(path, GENERIC_WRITE, CREATE_ALWAYS, attrs);
}

Result<std::unique_ptr<File>> OpenForAppend(const std::string& path) {
  // A reparse point is opened as itself, then refused: the file must be the one named.
  auto file = Open(path, FILE_APPEND_DATA, OPEN_EXISTING,
                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return file;
  if (!IsSoleRegularFile(path))
    return Fail("open " + path + ": not a regular file with one name", ErrorKind::Refused);
  return file;
}

Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, unsigned mode) {
  const DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // CREATE_NEW fails on any existing name, a dangling link included; the flag keeps a
  // reparse point from being followed all the same.
  return Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, attrs | FILE_FLAG_OPEN_REPARSE_POINT);
}

}  // namespace tq::fs
