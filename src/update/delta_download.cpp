#include "update/delta_download.h"

#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "release/chunk_index.h"
#include "update/download_progress.h"
#include "update/fetch_manifest.h"
#include "update/hashing_writer.h"
#include "update/limits.h"

namespace tq {
namespace {

constexpr size_t kReadSize = 65536;

/// A stretch of the new file taken from one place: the local copy, or one range of
/// the file on the server.
struct Run {
  bool local = false;
  int64_t source = 0;  // Where the bytes start in the local copy (local runs only).
  int64_t offset = 0;  // Where they go in the new file.
  int64_t length = 0;
  size_t firstChunk = 0;  // The index's chunks the run covers: [firstChunk, endChunk).
  size_t endChunk = 0;
};

bool ParseNumber(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

Result<ChunkIndex> FetchChunkIndex(const CancelContext& ctx, HttpClient& client,
                                   const std::string& url) {
  auto request = NewGetRequest(url);
  if (!request) return Fail(request.error());
  request->headers = {{"User-Agent", kUpdateUserAgent}};
  auto response = client.Get(ctx, *request);
  if (!response) return Fail(response.error());
  HttpResponse& body = **response;
  if (body.StatusCode() != 200)
    return Fail("chunk index HTTP " + std::to_string(body.StatusCode()), ErrorKind::HttpStatus);
  // One byte past the limit tells an index that is too large from one that just fits.
  std::string bytes;
  std::vector<char> buffer(kReadSize);
  for (;;) {
    auto read = body.Read(buffer);
    if (!read) return Wrap("reading chunk index", read.error());
    bytes.append(buffer.data(), read->size);
    if (bytes.size() > kChunkIndexLimit)
      return Fail("chunk index larger than 8 MiB", ErrorKind::Refused);
    if (read->end) break;
  }
  return DecodeChunkIndex(bytes);
}

/// The runs that make the new file: adjacent chunks found next to each other in the
/// local copy become one local run, adjacent missing chunks one range to fetch.
std::vector<Run> PlanRuns(const ChunkIndex& wanted, const ChunkIndex& local) {
  std::map<ChunkDigest, int64_t> have;
  for (const Chunk& c : local.chunks) have.emplace(c.digest, c.offset);
  std::vector<Run> runs;
  for (size_t i = 0; i < wanted.chunks.size(); ++i) {
    const Chunk& c = wanted.chunks[i];
    const auto found = have.find(c.digest);
    const bool isLocal = found != have.end();
    const int64_t source = isLocal ? found->second : 0;
    if (!runs.empty()) {
      Run& last = runs.back();
      if (last.local == isLocal && (!isLocal || last.source + last.length == source)) {
        last.length += c.length;
        last.endChunk = i + 1;
        continue;
      }
    }
    runs.push_back({isLocal, source, c.offset, c.length, i, i + 1});
  }
  return runs;
}

/// Whether the runs are cheaper than the whole file: not when nearly all of it must be
/// fetched anyway, nor when it would take more requests than a sane client sends.
Status CheckWorthIt(const std::vector<Run>& runs, int64_t size) {
  constexpr size_t kMostRequests = 1024;
  int64_t missing = 0;
  size_t requests = 0;
  for (const Run& run : runs) {
    if (run.local) continue;
    missing += run.length;
    ++requests;
  }
  if (missing > size / 4 * 3) return Fail("most of the file changed");
  if (requests > kMostRequests) return Fail(std::to_string(requests) + " changed stretches");
  return {};
}

class Builder {
 public:
  Builder(const CancelContext& ctx, HttpClient& client, const ManifestFile& file,
          const ChunkIndex& index, fs::File& out, DownloadProgress& events)
      : ctx_(ctx), client_(client), file_(file), index_(index), out_(out), events_(events) {}

  Status CopyLocal(fs::File& local, const Run& run) {
    if (auto sought = local.Seek(run.source); !sought) return sought;
    int64_t left = run.length;
    while (left > 0) {
      if (auto ended = ctx_.Err()) return Fail(*ended);
      const std::span<char> room = writer_.Room();
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, room.size()));
      auto read = local.Read(room.first(want));
      if (!read) return Fail(read.error());
      if (*read == 0) return Fail("local copy ended early");
      if (auto handed = Hand(*read); !handed) return handed;
      left -= static_cast<int64_t>(*read);
    }
    return {};
  }

  Status Fetch(const Run& run) {
    const int64_t lastByte = run.offset + run.length - 1;
    auto request = NewGetRequest(file_.URL);
    if (!request) return Fail(request.error());
    request->headers = {
        {"User-Agent", kUpdateUserAgent},
        {"Range", "bytes=" + std::to_string(run.offset) + "-" + std::to_string(lastByte)}};
    request->stall = StallLimit{.minBytes = kBodyStallBytes, .window = kBodyStallWindow};
    // Once the server has named its version of the file, a different one answers
    // with all of it (200), which ends this path.
    if (etag_) request->headers.push_back({"If-Range", *etag_});
    auto response = client_.Get(ctx_, *request);
    if (!response) return Fail(response.error());
    HttpResponse& body = **response;
    if (body.StatusCode() != 206)
      return Fail("range HTTP " + std::to_string(body.StatusCode()), ErrorKind::HttpStatus);
    if (auto checked = CheckRange(body, run.offset, lastByte); !checked) return checked;
    if (auto etag = FindHeader(body, "ETag"); etag && !etag->starts_with("W/")) {
      if (etag_ && *etag_ != *etag) return Fail("the file changed on the server");
      etag_ = *etag;
    }
    return ReadRun(body, run);
  }

  /// Waits until every byte is written, and gives the new file's digest.
  Result<std::string> Finish() {
    if (auto finished = writer_.Finish(); !finished) return Fail(finished.error());
    return whole_.HexDigest();
  }

