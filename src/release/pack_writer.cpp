/*
 * Makes a release's packs in three steps that must keep their order: the constructor plans which
 * file goes into which frame and pack, one job per pack builds and writes it, and Finish writes
 * the index from the lengths the jobs filled in. Jobs can run side by side without a lock, because
 * each changes only its own pack's frames and its own slot in the result. A frame whose files
 * match a frame of an earlier release is copied from there, and the others are read, checked and
 * compressed. With too little to pack, the later steps do nothing.
 */
#include "release/pack_writer.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "platform/zstd_codec.h"
#include "release/core_queue.h"
#include "release/pack_index.h"
#include "release/publisher.h"

namespace tq {
namespace {

constexpr std::string_view kPacksFolder = "packs";

/// The files that go into packs, in release order, with where each lies.
struct Packable {
  std::vector<PackInput> inputs;
  std::map<FileDigest, std::string> pathOf;  // The first file of each content.
};

Packable PackableFiles(const std::string& root, std::span<const ManifestFile> files) {
  Packable out;
  for (const ManifestFile& file : files) {
    // A file without a listed size counts as empty and is left out. The bounds are checked before
    // the cast below, so the length fits 32 bits.
    const int64_t size = file.Size.value_or(0);
    const auto digest = FileDigestOfHex(file.SHA256);
    if (size <= 0 || size >= kPackedFileLimit || !digest) continue;
    out.inputs.push_back({.sha256 = *digest, .length = static_cast<uint32_t>(size)});
    // A repeated content is still added to the inputs, as PlanPacks drops repeats itself; here its
    // first path stays, and its bytes are read from there.
    out.pathOf.try_emplace(*digest, JoinPath({root, file.Path}));
  }
  return out;
}

/// What tells a frame's files: their digests and lengths, in order.
std::vector<std::string> FrameKeys(const PackIndex& index) {
  // Each file adds the same number of bytes to its frame's key, so two different lists of files
  // cannot run together into one key. The length is in the machine's own byte order, which is
  // enough because keys are compared only in memory.
  std::vector<std::string> keys(index.frames.size());
  for (const PackedFile& file : index.files) {
    std::string& key = keys[file.frame];
    key.append(reinterpret_cast<const char*>(file.digest.data()), file.digest.size());
    key.append(reinterpret_cast<const char*>(&file.length), sizeof file.length);
  }
  return keys;
}

/// Where the bytes of a frame an earlier release packed lie.
struct FrameBytes {
  // Points into the caller's EarlierPacks, which must therefore stay in place until the jobs have
  // run.
  const std::string* packFile;
  int64_t offset;
  uint32_t length;
};

std::map<std::string, FrameBytes> EarlierFrames(std::span<const EarlierPacks> earlier) {
  std::map<std::string, FrameBytes> frames;
  for (const EarlierPacks& e : earlier) {
    // Paths are looked up by pack number below, so a list of another length cannot be used.
    // Passing it over costs only the compressing.
    if (e.packFiles.size() != e.index.packs) continue;
    const std::vector<std::string> keys = FrameKeys(e.index);
    std::vector<int64_t> at(e.index.packs, 0);
    for (size_t i = 0; i < e.index.frames.size(); ++i) {
      const PackFrame& f = e.index.frames[i];
      // The first of `earlier` to hold a frame keeps it. `at` sums the lengths already passed in
      // each pack: after a frame of 30 bytes, the next one in that pack lies at 30.
      frames.try_emplace(keys[i], FrameBytes{&e.packFiles[f.pack], at[f.pack], f.length});
      at[f.pack] += f.length;
    }
  }
  return frames;
}

Result<std::string> ReadFrame(const FrameBytes& where) {
  auto file = TQ_TRY(fs::OpenForRead(*where.packFile));
  TQ_TRY(file->Seek(where.offset));
  std::string bytes(where.length, '\0');
  // One read may give less than was asked for, so this goes on until the frame is whole; a read of
  // nothing means the pack ends too soon.
  for (size_t got = 0; got < bytes.size();) {
    const size_t n = TQ_TRY(file->Read(std::span<char>(bytes).subspan(got)));
    if (n == 0) return Fail("reading " + *where.packFile + ": it ends early", ErrorKind::Integrity);
    got += n;
  }
  return bytes;
}

/// The content of each frame of `pack` that `take` says, read from the release's files
/// and checked against their digests; empty for the others.
Result<std::vector<std::string>> FrameContents(const PackIndex& plan, uint32_t pack,
                                               const Packable& packable,
                                               const std::map<ChunkDigest, size_t>& inputOf,
                                               const std::vector<bool>& take) {
  // Gets an entry for each frame of the pack, also for those not taken, so that positions match
  // the list of finished frames in MakePack. This needs plan.files to go frame by frame, since a
  // new entry starts whenever the frame number changes.
  std::vector<std::string> contents;
  uint32_t frame = UINT32_MAX;
  for (const PackedFile& file : plan.files) {
    if (plan.frames[file.frame].pack != pack) continue;
    if (file.frame != frame) {
      contents.emplace_back();
      frame = file.frame;
    }
    if (!take[file.frame]) continue;
    const FileDigest& sha256 = packable.inputs[inputOf.at(file.digest)].sha256;
    const std::string& path = packable.pathOf.at(sha256);
    // Asks for one byte more than is listed, so that a file that has grown cannot pass as its own
    // first part.
    const std::string content = TQ_TRY(fs::ReadFile(path, file.length + 1));
    Sha256 digest;
    digest.Update(content);
    if (content.size() != file.length || digest.Digest() != sha256)
      return Fail("packing " + path + ": it changed while the release was being published",
                  ErrorKind::Refused);
    contents.back() += content;
  }
  return contents;
}

/// `contents` compressed, each as one frame, on up to `threads` threads; where `done`
/// holds a frame already, that one.
Result<std::vector<std::string>> CompressFrames(const std::vector<std::string>& contents,
                                                std::vector<std::string> done,
                                                const CompressionSettings& settings) {
  // Must have as many entries as `contents`. It is not resized while threads run, and `next` hands
  // each position to one thread, so writing frames[i] needs no lock.
  std::vector<std::string> frames = std::move(done);
  std::atomic<size_t> next{0};
  std::optional<Error> failed;
  std::mutex mu;
  const auto work = [&] {
    ZstdFrameEncoder encoder(settings.level);
    for (size_t i = next++; i < contents.size(); i = next++) {
      if (!frames[i].empty()) continue;
      if (auto encoded = encoder.Encode(contents[i], frames[i]); !encoded) {
        std::lock_guard lock(mu);
        if (!failed) failed = encoded.error();
      }
    }
  };
  const unsigned cores = settings.threads > 0 ? static_cast<unsigned>(settings.threads)
                                              : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> started;
  // Starts at 1 because the calling thread works too: 8 cores and 3 frames make 2 new threads.
  for (size_t i = 1; i < std::min<size_t>(cores, contents.size()); ++i) {
    try {
      started.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // Fewer threads; the caller's always works.
    }
  }
  work();
  // The threads use this call's locals by reference, so they must end before it returns, also
  // after an error. From here on `failed` can be read without the lock.
  for (std::thread& t : started) t.join();
  if (failed) return Fail(*failed);
  return frames;
}

/// Writes `bytes` as dir/packs/<16 hex digits of their SHA-256><suffix>; its name.
Result<std::string> WriteNamedByContent(const std::string& dir, std::string_view bytes,
                                        std::string_view suffix, std::string& sha256) {
  sha256 = Sha256Hex(bytes);
  const std::string name = sha256.substr(0, 16) + std::string(suffix);
  const std::string folder = JoinPath({dir, kPacksFolder});
  TQ_TRY(fs::MkdirAll(folder, 0755));
  TQ_TRY(fs::WriteFileAtomically(JoinPath({folder, name}), bytes, 0644,
                                 fs::FailedWrite::RemoveTemporary));
  // Joined with '/' on every platform, since the name becomes part of an address.
  return std::string(kPacksFolder) + "/" + name;
}

}  // namespace

struct PackWriter::State {
  std::string dir;
  std::string baseURL;
  CompressionSettings settings;
  Packable packable;
  // Planned without the frames' lengths in their packs; MakePack fills those in.
  PackIndex index;
  std::map<ChunkDigest, size_t> inputOf;  // By the digest's first bytes, as the index has it.
  std::map<std::string, FrameBytes> known;
  std::vector<std::string> keys;
  std::vector<size_t> firstFrame;  // Each pack's first frame, and the end after the last.
  WrittenPacks out;
  bool packing = false;

