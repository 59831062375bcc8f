/*
 * Describes the files of a release as manifest entries and, when a chunks folder is set, writes
 * their chunk indexes, compressed forms and patches. Work goes in two rounds on one queue: the
 * first digests each file, finds whether an earlier entry already has its content and plans its
 * patches; the second makes the streams this calls for. Each file's state sits in its own plan,
 * which the jobs fill in through separate fields. Once both rounds have ended, one thread goes
 * through the plans in the files' order, keeps the forms that pay and builds the manifest.
 */
#include "release/file_forms.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "release/chunk_index.h"
#include "release/core_queue.h"
#include "release/publisher.h"

namespace tq {
namespace {

// Threads a stream of `size` bytes keeps busy: zstd cuts a long-window stream at level
// 19 into jobs of about 64 MiB, and a frames file's chunks spread over any number.
constexpr int64_t kStreamJobBytes = int64_t{64} << 20;
constexpr int64_t kFramesJobBytes = int64_t{1} << 20;

// Rounds up, so 200 MiB at 64 MiB per thread weighs 4 and an empty file still weighs 1. The upper
// bound keeps the result within an int; the queue cuts it further to its own threads.
int WeightOf(int64_t size, int64_t perThread) {
  return static_cast<int>(std::clamp<int64_t>((size + perThread - 1) / perThread, 1, 1 << 10));
}

struct PlannedPatch {
  std::string fromFile;
  std::string from;  // The SHA-256 of the content at fromFile.
  WrittenFile made = {};
};

// What is known and made of one file as the work goes on.
struct FilePlan {
  // Points into the caller's vector, which has to outlive the plan.
  const ReleaseContent* content = nullptr;
  ManifestFile entry;
  ChunkIndex index;
  bool compresses = false;
  // The entry was copied from an earlier one: its index, frames and whole stream are not made
  // again, though patches it lacks still are.
  bool reused = false;
  WrittenFile frames = {};
  WrittenFile whole = {};
  std::vector<PlannedPatch> patches;
  // Raised while jobs are planned, before the queue runs them, and lowered under the Tally's lock
  // afterwards.
  int jobsLeft = 0;
};

// The earlier entries by digest, each with the patches of every entry of that digest.
class EarlierForms {
 public:
  // The first entry of a digest wins for everything but patches. With patches from A in one entry
  // and from A and B in a second, the result holds the first's A and the second's B.
  explicit EarlierForms(const std::vector<ManifestFile>& entries) {
    for (const ManifestFile& e : entries) {
      auto [at, added] = byDigest_.try_emplace(AsciiLower(TrimSpace(e.SHA256)), e);
      if (added) continue;
      for (const FilePatch& p : e.Patches)
        if (std::ranges::none_of(at->second.Patches,
                                 [&](const FilePatch& q) { return q.From == p.From; }))
          at->second.Patches.push_back(p);
    }
  }
  // The digest must be in lower case, as the keys are. The map does not change after construction,
  // so jobs may call this at once and keep the pointer.
  const ManifestFile* Find(const std::string& sha256) const {
    auto at = byDigest_.find(sha256);
    return at == byDigest_.end() ? nullptr : &at->second;
  }

 private:
  std::map<std::string, ManifestFile> byDigest_;
};

std::string PatchSuffix(const std::string& from) { return "." + from.substr(0, 16) + ".patch"; }

Status WriteChunkIndex(const std::string& path, const ChunkIndex& index) {
  TQ_TRY(fs::MkdirAll(ParentPath(path), 0755));
  const auto file = TQ_TRY(fs::CreateTruncate(path, 0644));
  TQ_TRY(file->Write(EncodeChunkIndex(index)));
  // Closing can fail too, so its status is the result rather than being dropped.
  return file->Close();
}

// Counts what has been done and tells it, one call at a time.
class Tally {
 public:
  Tally(const ReleaseInfo& info, size_t files) : info_(info) { progress_.files = files; }

  void AddWork(int64_t bytes) {
    std::lock_guard lock(mu_);
    progress_.bytes += bytes;
  }
  // A file with three jobs counts as done at the third call, whichever job that is. A job that
  // fails never gets here.
  void JobDone(FilePlan& plan, int64_t bytes) {
    std::lock_guard lock(mu_);
    progress_.bytesDone += bytes;
    if (--plan.jobsLeft <= 0) ++progress_.filesDone;
    Tell();
  }
  void FileDone() {
    std::lock_guard lock(mu_);
    ++progress_.filesDone;
    Tell();
  }

