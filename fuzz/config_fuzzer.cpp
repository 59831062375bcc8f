// The settings file's decoding as LoadConfig does it: the defaults, then the file's
// document on top, and the keys no field takes beside. Whatever decodes must also
// survive a save (the keys of other launchers after the record's) and a second load.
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
  loaded.OtherKeys = tq::UnknownMembersOf(text, loaded);

  const std::string saved =
      tq::ToJsonWith(loaded, loaded.OtherKeys, tq::JsonStyle::Indented) + "\n";
  tq::Config reloaded;
  reloaded.SkipToBNet = true;
  TQ_FUZZ_CHECK(tq::DecodeJson(saved, &reloaded));
  reloaded.OtherKeys = tq::UnknownMembersOf(saved, reloaded);
  TQ_FUZZ_CHECK(reloaded == loaded);
  return 0;
}
