/*
 * Plans how small files are grouped into frames and packs, writes and reads the binary index of
 * that layout, and finds files in it. PlanPacks gives a PackIndex whose frames have no length or
 * offset yet; once the lengths are filled in, EncodePackIndex makes the bytes, and DecodePackIndex
 * rebuilds the index and checks its counts and lengths. PackedFiles looks a file up by digest and
 * length. The format rests on order: frames stand pack by pack and files frame by frame, so
 * offsets are summed on reading instead of stored.
 */
#include "release/pack_index.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>

#include "platform/zstd_codec.h"

namespace tq {
namespace {

constexpr std::string_view kMagic = "TQPACKIX";
constexpr uint32_t kVersion = 1;
// The magic's 8 bytes, then four 32-bit numbers: version, packs, frames, files.
constexpr size_t kHeaderSize = 24;
constexpr size_t kPackEntrySize = 4;
constexpr size_t kFrameEntrySize = 8;
// 8 bytes of digest, then the frame's number and the file's length, 4 bytes each.
constexpr size_t kFileEntrySize = 16;

// Where the content cuts frames and packs: a frame ends after a file once it holds this
// much and the file's digest says so (one file in four), or when the next file would
// not fit; a pack ends after a frame once it holds this much and the frame's last
// file's digest says so (one frame in eight), or once it holds the most. Packs of a
// few MiB are many enough to come in side by side, each on a thread of its own, and
// few enough that each costs next to nothing in the manifest.
constexpr int64_t kFrameCutLeast = 64 * 1024;
constexpr int64_t kPackCutLeast = 1024 * 1024;
constexpr int64_t kPackContentMost = 8 * 1024 * 1024;

// Lowest byte first: 0x01020304 in 4 bytes goes out as 04 03 02 01.
void PutLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The caller must know that four bytes lie at `at`. The cast to unsigned char keeps a byte of 0x80
// or more from being sign-extended where char is signed.
uint32_t GetLE32(std::string_view in, size_t at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= uint32_t{static_cast<unsigned char>(in[at + static_cast<size_t>(i)])} << (8 * i);
  return value;
}

Error Invalid(const std::string& why) { return Error("invalid pack index: " + why); }

// The tuple holds references, so the PackedFile must outlive it. Sorting and searching both use
// this key; they have to agree for the binary search to work.
auto DigestAndLength(const PackedFile& f) { return std::tie(f.digest, f.length); }

}  // namespace

int64_t PackIndex::PackSize(uint32_t pack) const {
  int64_t size = 0;
  for (const PackFrame& frame : frames)
    if (frame.pack == pack) size += frame.length;
  return size;
}

// Sorts positions, not the files themselves, whose order carries the layout.
PackedFiles::PackedFiles(const PackIndex& index) : index_(index) {
  byDigest_.resize(index.files.size());
  for (uint32_t i = 0; i < byDigest_.size(); ++i) byDigest_[i] = i;
  std::ranges::sort(byDigest_, [&](uint32_t a, uint32_t b) {
    return DigestAndLength(index.files[a]) < DigestAndLength(index.files[b]);
  });
}

const PackedFile* PackedFiles::Find(const FileDigest& sha256, int64_t length) const {
  // Checked before the cast below, which would turn a length of 4294967301 into 5.
  if (length <= 0 || length >= kPackedFileLimit) return nullptr;
  const PackedFile wanted{.digest = ChunkDigestOf(sha256), .length = static_cast<uint32_t>(length)};
  const auto at = std::ranges::lower_bound(byDigest_, DigestAndLength(wanted), {}, [&](uint32_t i) {
    return DigestAndLength(index_.files[i]);
  });
  // lower_bound gives the first entry not below the wanted one, which may be a different file, so
  // the key is compared again.
  if (at == byDigest_.end() || DigestAndLength(index_.files[*at]) != DigestAndLength(wanted))
    return nullptr;
  return &index_.files[*at];
}

std::optional<FileDigest> FileDigestOfHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  FileDigest digest{};
  for (size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    unsigned value = 0;
    if (c >= '0' && c <= '9')
      value = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      value = static_cast<unsigned>(c - 'a' + 10);
    else
      return std::nullopt;
    // Each digit moves the earlier one up four bits: "a7" gives 0x0a, then 0xa7.
    digest[i / 2] = static_cast<unsigned char>(digest[i / 2] << 4 | value);
  }
  return digest;
}

