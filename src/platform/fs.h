// File system access with UTF-8 paths. Errors read "op path: cause" (for example
// "open /games/d2/x.dll: no such file or directory") and say what went wrong in their
// kind: a missing file, or a missing folder on its path, is ErrorKind::NotFound; a full
// disk or quota ErrorKind::DiskFull; a refused access or a read-only disk
// ErrorKind::PermissionDenied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tq::fs {

/// What a folder entry is, judged on the entry itself: a symbolic link is a link,
/// whatever it points to.
enum class EntryKind { File, Dir, Symlink, Other };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::File;

  bool isDir() const { return kind == EntryKind::Dir; }
};

/// The whole content of the file at `path` (a link is followed), when it holds at
/// most `maxBytes`; a larger file (or an endless one, such as a device) is an error
/// once that many bytes have been read.
Result<std::string> ReadFile(const std::string& path,
                             int64_t maxBytes = std::numeric_limits<int64_t>::max());
/// Lists one folder's entries (no "." or ".."), in no particular order.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);
/// Creates `path` and every missing folder above it; an existing folder is no error.
Status MkdirAll(const std::string& path, unsigned mode);
/// True when an entry of any kind exists at `path` and can be examined.
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
/// Whether `path` is a file that POSIX systems would run: one with an execute bit.
/// Windows files have no such bits: there any file counts.
bool IsExecutable(const std::string& path);
/// The kind of the entry at `path` itself: a symbolic link (on Windows any reparse
/// point, junctions included) is a link, whatever it points to.
Result<EntryKind> EntryKindAt(const std::string& path);
/// Whether the entry at `path` itself is a regular file with exactly one name: no link
/// of either kind, so that what is done to it happens to nothing else.
bool IsSoleRegularFile(const std::string& path);
/// The size in bytes of the file at `path` (a link is followed).
Result<int64_t> FileSize(const std::string& path);
/// The bytes that this program may still write on the file system holding the folder
/// `path` (what a quota or the blocks kept for the system leave it).
Result<int64_t> FreeSpace(const std::string& path);

/// What tells files apart whatever the path: the device (volume) and the file's
/// number on it. Two paths name the same file exactly when their identities match.
struct FileId {
  uint64_t device = 0;
  uint64_t file = 0;

  bool operator==(const FileId&) const = default;
};

/// The identity of the file at `path` (a link is followed).
Result<FileId> IdentityOf(const std::string& path);

/// What moves when a file is written, replaced or touched: its identity, its size and
/// its change time (on POSIX systems the status change time, which no program can set
/// back; on Windows the last write time), in nanoseconds. Two equal stamps of one path
/// taken at two moments mean the file was left alone in between, as far as the system
/// can tell.
struct FileStamp {
  FileId id;
  int64_t size = 0;
  int64_t changed = 0;

  bool operator==(const FileStamp&) const = default;
};

/// The stamp of the file at `path` (a link is followed).
Result<FileStamp> StampOf(const std::string& path);
/// Removes a file or an empty folder; a read-only mark does not prevent it.
Status Remove(const std::string& path);
/// Renames `from` to `to`, replacing a file at `to`.
Status Rename(const std::string& from, const std::string& to);
/// Moves the file `from` over `to` in one step, so that `to` names either its old or
/// its new file at every moment. A read-only mark on `to` does not prevent it, and a
/// link at `to` is itself replaced, never followed.
Status Replace(const std::string& from, const std::string& to);
/// Moves the file `from` to `to` in one step when nothing is at `to`. False, with
/// nothing moved, when something is there, or when the file system cannot move a file
/// only onto a free name (the caller then looks for itself, and uses Replace).
Result<bool> RenameIfFree(const std::string& from, const std::string& to);
/// Moves the file `from` over `to`, keeping the file that was at `to` as `aside` (where
/// nothing may be, and whose folder must exist), so that it can be put back. True when
/// there was a file to keep; nothing at `to` is fine. On POSIX systems `to` names its
/// old or its new file at every moment (the old one is linked as `aside` first, or
/// renamed there on a file system without links), and so on Windows (the old one is
/// copied aside first), where only the file of a running program, which may not be
/// replaced, is renamed aside (which it allows) before the new one moves in. On failure `to` and
/// `from` are as they were and nothing is at `aside`.
Result<bool> ReplaceKeeping(const std::string& from, const std::string& to,
                            const std::string& aside);
/// Makes what was written to the files at `paths` (closed, or open elsewhere) reach the
/// disk, with what the file system needs to find it (their sizes and blocks), in the
/// way that costs least: one file is flushed alone; many are flushed together, on
/// Linux in one flush of each file system they lie on (syncfs), on Windows file by
/// file (FlushFileBuffers), several at once. Fails with "sync <path>: <cause>".
Status FlushFiles(std::span<const std::string> paths);
/// Makes the entries of the folders at `dirs` (names that renames and removals made or
/// took away there) reach the disk: on Linux each folder alone, or many in one flush of
/// each file system they lie on; on Windows each folder (FlushFileBuffers).
Status FlushFolders(std::span<const std::string> dirs);
/// Gives the file at `path` the POSIX permission bits `mode`. Windows files have none:
/// nothing happens there.
Status SetPermissions(const std::string& path, unsigned mode);
/// The current working folder.
Result<std::string> CurrentDir();
/// `path` made absolute against the current working folder, then cleaned.
Result<std::string> AbsolutePath(const std::string& path);

