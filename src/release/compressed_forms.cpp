#include "release/compressed_forms.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "platform/zstd_codec.h"
#include "release/core_queue.h"

namespace tq {
namespace {

constexpr int kLeastWindowLog = 10;
constexpr int kMostPatchWindowLog = 31;

/// The smallest power of two at least `size`, as its exponent, within the bounds.
int CoveringLog(int64_t size, int least, int most) {
  const int log = size < 2 ? 0 : static_cast<int>(std::bit_width(static_cast<uint64_t>(size - 1)));
  return std::clamp(log, least, most);
}

int Threads(const CompressionSettings& settings) {
  if (settings.threads > 0) return settings.threads;
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// zstd's workers for a stream on the settings' threads: none for one, which the
// caller's own thread compresses.
int Workers(const CompressionSettings& settings) {
  const int threads = Threads(settings);
  return threads > 1 ? threads : 0;
}

/// A file being written and hashed; made anew at its path, its folders with it.
class Output {
 public:
  static Result<Output> Create(const std::string& path) {
    TQ_TRY(fs::MkdirAll(ParentPath(path), 0755));
    return Output(TQ_TRY(fs::CreateTruncate(path, 0644)));
  }

  Status Write(std::span<const char> bytes) {
    TQ_TRY(file_->Write(bytes));
    digest_->Update(bytes);
    size_ += static_cast<int64_t>(bytes.size());
    return {};
  }

  Result<WrittenFile> Close() {
    TQ_TRY(file_->Close());
    return WrittenFile{size_, digest_->HexDigest()};
  }

 private:
  explicit Output(std::unique_ptr<fs::File> file)
      : file_(std::move(file)), digest_(std::make_unique<Sha256>()) {}

  std::unique_ptr<fs::File> file_;
  std::unique_ptr<Sha256> digest_;
  int64_t size_ = 0;
};

/// Compresses chunks [first, end) of `index` into `frames` (one string per chunk) on
/// `threads` threads; the first failure, if any.
std::optional<Error> CompressBatch(std::span<const char> content, const ChunkIndex& index,
                                   size_t first, size_t end, std::vector<std::string>& frames,
                                   const CompressionSettings& settings) {
  std::atomic<size_t> next{first};
  std::atomic<bool> failed{false};
  std::optional<Error> error;
  std::mutex mu;
  RunOnThreads(std::min<int>(Threads(settings), static_cast<int>(end - first)), [&] {
    ZstdFrameEncoder encoder(settings.level);
    for (size_t i = next++; i < end && !failed; i = next++) {
      const Chunk& c = index.chunks[i];
      std::string& frame = frames[i - first];
      frame.clear();
      const auto bytes = content.subspan(static_cast<size_t>(c.offset), c.length);
      if (auto encoded = encoder.Encode(bytes, frame); !encoded) {
        std::lock_guard lock(mu);
        if (!failed.exchange(true)) error = encoded.error();
      }
    }
  });
  return error;
}

}  // namespace

int FrameWindowLog(int64_t fileSize) {
  return CoveringLog(FramedChunkRulesFor(fileSize).Max(), kLeastWindowLog, 30);
}

int WholeStreamWindowLog(int64_t fileSize) {
  return CoveringLog(fileSize, kLeastWindowLog, kWholeStreamWindowLogMax);
}

int PatchWindowLog(int64_t oldSize, int64_t newSize) {
  // One more than covering the larger: zstd's own --patch-from rule, which keeps the
  // old file's start in reach from the new one's end for files of about one size.
  return CoveringLog(std::max(oldSize, newSize) + 1, kLeastWindowLog, kMostPatchWindowLog);
}

bool WorthCompressing(std::span<const char> content) {
  constexpr size_t kSamples = 64;
  constexpr size_t kSampleSize = 64 * 1024;
  // Level 3 takes milliseconds where level 19 would take seconds (on random data,
  // minutes), and tells compressible data apart as well.
  ZstdFrameEncoder encoder(3);
  const size_t pieces = content.size() <= kSamples * kSampleSize ? 1 : kSamples;
  const size_t pieceSize = pieces == 1 ? content.size() : kSampleSize;
  const size_t stride = pieces == 1 ? 0 : (content.size() - pieceSize) / (pieces - 1);
  size_t plain = 0;
  size_t packed = 0;
  std::string frame;
  for (size_t i = 0; i < pieces; ++i) {
    frame.clear();
    if (!encoder.Encode(content.subspan(i * stride, pieceSize), frame)) return false;
    plain += pieceSize;
    packed += frame.size();
  }
  return plain > 0 && packed * 16 <= plain * 15;
}

Result<WrittenFile> WriteFramesFile(std::span<const char> content, ChunkIndex& index,
                                    const std::string& path, const CompressionSettings& settings) {
  Output out = TQ_TRY(Output::Create(path));
  // A batch per round keeps every thread busy while what waits to be written stays
  // small: a few dozen chunks per thread.
  const size_t batch = static_cast<size_t>(Threads(settings)) * 32;
  std::vector<std::string> frames(batch);
  int64_t at = 0;
  for (size_t first = 0; first < index.chunks.size(); first += batch) {
    const size_t end = std::min(index.chunks.size(), first + batch);
    if (auto failed = CompressBatch(content, index, first, end, frames, settings))
      return Wrap("compressing " + path, *failed);
    for (size_t i = first; i < end; ++i) {
      const std::string& frame = frames[i - first];
      TQ_TRY(out.Write(frame));
      index.chunks[i].frameOffset = at;
      index.chunks[i].frameLength = static_cast<uint32_t>(frame.size());
      at += static_cast<int64_t>(frame.size());
    }
  }
  if (index.layout == ChunkLayout::Plain) index.layout = ChunkLayout::Framed;
  return out.Close();
}

Result<WrittenFile> WriteWholeStream(std::span<const char> content, const std::string& path,
                                     const CompressionSettings& settings) {
  Output out = TQ_TRY(Output::Create(path));
  const auto size = static_cast<int64_t>(content.size());
  TQ_TRY_WRAP("compressing " + path,
              ZstdCompressStream(content,
                                 {.level = settings.level,
                                  .windowLog = WholeStreamWindowLog(size),
                                  .longDistance = true,
                                  .workers = Workers(settings)},
                                 [&](std::span<const char> piece) { return out.Write(piece); }));
  return out.Close();
}

namespace {

Result<WrittenFile> WritePatchAt(std::span<const char> old, std::span<const char> content,
                                 const std::string& path, const CompressionSettings& settings,
                                 int level) {
  Output out = TQ_TRY(Output::Create(path));
  const int windowLog =
      PatchWindowLog(static_cast<int64_t>(old.size()), static_cast<int64_t>(content.size()));
  TQ_TRY_WRAP("compressing " + path,
              ZstdCompressStream(content,
                                 {.level = level,
                                  .windowLog = windowLog,
                                  .longDistance = true,
                                  .workers = Workers(settings),
                                  .prefix = old},
                                 [&](std::span<const char> piece) { return out.Write(piece); }));
  return out.Close();
}

}  // namespace

Result<WrittenFile> WritePatch(std::span<const char> old, std::span<const char> content,
                               const std::string& path, const CompressionSettings& settings) {
  // The strong levels spend most of a patch's time taking in the old file, which a small
  // change never needs: made fast first, a patch that small is kept.
  const int fast = std::min(settings.level, kFastPatchLevel);
  const WrittenFile made = TQ_TRY(WritePatchAt(old, content, path, settings, fast));
  if (made.size <= kSmallPatch || fast == settings.level) return made;
  return WritePatchAt(old, content, path, settings, settings.level);
}

}  // namespace tq
