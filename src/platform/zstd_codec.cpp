#include "platform/zstd_codec.h"

// For ZSTD_d_stableOutBuffer, which has been in every release since 1.4.4.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace tq {
namespace {

/// What zstd says of a failed call, as data that did not hold what it claimed.
Error ZstdError(size_t code) {
  return Error(std::string("zstd: ") + ZSTD_getErrorName(code), ErrorKind::Integrity);
}

struct FreeCCtx {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDCtx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, FreeCCtx>;
using DCtx = std::unique_ptr<ZSTD_DCtx, FreeDCtx>;

/// Sets one parameter; a setting zstd refuses is a mistake of the caller's values.
Status Set(ZSTD_CCtx* cctx, ZSTD_cParameter parameter, int value) {
  if (const size_t rc = ZSTD_CCtx_setParameter(cctx, parameter, value); ZSTD_isError(rc))
    return Fail(std::string("zstd: ") + ZSTD_getErrorName(rc) + " (parameter " +
                std::to_string(static_cast<int>(parameter)) + " = " + std::to_string(value) + ")");
  return {};
}

/// The frame settings every compressed form shares: the content size in the header
/// (a decoder bounds its output by it), no checksum and no dictionary id.
Status SetFrameShape(ZSTD_CCtx* cctx, int level) {
  TQ_TRY(Set(cctx, ZSTD_c_compressionLevel, level));
  TQ_TRY(Set(cctx, ZSTD_c_contentSizeFlag, 1));
  TQ_TRY(Set(cctx, ZSTD_c_checksumFlag, 0));
  return Set(cctx, ZSTD_c_dictIDFlag, 0);
}

}  // namespace

size_t ZstdFrameBound(size_t size) { return ZSTD_compressBound(size); }

struct ZstdFrameEncoder::State {
  CCtx cctx{ZSTD_createCCtx()};
  int level = 0;
};

ZstdFrameEncoder::ZstdFrameEncoder(int level) : state_(std::make_unique<State>()) {
  state_->level = level;
}

ZstdFrameEncoder::~ZstdFrameEncoder() = default;

Status ZstdFrameEncoder::Encode(std::span<const char> data, std::string& out) {
  ZSTD_CCtx* cctx = state_->cctx.get();
  if (!cctx) return Fail("zstd: out of memory");
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  TQ_TRY(SetFrameShape(cctx, state_->level));
  const size_t at = out.size();
  out.resize(at + ZSTD_compressBound(data.size()));
  const size_t n = ZSTD_compress2(cctx, out.data() + at, out.size() - at, data.data(), data.size());
  if (ZSTD_isError(n)) {
    out.resize(at);
    return Fail(ZstdError(n));
  }
  out.resize(at + n);
  return {};
}

Status ZstdCompressStream(std::span<const char> data, const ZstdStreamOptions& options,
                          const std::function<Status(std::span<const char>)>& sink) {
  CCtx cctx(ZSTD_createCCtx());
  if (!cctx) return Fail("zstd: out of memory");
  ZSTD_CCtx* c = cctx.get();
  TQ_TRY(SetFrameShape(c, options.level));
  if (options.windowLog > 0) TQ_TRY(Set(c, ZSTD_c_windowLog, options.windowLog));
  if (options.longDistance) TQ_TRY(Set(c, ZSTD_c_enableLongDistanceMatching, 1));
  // A library built without threads compresses on the caller's thread alone.
  if (options.workers > 0 && ZSTD_cParam_getBounds(ZSTD_c_nbWorkers).upperBound > 0)
    TQ_TRY(Set(c, ZSTD_c_nbWorkers, options.workers));
  if (const size_t rc = ZSTD_CCtx_setPledgedSrcSize(c, data.size()); ZSTD_isError(rc))
    return Fail(ZstdError(rc));
  if (!options.prefix.empty()) {
    if (const size_t rc = ZSTD_CCtx_refPrefix(c, options.prefix.data(), options.prefix.size());
        ZSTD_isError(rc))
      return Fail(ZstdError(rc));
  }
  std::vector<char> buffer(ZSTD_CStreamOutSize() * 8);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    const size_t left = ZSTD_compressStream2(c, &out, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return Fail(ZstdError(left));
    if (out.pos > 0) TQ_TRY(sink(std::span<const char>(buffer.data(), out.pos)));
    if (left == 0) return {};
  }
}

namespace {

/// A decoding context with the limits of `options`; null when zstd cannot set it up
/// (out of memory, or a limit it cannot take), so that it is never left unbounded.
DCtx NewDecodingContext(const ZstdDecoderOptions& options, bool inPlace) {
  DCtx dctx(ZSTD_createDCtx());
  ZSTD_DCtx* d = dctx.get();
  if (!d) return dctx;
  const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
  const int limit = std::clamp(options.windowLogMax, bounds.lowerBound, bounds.upperBound);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, limit)) ||
      (inPlace && ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_stableOutBuffer, 1))) ||
      (!options.prefix.empty() &&
       ZSTD_isError(ZSTD_DCtx_refPrefix(d, options.prefix.data(), options.prefix.size()))))
    dctx.reset();
  return dctx;
}

}  // namespace

