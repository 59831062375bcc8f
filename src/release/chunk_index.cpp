/*
 * Cuts a file's bytes into chunks, digests them, and converts the resulting index to and from its
 * binary form. `Indexer` is the shared core: bytes go in through `Feed`, each finished chunk goes
 * out to a sink, and `Finish` must follow the last byte to release the final chunk. The entry
 * points differ in where the bytes come from, which rules cut them and what the sink keeps. The
 * decoder derives the rules again from the stored layout and size, so writer and reader must agree
 * on both.
 */
#include "release/chunk_index.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/sha256.h"
#include "platform/zstd_codec.h"

namespace tq {
namespace {

constexpr std::string_view kMagic = "TQCHUNKS";
constexpr uint32_t kPlainVersion = 2;
constexpr uint32_t kFramedVersion = 3;
constexpr uint32_t kWideVersion = 4;
constexpr size_t kHeaderSize = 56;
constexpr size_t kPlainEntrySize = 12;
constexpr size_t kFramedEntrySize = 16;
constexpr size_t kReadSize = 256 * 1024;

// Shifts rather than copying memory, so the result does not depend on the host's byte order: 300
// in 4 bytes becomes 2C 01 00 00.
void PutLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The caller must have checked that `at + bytes` lies within `in`. The cast to unsigned char
// matters: a byte from 0x80 up could otherwise be sign-extended and set all the higher bits.
uint64_t GetLE(std::string_view in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value |= uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return value;
}

void PutDigest(std::string& out, std::span<const unsigned char> d) {
  out.append(reinterpret_cast<const char*>(d.data()), d.size());
}

template <typename Digest>
Digest GetDigest(std::string_view in, size_t at) {
  Digest d;
  std::memcpy(d.data(), in.data() + at, d.size());
  return d;
}

Error Invalid(const std::string& why) { return Error("invalid chunk index: " + why); }

}  // namespace

ChunkDigest ChunkDigestOf(const FileDigest& sha256) {
  ChunkDigest d;
  std::memcpy(d.data(), sha256.data(), d.size());
  return d;
}

ChunkRules ChunkRulesOf(ChunkLayout layout, int64_t size) {
  return layout == ChunkLayout::Wide ? FramedChunkRulesFor(size) : ChunkRulesFor(size);
}

enum class WholeDigest { Compute, Skip };

/// Chunks by `rules` and hashes the bytes it is fed, in order, handing each chunk
/// (offset, length and digest) to the sink. With Skip the whole file's digest is not
/// computed.
template <typename Sink>
class Indexer {
 public:
  Indexer(ChunkRules rules, WholeDigest wholeDigest, Sink sink)
      : chunker_(rules), sink_(std::move(sink)) {
    if (wholeDigest == WholeDigest::Compute) whole_.emplace();
  }

  // A chunk may span several calls: `part_`, `current_` and the chunker carry its state from one
  // to the next. The whole-file digest is updated first, while `rest` still holds all the new
  // bytes.
  void Feed(std::span<const char> rest) {
    if (whole_) whole_->Update(rest);
    while (!rest.empty()) {
      const size_t taken = chunker_.Scan(rest);
      // Started only when a chunk gets its first byte, as `EndChunk` clears it. A file that ends
      // right at a cut thus leaves no hash half begun.
      if (!part_) part_.emplace();
      part_->Update(rest.first(taken));
      current_.length += static_cast<uint32_t>(taken);
      if (chunker_.AtCut()) EndChunk();
      rest = rest.subspan(taken);
    }
  }

  /// The file's size, and its digest when computed.
  std::pair<int64_t, FileDigest> Finish() {
    // The last chunk usually ends with the file and not at a cut, so it is handed over here;
    // callers that drop the result still need this call. After a final cut the length is 0 and no
    // empty chunk is added. Either way `current_.offset` has then become the sum of all lengths,
    // which is the size.
    if (current_.length > 0) EndChunk();
    return {current_.offset, whole_ ? whole_->Digest() : FileDigest{}};
  }

