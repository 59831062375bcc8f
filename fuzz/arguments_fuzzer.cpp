// The bridge's argument list for the one call that takes settings: an array of one
// Config. Whatever is accepted must read back the same after being written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "launcher/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tq::Config settings;
  const tq::JsonTarget targets[] = {&settings};
  if (!tq::DecodeArguments(text, targets)) return 0;

  tq::Config again;
  const tq::JsonTarget againTargets[] = {&again};
  TQ_FUZZ_CHECK(tq::DecodeArguments("[" + tq::ToJson(settings) + "]", againTargets));
  TQ_FUZZ_CHECK(again == settings);
  return 0;
}
