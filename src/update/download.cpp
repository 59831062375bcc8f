#include "update/download.h"

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "update/compressed_download.h"
#include "update/delta_download.h"
#include "update/download_job.h"
#include "update/listed_size.h"
#include "update/staged_file.h"
#include "update/whole_download.h"

namespace tq {
namespace {

/// Content that a way which may fall back made counts only with the expected digest.
bool Verified(const std::optional<StagedContent>& content, const DownloadJob& job) {
  return content && content->sha256 == job.digest;
}

/// A kept part that already holds the whole file: a run was cut off between the last
/// byte and the install, and no server would continue it (416).
std::optional<StagedContent> KeptWhole(const FileFetch& fetch, const KeptPart& kept) {
  Sha256 digest;
  if (!fetch.staged.HashKept(kept.size, digest)) return std::nullopt;
  std::string sha256 = digest.HexDigest();
  // Any other part is continued as it is.
  if (sha256 != fetch.job.digest) return std::nullopt;
  return StagedContent{fetch.staged.Adopt(), std::move(sha256)};
}

}  // namespace

// The cheapest way that works: a kept part that is already whole; else, without a kept
// part (the cheaper start), a patch for the old copy, the chunks of the old copy, a
// compressed form of the whole file; else the whole file, continuing a kept part where
// the server agrees. Every way but the last falls back to the next on any failure,
// once; a run that ended goes on with none.
Result<StagedContent> StageContent(const FileFetch& fetch) {
  const DownloadJob& job = fetch.job;
  const FileSource& source = fetch.source;
  const ListedSize size(job.file.Size);
  // Only large files leave parts behind; a run of many small ones pays nothing for it.
  if (size.KeepsParts()) fetch.staged.RemoveStale(fetch.inUse);
  const auto kept = size.KeepsParts() ? fetch.staged.FindKept(source.url) : std::nullopt;

  if (kept && size.IsWhole(kept->size)) {
    if (auto whole = KeptWhole(fetch, *kept); Verified(whole, job)) return std::move(*whole);
  }
  if (!kept) {
    const bool haveCopy = fs::Exists(job.target);
    using Way = std::optional<StagedContent> (*)(const FileFetch&);
    const std::pair<bool, Way> ways[] = {
        {haveCopy && !source.patches.empty(), ApplyPatch},
        {haveCopy && !source.chunks.empty(), BuildFromChunks},
        {!source.frames.empty() || !source.zstd.empty(), FetchCompressedWhole},
    };
    for (const auto& [applies, way] : ways) {
      if (!applies) continue;
      if (auto made = way(fetch); Verified(made, job)) return std::move(*made);
      if (auto ended = fetch.ctx.Err()) return Wrap("downloading " + job.file.Path, *ended);
    }
  }
  return FetchWhole(fetch, kept);
}

Status VerifyContent(const DownloadJob& job, const StagedContent& content) {
  if (content.sha256 != job.digest)
    return Fail("SHA-256 mismatch for " + job.file.Path + ": expected " + job.digest + ", got " +
                    content.sha256,
                ErrorKind::Integrity);
  return {};
}

Status VerifyAndInstall(const DownloadJob& job, StagedContent content) {
  TQ_TRY(VerifyContent(job, content));
  TQ_TRY(content.part.Install(job.file.Path));
  Installed(job, content);
  return {};
}

void Installed(const DownloadJob& job, const StagedContent& content) {
  // Only large files ever have a validator beside their part.
  if (ListedSize(job.file.Size).KeepsParts()) content.part.staged().RemoveMeta();
}

Status downloadAndVerify(const CancelContext& ctx, HttpClient& client, const std::string& target,
                         const std::string& expectedDigest, int64_t index, int64_t count,
                         const ManifestFile& file,
                         const std::function<void(ProgressEvent)>& progress) {
  TQ_TRY(fs::MkdirAll(ParentPath(target), 0755));
  const DownloadJob job{.file = file,
                        .target = target,
                        .digest = expectedDigest,
                        .index = index,
                        .count = count,
                        .progress = progress};
  const StagedFile staged(target, expectedDigest);
  const FileFetch fetch{ctx, client, job, staged, FileSource::Of(file)};
  return VerifyAndInstall(job, TQ_TRY(StageContent(fetch)));
}

}  // namespace tq
