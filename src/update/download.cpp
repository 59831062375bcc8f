#include "update/download.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "update/delta_download.h"
#include "update/download_progress.h"
#include "update/download_resume.h"
#include "update/fetch_manifest.h"
#include "update/hashing_writer.h"
#include "update/limits.h"

namespace tq {
namespace {

/// The most that one HttpResponse::Read delivers.
constexpr size_t kLargestRead = 65536;

/// Closes the temporary file when the call ends and removes it (and the validator
/// beside it), unless the download was cut off in a way that the next run can
/// continue.
class TempFileGuard {
 public:
  TempFileGuard(std::string path, std::string metaPath, std::unique_ptr<fs::File> file)
      : path_(std::move(path)), metaPath_(std::move(metaPath)), file_(std::move(file)) {}
  ~TempFileGuard() {
    // Best effort on the way out: the download's own outcome is already decided, and a
    // leftover temporary file is replaced by the next attempt.
    if (file_) (void)file_->Close();
    if (keep_) return;
    (void)fs::Remove(path_);
    (void)fs::Remove(metaPath_);
  }
  TempFileGuard(const TempFileGuard&) = delete;

  fs::File& file() { return *file_; }
  Status Close() {
    auto file = std::move(file_);
    return file->Close();
  }
  void KeepForResume() { keep_ = true; }
  /// The file was installed under its target's name: nothing is left to remove.
  void Installed() { keep_ = true; }