 private:
  Status CheckRange(const HttpResponse& body, int64_t firstByte, int64_t lastByte) const {
    const auto header = FindHeader(body, "Content-Range");
    int64_t first = 0, last = 0, total = 0;
    if (!header || !ParseContentRange(*header, first, last, total) || first != firstByte ||
        last != lastByte || (total != -1 && total != index_.size))
      return Fail("range answered with Content-Range " + header.value_or("(none)"));
    if (body.ContentLength() >= 0 && body.ContentLength() != lastByte - firstByte + 1)
      return Fail("range answered with a length of " + std::to_string(body.ContentLength()));
    return {};
  }

  // Streams the range into the file while checking each of its chunks.
  Status ReadRun(HttpResponse& body, const Run& run) {
    size_t chunk = run.firstChunk;
    int64_t chunkLeft = index_.chunks[chunk].length;
    std::optional<Sha256> digest(std::in_place);
    for (;;) {
      const std::span<char> room = writer_.Room();
      auto read = body.Read(room);
      if (!read) return Fail(read.error());
      std::span<const char> rest = room.first(read->size);
      while (!rest.empty()) {
        if (chunk == run.endChunk) return Fail("range answered with more bytes than asked");
        const size_t take = static_cast<size_t>(std::min<int64_t>(chunkLeft, rest.size()));
        digest->Update(rest.first(take));
        rest = rest.subspan(take);
        chunkLeft -= static_cast<int64_t>(take);
        if (chunkLeft > 0) continue;
        if (ChunkDigestOf(digest->Digest()) != index_.chunks[chunk].digest)
          return Fail("chunk " + std::to_string(chunk) + " does not match its digest",
                      ErrorKind::Integrity);
        if (++chunk < run.endChunk) {
          chunkLeft = index_.chunks[chunk].length;
          digest.emplace();
        }
      }
      if (auto handed = Hand(read->size); !handed) return handed;
      if (read->end) break;
    }
    if (chunk != run.endChunk) return Fail("range answered with fewer bytes than asked");
    return {};
  }

  // The first `size` bytes of the writer's room are the next bytes of the new file.
  Status Hand(size_t size) {
    if (auto handed = writer_.Hand(size); !handed) return handed;
    made_ += static_cast<int64_t>(size);
    events_.Report(made_, made_ == index_.size);
    return {};
  }

  const CancelContext& ctx_;
  HttpClient& client_;
  const ManifestFile& file_;
  const ChunkIndex& index_;
  fs::File& out_;
  DownloadProgress& events_;
  Sha256 whole_;
  // Writes and hashes the new file beside the reading; declared after the digest it feeds.
  HashingWriter writer_{out_, whole_};
  int64_t made_ = 0;
  std::optional<std::string> etag_;
};

Status Build(const CancelContext& ctx, HttpClient& client, const std::string& localCopy,
             fs::File& out, const std::string& expectedDigest, int64_t index, int64_t count,
             const ManifestFile& file, const std::function<void(ProgressEvent)>& progress) {
  auto wanted = FetchChunkIndex(ctx, client, file.Chunks);
  if (!wanted) return Fail(wanted.error());
  if (HexEncode(wanted->sha256) != expectedDigest || (file.Size > 0 && wanted->size != file.Size))
    return Fail("the chunk index describes another version of the file", ErrorKind::Integrity);

  auto local = ChunkLocalCopy(localCopy, ChunkRulesFor(wanted->size));
  if (!local) return Fail(local.error());
  auto localFile = fs::OpenForRead(localCopy);
  if (!localFile) return Fail(localFile.error());

  const std::vector<Run> runs = PlanRuns(*wanted, *local);
  if (auto worth = CheckWorthIt(runs, wanted->size); !worth) return worth;

  DownloadProgress events(file, index, count, progress);
  events.SetTotal(wanted->size);
  Builder builder(ctx, client, file, *wanted, out, events);
  for (const Run& run : runs) {
    auto done = run.local ? builder.CopyLocal(**localFile, run) : builder.Fetch(run);
    if (!done) return done;
  }
  auto actual = builder.Finish();
  if (!actual) return Fail(actual.error());
  // The local copy may have changed between its indexing and the copying.
  if (*actual != expectedDigest)
    return Fail("the built file's SHA-256 is " + *actual, ErrorKind::Integrity);

  return {};
}

}  // namespace

bool ParseContentRange(std::string_view value, int64_t& first, int64_t& last, int64_t& total) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return false;
  value.remove_prefix(kUnit.size());
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return false;
  if (!ParseNumber(value.substr(0, dash), first) ||
      !ParseNumber(value.substr(dash + 1, slash - dash - 1), last) || last < first)
    return false;
  const std::string_view totalText = value.substr(slash + 1);
  if (totalText == "*") {
    total = -1;
    return true;
  }
  return ParseNumber(totalText, total) && total > last;
}

Status BuildFromChunks(const CancelContext& ctx, HttpClient& client, const std::string& localCopy,
                       const std::string& tempPath, const std::string& expectedDigest,
                       int64_t index, int64_t count, const ManifestFile& file,
                       const std::function<void(ProgressEvent)>& progress) {
  // Made anew: whatever is at the name goes first, and a link there is never followed.
  (void)fs::Remove(tempPath);
  auto out = fs::CreateExclusive(tempPath, 0755);
  if (!out) return Fail(out.error());
  Status built = Build(ctx, client, localCopy, **out, expectedDigest, index, count, file, progress);
  if (built) built = (*out)->Close();
  if (!built) {
    out->reset();
    (void)fs::Remove(tempPath);
    return Wrap("building " + file.Path + " from chunks", built.error());
  }
  return {};
}

}  // namespace tq