// Frames must already stand in pack order and files in frame order: a pack is written only as its
// number of frames, and no offset is written.
std::string EncodePackIndex(const PackIndex& index) {
  std::string out(kMagic);
  PutLE(out, kVersion, 4);
  PutLE(out, index.packs, 4);
  PutLE(out, index.frames.size(), 4);
  PutLE(out, index.files.size(), 4);
  std::vector<uint32_t> framesIn(index.packs, 0);
  for (const PackFrame& frame : index.frames)
    if (frame.pack < index.packs) ++framesIn[frame.pack];
  for (const uint32_t count : framesIn) PutLE(out, count, 4);
  for (const PackFrame& frame : index.frames) {
    PutLE(out, frame.length, 4);
    PutLE(out, frame.content, 4);
  }
  for (const PackedFile& file : index.files) {
    out.append(reinterpret_cast<const char*>(file.digest.data()), file.digest.size());
    PutLE(out, file.frame, 4);
    PutLE(out, file.length, 4);
  }
  return out;
}

Result<PackIndex> DecodePackIndex(std::string_view bytes) {
  if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic)
    return Fail(Invalid("it does not start with the pack index header"));
  if (const uint32_t version = GetLE32(bytes, 8); version != kVersion)
    return Fail(Invalid("version " + std::to_string(version) + " is not known here"));
  const uint32_t packs = GetLE32(bytes, 12);
  const uint32_t frames = GetLE32(bytes, 16);
  // These counts are only claims until the checks below have passed; nothing is reserved or read
  // by them before that.
  const uint32_t files = GetLE32(bytes, 20);
  // Each pack has a frame and each frame a file, so no count is above the files'.
  if (files > kPackIndexFilesMost || frames > files || packs > frames)
    return Fail(Invalid(std::to_string(packs) + " packs, " + std::to_string(frames) +
                        " frames and " + std::to_string(files) + " files do not add up"));
  // For 1 pack, 1 frame and 2 files: 24 + 4 + 8 + 32 = 68 bytes. An exact match keeps the table
  // reads below within `bytes`.
  const size_t expected = kHeaderSize + kPackEntrySize * packs + kFrameEntrySize * frames +
                          kFileEntrySize * size_t{files};
  if (bytes.size() != expected)
    return Fail(Invalid(std::to_string(bytes.size()) + " bytes where its counts take " +
                        std::to_string(expected)));

  PackIndex index;
  index.packs = packs;
  index.frames.reserve(frames);
  size_t at = kHeaderSize;
  size_t frameAt = kHeaderSize + kPackEntrySize * packs;
  for (uint32_t pack = 0; pack < packs; ++pack, at += kPackEntrySize) {
    const uint32_t count = GetLE32(bytes, at);
    // The frames still left bound the count, which keeps frameAt inside the frame table: with 3 of
    // 5 frames taken, a count of 3 is refused.
    if (count == 0 || count > frames - index.frames.size())
      return Fail(
          Invalid("pack " + std::to_string(pack) + " has " + std::to_string(count) + " frames"));
    int64_t offset = 0;
    for (uint32_t i = 0; i < count; ++i, frameAt += kFrameEntrySize) {
      const PackFrame frame{.pack = pack,
                            .offset = offset,
                            .length = GetLE32(bytes, frameAt),
                            .content = GetLE32(bytes, frameAt + 4)};
      if (frame.content == 0 || frame.content > kPackFrameContentMost || frame.length == 0 ||
          frame.length > ZstdFrameBound(frame.content))
        return Fail(Invalid("frame " + std::to_string(index.frames.size()) + " of " +
                            std::to_string(frame.length) + " bytes holding " +
                            std::to_string(frame.content)));
      // Frames lie end to end in their pack: lengths of 100 and 40 give offsets 0 and 100.
      offset += frame.length;
      index.frames.push_back(frame);
    }
  }
  // Must hold before the files are read, since frameAt is the start of the file table only when
  // every frame has been passed.
  if (index.frames.size() != frames)
    return Fail(Invalid("its packs hold " + std::to_string(index.frames.size()) + " of its " +
                        std::to_string(frames) + " frames"));

  index.files.reserve(files);
  uint32_t frame = 0;
  uint32_t filled = 0;  // Of the current frame's content.
  for (at = frameAt; at < bytes.size(); at += kFileEntrySize) {
    PackedFile file;
    std::memcpy(file.digest.data(), bytes.data() + at, file.digest.size());
    file.frame = GetLE32(bytes, at + 8);
    file.length = GetLE32(bytes, at + 12);
    // The test for the last frame comes first, as index.frames[frame] would otherwise be out of
    // range. `filled` stays below the frame's content, so the subtraction cannot wrap.
    if (frame == frames || file.frame != frame || file.length == 0 ||
        file.length > index.frames[frame].content - filled)
      return Fail(Invalid("file " + std::to_string(index.files.size()) +
                          " does not fit where it lies (frame " + std::to_string(file.frame) +
                          ", " + std::to_string(file.length) + " bytes)"));
    file.offset = filled;
    filled += file.length;
    // Files must fill a frame exactly. With a content of 10, files of 4 and 6 get offsets 0 and 4,
    // and the next file has to name the next frame.
    if (filled == index.frames[frame].content) {
      ++frame;
      filled = 0;
    }
    index.files.push_back(file);
  }
  if (frame != frames)
    return Fail(Invalid("its files fill " + std::to_string(frame) + " of its " +
                        std::to_string(frames) + " frames"));
  return index;
}

