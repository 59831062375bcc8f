// The mod folder's own memory between update runs, launcher-state.json at its root:
// the highest serial of a signed release accepted there on each channel, the version
// and news of the release installed last, the files the launcher brought in and the
// channel they are of, and the channels a signed release offered.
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

/// A file that an update run brought in line with a release (downloaded, or found as
/// the release lists it): its path as the release lists it, and its SHA-256 then.
struct InstalledFile {
  std::string Path;
  std::string SHA256;

  bool operator==(const InstalledFile&) const = default;
};

template <FieldsOf<InstalledFile> R, class V>
void Fields(R& r, V&& v) {
  v("path", r.Path);
  v("sha256", r.SHA256);
}

/// What a mod folder remembers between update runs.
struct ModState {
  int64_t Serial = 0;  // The highest serial of a live manifest accepted here.
  std::string Version;
  std::vector<NewsItem> News;  // Written as null when empty.
  /// The other channels', one entry each; written only when not empty. Declared last
  /// so that brace initialisers of the fields above keep their meaning.
  std::vector<ChannelSerial> Channels = {};
  /// The files the launcher installed here, by path, each once; written only when not
  /// empty. Only these may ever be removed as no longer part of the release.
  std::vector<InstalledFile> Installed = {};
  /// The channel of the release the files were last brought in line with; written only
  /// when set (not by launchers before it).
  std::string InstalledChannel = {};
  /// The channels the last signed release that offered any offers; written only when
  /// not empty.
  std::vector<OfferedChannel> OfferedChannels = {};

  bool operator==(const ModState&) const = default;
};

template <FieldsOf<ModState> R, class V>
void Fields(R& r, V&& v) {
  v("serial", r.Serial);
  v("channels", r.Channels, Omit::WhenEmpty);
  v("version", r.Version);
  v("news", r.News);
  v("installedChannel", r.InstalledChannel, Omit::WhenEmpty);
  v("offeredChannels", r.OfferedChannels, Omit::WhenEmpty);
  v("installed", r.Installed, Omit::WhenEmpty);
}

/// Notes that each of `files` was brought in line with its digest: a new entry, or the
/// digest of the entry of its path. Whether that changed the state.
bool RecordInstalledFiles(ModState& state, const std::vector<InstalledFile>& files);
/// Forgets the entries of `paths`.
void ForgetInstalledFiles(ModState& state, const std::vector<std::string>& paths);

/// The highest serial accepted on `channel`; 0 when none was.
int64_t AcceptedSerial(const ModState& state, std::string_view channel);
/// Makes `serial` the highest accepted on `channel`.
void RecordSerial(ModState& state, std::string_view channel, int64_t serial);

/// The most a state file may hold: the news of a manifest (at most 2 MiB) and the paths
/// and digests of the files it installed (about 130 bytes each), with room to spare.
inline constexpr int64_t kModStateLimit = 64 * 1024 * 1024;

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
