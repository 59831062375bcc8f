#include "update/download.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/sha256.h"
#include "update/compressed_download.h"
#include "update/delta_download.h"
#include "update/listed_size.h"
#include "update/pack_download.h"
#include "update/requests.h"
#include "update/whole_download.h"

namespace tq {
namespace {

/// A response that adds the bytes its reads deliver to a count.
class CountedResponse : public ForwardingResponse {
 public:
  CountedResponse(std::unique_ptr<HttpResponse> inner, std::atomic<int64_t>& count)
      : ForwardingResponse(std::move(inner)), count_(count) {}

  Result<BodyRead> Read(std::span<char> buf) override {
    auto read = ForwardingResponse::Read(buf);
    if (read) count_ += static_cast<int64_t>(read->size);
    return read;
  }

 private:
  std::atomic<int64_t>& count_;
};

/// A client whose bodies count what they deliver; its requests may run on several
/// threads at once.
class CountingClient : public HttpClient {
 public:
  CountingClient(HttpClient& inner, std::atomic<int64_t>& count) : inner_(inner), count_(count) {}

  Result<std::unique_ptr<HttpResponse>> Get(const CancelContext& ctx,
                                            const HttpRequest& request) override {
    auto response = TQ_TRY(inner_.Get(ctx, request));
    return std::unique_ptr<HttpResponse>(
        std::make_unique<CountedResponse>(std::move(response), count_));
  }
  TransferGate& Gate() override { return inner_.Gate(); }

