// A file's download on its way in: written beside its target under a name of the
// update engine's own, then moved over the target in one step once verified. A large
// download that is cut off keeps its part, and a meta file beside it, for the next run
// to continue. For the download step only.
//
//   <folder>/.tq-<first 16 hex digits of the digest>.download.tmp    the bytes so far
//   <folder>/.tq-<same 16 hex digits>.download.meta                  the validator
//
// The meta file is a few lines of text: "tq-download 1", then "target NAME" (the file's
// name in its folder), "url URL" and "validator VALUE" (a strong ETag or a
// Last-Modified date, sent back in If-Range).
//
//   StagedFile staged(target, digest);
//   auto part = TQ_TRY(staged.Create());  // Empty; removed again unless installed or kept.
//   ... write and hash part.file() ...
//   TQ_TRY(part.Close());
//   TQ_TRY(part.Install("mods/x.dll"));   // Over the target in one step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/sha256.h"

namespace tq {

/// A part that an earlier run kept, which a range request may continue.
struct KeptPart {
  int64_t size = 0;
  std::string validator;
};

class StagedPart;

/// The staged files that the downloads of one run are writing or holding for their
/// install, which the stale clean-up of another download in the same folder must leave
/// alone. Safe to use from several threads.
class StagedInUse {
 public:
  void Add(const std::string& path);
  void Remove(const std::string& path);
  bool Contains(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::multiset<std::string> keys_;  // Folded: one folder may be spelt in several ways.
};

/// Where the download of one target with one digest is staged, and what is done with
/// the files there. Holds no file open.
class StagedFile {
 public:
  /// The staged file of `target` meant to end with `digest` (64 lower-case hexadecimal
  /// characters; any other text is named after its own digest).
  StagedFile(const std::string& target, const std::string& digest);

  const std::string& target() const { return target_; }
  /// ".tq-" + the digest's first 16 characters + ".download.tmp", beside the target:
  /// short, so that it fits wherever the target's own name does.
  const std::string& path() const { return path_; }
  /// The meta file beside path().
  const std::string& metaPath() const { return metaPath_; }

  /// The kept part, when there is one fetched from `url` with a validator.
  std::optional<KeptPart> FindKept(const std::string& url) const;
  /// Feeds the first `size` bytes of the kept part to `digest`.
  Status HashKept(int64_t size, Sha256& digest) const;
  /// Records the validator that a later run sends back to continue the download from
  /// `url`.
  Status WriteMeta(const std::string& url, const std::string& validator) const;
  void RemoveMeta() const;
  /// Removes the parts of this target that belong to another digest, and parts that no
  /// meta file accounts for. Another target's kept part stays, and so does every part
  /// that `inUse` holds.
  void RemoveStale(const StagedInUse* inUse = nullptr) const;
  /// Removes the part and its meta file.
  void Discard() const;

  /// A new, empty part. Whatever an earlier run (or anybody else) left under its name
  /// goes first; a link there is removed, never followed.
  Result<StagedPart> Create() const;
  /// The kept part, open for writing at its end.
  Result<StagedPart> Continue() const;
  /// The kept part as it is, closed, to be installed.
  StagedPart Adopt() const;

 private:
  std::string target_;
  std::string path_;
  std::string metaPath_;
};

/// Removes the staged files under `root` (in every folder below it, no link followed)
/// that no download of the release will take up: each part, with its meta file, that
/// `wanted` (asked with the part's path, only when there is one) says no listed file is
/// staged in, and each meta file without its part. A part kept for resuming a file that
/// the release no longer lists would otherwise stay for good.
void RemoveStaleParts(const std::string& root,
                      const std::function<bool(const std::string& part)>& wanted);

/// The part of one attempt: open while it is written, then closed, then installed.
/// When it goes out of scope it is closed, and removed with its meta file unless it was
/// installed or is kept for the next run to continue.
class StagedPart {
 public:
  StagedPart(StagedPart&& other) noexcept;
  StagedPart& operator=(StagedPart&& other) noexcept;
  ~StagedPart();

  const StagedFile& staged() const { return staged_; }
  /// The open file; only before Close().
  fs::File& file() { return *file_; }
  Status Close();
  /// The part stays for the next run, which continues it.
  void KeepForResume() { settled_ = true; }
  /// Moves the closed part over the target in one step, once its data has reached the
  /// disk: the target names its old or its new content at every moment, a crash of the
  /// system included. Fails with "installing <name>: <cause>".
  Status Install(const std::string& name);
  /// Install, for a part whose data has reached the disk already (flushed with many
  /// others at once: fs::FlushFiles).
  Status InstallFlushed(const std::string& name);
  /// As InstallFlushed (the part's data on the disk already), but only onto a free
  /// target: false, the part left as it is, when something is at the target (or the
  /// file system cannot tell; fs::RenameIfFree).
  Result<bool> InstallIfFree(const std::string& name);

 private:
  friend class StagedFile;
  StagedPart(StagedFile staged, std::unique_ptr<fs::File> file);
  void Settle();

  StagedFile staged_;
  std::unique_ptr<fs::File> file_;
  bool settled_ = false;  // Installed or kept: nothing to remove.
};

/// The ways a file's content is made, in the order they are tried (download.cpp's table).
enum class Way { Pack, KeptPart, Patch, Chunks, Frames, WholeStream, PlainFile };

/// A staged part whose content is complete, closed, with the SHA-256 of its bytes (64
/// lower-case hexadecimal characters) and the way that made it. What every way of
/// making a file's content produces; it is installed only once that digest is the
/// expected one.
struct StagedContent {
  StagedPart part;
  std::string sha256;
  Way way = Way::PlainFile;
};

}  // namespace tq