class WritableMapping;

/// An open file. Closed by Close() or, at the latest, by the destructor.
class File {
 public:
  virtual ~File() = default;
  /// Reads up to buf.size() bytes; 0 means the end of the file.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  /// Writes all of `data` or fails.
  virtual Status Write(std::span<const char> data) = 0;
  /// Moves the position of the next read to `offset` bytes from the start.
  virtual Status Seek(int64_t offset) = 0;
  /// Flushes the file's data to the disk.
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
  /// Makes the file exactly `size` bytes long with the disk space for all of them
  /// reserved, and maps them for writing. A full disk or quota fails here, with
  /// ErrorKind::DiskFull, and never while the mapping is written. Only for a file open
  /// for reading and writing (CreateExclusive); the file must stay open, and keep its
  /// size, while the mapping lives. Fails with "reserve <path>: <cause>" or "map <path>:
  /// <cause>".
  virtual Result<std::unique_ptr<WritableMapping>> MapForWrite(int64_t size);
};

/// A file's content mapped into memory for writing, for as long as the object lives:
/// what is written into Bytes() is the file's content, held by the system's file cache
/// (the pages belong to the file, not to the program) and written to the disk from
/// there. On Windows the file cannot be renamed until the mapping is gone.
class WritableMapping {
 public:
  virtual ~WritableMapping() = default;
  /// The whole file; empty for an empty one.
  virtual std::span<char> Bytes() = 0;
};

Result<std::unique_ptr<File>> OpenForRead(const std::string& path);
/// A regular file open for reading, and its stamp as it was opened.
struct OpenedFile {
  std::unique_ptr<File> file;
  FileStamp stamp;
};
/// Opens the regular file that is the entry at `path` itself for reading, with one look
/// up of the path: a link there (or a junction) is refused, never followed, and so is
/// anything else that is no regular file (a folder, a device, a pipe, which is never
/// waited on). The stamp is StampOf(path) for as long as the file is left alone.
Result<OpenedFile> OpenRegularForRead(const std::string& path);
/// Opens for writing only, creating the file with `mode` or truncating it.
Result<std::unique_ptr<File>> CreateTruncate(const std::string& path, unsigned mode);
/// Opens an existing regular file for writing at its end. A symbolic link is refused,
/// and so is a file with more than one name (a hard link), whose other name would see
/// the writes.
Result<std::unique_ptr<File>> OpenForAppend(const std::string& path);
/// Creates a new file with `mode` and opens it for reading and writing (so that it can
/// be mapped). Fails when any entry exists at `path`, a link included (even one to
/// nothing): nothing is followed.
Result<std::unique_ptr<File>> CreateExclusive(const std::string& path, unsigned mode);

/// A file's content mapped into memory read-only, for as long as the object lives: the
/// system pages it in as it is read, and shares it with the file cache. Read it through
/// ReadMappedPages: a file that shrinks while it is mapped takes the pages past its new
/// end away (Windows refuses to shrink a mapped file). On Windows it cannot be replaced
/// or removed until the mapping is gone.
class MappedFile {
 public:
  virtual ~MappedFile() = default;
  /// The content as it was when mapped; empty for an empty file.
  virtual std::span<const char> Bytes() const = 0;
};

/// Maps the file at `path` (a link is followed) for reading. Fails with "map <path>:
/// <cause>".
Result<std::unique_ptr<MappedFile>> MapForRead(const std::string& path);

namespace internal {
/// Calls `call(work)`; false when a page of `mapped` was gone (ReadMappedPages).
bool CallOverMappedPages(std::span<const std::span<const char>> mapped, void (*call)(void*),
                         void* work);
}  // namespace internal

/// Runs `work`, which reads or writes pages of `mapped`: spans of mappings of files
/// (MappedFile, WritableMapping). A file that another program shrinks while it is mapped
/// takes the pages past its new end away, and on Linux the first touch of one would end
/// the program (SIGBUS): here it ends `work` at that page instead, which then fails with
/// "a mapped file shrank while it was read" (ErrorKind::Integrity). Where `work` stopped
/// nothing is known: what it was filling must be thrown away. So `work` (a lambda, say)
/// holds nothing that needs destroying, and hands its results out through references.
/// On Windows, which refuses to shrink a mapped file, `work` just runs.
template <class Work>
Status ReadMappedPages(std::span<const std::span<const char>> mapped, Work&& work) {
  using W = std::remove_reference_t<Work>;
  const auto call = [](void* w) { (*static_cast<W*>(w))(); };
  if (internal::CallOverMappedPages(mapped, call, &work)) return {};
  return Fail("a mapped file shrank while it was read", ErrorKind::Integrity);
}

/// What an atomic write leaves when it fails: the temporary file as it was, for the
/// next write to replace, or nothing.
enum class FailedWrite { KeepTemporary, RemoveTemporary };

/// Replaces the file at `path` with `data` in one step: written into `path` + ".tmp"
/// (created anew with `mode`: whatever is at that name goes first, and a link there is
/// never followed), flushed to the disk and renamed over `path`, so that a reader or a
/// crash sees the old complete file or the new one.
Status WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode,
                           FailedWrite onFailure = FailedWrite::KeepTemporary);

}  // namespace tq::fs