 private:
  // Needs mu_ held, which is what keeps the calls apart; a slow callback therefore holds up the
  // jobs that finish meanwhile.
  void Tell() {
    if (info_.progress) info_.progress(progress_);
  }

  const ReleaseInfo& info_;
  std::mutex mu_;
  DescribeProgress progress_;
};

class Describer {
 public:
  Describer(const std::vector<ReleaseContent>& files, const ReleaseInfo& info)
      : info_(info),
        earlier_(info.earlierForms),
        tally_(info, files.size()),
        queue_(info.compression.threads) {
    for (const ReleaseContent& c : files) {
      plans_.push_back(std::make_unique<FilePlan>());
      plans_.back()->content = &c;
    }
  }

  Result<DescribedRelease> Run() {
    // First every file is looked at (digest, chunks, what to make), then the streams
    // are made, so that the largest of all starts first.
    for (auto& plan : plans_)
      queue_.Add(fs::FileSize(plan->content->file).value_or(0), 1,
                 [this, p = plan.get()](int) { return LookAt(*p); });
    // Planning the streams needs each file's digest, reuse and patches, so this round has to end
    // first; a failure in it returns before any stream is made.
    TQ_TRY(queue_.Run());
    if (info_.alongside) {
      // A copy that is gone before the queue runs again, so a job added by the callback must not
      // refer to it. Such jobs share the second round with the streams and are ordered with them
      // by cost.
      std::vector<ManifestFile> entries;
      for (const auto& plan : plans_) entries.push_back(plan->entry);
      info_.alongside(entries, queue_);
    }
    for (auto& plan : plans_) PlanStreams(*plan);
    TQ_TRY(queue_.Run());
    DescribedRelease out;
    for (auto& plan : plans_) {
      TQ_TRY(Finish(*plan, out.written));
      // Moved only after Finish, which still edits the entry.
      out.manifest.Files.push_back(std::move(plan->entry));
      out.reused.push_back(plan->reused);
    }
    return out;
  }

 private:
  bool Chunked() const { return !info_.chunksDir.empty(); }
  std::string FormsBase(const FilePlan& plan) const {
    return JoinPath({info_.chunksDir, plan.content->path});
  }
  std::string FormURL(const FilePlan& plan, std::string_view suffix) const {
    return ReleaseFileURL(info_.chunksBaseURL, plan.content->path + std::string(suffix));
  }

  Status LookAt(FilePlan& plan) {
    const ReleaseContent& c = *plan.content;
    plan.entry = {.Path = c.path,
                  .URL = ReleaseFileURL(info_.baseURL, c.path),
                  .SHA256 = {},
                  .Size = {},
                  .Chunks = {}};
    if (!Chunked()) {
      plan.entry.SHA256 = TQ_TRY(FileSHA256(c.file));
      plan.entry.Size = TQ_TRY(fs::FileSize(c.file));
      return {};
    }
    auto mapped = TQ_TRY(fs::MapForRead(c.file));
    const std::span<const char> content = mapped->Bytes();
    // A file that does not compress keeps the plain rules and gets no compressed forms:
    // its chunks are fetched as ranges of the plain file.
    plan.compresses = WorthCompressing(content);
    // The index carries the digest and size as well, so the content is not read a second time for
    // them.
    plan.index = IndexContent(content, plan.compresses ? ChunkLayout::Wide : ChunkLayout::Plain);
    plan.entry.SHA256 = HexEncode(plan.index.sha256);
    plan.entry.Size = plan.index.size;
    if (const ManifestFile* found = earlier_.Find(plan.entry.SHA256)) {
      plan.reused = true;
      // Takes over the earlier URLs too, so content that has moved to another path is still
      // fetched from where it was; only the path is this release's own.
      plan.entry = *found;
      plan.entry.Path = c.path;
    }
    // Comes before the patches and the index, so a refused file has nothing written for it.
    TQ_TRY(CheckNewContent(plan));
    TQ_TRY(PlanPatches(plan));
    // A plain index is complete here. That of a file that compresses waits for MakeFrames, which
    // fills in where each frame lies.
    if (!plan.reused && !plan.compresses)
      TQ_TRY(WriteChunkIndex(FormsBase(plan) + ".chunks", plan.index));
    return {};
  }

