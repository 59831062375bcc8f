#include "update/delta_download.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/http_ranges.h"
#include "platform/sha256.h"
#include "release/chunk_index.h"
#include "release/compressed_forms.h"
#include "update/decoding_writer.h"
#include "update/download_progress.h"
#include "update/hashing_writer.h"
#include "update/listed_size.h"
#include "update/requests.h"

namespace tq {
namespace {

/// A stretch of the new file taken from one place: the local copy, or one range of
/// the file on the server.
struct Run {
  bool local = false;
  int64_t source = 0;  // Where the bytes start in the local copy (local runs only).
  int64_t offset = 0;  // Where they go in the new file.
  int64_t length = 0;
  size_t firstChunk = 0;  // The index's chunks the run covers: [firstChunk, endChunk).
  size_t endChunk = 0;
  // Fetched as the chunks' frames from the frames file (fetched runs only): where they lie.
  bool framed = false;
  int64_t frameOffset = 0;
  int64_t frameLength = 0;

  /// What fetching the run costs.
  int64_t Cost() const { return framed ? frameLength : length; }
};

Result<ChunkIndex> FetchChunkIndex(const CancelContext& ctx, HttpClient& client,
                                   const std::string& url) {
  auto request = TQ_TRY(NewUpdateRequest(url));
  auto response = TQ_TRY(client.Get(ctx, request));
  TQ_TRY(RequireOk(*response, "chunk index", url));
  return DecodeChunkIndex(TQ_TRY(ReadWholeBody(*response, kChunkIndexLimit, "chunk index")));
}

/// Where the local copy has a chunk of `digest` (`local` as ChunkLocalCopy gives it).
std::optional<int64_t> FindLocal(const std::vector<LocalChunk>& local, const ChunkDigest& digest) {
  const auto found = std::ranges::lower_bound(local, digest, {}, &LocalChunk::digest);
  if (found == local.end() || found->digest != digest) return std::nullopt;
  return found->offset;
}

/// The runs that make the new file: adjacent chunks found next to each other in the
/// local copy become one local run, adjacent missing chunks one range to fetch.
std::vector<Run> PlanRuns(const ChunkIndex& wanted, const std::vector<LocalChunk>& local) {
  std::vector<Run> runs;
  for (size_t i = 0; i < wanted.chunks.size(); ++i) {
    const Chunk& c = wanted.chunks[i];
    const std::optional<int64_t> found = FindLocal(local, c.digest);
    const bool isLocal = found.has_value();
    const int64_t source = found.value_or(0);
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

/// Fetches each run as its chunks' frames where the index has them, the entry offers the
/// frames file and that costs fewer bytes than the plain range.
void ChooseFrames(std::vector<Run>& runs, const ChunkIndex& wanted, const FileSource& source) {
  if (!wanted.Framed() || source.frames.empty()) return;
  for (Run& run : runs) {
    if (run.local) continue;
    const Chunk& first = wanted.chunks[run.firstChunk];
    const Chunk& last = wanted.chunks[run.endChunk - 1];
    run.frameOffset = first.frameOffset;
    run.frameLength = last.frameOffset + last.frameLength - first.frameOffset;
    run.framed = run.frameLength < run.length;
  }
}

/// The fewest bytes the whole file takes, compressed or not; nothing when the entry
/// offers no compressed form.
std::optional<int64_t> CheapestWhole(const FileSource& source, int64_t size) {
  std::optional<int64_t> cheapest;
  for (const CompressedForm* form : {&source.frames, &source.zstd})
    if (!form->empty()) cheapest = std::min(cheapest.value_or(size), form->Size);
  return cheapest;
}

/// Whether the runs are cheaper than the whole file: not when nearly all of it must be
/// fetched anyway (with compressed forms: when they cost as much as the smallest whole
/// form), nor when it would take more requests than a sane client sends.
Status CheckWorthIt(const std::vector<Run>& runs, int64_t size, std::optional<int64_t> whole) {
  constexpr size_t kMostRequests = 1024;
  int64_t missing = 0;
  size_t requests = 0;
  for (const Run& run : runs) {
    if (run.local) continue;
    missing += run.Cost();
    ++requests;
  }
  if (whole ? missing >= *whole : missing > size / 4 * 3) return Fail("most of the file changed");
  if (requests > kMostRequests) return Fail(std::to_string(requests) + " changed stretches");
  return {};
}

/// How many ranges are asked for ahead of the one being read, so that a far-away
/// server's round trips overlap instead of adding up. The bodies that wait hold back:
/// their transfers pause until their turn.
constexpr size_t kRangesAhead = 4;
/// A range at least this long goes over a connection of its own while it waits
/// (HttpRequest::largeBody), so that what is held back stays small.
constexpr int64_t kLargeRange = 1024 * 1024;

/// The requests for the runs to fetch, sent up to kRangesAhead runs ahead of the one
/// being read, each waiting for its headers on a thread of its own. The answers are
/// taken in the runs' order; requests still under way when it goes are cancelled.
class RangesAhead {
 public:
  using Answer = Result<std::unique_ptr<HttpResponse>>;
  /// The request for a run, made on the caller's thread when the run's turn to be sent
  /// comes (so it may name what the answers taken so far have told).
  using MakeRequest = std::function<Result<HttpRequest>(const Run&)>;

  RangesAhead(const FileFetch& fetch, std::span<const Run> runs, MakeRequest make)
      : fetch_(fetch), make_(std::move(make)) {
    for (const Run& run : runs)
      if (!run.local) fetched_.push_back(&run);
  }
  RangesAhead(const RangesAhead&) = delete;
  RangesAhead& operator=(const RangesAhead&) = delete;
  ~RangesAhead() {
    stop_.Cancel();
    pending_.clear();  // Each waits for its request to end.
  }

  /// The answer for the next run to fetch, `run` (in the runs' order); the requests of
  /// the runs after it go out meanwhile.
  Answer Take(const Run& run) {
    while (sent_ < fetched_.size() && sent_ <= taken_ + kRangesAhead) Send(*fetched_[sent_++]);
    if (taken_ >= sent_ || fetched_[taken_] != &run) return Fail("ranges taken out of order");
    ++taken_;
    std::future<Answer> answer = std::move(pending_.front());
    pending_.pop_front();
    return answer.get();
  }

 private:
  void Send(const Run& run) {
    Result<HttpRequest> request = make_(run);
    if (!request) {
      std::promise<Answer> failed;
      failed.set_value(std::unexpected(request.error()));
      pending_.push_back(failed.get_future());
      return;
    }
    pending_.push_back(std::async(std::launch::async, [this, request = std::move(*request)] {
      return fetch_.client.Get(stop_, request);
    }));
  }

  const FileFetch& fetch_;
  MakeRequest make_;
  CancelContext stop_{&fetch_.ctx};  // Outlives every answer: declared before them.
  std::vector<const Run*> fetched_;
  std::deque<std::future<Answer>> pending_;
  size_t sent_ = 0;
  size_t taken_ = 0;
};

class Builder {
 public:
  Builder(const FileFetch& fetch, const ChunkIndex& index, fs::File& out)
      : fetch_(fetch), index_(index), out_(out), events_(fetch.job) {
    events_.SetTotal(index_.size);
  }

  Status CopyLocal(fs::File& local, const Run& run) {
    TQ_TRY(local.Seek(run.source));
    int64_t left = run.length;
    while (left > 0) {
      TQ_TRY(fetch_.ctx.Check());
      const std::span<char> room = writer_.Room();
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, room.size()));
      const size_t read = TQ_TRY(local.Read(room.first(want)));
      if (read == 0) return Fail("local copy ended early");
      TQ_TRY(Hand(read));
      left -= static_cast<int64_t>(read);
    }
    return {};
  }

  /// The request for a run: its range of the file, or of the frames file for a framed
  /// run. Once the server has named its version of the file, a different one answers
  /// with all of it (200), which ends this path.
  Result<HttpRequest> RangeRequest(const Run& run) const {
    return NewUpdateRequest(UrlOf(run.framed), {.body = BodyTime::WhileMoving,
                                                .range = RangeOf(run),
                                                .ifRange = ETagOf(run.framed),
                                                .largeBody = run.Cost() >= kLargeRange});
  }

  /// One request for the ranges of `batch` (runs of one kind, in order). Its answer when
  /// the server gives them as the parts of one multipart body; nothing when it answers
  /// otherwise (one range, or the whole file), which the caller takes as the server's
  /// way with several ranges.
  Result<bool> OpenParts(const std::vector<const Run*>& batch) {
    const bool framed = batch.front()->framed;
    std::vector<ByteRange> ranges;
    for (const Run* run : batch) ranges.push_back(RangeOf(*run));
    auto request =
        TQ_TRY(NewUpdateRequest(UrlOf(framed), {.body = BodyTime::WhileMoving, .largeBody = true}));
    request.headers.push_back({"Range", RangesHeaderValue(ranges)});
    std::optional<std::string>& etag = ETagOf(framed);
    if (etag) request.headers.push_back({"If-Range", *etag});
    parts_.reset();  // Before the answer it reads goes.
    multipart_ = TQ_TRY(fetch_.client.Get(fetch_.ctx, request));
    const auto boundary = ByteRangesBoundary(FindHeader(*multipart_, "Content-Type").value_or(""));
    if (multipart_->StatusCode() != 206 || !boundary) {
      multipart_.reset();
      return false;
    }
    TQ_TRY(KeepETag(*multipart_, etag));
    parts_.emplace(*multipart_, *boundary);
    return true;
  }

  /// Reads the run from the next part of the body OpenParts opened.
  Status FetchPart(const Run& run) {
    ByteRangesBody& parts = *parts_;
    const ContentRange got = TQ_TRY(parts.NextPart());
    const ByteRange asked = RangeOf(run);
    const int64_t total = SizeOf(run.framed);
    if (got.first != asked.first || got.last != *asked.last ||
        (got.total != -1 && got.total != total))
      return Fail("multipart answer's part holds bytes " + std::to_string(got.first) + "-" +
                  std::to_string(got.last) + ", not " + asked.HeaderValue().substr(6));
    return run.framed ? ReadFrames(parts, run) : ReadRun(parts, run);
  }

  /// Reads the answer to RangeRequest(run) into the file.
  Status Fetch(const Run& run, std::unique_ptr<HttpResponse> body) {
    if (body->StatusCode() != 206)
      return Fail("range HTTP " + std::to_string(body->StatusCode()), ErrorKind::HttpStatus);
    TQ_TRY(CheckRange(*body, RangeOf(run), SizeOf(run.framed)));
    TQ_TRY(KeepETag(*body, ETagOf(run.framed)));
    return run.framed ? ReadFrames(*body, run) : ReadRun(*body, run);
  }

  /// Waits until every byte is written, and gives the new file's digest.
  Result<std::string> Finish() {
    TQ_TRY(writer_.Finish());
    return whole_.HexDigest();
  }

 private:
  /// Once the server has named its version of a file, every range must come from it.
  static Status KeepETag(const HttpResponse& body, std::optional<std::string>& known) {
    if (auto etag = StrongETag(body)) {
      if (known && *known != *etag) return Fail("the file changed on the server");
      known = std::move(etag);
    }
    return {};
  }

  // The file a run is fetched from (the frames file for a framed one): its address, its
  // size and the version the server named for it.
  const std::string& UrlOf(bool framed) const {
    return framed ? fetch_.source.frames.URL : fetch_.source.url;
  }
  int64_t SizeOf(bool framed) const { return framed ? fetch_.source.frames.Size : index_.size; }
  std::optional<std::string>& ETagOf(bool framed) { return framed ? framesETag_ : etag_; }
  const std::optional<std::string>& ETagOf(bool framed) const {
    return framed ? framesETag_ : etag_;
  }

  /// The run's bytes in the file it is fetched from.
  static ByteRange RangeOf(const Run& run) {
    if (run.framed)
      return {.first = run.frameOffset, .last = run.frameOffset + run.frameLength - 1};
    return {.first = run.offset, .last = run.offset + run.length - 1};
  }

  static Status CheckRange(const HttpResponse& body, const ByteRange& asked, int64_t total) {
    const auto header = FindHeader(body, "Content-Range");
    const auto range = ParseContentRange(header.value_or(""));
    if (!range || range->first != asked.first || range->last != asked.last ||
        (range->total != -1 && range->total != total))
      return Fail("range answered with Content-Range " + header.value_or("(none)"));
    if (body.ContentLength() >= 0 && body.ContentLength() != *asked.last - asked.first + 1)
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
      const BodyRead read = TQ_TRY(body.Read(room));
      std::span<const char> rest = room.first(read.size);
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
      TQ_TRY(Hand(read.size));
      if (read.end) break;
    }
    if (chunk != run.endChunk) return Fail("range answered with fewer bytes than asked");
    return {};
  }

