// The update run that the settings ask for, with what a caller chooses in their place
// (tqctl's options, the window's own program and keys): the one place where the
// manifest's addresses, the channel, the files fetched at once and the release keys
// are chosen.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "launcher/records.h"
#include "platform/signature.h"
#include "release/signature_file.h"
#include "update/update_run.h"

namespace tq {

/// What a caller may choose for one update run instead of the settings.
struct UpdateOptions {
  /// The manifest's addresses, tried in turn; without any, the settings' choice.
  std::vector<std::string> manifestURLs = {};
  /// The keys that may sign the manifest; without them, BuiltInReleaseKeys().
  std::optional<std::vector<PublicKey>> releaseKeys = std::nullopt;
  /// The release channel followed; without it, the settings' choice.
  std::optional<std::string> channel = std::nullopt;
  /// How many files are fetched at once; without it, the settings' choice.
  std::optional<int> parallel = std::nullopt;
  /// The speed limit in kilobytes a second, 0 for none; without it, the settings'.
  std::optional<int64_t> maxDownloadKBps = std::nullopt;
  /// Also removes the files that earlier runs installed and the release no longer
  /// lists.
  bool repair = false;
  /// The channels a signed release offered (those the window saw last); without them,
  /// those the mod folder's state file recorded.
  std::optional<std::vector<OfferedChannel>> offeredChannels = std::nullopt;
  /// The running program's file (ExecutablePath() at its start) when it updates itself
  /// from the manifest's "launcher" entry; empty: it does not.
  std::string launcherProgram = {};
  /// When the old launcher files go after a swap (update/launcher_update.h).
  LauncherSettle launcherSettle = LauncherSettle::WhenWindowUp;
};

/// The run that `settings` ask for, each choice the option's when given:
/// - the manifest's addresses: the options' (trimmed), else, for a channel that a
///   signed release offered, the address it offered it at, else $TQ_MANIFEST_URL, else
///   the settings' address, else the built-in ones (the build may name several,
///   separated by blanks); the variable and the settings name one address each, trimmed
///   of white space and skipped when empty;
/// - the channel: the option's or else the settings' channel, trimmed of white space,
///   else the live channel;
/// - the files fetched at once: the option's, else the settings' number when it is from
///   1 to kMostParallelDownloads, else kDefaultParallelDownloads;
/// - the speed limit: the option's, else the settings' kilobytes a second (1,000 bytes
///   each), none when 0 or less;
/// - the release keys: the options', else the built-in ones; the manifest must be
///   signed exactly when there are any.
/// Fails when the settings' game folder is not valid, or a built-in key does not read.
[[nodiscard]] Result<UpdateRequest> UpdateRequestFor(const Config& settings,
                                                     const UpdateOptions& options = {});

/// The addresses in `text`, separated by blanks (no address holds one); `text` itself
/// when it holds none.
std::vector<std::string> SplitAddresses(std::string_view text);

}  // namespace tq
