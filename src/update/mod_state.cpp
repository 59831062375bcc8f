/*
 * Turns a mod folder's state file into a checked ModState and back, and edits that value in
 * memory. Loading runs from the file's text through DecodeModState, which refuses contradictory
 * serials before a caller sees them. The functions that record or forget entries touch just the
 * ModState they are given, so their changes last only once SaveModState has written it.
 */
#include "update/mod_state.h"

#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "release/channel.h"

namespace tq {
namespace {

std::string StatePath(const std::string& modDir) {
  return JoinPath({modDir, std::string(kModStateFileName)});
}

}  // namespace

int64_t AcceptedSerial(const ModState& state, std::string_view channel) {
  if (channel == kLiveChannel) return state.Serial;
  for (const ChannelSerial& entry : state.Channels)
    if (entry.Channel == channel) return entry.Serial;
  return 0;
}

// Stores `serial` as given, without comparing it with the one held: the caller must already know
// that it is the highest. The live channel goes to its own field, since DecodeModState refuses a
// "channels" entry for it.
void RecordSerial(ModState& state, std::string_view channel, int64_t serial) {
  if (channel == kLiveChannel) {
    state.Serial = serial;
    return;
  }
  for (ChannelSerial& entry : state.Channels) {
    if (entry.Channel == channel) {
      entry.Serial = serial;
      return;
    }
  }
  state.Channels.push_back({std::string(channel), serial});
}

bool RecordInstalledFiles(ModState& state, const std::vector<InstalledFile>& files) {
  std::unordered_map<std::string, size_t> at;
  for (size_t i = 0; i < state.Installed.size(); ++i) at.emplace(state.Installed[i].Path, i);
  bool changed = false;
  for (const InstalledFile& file : files) {
    // One emplace both looks the path up and reserves its index: with two entries held, a new path
    // gets 2, which is where push_back then puts it. A path repeated in `files` therefore updates
    // the entry just added.
    if (auto [found, added] = at.emplace(file.Path, state.Installed.size()); !added) {
      std::string& digest = state.Installed[found->second].SHA256;
      // Compared before the digest is overwritten; `|=` keeps a change found for an earlier file.
      changed |= digest != file.SHA256;
      digest = file.SHA256;
    } else {
      state.Installed.push_back(file);
      changed = true;
    }
  }
  return changed;
}

void ForgetInstalledFiles(ModState& state, const std::vector<std::string>& paths) {
  const std::unordered_set<std::string> gone(paths.begin(), paths.end());
  std::erase_if(state.Installed,
                [&](const InstalledFile& file) { return gone.contains(file.Path); });
}

Result<ModState> DecodeModState(std::string_view text) {
  ModState state;
  // The files installed (100,000 of a large release) are decoded on every core; the
  // document must still make up the whole text, as DecodeJson wants it.
  JsonValueEnd end;
  const std::optional<size_t> used = end.Feed(text);
  // Only JSON's own whitespace may follow the first value. Anything else, such as a second `{}` or
  // a form feed, goes to DecodeJson, which reports the error.
  if (used && text.find_first_not_of(" \t\r\n", *used) == std::string_view::npos)
    TQ_TRY(DecodeFirstValueSplit(text, &state, "installed", state.Installed));
  else
    TQ_TRY(DecodeJson(text, &state));
  if (state.Serial < 0) return Fail("serial " + std::to_string(state.Serial) + " is below 0");
  // The views point into state.Channels, which must not change while they are in use.
  std::set<std::string_view> seen;
  for (const ChannelSerial& entry : state.Channels) {
    const std::string where = "channel " + Quote(entry.Channel);
    if (entry.Serial < 0)
      return Fail(where + ": serial " + std::to_string(entry.Serial) + " is below 0");
    if (entry.Channel == kLiveChannel)
      return Fail(where + " is listed in \"channels\"; its serial is \"serial\"");
    if (!seen.insert(entry.Channel).second) return Fail(where + " is listed twice");
  }
  return state;
}

Result<ModState> LoadModState(const std::string& modDir) {
  const std::string path = StatePath(modDir);
  auto text = fs::ReadFile(path, kModStateLimit);
  if (!text) {
    // Only a missing file counts as a fresh folder; any other read failure is passed on.
    if (text.error().kind() == ErrorKind::NotFound) return ModState{};
    return Fail(text.error());
  }
  auto state = DecodeModState(*text);
  if (!state)
    return Fail(Error::Wrap("mod folder state " + path +
                                " is unreadable (remove it to forget which releases were accepted)",
                            std::move(state.error()), ErrorKind::Unreadable));
  return state;
}

Status SaveModState(const std::string& modDir, const ModState& state) {
  // The first save may come before the folder exists.
  TQ_TRY(fs::MkdirAll(modDir, 0755));

  return fs::WriteFileAtomically(StatePath(modDir), ToJson(state, JsonStyle::Indented) + "\n",
                                 0644);
}

}  // namespace tq