  // Streams the frames of the run's chunks into the file, decoding them one by one: each
  // must take exactly its length in the index, decode to exactly its chunk and match the
  // chunk's digest.
  Status ReadFrames(HttpResponse& body, const Run& run) {
    size_t chunk = run.firstChunk;
    int64_t frameLeft = index_.chunks[chunk].frameLength;
    int64_t chunkLeft = index_.chunks[chunk].length;
    std::optional<Sha256> digest(std::in_place);
    for (bool end = false; !end;) {
      const BodyRead read = TQ_TRY(body.Read(input_));
      end = read.end;
      std::span<const char> rest(input_.data(), read.size);
      while (chunk < run.endChunk) {
        const std::string name = "chunk " + std::to_string(chunk);
        // Never more than the frame's own bytes, and one byte of room past its chunk.
        const auto frame =
            rest.first(static_cast<size_t>(std::min<int64_t>(frameLeft, rest.size())));
        const auto step = TQ_TRY(decoding_.Step(frame, static_cast<size_t>(chunkLeft) + 1));
        if (static_cast<int64_t>(step.out.size()) > chunkLeft)
          return Fail(name + " decodes to more than its length", ErrorKind::Integrity);
        digest->Update(step.out);
        chunkLeft -= static_cast<int64_t>(step.out.size());
        frameLeft -= static_cast<int64_t>(step.read);
        rest = rest.subspan(step.read);
        Made(step.out.size());
        if (step.frameEnded) {
          if (frameLeft != 0 || chunkLeft != 0)
            return Fail(name + " does not fill its frame", ErrorKind::Integrity);
          if (ChunkDigestOf(digest->Digest()) != index_.chunks[chunk].digest)
            return Fail(name + " does not match its digest", ErrorKind::Integrity);
          if (++chunk == run.endChunk) break;
          frameLeft = index_.chunks[chunk].frameLength;
          chunkLeft = index_.chunks[chunk].length;
          digest.emplace();
        } else if (step.read == 0 && step.out.empty()) {
          if (frameLeft == 0) return Fail(name + " ends before its frame does");
          break;  // The frame goes on in the next read.
        }
      }
      if (!rest.empty()) return Fail("range answered with more bytes than asked");
    }
    if (chunk != run.endChunk) return Fail("range answered with fewer bytes than asked");
    // What is decoded goes to the writer before the next run takes its rooms.
    return decoding_.Flush();
  }

