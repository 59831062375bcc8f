// The mod folder's state file as LoadModState reads it. Whatever decodes has a serial
// that is not negative and survives a save and a second load unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "update/mod_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = tq::DecodeModState(text);
  if (!state) return 0;
  TQ_FUZZ_CHECK(state->Serial >= 0);
  auto reread = tq::DecodeModState(tq::ToJson(*state, tq::JsonStyle::Indented) + "\n");
  TQ_FUZZ_CHECK(reread && *reread == *state);
  return 0;
}