 private:
  void EndChunk() {
    current_.digest = ChunkDigestOf(part_->Digest());
    part_.reset();
    sink_(current_);
    // A fresh `Chunk` also zeroes the length and digest. The new offset is computed from the old
    // values before the assignment replaces them.
    current_ = Chunk{.offset = current_.offset + current_.length};
  }

  Chunker chunker_;
  Sink sink_;
  std::optional<Sha256> whole_;
  std::optional<Sha256> part_;
  Chunk current_;
};

/// Feeds what `file` delivers until its end to `indexer`.
template <typename Indexed>
Status FeedStream(fs::File& file, Indexed& indexer) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  for (;;) {
    const size_t read = TQ_TRY(file.Read(std::span<char>(buffer.get(), kReadSize)));
    if (read == 0) return {};
    indexer.Feed(std::span<const char>(buffer.get(), read));
  }
}

/// An indexer that collects the chunks into `index`.
auto CollectInto(ChunkIndex& index, ChunkRules rules, WholeDigest wholeDigest) {
  // The sink keeps a reference, so `index` must stay in place for as long as the indexer is fed or
  // finished.
  return Indexer(rules, wholeDigest, [&index](const Chunk& c) { index.chunks.push_back(c); });
}

std::string EncodeChunkIndex(const ChunkIndex& index) {
  std::string out;
  out.reserve(kHeaderSize +
              (index.Framed() ? kFramedEntrySize : kPlainEntrySize) * index.chunks.size());
  out += kMagic;
  const uint32_t version = index.layout == ChunkLayout::Wide     ? kWideVersion
                           : index.layout == ChunkLayout::Framed ? kFramedVersion
                                                                 : kPlainVersion;
  PutLE(out, version, 4);
  PutLE(out, index.chunks.size(), 4);
  PutLE(out, static_cast<uint64_t>(index.size), 8);
  PutDigest(out, index.sha256);
  for (const Chunk& c : index.chunks) {
    PutLE(out, c.length, 4);
    PutDigest(out, c.digest);
    if (index.Framed()) PutLE(out, c.frameLength, 4);
  }
  return out;
}

Result<ChunkIndex> DecodeChunkIndex(std::string_view bytes) {
  if (bytes.size() > kChunkIndexLimit) return Fail(Invalid("larger than 8 MiB"));
  if (bytes.size() < kHeaderSize) return Fail(Invalid("truncated header"));
  if (bytes.substr(0, kMagic.size()) != kMagic) return Fail(Invalid("not a chunk index"));
  const uint64_t version = GetLE(bytes, 8, 4);
  if (version != kPlainVersion && version != kFramedVersion && version != kWideVersion)
    return Fail(Invalid("unsupported version " + std::to_string(version)));
  const ChunkLayout layout = version == kWideVersion     ? ChunkLayout::Wide
                             : version == kFramedVersion ? ChunkLayout::Framed
                                                         : ChunkLayout::Plain;
  const bool framed = layout != ChunkLayout::Plain;
  const size_t entrySize = framed ? kFramedEntrySize : kPlainEntrySize;
  const uint64_t count = GetLE(bytes, 12, 4);
  const uint64_t size = GetLE(bytes, 16, 8);
  // Must precede the cast below, which would turn a larger value negative and pick rules for a
  // size that cannot exist.
  if (size > uint64_t{INT64_MAX}) return Fail(Invalid("file size out of range"));
  // Every chunk but the last is at least the minimum long, and none is longer than the
  // maximum.
  const ChunkRules rules = ChunkRulesOf(layout, static_cast<int64_t>(size));
  // For 1 MiB under the plain rules (minimum 2048, maximum 16384) the count must lie between 64
  // and 513. An empty file still allows 1 here, but that chunk is refused below: its length is
  // either 0 or past the end.
  const uint64_t most = size / rules.Min() + 1;
  const uint64_t least = (size + rules.Max() - 1) / rules.Max();
  if (count > most || count < least)
    return Fail(Invalid(std::to_string(count) + " chunks for " + std::to_string(size) + " bytes"));
  // The count was read from 4 bytes, so the product cannot overflow 64 bits. Only after this match
  // is memory reserved for the entries, which bounds it by the bytes really present.
  if (bytes.size() != kHeaderSize + entrySize * count)
    return Fail(
        Invalid(bytes.size() < kHeaderSize + entrySize * count ? "truncated" : "trailing bytes"));

  ChunkIndex index;
  index.layout = layout;
  index.size = static_cast<int64_t>(size);
  index.sha256 = GetDigest<FileDigest>(bytes, 24);
  index.chunks.reserve(count);
  uint64_t next = 0;
  int64_t nextFrame = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t at = kHeaderSize + entrySize * i;
    Chunk c;
    c.length = static_cast<uint32_t>(GetLE(bytes, at, 4));
    c.digest = GetDigest<ChunkDigest>(bytes, at + 4);
    const std::string where = "chunk " + std::to_string(i);
    const bool last = i + 1 == count;
    if (c.length == 0 || c.length > rules.Max() || (!last && c.length < rules.Min()))
      return Fail(Invalid(where + " has length " + std::to_string(c.length)));
    // Keeps `next <= size` on every turn, so the subtraction cannot wrap around.
    if (c.length > size - next) return Fail(Invalid(where + " runs past the file's end"));
    if (framed) {
      c.frameLength = static_cast<uint32_t>(GetLE(bytes, at + 12, 4));
      if (c.frameLength == 0 || c.frameLength > ZstdFrameBound(c.length))
        return Fail(Invalid(where + " has a frame of " + std::to_string(c.frameLength) + " bytes"));
      c.frameOffset = nextFrame;
      nextFrame += c.frameLength;
    }
    c.offset = static_cast<int64_t>(next);
    next += c.length;
    index.chunks.push_back(c);
  }
  // Only a shortfall can get here, as an overrun was refused in the loop.
  if (next != size) return Fail(Invalid("chunks do not cover the file"));
  return index;
}