// Files are taken in the order given. Each needs a length from 1 to kPackFrameContentMost, as
// DecodePackIndex refuses an empty file and a fuller frame. Since digests choose most cuts, cuts
// after a changed file can fall where they did before, and the packs from there on keep their
// content.
PackIndex PlanPacks(std::span<const PackInput> files) {
  PackIndex index;
  std::set<FileDigest> packed;
  int64_t frameContent = 0;
  int64_t packContent = 0;
  bool frameOpen = false;
  bool packOpen = false;
  for (size_t i = 0; i < files.size(); ++i) {
    const PackInput& file = files[i];
    // A content seen before is packed once, whatever the number of files that have it.
    if (!packed.insert(file.sha256).second) continue;
    if (!packOpen) {
      ++index.packs;
      packOpen = true;
    }
    if (!frameOpen) {
      index.frames.push_back({.pack = index.packs - 1, .offset = 0, .length = 0, .content = 0});
      frameOpen = true;
    }
    // Taken anew for each file, since adding a frame may move the vector's elements.
    PackFrame& frame = index.frames.back();
    index.files.push_back({.digest = ChunkDigestOf(file.sha256),
                           .frame = static_cast<uint32_t>(index.frames.size() - 1),
                           .offset = frame.content,
                           .length = file.length});
    frame.content += file.length;
    frameContent += file.length;
    packContent += file.length;

    // The next file that is packed, to see whether it still fits.
    size_t next = i + 1;
    while (next < files.size() && packed.contains(files[next].sha256)) ++next;
    const bool fits =
        next < files.size() && frameContent + files[next].length <= kPackFrameContentMost;
    // At 70 KiB, a last digest byte of 0x04 ends the frame (4 & 3 is 0), while 0x05 leaves it open
    // if the next file fits.
    if (fits && !(frameContent >= kFrameCutLeast && (file.sha256[31] & 3) == 0)) continue;
    frameOpen = false;
    frameContent = 0;
    // Reached only when a frame has ended, so a pack holds whole frames and may run past
    // kPackContentMost by part of one. A different digest byte is used because the frame's cut may
    // already have fixed the low bits of byte 31.
    if (packContent < kPackContentMost &&
        !(packContent >= kPackCutLeast && (file.sha256[30] & 7) == 0))
      continue;
    packOpen = false;
    packContent = 0;
  }
  return index;
}

}  // namespace tq