 private:
  HttpClient& inner_;
  std::atomic<int64_t>& count_;
};

/// Whether `error` is the failure of a transfer (the connection, the host's answer in
/// time) rather than of the disk or of what the host served.
bool IsTransferFailure(const Error& error) {
  const ErrorKind kind = error.kind();
  return kind == ErrorKind::Other || kind == ErrorKind::Timeout || kind == ErrorKind::Connect;
}

/// What the ways are chosen by, found once, after the pack's way (which needs none of it).
struct Start {
  const FileFetch& fetch;
  /// A part an earlier run kept: only it, or the plain file continuing it, is tried.
  std::optional<KeptPart> kept = {};
  bool haveCopy = false;                 // An old copy is at the target (without a kept part).
  std::optional<Way> cheaperWhole = {};  // The compressed form of the whole file worth taking.
};

/// Finds what the ways after the pack are chosen by.
void LookAround(Start& start) {
  const FileFetch& fetch = start.fetch;
  const ListedSize size(fetch.job.file.Size);
  // Only large files leave parts behind; a run of many small ones pays nothing for it.
  if (size.KeepsParts()) fetch.staged.RemoveStale(fetch.inUse);
  if (size.KeepsParts()) start.kept = fetch.staged.FindKept(fetch.source.url);
  // A kept part is the cheaper start: nothing else is looked at.
  if (start.kept) return;
  start.haveCopy = fs::Exists(fetch.job.target);
  start.cheaperWhole = CheaperWholeForm(fetch);
}

/// A kept part that already holds the whole file: a run was cut off between the last
/// byte and the install, and no server would continue it (416).
Result<StagedContent> TakeKeptWhole(const Start& start) {
  const FileFetch& fetch = start.fetch;
  Sha256 digest;
  TQ_TRY(fetch.staged.HashKept(start.kept->size, digest));
  std::string sha256 = digest.HexDigest();
  // Any other part stays, for the plain file to continue as it is.
  if (sha256 != fetch.job.digest)
    return Fail("it holds content with SHA-256 " + sha256 + ", not " + fetch.job.digest);
  return StagedContent{fetch.staged.Adopt(), std::move(sha256), Way::KeptPart};
}

struct WayToMake {
  Way way;
  std::string_view name;  // As the support log names it.
  bool (*applies)(const Start&);
  Result<StagedContent> (*make)(const Start&);
};

// The ways a file's content is made, the cheapest first. Each but the last falls back
// to the next on any failure, and on content with another digest; the plain file
// always applies, continuing a kept part where the server agrees.
constexpr WayToMake kWays[] = {
    {Way::Pack, "pack",
     [](const Start& s) {
       return s.fetch.job.packs != nullptr && s.fetch.job.packs->Holds(s.fetch.job.index);
     },
     [](const Start& s) { return TakeFromPack(s.fetch.job); }},
    {Way::KeptPart, "kept part",
     [](const Start& s) {
       return s.kept && ListedSize(s.fetch.job.file.Size).IsWhole(s.kept->size);
     },
     TakeKeptWhole},
    {Way::Patch, "patch",
     [](const Start& s) { return s.haveCopy && !s.fetch.source.patches.empty(); },
     [](const Start& s) { return ApplyPatch(s.fetch); }},
    {Way::Chunks, "chunks",
     [](const Start& s) { return s.haveCopy && !s.fetch.source.chunks.empty(); },
     [](const Start& s) { return BuildFromChunks(s.fetch); }},
    {Way::Frames, "frames", [](const Start& s) { return s.cheaperWhole == Way::Frames; },
     [](const Start& s) { return FetchFrames(s.fetch); }},
    {Way::WholeStream, "whole stream",
     [](const Start& s) { return s.cheaperWhole == Way::WholeStream; },
     [](const Start& s) { return FetchWholeStream(s.fetch); }},
    {Way::PlainFile, "plain file", [](const Start&) { return true; },
     [](const Start& s) { return FetchWhole(s.fetch, s.kept); }},
};
constexpr const WayToMake& kLastWay = kWays[std::size(kWays) - 1];
static_assert(kLastWay.way == Way::PlainFile);

/// Why content that a way made is not used.
std::string Unused(const Result<StagedContent>& made, const std::string& digest) {
  if (!made) return made.error().message();
  return "it made content with SHA-256 " + made->sha256 + ", not " + digest;
}

}  // namespace

std::string_view NameOf(Way way) {
  const auto* entry = std::ranges::find(kWays, way, &WayToMake::way);
  return entry == std::end(kWays) ? kLastWay.name : entry->name;
}

Result<StagedContent> StageContent(const FileFetch& fetch) {
  const DownloadJob& job = fetch.job;
  Start start{.fetch = fetch};
  // A file its pack brings needs no look at the folder: the pack's way is first.
  static_assert(kWays[0].way == Way::Pack);
  bool lookedAround = false;
  const std::span<const WayToMake> fallible = std::span(kWays).first(std::size(kWays) - 1);
  for (const WayToMake& way : fallible) {
    if (way.way != Way::Pack && !std::exchange(lookedAround, true)) LookAround(start);
    if (!way.applies(start)) continue;
    auto made = way.make(start);
    if (made && made->sha256 == job.digest) return made;
    LogEvent("not using the " + std::string(way.name) + " of " + job.file.Path + ": " +
             Unused(made, job.digest));
    // A run that ended goes on with no other way.
    TQ_TRY_WRAP("downloading " + job.file.Path, fetch.ctx.Check());
  }
  if (!lookedAround) LookAround(start);
  return kLastWay.make(start);
}

FileDownload::FileDownload(DownloadJob job)
    : job_(std::move(job)), staged_(job_.target, job_.digest) {}

Result<StagedContent> FileDownload::Stage(const CancelContext& ctx, HttpClient& client,
                                          ReleaseHosts& hosts, const StagedInUse* inUse) {
  // A file its pack has brought is staged in its folder already.
  if (job_.packs == nullptr || !job_.packs->Brings(job_.index))
    TQ_TRY(fs::MkdirAll(ParentPath(job_.target), 0755));
  CountingClient counted(client, fetched_);
  const uint64_t pauses = client.Gate().Pauses();
  auto content = hosts.Stage(ctx, counted, job_, staged_, inUse);
  // A host may close a connection that a long pause kept waiting. Once resumed, the
  // file goes on once more, from the part it kept.
  if (!content && ctx.Check() && client.Gate().Pauses() != pauses &&
      IsTransferFailure(content.error())) {
    LogEvent("fetching " + job_.file.Path + " again after a pause: " + content.error().message());
    content = hosts.Stage(ctx, counted, job_, staged_, inUse);
  }
  return content;
}

Status FileDownload::Verify(const StagedContent& content) const {
  if (content.sha256 != job_.digest)
    return Fail("SHA-256 mismatch for " + job_.file.Path + ": expected " + job_.digest + ", got " +
                    content.sha256,
                ErrorKind::Integrity);
  return {};
}

Result<Installed> FileDownload::Install(StagedContent content) {
  TQ_TRY(Verify(content));
  // Renamed before its data is on the disk, a file could come back from a power cut
  // under its final name but empty.
  const std::string path = content.part.staged().path();
  TQ_TRY_WRAP("installing " + job_.file.Path, fs::FlushFiles({&path, 1}));
  return InstallFlushed(std::move(content));
}

Result<Installed> FileDownload::InstallFlushed(StagedContent content) {
  bool installed = false;
  if (job_.mayReplace) installed = TQ_TRY(content.part.InstallIfFree(job_.file.Path));
  if (!installed) {
    if (job_.mayReplace) TQ_TRY(job_.mayReplace());
    TQ_TRY(content.part.InstallFlushed(job_.file.Path));
  }
  return Done(content);
}

Installed FileDownload::Done(const StagedContent& content) const {
  // Only large files ever have a validator beside their part.
  if (ListedSize(job_.file.Size).KeepsParts()) content.part.staged().RemoveMeta();
  return Installed{content.way, fetched_.load()};
}

Status downloadAndVerify(const CancelContext& ctx, HttpClient& client, const std::string& target,
                         const std::string& expectedDigest, int64_t index, int64_t count,
                         const ManifestFile& file,
                         const std::function<void(ProgressEvent)>& progress) {
  ReleaseHosts ownAddresses;
  FileDownload download({.file = file,
                         .target = target,
                         .digest = expectedDigest,
                         .index = index,
                         .count = count,
                         .progress = progress});
  auto content = TQ_TRY(download.Stage(ctx, client, ownAddresses));
  TQ_TRY(download.Install(std::move(content)));
  return {};
}

}  // namespace tq