  // The text is both the switch and the message: when empty, new content is allowed.
  Status CheckNewContent(const FilePlan& plan) const {
    if (plan.reused || info_.refuseNewContent.empty()) return {};
    return Fail("release file " + Quote(plan.content->path) + ": " + info_.refuseNewContent,
                ErrorKind::Refused);
  }

  // Sources from folders carry no digest and are hashed later. They come first, so where two
  // sources hold the same content the folder's file is the one read.
  std::vector<PatchSource> SourcesOf(const std::string& path) const {
    std::vector<PatchSource> sources;
    for (const std::string& folder : info_.patchFrom)
      sources.push_back({JoinPath({folder, path}), ""});
    if (auto at = info_.patchSources.find(path); at != info_.patchSources.end())
      sources.insert(sources.end(), at->second.begin(), at->second.end());
    return sources;
  }

  // One patch per old content that differs; an earlier entry's patches are kept for the
  // old contents among the file's sources only.
  Status PlanPatches(FilePlan& plan) {
    std::vector<PlannedPatch> wanted;
    for (const PatchSource& source : SourcesOf(plan.content->path)) {
      // A file that an earlier release did not have is no error; it just gives no patch.
      if (auto kind = fs::EntryKindAt(source.file); !kind || *kind != fs::EntryKind::File) continue;
      const std::string from =
          source.sha256.empty() ? TQ_TRY(FileSHA256(source.file)) : AsciiLower(source.sha256);
      const auto same = [&](const PlannedPatch& p) { return p.from == from; };
      // Old digests A, A and B give two patches, and a source equal to the new content gives none.
      if (from == plan.entry.SHA256 || std::ranges::any_of(wanted, same)) continue;
      wanted.push_back({source.file, from});
    }
    std::erase_if(plan.entry.Patches, [&](const FilePatch& p) {
      return std::ranges::none_of(wanted, [&](const PlannedPatch& w) { return w.from == p.From; });
    });
    for (PlannedPatch& w : wanted) {
      const auto made = [&](const FilePatch& p) { return p.From == w.from; };
      // A reused entry that already lists a patch from A, with A and B wanted, has only B made.
      if (std::ranges::none_of(plan.entry.Patches, made)) plan.patches.push_back(std::move(w));
    }
    return {};
  }

  void Add(FilePlan& plan, int64_t size, int64_t perThread,
           std::function<Status(FilePlan&, int)> make) {
    ++plan.jobsLeft;
    tally_.AddWork(size);
    // What orders the jobs is how long each takes on the threads it can use: a stream
    // that zstd cannot spread goes first, on one thread, while the rest go on around it.
    const int weight = WeightOf(size, perThread);
    // With 8 threads, a 64 MiB stream of weight 1 costs 64 MiB and starts before a 100 MiB one of
    // weight 2, which costs 50 MiB.
    queue_.Add(size / std::min(weight, queue_.threads()), weight,
               [this, &plan, size, make](int threads) -> Status {
                 TQ_TRY(make(plan, threads));
                 tally_.JobDone(plan, size);
                 return {};
               });
  }

  void PlanStreams(FilePlan& plan) {
    const int64_t size = plan.entry.Size.value_or(0);
    if (Chunked() && !plan.reused && plan.compresses) {
      Add(plan, size, kFramesJobBytes,
          [this](FilePlan& p, int threads) { return MakeFrames(p, threads); });
      // With a single chunk, the frames file is already one frame over the whole content.
      if (plan.index.chunks.size() > 1)
        Add(plan, size, kStreamJobBytes,
            [this](FilePlan& p, int threads) { return MakeWhole(p, threads); });
    }
    // Patches are made for reused files and for those that do not compress as well. The jobs hold
    // references into this vector, so it must not grow from here on.
    for (PlannedPatch& patch : plan.patches)
      Add(plan, size, kStreamJobBytes,
          [this, &patch](FilePlan& p, int threads) { return MakePatch(p, patch, threads); });
    // No job will ever count this file, so it is counted now.
    if (plan.jobsLeft == 0) tally_.FileDone();
  }

  // Passes on the threads the queue granted, not the configured number, so that jobs running side
  // by side stay within the limit together.
  CompressionSettings On(int threads) const {
    return {.level = info_.compression.level, .threads = threads};
  }

