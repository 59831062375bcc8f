#include "update/whole_download.h"

#include <algorithm>
#include <memory>
#include <span>

#include "platform/http_ranges.h"
#include "platform/sha256.h"
#include "update/download_progress.h"
#include "update/hashing_writer.h"
#include "update/listed_size.h"
#include "update/requests.h"

namespace tq {
namespace {

/// One request for the whole file, in three steps: Open (the request, and what its
/// answer allows), Start (the part to write into) and Stream (the body into it).
class WholeDownload {
 public:
  WholeDownload(const FileFetch& fetch, std::optional<KeptPart> kept)
      : fetch_(fetch), file_(fetch.job.file), size_(file_.Size), kept_(std::move(kept)) {}

  /// Sends the request and takes its answer: a 200 starts the file afresh, a 206 that
  /// starts right after the kept part continues it. False when the kept part cannot be
  /// continued: it is gone, and a fresh request is to follow.
  Result<bool> Open() {
    UpdateRequestOptions options{.body = BodyTime::WhileMoving};
    options.largeBody = size_.KeepsParts();
    if (kept_) {
      options.range = ByteRange{.first = kept_->size};
      options.ifRange = kept_->validator;
    }
    auto request = TQ_TRY(NewUpdateRequest(fetch_.source.url, options));
    response_ = TQ_TRY_WRAP("downloading " + file_.Path, fetch_.client.Get(fetch_.ctx, request));
    const int status = response_->StatusCode();
    if (kept_ && (status == 206 || status == 416)) return TakeContinuation();
    if (status != 200)
      return Fail("downloading " + file_.Path + ": HTTP " + std::to_string(status),
                  ErrorKind::HttpStatus);
    TQ_TRY(CheckDeclaredLength(response_->ContentLength()));
    total_ = size_.ProgressTotal(response_->ContentLength());
    return true;
  }

  /// Opens the part to write into: the kept part, once its bytes are hashed again, or a
  /// new one. False when the kept part cannot be read back: it is gone.
  Result<bool> Start() {
    const StagedFile& staged = fetch_.staged;
    if (continues_) {
      if (!staged.HashKept(kept_->size, digest_)) {
        staged.Discard();
        return false;
      }
      received_ = kept_->size;
      part_ = TQ_TRY(staged.Continue());
      resumable_ = true;
      return true;
    }
    part_ = TQ_TRY(staged.Create());
    // Only large files keep a validator beside their part; a small one has none to remove.
    if (size_.KeepsParts()) {
      staged.RemoveMeta();
      // Without a validator a cut-off part could not be continued safely.
      if (auto validator = RangeValidator(*response_))
        resumable_ = staged.WriteMeta(fetch_.source.url, *validator).has_value();
    }
    return true;
  }

  /// Reads the body into the part while it is written and hashed.
  Status Stream() {
    DownloadProgress events(fetch_.job);
    events.SetTotal(total_);
    // Declared after the part, so that the worker is done with its file before it closes.
    HashingWriter writer(part_->file(), digest_);
    while (!end_) {
      const size_t filled = TQ_TRY(Fill(writer.Room(), writer, events));
      TQ_TRY(writer.Hand(filled));
    }
    TQ_TRY(writer.Finish());
    // The piece that ends the file shows once the whole file is written.
    if (endCarriedBytes_) events.Report(received_, true);
    return {};
  }

  /// The part, closed, with the digest of all its bytes.
  Result<StagedContent> Finish() {
    TQ_TRY(part_->Close());
    return StagedContent{std::move(*part_), digest_.HexDigest()};
  }

 private:
  /// A 206 (or 416) for the kept part: it goes on only from exactly where the part ends.
  Result<bool> TakeContinuation() {
    const auto range = response_->StatusCode() == 206
                           ? ParseContentRange(FindHeader(*response_, "Content-Range").value_or(""))
                           : std::nullopt;
    if (!range || range->first != kept_->size ||
        (range->total != -1 && range->last != range->total - 1)) {
      fetch_.staged.Discard();
      return false;
    }
    const int64_t rest = response_->ContentLength();
    TQ_TRY(CheckDeclaredLength(rest >= 0 ? kept_->size + rest : range->total));
    continues_ = true;
    total_ = size_.ProgressTotal(range->total > 0 ? range->total
                                 : rest >= 1      ? kept_->size + rest
                                                  : 0);
    return true;
  }

  Status CheckDeclaredLength(int64_t declared) const {
    if (size_.Admits(declared)) return {};
    return Fail("downloading " + file_.Path + ": declared length " + std::to_string(declared) +
                    " exceeds " + size_.Text(),
                ErrorKind::Integrity);
  }

  /// Fills `room` from the body; the bytes it holds. A read that delivers less than it
  /// could found the socket empty for now: what arrived goes to the file then, rather
  /// than wait in memory for a slow link.
  Result<size_t> Fill(std::span<char> room, HashingWriter& writer, DownloadProgress& events) {
    size_t filled = 0;
    bool drained = false;
    while (!end_ && !drained && filled < room.size()) {
      const std::span<char> offered = room.subspan(filled);
      auto read = response_->Read(offered);
      if (!read) return Fail(CutOff(writer, filled, read.error()));
      const auto bytes = static_cast<int64_t>(read->size);
      if (!size_.Admits(received_ + bytes))
        return Fail("reading " + file_.Path + ": body exceeds " + size_.Text(),
                    ErrorKind::Integrity);
      filled += read->size;
      received_ += bytes;
      end_ = read->end;
      drained = read->size < std::min(offered.size(), kLargestBodyRead);
      endCarriedBytes_ = end_ && bytes > 0;
      if (bytes > 0 && !end_) events.Report(received_, false);
    }
    return filled;
  }

  /// The body broke off: whatever arrived belongs in the part that the next run
  /// continues, when it can.
  Error CutOff(HashingWriter& writer, size_t filled, Error cause) {
    if (auto handed = writer.Hand(filled); !handed) return handed.error();
    if (auto finished = writer.Finish(); !finished) return finished.error();
    if (resumable_) part_->KeepForResume();
    return Error::Wrap("reading " + file_.Path, std::move(cause));
  }

  const FileFetch& fetch_;
  const ManifestFile& file_;
  const ListedSize size_;
  std::optional<KeptPart> kept_;
  // Declared before the part, so that a part that goes is removed before the body closes.
  std::unique_ptr<HttpResponse> response_;
  std::optional<StagedPart> part_;
  Sha256 digest_;
  bool continues_ = false;  // The body continues the kept part.
  bool resumable_ = false;  // A cut-off body leaves a part that the next run continues.
  int64_t total_ = 0;
  int64_t received_ = 0;
  bool end_ = false;              // The body has ended.
  bool endCarriedBytes_ = false;  // Its last read delivered bytes with the end.
};

}  // namespace

Result<StagedContent> FetchWhole(const FileFetch& fetch, std::optional<KeptPart> kept) {
  for (;;) {
    WholeDownload whole(fetch, kept);
    if (TQ_TRY(whole.Open()) && TQ_TRY(whole.Start())) {
      TQ_TRY(whole.Stream());
      return whole.Finish();
    }
    // Only a kept part can be refused, and it is gone now: once more, afresh.
    kept.reset();
  }
}

}  // namespace tq
