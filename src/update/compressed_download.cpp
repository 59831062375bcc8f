#include "update/compressed_download.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "release/compressed_forms.h"
#include "update/decoding_writer.h"
#include "update/download_progress.h"
#include "update/hashing_writer.h"
#include "update/in_place_decoding.h"
#include "update/listed_size.h"
#include "update/requests.h"

namespace tq {
namespace {

/// One compressed form to fetch and decode.
struct Encoded {
  std::string what;  // For messages: "patch", "zstd stream", "frames file".
  const std::string& url;
  int64_t size = 0;         // Its body is exactly this long.
  std::string sha256 = {};  // Its own digest, when one is listed.
  ZstdDecoderOptions decoding;
  /// Decoded straight into the staged part's mapping (only with a listed size).
  bool inPlace = false;
};

/// The answer for `encoded`, its declared length checked against the listed one.
Result<std::unique_ptr<HttpResponse>> Request(const FileFetch& fetch, const Encoded& encoded) {
  auto request = TQ_TRY(NewUpdateRequest(encoded.url, {.body = BodyTime::WhileMoving}));
  auto body = TQ_TRY(fetch.client.Get(fetch.ctx, request));
  TQ_TRY(RequireOk(*body, encoded.what, encoded.url));
  if (body->ContentLength() >= 0 && body->ContentLength() != encoded.size)
    return Fail(encoded.what + " declares " + std::to_string(body->ContentLength()) +
                " bytes, not the " + std::to_string(encoded.size) + " listed");
  return body;
}

/// Decoding through a HashingWriter's buffers into the staged part, with the window
/// the decoder keeps: for the frames file, whose windows are a chunk's.
class Streamed {
 public:
  Streamed(fs::File& out, const ZstdDecoderOptions& options)
      : writer_(out, whole_), decoding_(writer_, options) {}

  Result<ZstdStep> Step(std::span<const char> in, size_t most) {
    const auto piece = TQ_TRY(decoding_.Step(in, most));
    return ZstdStep{piece.read, piece.out.size(), piece.frameEnded};
  }
  Result<std::string> Finish() {
    TQ_TRY(decoding_.Finish());
    return whole_.HexDigest();
  }

 private:
  Sha256 whole_;
  // Declared after the digest it feeds, so that its worker is done before the digest goes.
  HashingWriter writer_;
  DecodingWriter decoding_;
};

/// Decoding in place into the staged part's mapping, which holds all of the file: for
/// the whole stream and patches, whose windows are as large as the file.
class InPlace {
 public:
  InPlace(std::unique_ptr<fs::WritableMapping> mapping, const ZstdDecoderOptions& options)
      : mapping_(std::move(mapping)), decoding_(mapping_->Bytes(), options) {}

  /// The room is the mapping's: output past it fails.
  Result<ZstdStep> Step(std::span<const char> in, size_t) { return decoding_.Step(in); }
  Result<std::string> Finish() { return decoding_.Finish(); }