struct ZstdDecoder::State {
  DCtx dctx;
};

ZstdDecoder::ZstdDecoder(const ZstdDecoderOptions& options)
    : state_(std::make_unique<State>(NewDecodingContext(options, false))) {}

ZstdDecoder::~ZstdDecoder() = default;

Result<ZstdDecoder::Step> ZstdDecoder::Decode(std::span<const char> in, std::span<char> out) {
  ZSTD_DCtx* d = state_->dctx.get();
  if (!d) return Fail("zstd: the decoder could not be set up");
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  const size_t rc = ZSTD_decompressStream(d, &output, &input);
  if (ZSTD_isError(rc)) return Fail(ZstdError(rc));
  return Step{.read = input.pos, .written = output.pos, .frameEnded = rc == 0};
}

struct ZstdInPlaceDecoder::State {
  DCtx dctx;
  std::span<const char> prefix;  // Mapped, as the output is.
  bool lost = false;             // A page went while decoding: the context is spent.
};

ZstdInPlaceDecoder::ZstdInPlaceDecoder(const ZstdDecoderOptions& options, std::span<char> output)
    : state_(std::make_unique<State>(NewDecodingContext(options, true), options.prefix)),
      output_(output) {}

ZstdInPlaceDecoder::~ZstdInPlaceDecoder() = default;

Result<ZstdStep> ZstdInPlaceDecoder::Decode(std::span<const char> in) {
  ZSTD_DCtx* d = state_->dctx.get();
  if (!d) return Fail("zstd: the decoder could not be set up");
  if (state_->lost) return Fail("zstd: a mapped file shrank while it was decoded");
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  // zstd holds the buffer to be the same, with the same position, at every call.
  ZSTD_outBuffer output{output_.data(), output_.size(), written_};
  // The output and the older copy it refers back to are mapped files, either of which
  // another program may shrink meanwhile.
  size_t rc = 0;
  const std::span<const char> mapped[] = {state_->prefix, output_};
  if (auto decoded =
          fs::ReadMappedPages(mapped, [&] { rc = ZSTD_decompressStream(d, &output, &input); });
      !decoded) {
    state_->lost = true;
    return Fail(Error::Wrap("zstd", decoded.error()));
  }
  if (ZSTD_isError(rc)) {
    if (ZSTD_getErrorCode(rc) == ZSTD_error_dstSize_tooSmall)
      return Fail("zstd: decodes to more than the " + std::to_string(output_.size()) +
                      " bytes it has room for",
                  ErrorKind::Integrity);
    return Fail(ZstdError(rc));
  }
  const size_t before = std::exchange(written_, output.pos);
  return ZstdStep{.read = input.pos, .written = written_ - before, .frameEnded = rc == 0};
}

}  // namespace tq
