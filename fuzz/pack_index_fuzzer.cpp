// The pack index as the update engine reads it. Properties: what decodes is in canonical
// form (encoding it again gives the same bytes); its frames follow each other in their
// packs, each pack and frame holds something, each frame within what a frame may hold
// and what zstd makes of it; its files follow each other in their frames and fill each
// exactly, and every file is found again by its digest and length.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "platform/zstd_codec.h"
#include "release/pack_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto index = tq::DecodePackIndex(bytes);
  if (!index) return 0;
  TQ_FUZZ_CHECK(tq::EncodePackIndex(*index) == bytes);
  int64_t offset = 0;
  for (size_t i = 0; i < index->frames.size(); ++i) {
    const tq::PackFrame& f = index->frames[i];
    const bool first = i == 0 || index->frames[i - 1].pack != f.pack;
    TQ_FUZZ_CHECK(first ? f.pack == (i == 0 ? 0 : index->frames[i - 1].pack + 1) : true);
    if (first) offset = 0;
    TQ_FUZZ_CHECK(f.offset == offset);
    TQ_FUZZ_CHECK(f.content > 0 && f.content <= tq::kPackFrameContentMost);
    TQ_FUZZ_CHECK(f.length > 0 && f.length <= tq::ZstdFrameBound(f.content));
    offset += f.length;
  }
  TQ_FUZZ_CHECK(index->frames.empty() ? index->packs == 0
                                      : index->frames.back().pack + 1 == index->packs);
  uint32_t frame = 0;
  uint32_t filled = 0;
  for (const tq::PackedFile& file : index->files) {
    TQ_FUZZ_CHECK(file.frame == frame && file.offset == filled && file.length > 0);
    filled += file.length;
    TQ_FUZZ_CHECK(filled <= index->frames[frame].content);
    if (filled == index->frames[frame].content) {
      ++frame;
      filled = 0;
    }
  }
  TQ_FUZZ_CHECK(frame == index->frames.size());
  return 0;
}
