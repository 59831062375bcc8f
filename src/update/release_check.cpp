#include "update/release_check.h"

#include "base/strings.h"
#include "platform/sha256.h"
#include "release/chunk_index.h"
#include "update/listed_size.h"
#include "update/requests.h"

namespace tq {
namespace {

std::string Bytes(int64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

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
  if (response->ContentLength() < 0)
    return Fail(std::string(what) +
                " answers without a size and serves no ranges (tqctl verify --deep downloads it)");
  return response->ContentLength();
}

Status CheckSize(const CancelContext& ctx, HttpClient& client, const ManifestFile& file) {
  // Without a listed size there is nothing to compare: the file need only answer.
  if (!file.Size) {
    TQ_TRY(ServedSize(ctx, client, file.URL, file.Path));
    return {};
  }
  if (*file.Size == 0) {
    auto response = TQ_TRY(Ask(ctx, client, file.URL, {}, file.Path));
    TQ_TRY(RequireOk(*response, file.Path, file.URL));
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
  if (file.Size && got < *file.Size)
    return Fail(file.Path + " answers with " + Bytes(got) + ", not the listed " + Bytes(*file.Size),
                ErrorKind::Integrity);
  const std::string sha256 = digest.HexDigest();
  if (sha256 != file.SHA256)
    return Fail(file.Path + " has the SHA-256 " + sha256 + ", not the listed " + file.SHA256,
                ErrorKind::Integrity);
  return {};
}

Status CheckChunkIndex(const CancelContext& ctx, HttpClient& client, const ManifestFile& file,
                       CheckDepth depth) {
  const std::string what = "chunk index of " + file.Path;
  if (depth == CheckDepth::Sizes) {
    TQ_TRY(ServedSize(ctx, client, file.Chunks, what));
    return {};
  }
  auto response = TQ_TRY(Ask(ctx, client, file.Chunks, {}, what));
  TQ_TRY(RequireOk(*response, what, file.Chunks));
  const std::string bytes = TQ_TRY(ReadWholeBody(*response, kChunkIndexLimit, what));
  const ChunkIndex index = TQ_TRY_WRAP(what, DecodeChunkIndex(bytes));
  if (!ListedSize(file.Size).Agrees(index.size) || HexEncode(index.sha256) != file.SHA256)
    return Fail(what + " describes another file (" + Bytes(index.size) + ", SHA-256 " +
                    HexEncode(index.sha256) + ")",
                ErrorKind::Integrity);
  return {};
}

}  // namespace

Status CheckServedFile(const CancelContext& ctx, HttpClient& client, const ManifestFile& file,
                       CheckDepth depth) {
  if (depth == CheckDepth::Sizes)
    TQ_TRY(CheckSize(ctx, client, file));
  else
    TQ_TRY(CheckContent(ctx, client, file));
  if (!file.Chunks.empty()) TQ_TRY(CheckChunkIndex(ctx, client, file, depth));
  // The compressed forms and patches answer with their listed sizes; a launcher that
  // finds one broken falls back to the plain file, so a broken one only costs players
  // bytes, which is what verify is for.
  for (const auto& [form, name] : {std::pair{&file.Frames, "frames"}, {&file.Zstd, "zstd form"}}) {
    if (form->empty()) continue;
    const ManifestFile served{.Path = std::string(name) + " of " + file.Path,
                              .URL = form->URL,
                              .SHA256 = {},
                              .Size = form->Size};
    TQ_TRY(CheckSize(ctx, client, served));
  }
  for (const FilePatch& patch : file.Patches) {
    const ManifestFile served{.Path = "patch of " + file.Path + " from " + patch.From.substr(0, 16),
                              .URL = patch.URL,
                              .SHA256 = patch.SHA256,
                              .Size = patch.Size};
    TQ_TRY(depth == CheckDepth::Sizes ? CheckSize(ctx, client, served)
                                      : CheckContent(ctx, client, served));
  }
  return {};
}

}  // namespace tq