  // Makes one pack: its frames taken from an earlier pack where one holds the same files,
  // the others compressed on `threads` threads.
  Status MakePack(uint32_t pack, int threads) {
    const size_t first = firstFrame[pack], end = firstFrame[pack + 1];
    std::vector<std::string> done;
    // Covers the frames of the whole plan, because FrameContents looks them up by their number
    // there, while `done` counts from this pack's first frame.
    std::vector<bool> take(index.frames.size(), false);
    for (size_t f = first; f < end; ++f) {
      auto found = known.find(keys[f]);
      // A frame that cannot be read is compressed again.
      auto bytes = found == known.end() ? Result<std::string>() : ReadFrame(found->second);
      // An empty string marks a frame still to be compressed; a finished zstd frame has at least
      // its header, so the two cannot be confused.
      done.push_back(bytes ? std::move(*bytes) : std::string());
      take[f] = done.back().empty();
    }
    const auto contents = TQ_TRY(FrameContents(index, pack, packable, inputOf, take));
    const auto frames = TQ_TRY(
        CompressFrames(contents, std::move(done), {.level = settings.level, .threads = threads}));
    std::string bytes;
    // Joins the frames in plan order, each starting at the size reached so far: lengths 30 and 12
    // give offsets 0 and 30 and a pack of 42 bytes.
    for (size_t f = first; f < end; ++f) {
      const std::string& compressed = frames[f - first];
      index.frames[f].offset = static_cast<int64_t>(bytes.size());
      index.frames[f].length = static_cast<uint32_t>(compressed.size());
      bytes += compressed;
    }
    std::string sha256;
    const std::string name = TQ_TRY(WriteNamedByContent(dir, bytes, ".pack", sha256));
    out.packs[pack] = {.URL = ReleaseFileURL(baseURL, name),
                       .Size = static_cast<int64_t>(bytes.size())};
    return {};
  }
};

PackWriter::PackWriter(const std::string& root, std::span<const ManifestFile> files,
                       const std::string& dir, const std::string& baseURL,
                       const CompressionSettings& settings, std::span<const EarlierPacks> earlier)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.dir = dir;
  s.baseURL = baseURL;
  s.settings = settings;
  s.packable = PackableFiles(root, files);
  s.index = PlanPacks(s.packable.inputs);
  // Leaving here or at the check below keeps `packing` false, so AddJobs adds nothing and Finish
  // gives an empty result.
  if (s.index.files.size() < 2) return;
  // Keeps the first input of each digest. Inputs A, B, A give two entries, as many as the plan has
  // files, so a repeat does not trip the check below.
  for (size_t i = 0; i < s.packable.inputs.size(); ++i)
    s.inputOf.try_emplace(ChunkDigestOf(s.packable.inputs[i].sha256), i);
  // Two contents whose digests begin alike could not be told apart: no packs then.
  if (s.inputOf.size() != s.index.files.size()) return;
  s.packing = true;
  s.known = EarlierFrames(earlier);
  s.keys = FrameKeys(s.index);
  s.firstFrame.assign(s.index.packs + 1, s.index.frames.size());
  // Going backwards, the last write for a pack is its lowest frame: frames in packs 0, 0, 1 give 0
  // and 2, with 3 left as the end.
  for (size_t f = s.index.frames.size(); f-- > 0;) s.firstFrame[s.index.frames[f].pack] = f;
  // Sized before any job runs, so that jobs only fill their own entries and never move the vector.
  s.out.packs.resize(s.index.packs);
}

