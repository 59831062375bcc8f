// The mod folder's own memory between update runs, launcher-state.json at its root:
// the highest serial of a signed release accepted there, and the version and news of
// the release installed last.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"
#include "release/manifest.h"
#include "release/reserved_names.h"

namespace tq {

/// What a mod folder remembers between update runs.
struct ModState {
  int64_t Serial = 0;  // The highest serial of a signed manifest accepted here.
  std::string Version;
  std::vector<NewsItem> News;  // Written as null when empty.

  bool operator==(const ModState&) const = default;
};

template <FieldsOf<ModState> R, class V>
void Fields(R& r, V&& v) {
  v("serial", r.Serial);
  v("version", r.Version);
  v("news", r.News);
}

/// The most a state file may hold: the news of a manifest (at most 2 MiB) with room to
/// spare.
inline constexpr int64_t kModStateLimit = 4 * 1024 * 1024;

/// The state of the mod folder `modDir`. A missing file is a folder that has accepted
/// nothing yet. A file that cannot be read or decoded is an error and never reads as
/// a fresh state: that would let an older release back in.
[[nodiscard]] Result<ModState> LoadModState(const std::string& modDir);

/// Reads the text of a state file: one JSON object, keys as in the settings file, a
/// serial that is not negative.
[[nodiscard]] Result<ModState> DecodeModState(std::string_view text);

/// Replaces the state file: written beside it as launcher-state.json.tmp, flushed to
/// the disk and renamed over it, so a crash leaves the old state or the new one.
[[nodiscard]] Status SaveModState(const std::string& modDir, const ModState& state);

}  // namespace tq
