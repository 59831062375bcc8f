// The chunk index as the delta download reads it. Properties: what decodes is in
// canonical form (encoding it again gives the same bytes), its chunks are contiguous,
// within its version's chunking rules for its size and cover the declared size exactly,
// and in a framed index (versions 3 and 4) their frames are contiguous too, each within
// what a frame of its chunk can take.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "platform/zstd_codec.h"
#include "release/chunk_index.h"
#include "release/chunker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto index = tq::DecodeChunkIndex(bytes);
  if (!index) return 0;
  TQ_FUZZ_CHECK(tq::EncodeChunkIndex(*index) == bytes);
  const tq::ChunkRules rules = index->Rules();
  int64_t next = 0;
  int64_t nextFrame = 0;
  for (size_t i = 0; i < index->chunks.size(); ++i) {
    const tq::Chunk& c = index->chunks[i];
    TQ_FUZZ_CHECK(c.offset == next);
    if (index->Framed()) {
      TQ_FUZZ_CHECK(c.frameOffset == nextFrame);
      TQ_FUZZ_CHECK(c.frameLength > 0 && c.frameLength <= tq::ZstdFrameBound(c.length));
      nextFrame += c.frameLength;
    } else {
      TQ_FUZZ_CHECK(c.frameOffset == 0 && c.frameLength == 0);
    }
    TQ_FUZZ_CHECK(c.length > 0 && c.length <= rules.Max());
    TQ_FUZZ_CHECK(i + 1 == index->chunks.size() || c.length >= rules.Min());
    next += c.length;
  }
  TQ_FUZZ_CHECK(next == index->size);
  return 0;
}
