#include "update/download.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "update/download_progress.h"
#include "update/manifest.h"

namespace tq {
namespace {

constexpr size_t kReadSize = 65536;

/// Closes and removes the temporary file when the call ends, on every path.
class TempFileGuard {
 public:
  TempFileGuard(std::string path, std::unique_ptr<fs::File> file)
      : path_(std::move(path)), file_(std::move(file)) {}
  ~TempFileGuard() {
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

}  // namespace

Status downloadAndVerify(const CancelContext& ctx, HttpClient& client, const std::string& target,
                         const std::string& expectedDigest, int64_t index, int64_t count,
                         const ManifestFile& file,
                         const std::function<void(ProgressEvent)>& progress) {
  if (auto made = fs::MkdirAll(ParentPath(target), 0755); !made) return made;

  auto request = NewGetRequest(file.URL);
  if (!request) return Fail(request.error());
  request->headers = {{"User-Agent", kUpdateUserAgent}};

  auto response = client.Get(ctx, *request);
  if (!response) return Wrap("downloading " + file.Path, response.error());
  HttpResponse& body = **response;

  if (body.StatusCode() != 200)
    return Fail("downloading " + file.Path + ": HTTP " + std::to_string(body.StatusCode()));

  const int64_t total = body.ContentLength() >= 1 ? body.ContentLength() : file.Size;

  const std::string tempPath = target + ".download.tmp";
  auto created = fs::CreateTruncate(tempPath, 0755);
  if (!created) return Fail(created.error());
  // Declared after the response, so that it runs before the body is closed.
  TempFileGuard temp(tempPath, std::move(*created));

  Sha256 digest;
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  int64_t received = 0;
  DownloadProgress events(file, index, count, progress);
  events.SetTotal(total);
  for (;;) {
    auto read = body.Read(std::span<char>(buffer.get(), kReadSize));
    if (!read) return Wrap("reading " + file.Path, read.error());
    if (read->size > 0) {
      std::span<const char> chunk(buffer.get(), read->size);
      if (auto written = temp.file().Write(chunk); !written) return written;
      digest.Update(chunk);
      received += static_cast<int64_t>(read->size);
      events.Report(received, read->end);
    }
    if (read->end) break;
  }

  if (auto closed = temp.Close(); !closed) return closed;

  const std::string actual = digest.HexDigest();
  if (actual != expectedDigest)
    return Fail("SHA-256 mismatch for " + file.Path + ": expected " + expectedDigest + ", got " +
                actual);

  (void)fs::Remove(target);
  if (auto renamed = fs::Rename(tempPath, target); !renamed)
    return Wrap("installing " + file.Path, renamed.error());
  return {};
}

}  // namespace tq
