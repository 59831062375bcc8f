#include "update/download.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "update/manifest.h"

namespace tq {
namespace {

constexpr size_t kReadSize = 65536;
constexpr auto kEventInterval = std::chrono::milliseconds(100);

/// Closes and removes the temporary file when the call ends, on every path.
class TempFileGuard {
 public:
  TempFileGuard(std::string path, std::unique_ptr<fs::File> file)
      : path_(std::move(path)), file_(std::move(file)) {}
  ~TempFileGuard() {
    // Best effort on the way out: the download's own outcome is already decided, and a
    // leftover temporary file is replaced by the next attempt.
    if (file_) (void)file_->Close();
    (void)fs::Remove(path_);
  }
  TempFileGuard(const TempFileGuard&) = delete;

  fs::File& file() { return *file_; }
  Status Close() {
    auto file = std::move(file_);
    return file->Close();
  }

 private:
  std::string path_;
  std::unique_ptr<fs::File> file_;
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
                " exceeds " + ListedSize(file));
  return {};
}

/// A new, empty temporary file. Whatever an earlier run (or anybody else) left under
/// its name goes first; a link there is removed, never followed.
Result<std::unique_ptr<fs::File>> CreateTemporaryFile(const std::string& path) {
  (void)fs::Remove(path);
  auto created = fs::CreateExclusive(path, 0755);
  if (!created) return Fail(created.error());
  return std::move(*created);
}

ProgressEvent DownloadEvent(const ManifestFile& file, int64_t received, int64_t total,
                            int64_t index, int64_t count) {
  const int64_t filePercent = total < 1 ? 0 : std::min<int64_t>(received * 100 / total, 100);
  ProgressEvent event;
  event.Stage = "downloading";
  event.File = file.Path;
  event.Downloaded = received;
  event.Total = total;
  event.Percent = (index * 100 + filePercent) / count;
  event.Message = "Downloading " + file.Path + " (" + std::to_string(filePercent) + "%)...";
  return event;
}

/// Streams the body into `out` and returns the SHA-256 of what was written.
Result<std::string> StreamBody(HttpResponse& body, fs::File& out, const ManifestFile& file,
                               int64_t total, int64_t index, int64_t count,
                               const std::function<void(ProgressEvent)>& progress) {
  Sha256 digest;
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  int64_t received = 0;
  std::optional<std::chrono::steady_clock::time_point> lastEvent;
  for (;;) {
    auto read = body.Read(std::span<char>(buffer.get(), kReadSize));
    if (!read) return Wrap("reading " + file.Path, read.error());
    if (read->size > 0) {
      if (file.Size > 0 && received + static_cast<int64_t>(read->size) > file.Size)
        return Fail("reading " + file.Path + ": body exceeds " + ListedSize(file));
      std::span<const char> chunk(buffer.get(), read->size);
      if (auto written = out.Write(chunk); !written) return Fail(written.error());
      digest.Update(chunk);
      received += static_cast<int64_t>(read->size);
      if (!lastEvent || read->end ||
          std::chrono::steady_clock::now() - *lastEvent >= kEventInterval) {
        progress(DownloadEvent(file, received, total, index, count));
        lastEvent = std::chrono::steady_clock::now();
      }
    }
    if (read->end) break;
  }
  return digest.HexDigest();
}

/// Puts the verified file in place in one step: the target names its old or its new
/// content at every moment.
Status Install(const std::string& tempPath, const std::string& target, const ManifestFile& file) {
  if (auto replaced = fs::Replace(tempPath, target); !replaced)
    return Wrap("installing " + file.Path, replaced.error());
  return {};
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

  auto request = NewGetRequest(file.URL);
  if (!request) return Fail(request.error());
  request->headers = {{"User-Agent", kUpdateUserAgent}};

  auto response = client.Get(ctx, *request);
  if (!response) return Wrap("downloading " + file.Path, response.error());
  HttpResponse& body = **response;

  if (body.StatusCode() != 200)
    return Fail("downloading " + file.Path + ": HTTP " + std::to_string(body.StatusCode()));
  if (auto bounded = CheckDeclaredLength(file, body.ContentLength()); !bounded) return bounded;

  const int64_t total = body.ContentLength() >= 1 ? body.ContentLength() : file.Size;

  const std::string tempPath = TemporaryDownloadPath(target, expectedDigest);
  auto created = CreateTemporaryFile(tempPath);
  if (!created) return Fail(created.error());
  // Declared after the response, so that it runs before the body is closed.
  TempFileGuard temp(tempPath, std::move(*created));

  auto actual = StreamBody(body, temp.file(), file, total, index, count, progress);
  if (!actual) return Fail(actual.error());
  if (auto closed = temp.Close(); !closed) return Fail(closed.error());

  if (*actual != expectedDigest)
    return Fail("SHA-256 mismatch for " + file.Path + ": expected " + expectedDigest + ", got " +
                *actual);
  return Install(tempPath, target, file);
}

}  // namespace tq