  Status MakeFrames(FilePlan& plan, int threads) {
    auto mapped = TQ_TRY(fs::MapForRead(plan.content->file));
    const std::string base = FormsBase(plan);
    // Changes plan.index as it goes, so the index can be written only afterwards. The whole
    // stream's job may run at the same time because it leaves the index alone.
    plan.frames =
        TQ_TRY(WriteFramesFile(mapped->Bytes(), plan.index, base + ".frames", On(threads)));
    return WriteChunkIndex(base + ".chunks", plan.index);
  }

  Status MakeWhole(FilePlan& plan, int threads) {
    auto mapped = TQ_TRY(fs::MapForRead(plan.content->file));
    plan.whole = TQ_TRY(WriteWholeStream(mapped->Bytes(), FormsBase(plan) + ".zst", On(threads)));
    return {};
  }

  Status MakePatch(FilePlan& plan, PlannedPatch& patch, int threads) {
    auto mapped = TQ_TRY(fs::MapForRead(plan.content->file));
    auto old = TQ_TRY(fs::MapForRead(patch.fromFile));
    patch.made = TQ_TRY(WritePatch(old->Bytes(), mapped->Bytes(),
                                   FormsBase(plan) + PatchSuffix(patch.from), On(threads)));
    return {};
  }

  // Lists the forms that pay and removes the rest (best effort: an unlisted form, or one
  // that an earlier run left, is never fetched).
  Status Finish(FilePlan& plan, std::vector<std::string>& written) {
    if (!Chunked()) return {};
    ManifestFile& entry = plan.entry;
    const std::string base = FormsBase(plan);
    if (!plan.reused) {
      const std::string& path = plan.content->path;
      entry.Chunks = FormURL(plan, ".chunks");
      written.push_back(path + ".chunks");
      if (plan.compresses) {
        entry.Frames = {.URL = FormURL(plan, ".frames"), .Size = plan.frames.size};
        written.push_back(path + ".frames");
        // A size of 0 means no whole stream was made. Against frames of 1600 bytes, a stream of
        // 1500 is listed (24000 <= 24000) and one of 1501 is not.
        if (plan.whole.size > 0 && plan.frames.size < plan.index.size &&
            plan.whole.size * 16 <= plan.frames.size * 15) {
          entry.Zstd = {.URL = FormURL(plan, ".zst"), .Size = plan.whole.size};
          written.push_back(path + ".zst");
        }
      }
      if (entry.Frames.empty()) (void)fs::Remove(base + ".frames");
      if (entry.Zstd.empty()) (void)fs::Remove(base + ".zst");
    }
    // A patch has to be smaller than the plain file and each listed form: with a file of 1000
    // bytes and frames of 600, a patch of 599 stays and one of 600 goes.
    int64_t cheapest = entry.Size.value_or(0);
    for (const CompressedForm* form : {&entry.Frames, &entry.Zstd})
      if (!form->empty()) cheapest = std::min(cheapest, form->Size);
    for (const PlannedPatch& patch : plan.patches) {
      const std::string file = base + PatchSuffix(patch.from);
      if (patch.made.size >= cheapest) {
        (void)fs::Remove(file);
        continue;
      }
      entry.Patches.push_back({.From = patch.from,
                               .URL = FormURL(plan, PatchSuffix(patch.from)),
                               .Size = patch.made.size,
                               .SHA256 = patch.made.sha256});
      written.push_back(plan.content->path + PatchSuffix(patch.from));
    }
    return {};
  }

  const ReleaseInfo& info_;
  EarlierForms earlier_;
  Tally tally_;
  CoreQueue queue_;
  std::vector<std::unique_ptr<FilePlan>> plans_;
};

}  // namespace

Result<DescribedRelease> DescribeRelease(const std::vector<ReleaseContent>& files,
                                         const ReleaseInfo& info) {
  DescribedRelease out = TQ_TRY(Describer(files, info).Run());
  out.manifest.Version = info.version;
  out.manifest.PublishedAt = info.publishedAt;
  out.manifest.News = info.news;
  // The base URL goes into the manifest only together with mirrors; the entries' own URLs are
  // built from it either way.
  if (!info.mirrors.empty()) {
    out.manifest.BaseURL = info.baseURL;
    out.manifest.Mirrors = info.mirrors;
  }
  out.manifest.Channels = info.channels;
  return out;
}

}  // namespace tq