 private:
  std::unique_ptr<fs::WritableMapping> mapping_;
  // Declared after the mapping, so that its digest thread is done before the unmapping.
  InPlaceDecoding decoding_;
};

/// Streams `body` (the form `encoded`) through `output`; the digest of what was decoded.
/// Its progress counts the bytes of the file made.
template <typename Output>
Result<std::string> Pump(const FileFetch& fetch, const Encoded& encoded, HttpResponse& body,
                         Output& output) {
  const ListedSize size(fetch.job.file.Size);
  DownloadProgress events(fetch.job);
  events.SetTotal(size.ProgressTotal(0));
  Sha256 own;
  BoundedBody reader(body, static_cast<size_t>(encoded.size) + 1);
  int64_t received = 0;
  int64_t made = 0;
  bool atFrameEnd = false;
  for (;;) {
    const std::string_view piece = TQ_TRY(reader.Next());
    if (piece.empty()) break;
    received += static_cast<int64_t>(piece.size());
    if (received > encoded.size) return Fail(encoded.what + " is longer than listed");
    own.Update(piece);
    std::span<const char> in(piece.data(), piece.size());
    for (;;) {
      // One byte of room past the file's end shows a form that decodes to more.
      const auto most = static_cast<size_t>(
          std::min<int64_t>(size.Most() - made + 1, std::numeric_limits<int32_t>::max()));
      const ZstdStep step = TQ_TRY(output.Step(in, most));
      made += static_cast<int64_t>(step.written);
      if (!size.Admits(made))
        return Fail(encoded.what + " decodes to more than " + size.Text(), ErrorKind::Integrity);
      in = in.subspan(step.read);
      if (step.read == 0 && step.written == 0) break;
      atFrameEnd = step.frameEnded;
      if (step.written > 0) events.Report(made, false);
    }
    if (!in.empty()) return Fail(encoded.what + " stopped decoding");
  }
  if (received != encoded.size) return Fail(encoded.what + " is shorter than listed");
  if (!atFrameEnd) return Fail(encoded.what + " ends inside a frame");
  if (!size.Agrees(made))
    return Fail(encoded.what + " decodes to " + std::to_string(made) + " bytes, not " +
                size.Text());
  if (!encoded.sha256.empty() && own.HexDigest() != encoded.sha256)
    return Fail(encoded.what + " does not match its SHA-256", ErrorKind::Integrity);
  std::string sha256 = TQ_TRY(output.Finish());
  events.Report(made, true);
  return sha256;
}

/// The file `encoded` decodes to, written into `out`; the digest of what was written.
/// In place needs the file's listed size, which the mapping is made with once the
/// server has answered.
Result<std::string> Decode(const FileFetch& fetch, const Encoded& encoded, fs::File& out) {
  auto body = TQ_TRY(Request(fetch, encoded));
  if (encoded.inPlace) {
    InPlace output(TQ_TRY(out.MapForWrite(*fetch.job.file.Size)), encoded.decoding);
    return Pump(fetch, encoded, *body, output);
  }
  Streamed output(out, encoded.decoding);
  return Pump(fetch, encoded, *body, output);
}

/// The file made by decoding `encoded` into a new staged part, by `way`.
Result<StagedContent> Stage(const FileFetch& fetch, const Encoded& encoded, Way way) {
  // A part that fails goes with its destructor.
  StagedPart part = TQ_TRY(fetch.staged.Create());
  std::string made = TQ_TRY(Decode(fetch, encoded, part.file()));
  TQ_TRY(part.Close());
  return StagedContent{std::move(part), std::move(made), way};
}

/// The patch of the entry that applies to the local copy at `target`, which the run may
/// have hashed already (`copy`).
Result<const FilePatch*> PatchFor(const std::vector<FilePatch>& patches, const std::string& target,
                                  const std::optional<KnownCopy>& copy) {
  auto kind = fs::EntryKindAt(target);
  if (!kind || *kind != fs::EntryKind::File) return Fail("the local copy is no plain file");
  // Read to find its patch, so that a copy no patch applies to is never mapped; a copy
  // still as the run found it is not read twice.
  std::string have;
  if (auto now = fs::StampOf(target); copy && now && *now == copy->stamp)
    have = copy->sha256;
  else
    have = TQ_TRY(FileSHA256(target));
  const auto applies = [&](const FilePatch& p) {
    return p.Size > 0 && AsciiLower(TrimSpace(p.From)) == have;
  };
  const auto patch = std::ranges::find_if(patches, applies);
  if (patch == patches.end()) return Fail("none is for the local copy's SHA-256 " + have);
  return &*patch;
}

}  // namespace

Result<StagedContent> ApplyPatch(const FileFetch& fetch) {
  const DownloadJob& job = fetch.job;
  // The window a patch may ask for depends on the size of the file it makes.
  if (!job.file.Size || *job.file.Size < 0) return Fail("the entry lists no size");
  const FilePatch* patch = TQ_TRY(PatchFor(fetch.source.patches, job.target, job.copy));
  // Mapped, not read: the old copy is the patch's reference, which it refers to anywhere.
  // Should the copy change meanwhile, the result no longer has the entry's digest.
  auto old = TQ_TRY(fs::MapForRead(job.target));
  const std::span<const char> reference = old->Bytes();
  const Encoded encoded{.what = "patch",
                        .url = patch->URL,
                        .size = patch->Size,
                        .sha256 = AsciiLower(TrimSpace(patch->SHA256)),
                        .decoding = {.windowLogMax = PatchWindowLog(
                                         static_cast<int64_t>(reference.size()), *job.file.Size),
                                     .prefix = reference},
                        .inPlace = true};
  return Stage(fetch, encoded, Way::Patch);
}

std::optional<Way> CheaperWholeForm(const FileFetch& fetch) {
  const ListedSize size(fetch.job.file.Size);
  const CompressedForm& frames = fetch.source.frames;
  const CompressedForm& stream = fetch.source.zstd;
  // A whole stream's window is as large as the file: it is only ever decoded in place,
  // which needs the file's size. The frames' windows are a chunk's.
  const CompressedForm* best = frames.empty() ? nullptr : &frames;
  if (!stream.empty() && size.Listed() && (!best || stream.Size < best->Size)) best = &stream;
  // Without a listed size there is nothing to compare with: a compressed form is taken.
  if (!best || (size.Listed() && best->Size >= size.Most())) return std::nullopt;
  return best == &frames ? Way::Frames : Way::WholeStream;
}

Result<StagedContent> FetchFrames(const FileFetch& fetch) {
  const CompressedForm& frames = fetch.source.frames;
  const Encoded encoded{
      .what = "frames file",
      .url = frames.URL,
      .size = frames.Size,
      .decoding = {.windowLogMax = FrameWindowLog(ListedSize(fetch.job.file.Size).Most())}};
  return Stage(fetch, encoded, Way::Frames);
}

Result<StagedContent> FetchWholeStream(const FileFetch& fetch) {
  const CompressedForm& stream = fetch.source.zstd;
  if (!ListedSize(fetch.job.file.Size).Listed()) return Fail("the entry lists no size");
  const Encoded encoded{.what = "zstd stream",
                        .url = stream.URL,
                        .size = stream.Size,
                        .decoding = {.windowLogMax = kWholeStreamWindowLogMax},
                        .inPlace = true};
  return Stage(fetch, encoded, Way::WholeStream);
}

}  // namespace tq