 private:
  std::string path_;
  std::string metaPath_;
  std::unique_ptr<fs::File> file_;
  bool keep_ = false;
};

bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string ListedSize(const ManifestFile& file) {
  return "the listed size of " + std::to_string(file.Size) + " bytes";
}

/// A positive listed size bounds the body; a size of 0 bounds nothing.
Status CheckDeclaredLength(const ManifestFile& file, int64_t declared) {
  if (file.Size > 0 && declared > file.Size)
    return Fail("downloading " + file.Path + ": declared length " + std::to_string(declared) +
                    " exceeds " + ListedSize(file),
                ErrorKind::Integrity);
  return {};
}

/// A new, empty temporary file. Whatever an earlier run (or anybody else) left under
/// its name goes first; a link there is removed, never followed.
Result<std::unique_ptr<fs::File>> CreateTemporaryFile(const std::string& path) {
  auto created = fs::CreateExclusive(path, 0755);
  if (created) return std::move(*created);
  (void)fs::Remove(path);
  created = fs::CreateExclusive(path, 0755);
  if (!created) return Fail(created.error());
  return std::move(*created);
}

/// What the server says identifies its version of the file: a strong ETag, else the
/// Last-Modified date. Empty when neither is given.
std::string ValidatorOf(const HttpResponse& response) {
  if (auto etag = FindHeader(response, "ETag"); etag && !etag->empty() && !etag->starts_with("W/"))
    return *etag;
  return FindHeader(response, "Last-Modified").value_or("");
}

/// Whether a 206 answer continues exactly at `from`; its total when it does.
std::optional<int64_t> ContinuesAt(const HttpResponse& response, int64_t from) {
  const auto header = FindHeader(response, "Content-Range");
  int64_t first = 0, last = 0, total = 0;
  if (!header || !ParseContentRange(*header, first, last, total) || first != from ||
      (total != -1 && last != total - 1))
    return std::nullopt;
  return total;
}

/// Puts the verified file in place in one step: the target names its old or its new
/// content at every moment.
Status Install(const std::string& tempPath, const std::string& target, const ManifestFile& file) {
  if (auto replaced = fs::Replace(tempPath, target); !replaced)
    return Wrap("installing " + file.Path, replaced.error());
  return {};
}

void DropKept(const std::string& tempPath, const std::string& metaPath) {
  (void)fs::Remove(tempPath);
  (void)fs::Remove(metaPath);
}

/// One try of the whole download, continuing `kept` when there is one. Sets `retry`
/// when the server would not continue it and a fresh try should follow.
Status DownloadWhole(const CancelContext& ctx, HttpClient& client, const std::string& target,
                     const std::string& expectedDigest, int64_t index, int64_t count,
                     const ManifestFile& file, const std::function<void(ProgressEvent)>& progress,
                     const std::optional<KeptDownload>& kept, bool& retry) {
  const std::string tempPath = TemporaryDownloadPath(target, expectedDigest);
  const std::string metaPath = DownloadMetaPath(target, expectedDigest);

  auto request = NewGetRequest(file.URL);
  if (!request) return Fail(request.error());
  request->headers = {{"User-Agent", kUpdateUserAgent}};
  request->stall = StallLimit{.minBytes = kBodyStallBytes, .window = kBodyStallWindow};
  if (kept) {
    request->headers.push_back({"Range", "bytes=" + std::to_string(kept->size) + "-"});
    request->headers.push_back({"If-Range", kept->validator});
  }

  auto response = client.Get(ctx, *request);
  if (!response) return Wrap("downloading " + file.Path, response.error());
  HttpResponse& body = **response;

  // A kept part is continued only on a 206 that starts right after it; a 200 (the
  // file changed, or ranges are not served) replaces it.
  bool resumed = false;
  int64_t total = 0;
  if (kept && (body.StatusCode() == 206 || body.StatusCode() == 416)) {
    const auto rangeTotal = body.StatusCode() == 206 ? ContinuesAt(body, kept->size) : std::nullopt;
    if (!rangeTotal) {
      retry = true;
      DropKept(tempPath, metaPath);
      return Fail("downloading " + file.Path + ": the server did not continue the download",
                  ErrorKind::HttpStatus);
    }
    const int64_t rest = body.ContentLength();
    if (auto bounded = CheckDeclaredLength(file, rest >= 0 ? kept->size + rest : *rangeTotal);
        !bounded)
      return bounded;
    resumed = true;
    total = *rangeTotal > 0 ? *rangeTotal : rest >= 1 ? kept->size + rest : file.Size;
  } else if (body.StatusCode() != 200) {
    return Fail("downloading " + file.Path + ": HTTP " + std::to_string(body.StatusCode()),
                ErrorKind::HttpStatus);
  } else {
    if (auto bounded = CheckDeclaredLength(file, body.ContentLength()); !bounded) return bounded;
    total = body.ContentLength() >= 1 ? body.ContentLength() : file.Size;
  }

  Sha256 digest;
  int64_t received = 0;
  if (resumed) {
    if (auto hashed = HashPrefix(tempPath, kept->size, digest); !hashed) {
      retry = true;
      DropKept(tempPath, metaPath);
      return Wrap("downloading " + file.Path, hashed.error());
    }
    received = kept->size;
  }

  auto opened = resumed ? fs::OpenForAppend(tempPath) : CreateTemporaryFile(tempPath);
  if (!opened) return Fail(opened.error());
  // Declared after the response, so that it runs before the body is closed.
  TempFileGuard temp(tempPath, metaPath, std::move(*opened));
  // Without a validator a cut-off part could not be continued safely.
  bool resumable = resumed;
  // Only large files keep a validator beside their part; a small one has none to remove.
  const bool large = file.Size == 0 || file.Size >= kResumableSize;
  if (!resumed && large) {
    (void)fs::Remove(metaPath);
    if (const std::string validator = ValidatorOf(body); !validator.empty())
      resumable = WriteDownloadMeta(target, expectedDigest, file.URL, validator).has_value();
  }

  DownloadProgress events(file, index, count, progress);
  events.SetTotal(total);
  // Declared after the file, so that the worker is done with it before it is closed.
  HashingWriter writer(temp.file(), digest);
  bool end = false;
  bool endCarriedBytes = false;
  while (!end) {
    const std::span<char> room = writer.Room();
    size_t filled = 0;
    // A read that delivers less than it could found the socket empty for now: what
    // arrived goes to the file then, rather than wait in memory for a slow link.
    bool drained = false;
    while (!end && !drained && filled < room.size()) {
      const std::span<char> offered = room.subspan(filled);
      auto read = body.Read(offered);
      if (!read) {
        // Whatever arrived belongs in the part that the next run continues.
        if (auto handed = writer.Hand(filled); !handed) return handed;
        if (auto finished = writer.Finish(); !finished) return finished;
        if (resumable) temp.KeepForResume();
        return Wrap("reading " + file.Path, read.error());
      }
      if (file.Size > 0 && received + static_cast<int64_t>(read->size) > file.Size)
        return Fail("reading " + file.Path + ": body exceeds " + ListedSize(file),
                    ErrorKind::Integrity);
      filled += read->size;
      received += static_cast<int64_t>(read->size);
      end = read->end;
      drained = read->size < std::min(offered.size(), kLargestRead);
      endCarriedBytes = end && read->size > 0;
      if (read->size > 0 && !end) events.Report(received, false);
    }
    if (auto handed = writer.Hand(filled); !handed) return handed;
  }
  if (auto finished = writer.Finish(); !finished) return finished;
  // The piece that ends the file shows once the whole file is written.
  if (endCarriedBytes) events.Report(received, true);

  if (auto closed = temp.Close(); !closed) return Fail(closed.error());

  const std::string actual = digest.HexDigest();
  if (actual != expectedDigest)
    return Fail(
        "SHA-256 mismatch for " + file.Path + ": expected " + expectedDigest + ", got " + actual,
        ErrorKind::Integrity);

  auto installed = Install(tempPath, target, file);
  if (installed) {
    temp.Installed();
    if (resumed || large) (void)fs::Remove(metaPath);
  }
  return installed;
}

}  // namespace

std::string TemporaryDownloadPath(const std::string& target, const std::string& expectedDigest) {
  std::string name(kReservedNamePrefix);
  // The name comes from the digest, so a digest text that is not hexadecimal (it can
  // never match, and the download fails on it) must not put its own characters there.
  const std::string head = expectedDigest.substr(0, 16);
  name += head.size() == 16 && IsLowerHex(head)
              ? head
              : Sha256Hex(std::span<const char>(expectedDigest.data(), expectedDigest.size()))
                    .substr(0, 16);
  name += kTemporaryDownloadSuffix;
  return JoinPath({ParentPath(target), name});
}

Status downloadAndVerify(const CancelContext& ctx, HttpClient& client, const std::string& target,
                         const std::string& expectedDigest, int64_t index, int64_t count,
                         const ManifestFile& file,
                         const std::function<void(ProgressEvent)>& progress) {
  if (auto made = fs::MkdirAll(ParentPath(target), 0755); !made) return Fail(made.error());
  const std::string tempPath = TemporaryDownloadPath(target, expectedDigest);
  // Only large files leave parts behind; a run of many small ones pays nothing for it.
  const bool large = file.Size == 0 || file.Size >= kResumableSize;
  if (large) RemoveStaleDownloads(target, expectedDigest);

  const auto kept = large ? FindKeptDownload(target, expectedDigest, file.URL) : std::nullopt;
  // A run cut off between the last byte and the install kept a whole file; no server
  // would continue it (416).
  if (kept && kept->size == file.Size) {
    Sha256 digest;
    if (HashPrefix(tempPath, kept->size, digest) && digest.HexDigest() == expectedDigest) {
      auto installed = Install(tempPath, target, file);
      (void)fs::Remove(DownloadMetaPath(target, expectedDigest));
      return installed;
    }
  }
  // A kept part is the cheaper start; without one, the chunks of the old copy.
  if (!kept && !file.Chunks.empty() && fs::Exists(target)) {
    if (BuildFromChunks(ctx, client, target, tempPath, expectedDigest, index, count, file,
                        progress))
      return Install(tempPath, target, file);
    // Any other failure of that path falls back to the whole download.
    if (auto ended = ctx.Err()) return Wrap("downloading " + file.Path, *ended);
  }

  bool retry = false;
  auto done =
      DownloadWhole(ctx, client, target, expectedDigest, index, count, file, progress, kept, retry);
  if (!done && retry)
    done = DownloadWhole(ctx, client, target, expectedDigest, index, count, file, progress,
                         std::nullopt, retry);
  return done;
}

}  // namespace tq
