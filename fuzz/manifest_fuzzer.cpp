// The manifest as FetchManifest reads it: the first JSON value of a body that arrives
// in chunks of any size. The first two bytes seed the chunk sizes; the rest is the body.
// Properties: the split never changes the outcome, nor does sharing the files out over
// threads, a whole document reads the same as its first value, and what decodes
// survives being written and read again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "release/manifest.h"

namespace {

tq::ByteSource Chunked(std::string_view body, uint32_t seed) {
  return [body, seed]() mutable -> tq::Result<std::string_view> {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(body.size(), 1 + (seed >> 16) % 17);
    std::string_view chunk = body.substr(0, n);
    body.remove_prefix(n);
    return chunk;
  };
}

tq::ByteSource Whole(std::string_view body) {
  return [body]() mutable -> tq::Result<std::string_view> {
    std::string_view all = body;
    body = {};
    return all;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t seed = data[0] | (uint32_t{data[1]} << 8);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  tq::Manifest chunked, whole;
  const tq::Status fromChunks = tq::DecodeFirstValue(Chunked(body, seed), &chunked);
  const tq::Status fromWhole = tq::DecodeFirstValue(Whole(body), &whole);
  TQ_FUZZ_CHECK(fromChunks.has_value() == fromWhole.has_value());
  if (!fromChunks) return 0;
  TQ_FUZZ_CHECK(chunked == whole);

  tq::Manifest split;
  const tq::Status fromShares = tq::DecodeFirstValueSplit(
      body, &split, "files", split.Files, {.fromElements = 1, .shares = 1 + seed % 4});
  TQ_FUZZ_CHECK(fromShares.has_value() == fromWhole.has_value());
  TQ_FUZZ_CHECK(split == whole);

  tq::Manifest document;
  if (tq::DecodeJson(body, &document)) TQ_FUZZ_CHECK(document == whole);

  tq::Manifest reread;
  TQ_FUZZ_CHECK(tq::DecodeJson(tq::ToJson(whole), &reread));
  TQ_FUZZ_CHECK(reread == whole);
  return 0;
}