  // `size` more bytes of the new file are in place (decoded into the writer's room).
  void Made(size_t size) {
    made_ += static_cast<int64_t>(size);
    if (size > 0) events_.Report(made_, made_ == index_.size);
  }

  // The first `size` bytes of the writer's room are the next bytes of the new file.
  Status Hand(size_t size) {
    TQ_TRY(writer_.Hand(size));
    Made(size);
    return {};
  }

  const FileFetch& fetch_;
  const ChunkIndex& index_;
  fs::File& out_;
  DownloadProgress events_;
  Sha256 whole_;
  // Writes and hashes the new file beside the reading; declared after the digest it feeds.
  HashingWriter writer_{out_, whole_};
  // Frames decode straight into the writer's rooms, within the window of the file's chunks.
  DecodingWriter decoding_{writer_, {.windowLogMax = FrameWindowLog(index_.size)}};
  std::vector<char> input_ = std::vector<char>(kLargestBodyRead);
  int64_t made_ = 0;
  std::optional<std::string> etag_;
  std::optional<std::string> framesETag_;
  std::unique_ptr<HttpResponse> multipart_;  // The answer OpenParts opened, and its parts.
  std::optional<ByteRangesBody> parts_;
};

/// How many ranges one request asks for at most.
constexpr size_t kRangesPerRequest = 32;

/// The fetched runs from `runs[from]` on that one request can ask for: those of its kind
/// (plain or framed) up to the first of the other kind, kRangesPerRequest at most.
std::vector<const Run*> BatchFrom(const std::vector<Run>& runs, size_t from) {
  std::vector<const Run*> batch;
  for (size_t i = from; i < runs.size() && batch.size() < kRangesPerRequest; ++i) {
    if (runs[i].local) continue;
    if (runs[i].framed != runs[from].framed) break;
    batch.push_back(&runs[i]);
  }
  return batch;
}

/// The new file written into `out`; the digest of what was written.
Result<std::string> Build(const FileFetch& fetch, fs::File& out) {
  const std::string& localCopy = fetch.job.target;
  const ChunkIndex wanted = TQ_TRY(FetchChunkIndex(fetch.ctx, fetch.client, fetch.source.chunks));
  if (HexEncode(wanted.sha256) != fetch.job.digest ||
      !ListedSize(fetch.job.file.Size).Agrees(wanted.size))
    return Fail("the chunk index describes another version of the file");
  auto localFile = TQ_TRY(fs::OpenForRead(localCopy));
  // Held only while the runs are planned.
  std::vector<Run> runs = PlanRuns(wanted, TQ_TRY(ChunkLocalCopy(localCopy, wanted.Rules())));
  ChooseFrames(runs, wanted, fetch.source);
  TQ_TRY(CheckWorthIt(runs, wanted.size, CheapestWhole(fetch.source, wanted.size)));
  Builder builder(fetch, wanted, out);
  // Several ranges a request while the server answers them as the parts of one body;
  // once it does not, one range a request, the next ones under way while one is read.
  bool severalAtOnce = true;
  size_t partsLeft = 0;
  std::optional<RangesAhead> ahead;
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    if (run.local) {
      TQ_TRY(builder.CopyLocal(*localFile, run));
      continue;
    }
    if (partsLeft == 0 && severalAtOnce) {
      const std::vector<const Run*> batch = BatchFrom(runs, i);
      const bool opened = batch.size() >= 2 && TQ_TRY(builder.OpenParts(batch));
      partsLeft = opened ? batch.size() : 0;
      severalAtOnce = partsLeft > 0;
    }
    if (partsLeft > 0) {
      TQ_TRY(builder.FetchPart(run));
      --partsLeft;
      continue;
    }
    if (!ahead)
      ahead.emplace(fetch, std::span(runs).subspan(i),
                    [&builder](const Run& r) { return builder.RangeRequest(r); });
    auto body = TQ_TRY(ahead->Take(run));
    TQ_TRY(builder.Fetch(run, std::move(body)));
  }
  return builder.Finish();
}

}  // namespace

Result<StagedContent> BuildFromChunks(const FileFetch& fetch) {
  // A part that fails goes with its destructor.
  StagedPart part = TQ_TRY(fetch.staged.Create());
  std::string built = TQ_TRY(Build(fetch, part.file()));
  TQ_TRY(part.Close());
  return StagedContent{std::move(part), std::move(built), Way::Chunks};
}

}  // namespace tq
