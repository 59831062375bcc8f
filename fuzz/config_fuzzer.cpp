// The settings file's decoding as LoadConfig does it: the defaults, then the file's
// document on top. Whatever decodes must also survive a save and a second load.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "launcher/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tq::Config loaded;
  loaded.SkipToBNet = true;
  if (!tq::DecodeJson(text, &loaded)) return 0;

  tq::Config reloaded;
  reloaded.SkipToBNet = true;
  TQ_FUZZ_CHECK(tq::DecodeJson(tq::ToJson(loaded, tq::JsonStyle::Indented) + "\n", &reloaded));
  TQ_FUZZ_CHECK(reloaded == loaded);
  return 0;
}