PackWriter::~PackWriter() = default;

void PackWriter::AddJobs(CoreQueue& queue) {
  State& s = *state_;
  if (!s.packing) return;
  for (uint32_t pack = 0; pack < s.index.packs; ++pack) {
    // Measured in content, as compressed lengths are not known until the job has run.
    int64_t content = 0;
    for (size_t f = s.firstFrame[pack]; f < s.firstFrame[pack + 1]; ++f)
      content += s.index.frames[f].content;
    // The packs side by side, each on as many threads as it has frames to compress.
    queue.Add(content, static_cast<int>(s.firstFrame[pack + 1] - s.firstFrame[pack]),
              [this, pack](int threads) { return state_->MakePack(pack, threads); });
  }
}

Result<WrittenPacks> PackWriter::Finish() {
  State& s = *state_;
  if (!s.packing) return WrittenPacks{};
  // Adds to the running total, and the result is moved out at the end, so Finish is to be called
  // once.
  for (const PackFrame& f : s.index.frames) s.out.content += f.content;
  // The frame lengths written here come from the jobs, so all of them must have succeeded by now.
  const std::string encoded = EncodePackIndex(s.index);
  std::string sha256;
  const std::string name = TQ_TRY(WriteNamedByContent(s.dir, encoded, ".packs", sha256));
  s.out.index = {.URL = ReleaseFileURL(s.baseURL, name),
                 .Size = static_cast<int64_t>(encoded.size()),
                 .SHA256 = sha256};
  s.out.files = static_cast<int64_t>(s.index.files.size());
  return std::move(s.out);
}

Result<WrittenPacks> WritePacks(const std::string& root, std::span<const ManifestFile> files,
                                const std::string& dir, const std::string& baseURL,
                                const CompressionSettings& settings,
                                std::span<const EarlierPacks> earlier) {
  PackWriter writer(root, files, dir, baseURL, settings, earlier);
  CoreQueue queue(settings.threads);
  writer.AddJobs(queue);
  // A failed job ends the call here, before an index could list a pack that was not made. Packs
  // already written stay in the folder.
  TQ_TRY(queue.Run());
  return writer.Finish();
}

}  // namespace tq
