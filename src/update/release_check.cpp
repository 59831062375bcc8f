/*
 * Checks what a host serves for one manifest file against what the manifest lists, in its plain
 * form, chunk index, compressed forms and patches. CheckServedFile takes these in turn, passes
 * over a form without a URL and returns the first failure. At CheckDepth::Sizes the helpers look
 * at sizes without reading whole files; at the deeper setting they download each body and hash it
 * piece by piece, decoding where needed, and write nothing to disk. A compressed form or patch is
 * recast by AsFile as a manifest file of its own, so that the plain checks serve it too.
 * Contradictions of the listing fail with ErrorKind::Integrity.
 */
#include "update/release_check.h"

#include <vector>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "platform/zstd_codec.h"
#include "release/chunk_index.h"
#include "release/compressed_forms.h"
#include "update/listed_size.h"
#include "update/requests.h"

namespace tq {
namespace {

std::string Bytes(int64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// A listed digest as the launcher compares it.
std::string Listed(const std::string& sha256) { return AsciiLower(TrimSpace(sha256)); }

// Prefixes a failed Get with `what`, but does not look at the status: each caller has to judge the
// response before it uses the body.
Result<std::unique_ptr<HttpResponse>> Ask(const CancelContext& ctx, HttpClient& client,
                                          const std::string& url,
                                          const UpdateRequestOptions& options,
                                          std::string_view what) {
  auto request = TQ_TRY(NewUpdateRequest(url, options));
  return TQ_TRY_WRAP(std::string(what), client.Get(ctx, request));
}

// The size the server gives for the whole of `url`, asking for its first byte.
Result<int64_t> ServedSize(const CancelContext& ctx, HttpClient& client, const std::string& url,
                           std::string_view what) {
  // A server that honours the range answers 206 with, say, `bytes 0-0/5000`, and 5000 is the size.
  // One that ignores it answers with the whole file, whose Content-Length is the size, so both
  // kinds can be checked without downloading the file.
  auto response = TQ_TRY(Ask(ctx, client, url, {.range = ByteRange{.first = 0, .last = 0}}, what));
  if (response->StatusCode() == 206) {
    const auto range = ParseContentRange(FindHeader(*response, "Content-Range").value_or(""));
    if (!range || range->total < 0)
      return Fail(std::string(what) + " answers a range without saying its whole size (from " +
                  url + ")");
    // The byte asked for is read, so that the connection serves the next question (a
    // release may have 100,000 files) instead of being closed with a body unread.
    (void)ReadWholeBody(*response, 1, what);
    return range->total;
  }
  TQ_TRY(RequireOk(*response, what, url));
  // A negative length means that the server named none, and without a 206 there is no other place
  // to learn the size from.
  if (response->ContentLength() < 0)
    return Fail(std::string(what) +
                " answers without a size and serves no ranges (tqctl verify --deep downloads it)");
  return response->ContentLength();
}

Status CheckSize(const CancelContext& ctx, HttpClient& client, const ManifestFile& file) {
  // Without a listed size there is nothing to compare: the file need only answer.
  if (!file.Size) {
    // The size is dropped but a failure still counts, so a file without a listed size fails here
    // too when its server names none.
    TQ_TRY(ServedSize(ctx, client, file.URL, file.Path));
    return {};
  }
  // An empty file has no first byte to ask a range for, so it is requested whole.
  if (*file.Size == 0) {
    auto response = TQ_TRY(Ask(ctx, client, file.URL, {}, file.Path));
    TQ_TRY(RequireOk(*response, file.Path, file.URL));
    // With a limit of 0 a single body byte makes the read fail as Refused, which becomes an
    // Integrity failure below. Other errors, such as a broken connection, pass through unchanged.
    auto body = ReadWholeBody(*response, 0, file.Path);
    if (!body && body.error().kind() == ErrorKind::Refused)
      return Fail(file.Path + " answers with bytes, not as the empty file listed",
                  ErrorKind::Integrity);
    return body ? Status() : Fail(body.error());
  }
  const int64_t served = TQ_TRY(ServedSize(ctx, client, file.URL, file.Path));
  if (served != *file.Size)
    return Fail(
        file.Path + " answers with " + Bytes(served) + ", not the listed " + Bytes(*file.Size),
        ErrorKind::Integrity);
  return {};
}

Status CheckContent(const CancelContext& ctx, HttpClient& client, const ManifestFile& file) {
  auto response = TQ_TRY(Ask(ctx, client, file.URL, {.body = BodyTime::WhileMoving}, file.Path));
  TQ_TRY(RequireOk(*response, file.Path, file.URL));
  const int64_t most = file.Size.value_or(kUnlistedSizeLimit);
  // The bound lies one byte above the limit so that an oversized body can be told from an exact
  // one: with 10 bytes listed, an eleventh makes `got` exceed `most`.
  BoundedBody body(*response, static_cast<size_t>(most) + 1);
  Sha256 digest;
  int64_t got = 0;
  for (;;) {
    const std::string_view piece = TQ_TRY_WRAP("reading " + file.Path, body.Next());
    if (piece.empty()) break;
    got += static_cast<int64_t>(piece.size());
    digest.Update(piece);
  }
  if (got > most)
    return Fail(file.Path + " answers with more than " + ListedSize(file.Size).Text(),
                ErrorKind::Integrity);
  // Both length checks come before the digest, so that a cut or overlong body is reported by its
  // size and not as a digest mismatch.
  if (file.Size && got < *file.Size)
    return Fail(file.Path + " answers with " + Bytes(got) + ", not the listed " + Bytes(*file.Size),
                ErrorKind::Integrity);
  const std::string sha256 = digest.HexDigest();
  if (sha256 != Listed(file.SHA256))
    return Fail(
        file.Path + " has the SHA-256 " + sha256 + ", not the listed " + Listed(file.SHA256),
        ErrorKind::Integrity);
  return {};
}

Status CheckChunkIndex(const CancelContext& ctx, HttpClient& client, const ManifestFile& file,
                       const std::string& url, CheckDepth depth) {
  const std::string what = "chunk index of " + file.Path;
  if (depth == CheckDepth::Sizes) {
    // The manifest entry gives no size for the index itself, so at this depth it need only answer
    // with one.
    TQ_TRY(ServedSize(ctx, client, url, what));
    return {};
  }
  auto response = TQ_TRY(Ask(ctx, client, url, {}, what));
  TQ_TRY(RequireOk(*response, what, url));
  const std::string bytes = TQ_TRY(ReadWholeBody(*response, kChunkIndexLimit, what));
  const ChunkIndex index = TQ_TRY_WRAP(what, DecodeChunkIndex(bytes));
  // The index carries the size and digest of the file it splits; both must match the manifest, or
  // it belongs to other content.
  if (!ListedSize(file.Size).Agrees(index.size) || HexEncode(index.sha256) != Listed(file.SHA256))
    return Fail(what + " describes another file (" + Bytes(index.size) + ", SHA-256 " +
                    HexEncode(index.sha256) + ")",
                ErrorKind::Integrity);
  return {};
}

/// A compressed form of a file as verify decodes it.
struct Encoded {
  std::string what;  // "frames of data/a.mpq"
  std::string url;
  int64_t size = 0;
  std::string sha256 = {};  // Its own listed digest, when it has one.
  ZstdDecoderOptions decoding = {};
};

/// What decoding a form made: its own digest, and the digest and length of the output.
struct Decoded {
  std::string own;
  std::string made;
  int64_t length = 0;
  // Whether the last decoder step that moved any data ended a frame; stays false when no step did.
  bool atFrameEnd = false;
};

/// Feeds the body of `encoded` (never past its listed size) through the decoder, never
/// letting it make more than `most` bytes.
Result<Decoded> Decode(HttpResponse& response, const Encoded& encoded, int64_t most) {
  BoundedBody body(response, static_cast<size_t>(encoded.size) + 1);
  ZstdDecoder decoder(encoded.decoding);
  std::vector<char> out(64 * 1024);
  Sha256 own;
  Sha256 made;
  Decoded decoded;
  int64_t received = 0;
  for (;;) {
    const std::string_view piece = TQ_TRY_WRAP("reading " + encoded.what, body.Next());
    if (piece.empty()) break;
    received += static_cast<int64_t>(piece.size());
    // Checked before the piece is hashed or decoded, so bytes beyond the listed size never reach
    // the decoder.
    if (received > encoded.size)
      return Fail(encoded.what + " answers with more than the listed " + Bytes(encoded.size),
                  ErrorKind::Integrity);
    own.Update(piece);
    // Runs until a step neither reads nor writes, not merely until the input is used up: one small
    // piece can decode to far more than the 64 KiB buffer. If it makes 200 KiB, at least four
    // steps are needed, and the later ones may have no input left.
    for (std::span<const char> in(piece.data(), piece.size());;) {
      const ZstdStep step = TQ_TRY_WRAP(encoded.what, decoder.Decode(in, out));
      if (step.read == 0 && step.written == 0) break;
      in = in.subspan(step.read);
      decoded.length += static_cast<int64_t>(step.written);
      // Tested after each step, so the output passes `most` by at most one buffer before decoding
      // stops.
      if (decoded.length > most)
        return Fail(encoded.what + " decodes to more than " + Bytes(most), ErrorKind::Integrity);
      made.Update(std::string_view(out.data(), step.written));
      decoded.atFrameEnd = step.frameEnded;
    }
  }
  if (received < encoded.size)
    return Fail(encoded.what + " answers with " + Bytes(received) + ", not the listed " +
                    Bytes(encoded.size),
                ErrorKind::Integrity);
  decoded.own = own.HexDigest();
  decoded.made = made.HexDigest();
  return decoded;
}

/// Downloads `encoded` and decodes it: it must have its own listed digest, if any, and
/// make exactly `file`.
Status CheckDecodes(const CancelContext& ctx, HttpClient& client, const ManifestFile& file,
                    const Encoded& encoded) {
  auto response =
      TQ_TRY(Ask(ctx, client, encoded.url, {.body = BodyTime::WhileMoving}, encoded.what));
  TQ_TRY(RequireOk(*response, encoded.what, encoded.url));
  const ListedSize size(file.Size);
  const Decoded decoded = TQ_TRY(Decode(*response, encoded, size.Most()));
  if (!encoded.sha256.empty() && decoded.own != Listed(encoded.sha256))
    return Fail(encoded.what + " has the SHA-256 " + decoded.own + ", not the listed " +
                    Listed(encoded.sha256),
                ErrorKind::Integrity);
  // Output that ends early in a frame is caught here even when the encoded bytes had the listed
  // length.
  if (!decoded.atFrameEnd)
    return Fail(encoded.what + " ends inside a zstd frame", ErrorKind::Integrity);
  if (!size.Agrees(decoded.length))
    return Fail(encoded.what + " decodes to " + Bytes(decoded.length) + ", not " + size.Text(),
                ErrorKind::Integrity);
  if (decoded.made != Listed(file.SHA256))
    return Fail(encoded.what + " decodes to content with the SHA-256 " + decoded.made +
                    ", not the listed " + Listed(file.SHA256),
                ErrorKind::Integrity);
  return {};
}

// The form as CheckSize and CheckContent see a file of its own.
ManifestFile AsFile(std::string what, const std::string& url, int64_t size, std::string sha256) {
  return {.Path = std::move(what), .URL = url, .SHA256 = std::move(sha256), .Size = size};
}

Status CheckCompressedForm(const CancelContext& ctx, HttpClient& client, const ManifestFile& file,
                           const CompressedForm& form, bool frames, CheckDepth depth) {
  const std::string what = std::string(frames ? "frames" : "zstd form") + " of " + file.Path;
  // The digest stays empty because CheckSize does not read it.
  if (depth == CheckDepth::Sizes)
    return CheckSize(ctx, client, AsFile(what, form.URL, form.Size, ""));
  // The decoder refuses a frame that needs a larger window than this. The limit for frames follows
  // from the file's size, while the whole stream has a fixed one.
  const int windowLog =
      frames ? FrameWindowLog(ListedSize(file.Size).Most()) : kWholeStreamWindowLogMax;
  return CheckDecodes(
      ctx, client, file,
      {.what = what, .url = form.URL, .size = form.Size, .decoding = {.windowLogMax = windowLog}});
}

Status CheckPatch(const CancelContext& ctx, HttpClient& client, const ManifestFile& file,
                  const FilePatch& patch, const CheckOptions& options) {
  const std::string what = "patch of " + file.Path + " from " + patch.From.substr(0, 16);
  const ManifestFile served = AsFile(what, patch.URL, patch.Size, patch.SHA256);
  if (options.depth == CheckDepth::Sizes) return CheckSize(ctx, client, served);
  // Without a callback, or when it returns an empty path, there is no old copy to decode against.
  const std::string old = options.oldCopies ? options.oldCopies(file, patch) : "";
  // Without the file it was made from, a patch can only be checked as bytes.
  if (old.empty() || !file.Size) return CheckContent(ctx, client, served);
  // `bytes` is only a view into this mapping and serves as the decoder's prefix, so `reference`
  // must live until CheckDecodes returns.
  auto reference = TQ_TRY_WRAP(what, fs::MapForRead(old));
  const std::span<const char> bytes = reference->Bytes();
  return CheckDecodes(
      ctx, client, file,
      {.what = what,
       .url = patch.URL,
       .size = patch.Size,
       .sha256 = patch.SHA256,
       .decoding = {.windowLogMax = PatchWindowLog(static_cast<int64_t>(bytes.size()), *file.Size),
                    .prefix = bytes}});
}

}  // namespace

Status CheckServedFile(const CancelContext& ctx, HttpClient& client, const ManifestFile& file,
                       const FileSource& source, const CheckOptions& options) {
  if (!source.url.empty()) {
    // The checks take the address from the entry itself, so a copy is pointed at this source while
    // the listed size and digest stay as they are.
    ManifestFile here = file;
    here.URL = source.url;
    TQ_TRY(options.depth == CheckDepth::Sizes ? CheckSize(ctx, client, here)
                                              : CheckContent(ctx, client, here));
  }
  if (!source.chunks.empty())
    TQ_TRY(CheckChunkIndex(ctx, client, file, source.chunks, options.depth));
  // A launcher that finds a form broken falls back to the plain file, so a broken one
  // only costs players bytes and time, which is what verify is for.
  if (!source.frames.empty())
    TQ_TRY(CheckCompressedForm(ctx, client, file, source.frames, true, options.depth));
  if (!source.zstd.empty())
    TQ_TRY(CheckCompressedForm(ctx, client, file, source.zstd, false, options.depth));
  for (const FilePatch& patch : source.patches)
    if (!patch.URL.empty()) TQ_TRY(CheckPatch(ctx, client, file, patch, options));
  return {};
}

}  // namespace tq
