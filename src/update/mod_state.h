// The mod folder's own memory between update runs, launcher-state.json at its root:
// the highest serial of a signed release accepted there on each channel, and the
// version and news of the release installed last.
//
//   {"serial": 14, "channels": [{"channel": "staging", "serial": 3}], "version": ...}
//
// "serial" is the live channel's (the only one that files of the first releases
// hold), "channels" every other channel's, written only when there is one.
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

/// The highest serial accepted on a channel other than the live one.
struct ChannelSerial {
  std::string Channel;
  int64_t Serial = 0;

  bool operator==(const ChannelSerial&) const = default;
};

template <FieldsOf<ChannelSerial> R, class V>
void Fields(R& r, V&& v) {
  v("channel", r.Channel);
  v("serial", r.Serial);
}

/// What a mod folder remembers between update runs.
struct ModState {
  int64_t Serial = 0;  // The highest serial of a live manifest accepted here.
  std::string Version;
  std::vector<NewsItem> News;  // Written as null when empty.
  /// The other channels', one entry each; written only when not empty. Declared last
  /// so that brace initialisers of the fields above keep their meaning.
  std::vector<ChannelSerial> Channels = {};

  bool operator==(const ModState&) const = default;
};

template <FieldsOf<ModState> R, class V>
void Fields(R& r, V&& v) {
  v("serial", r.Serial);
  v("channels", r.Channels, Omit::WhenEmpty);
  v("version", r.Version);
  v("news", r.News);
}

/// The highest serial accepted on `channel`; 0 when none was.
int64_t AcceptedSerial(const ModState& state, std::string_view channel);
/// Makes `serial` the highest accepted on `channel`.
void RecordSerial(ModState& state, std::string_view channel, int64_t serial);

/// The most a state file may hold: the news of a manifest (at most 2 MiB) with room to
/// spare.
inline constexpr int64_t kModStateLimit = 4 * 1024 * 1024;

/// The state of the mod folder `modDir`. A missing file is a folder that has accepted
/// nothing yet. A file that cannot be read or decoded is an error and never reads as
/// a fresh state: that would let an older release back in.
[[nodiscard]] Result<ModState> LoadModState(const std::string& modDir);

/// Reads the text of a state file: one JSON object, keys as in the settings file,
/// serials that are not negative, and in "channels" each channel once and never the
/// live one (whose serial is "serial").
[[nodiscard]] Result<ModState> DecodeModState(std::string_view text);

/// Replaces the state file: written beside it as launcher-state.json.tmp, flushed to
/// the disk and renamed over it, so a crash leaves the old state or the new one.
[[nodiscard]] Status SaveModState(const std::string& modDir, const ModState& state);

}  // namespace tq