Result<ChunkIndex> IndexFile(const std::string& path) {
  const ChunkRules rules = ChunkRulesFor(TQ_TRY(fs::FileSize(path)));
  const auto file = TQ_TRY(fs::OpenForRead(path));
  ChunkIndex index;
  auto indexer = CollectInto(index, rules, WholeDigest::Compute);
  TQ_TRY(FeedStream(*file, indexer));
  std::tie(index.size, index.sha256) = indexer.Finish();
  // The rules were chosen from the size before reading, but a reader derives them from the size
  // stored. A file growing from 31 to 33 MiB moves from an average of 4096 to 8192 bytes and is
  // refused; a change that keeps the same rules passes, with the size and digest of the bytes
  // actually read.
  if (ChunkRulesFor(index.size) != rules) return Fail(path + " changed while it was indexed");
  return index;
}

ChunkIndex IndexContent(std::span<const char> content, ChunkLayout layout) {
  ChunkIndex index;
  index.layout = layout;
  // Known before the chunks are: the rules depend on it.
  index.size = static_cast<int64_t>(content.size());
  auto indexer = CollectInto(index, index.Rules(), WholeDigest::Compute);
  indexer.Feed(content);
  index.sha256 = indexer.Finish().second;
  return index;
}

Result<std::vector<LocalChunk>> ChunkLocalCopy(const std::string& path, ChunkRules rules) {
  const auto file = TQ_TRY(fs::OpenForRead(path));
  std::vector<LocalChunk> chunks;
  Indexer indexer(rules, WholeDigest::Skip, [&chunks](const Chunk& c) {
    chunks.push_back({c.digest, c.offset});
  });
  TQ_TRY(FeedStream(*file, indexer));
  (void)indexer.Finish();
  std::ranges::sort(chunks);
  const auto sameDigest = [](const LocalChunk& a, const LocalChunk& b) {
    return a.digest == b.digest;
  };
  // `unique` keeps the first of each run of equal digests, which after the sort is the one at the
  // lowest offset. Comparing whole entries would remove nothing, since their offsets differ.
  chunks.erase(std::ranges::unique(chunks, sameDigest).begin(), chunks.end());
  chunks.shrink_to_fit();
  return chunks;
}

}  // namespace tq
