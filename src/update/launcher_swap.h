// The swap of the launcher's own files, and what every later start does about it. The
// swap is journaled in the staging folder, so that whatever stops it (a kill, a power
// cut, a new launcher that does not come up) leaves a launcher that starts, old or new,
// and a pair of programs (the window and tqctl) at one version:
//
//   <launcher's folder>/.tq-launcher-update/
//       swap.json        the journal: "swapping", then "swapped" until the new
//                        launcher has come up; "rolledBack" after a new launcher
//                        that did not come up (the old one tells the player once,
//                        and that version is not installed again), "cutShort"
//                        after a swap that a stop cut short (told once)
//       new/<path>       a staged file, until it is moved in
//       old/<path>       the file it replaced, until the new launcher has come up
//
// A swap that did not reach "swapped" is rolled back by the next start of either
// program. After "swapped", the new window marks itself good once it is up
// (MarkLauncherGood), which removes the staging folder; a second start of the window
// that finds no mark goes back to the old files. The old window, once it has started
// the new one, watches it (RolledBackAfterStart).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fields.h"
#include "platform/child_program.h"

namespace tq {

/// The staging folder's name in the launcher's folder: a name that no release file may
/// have (release/reserved_names.h).
inline constexpr std::string_view kLauncherStagingName = ".tq-launcher-update";

/// One file of a swap: its path in the launcher's folder, and whether a file was there
/// before.
struct SwapFile {
  std::string Path;
  bool HadOld = false;

  bool operator==(const SwapFile&) const = default;
};

template <FieldsOf<SwapFile> R, class V>
void Fields(R& r, V&& v) {
  v("path", r.Path);
  v("hadOld", r.HadOld);
}

/// The journal of a swap, swap.json in the staging folder.
struct SwapJournal {
  std::string State;    // "swapping", "swapped", "rolledBack" or "cutShort".
  std::string Version;  // The new launcher's.
  std::string From;     // The launcher's that swapped.
  int64_t Starts = 0;   // Starts of the new window since the swap.
  std::vector<SwapFile> Files;
  std::string Notice;  // Why it was rolled back.
  bool Told = false;   // Whether a start has shown the notice.

  bool operator==(const SwapJournal&) const = default;
};

template <FieldsOf<SwapJournal> R, class V>
void Fields(R& r, V&& v) {
  v("state", r.State);
  v("version", r.Version);
  v("from", r.From);
  v("starts", r.Starts);
  v("files", r.Files);
  v("notice", r.Notice, Omit::WhenEmpty);
  v("told", r.Told);
}

/// Told after each step of a swap has reached the disk: "journal", then "moved
/// <path>" for each file, then "swapped".
using SwapStepObserver = std::function<void(std::string_view step)>;

/// Moves the files staged in the staging folder of `dir` (`paths`, relative to it, the
/// running program's own last) into `dir`, each replaced file kept in old/, journaled
/// from `from` to `version`. The caller holds the staging folder's lock. On a failure
/// every file moved is put back and the error says so.
[[nodiscard]] Status SwapStagedFiles(const std::string& dir, const std::vector<std::string>& paths,
                                     std::string_view version, std::string_view from,
                                     const SwapStepObserver& observe = {});

/// Puts back the files that the swap journaled in `dir` replaced, and removes the ones
/// it added. The journal then says "rolledBack" with `notice`. The caller holds the
/// staging folder's lock.
[[nodiscard]] Status RollBackSwap(const std::string& dir, std::string notice);

/// Removes the staging folder of `dir` with everything in it, as far as it can (a
/// Windows program's file that still runs stays until a later start), but for the
/// journal of a version rolled back, which keeps that version out.
void RemoveLauncherStaging(const std::string& dir);

/// The journal of the last swap in `dir`; nothing when there is none.
std::optional<SwapJournal> LauncherSwapJournal(const std::string& dir);

/// Which program starts.
enum class Starter { Window, Tool };

/// What a start found of a swap and did about it.
struct SwapAtStart {
  std::string notice;    // One line for the player; empty when there is nothing to tell.
  bool restart = false;  // This program's file went back to the old launcher: start that.
  bool onTrial = false;  // The first start of the new window: MarkLauncherGood once up.
};

/// What the start of `program` (at `version`, the one `who` is) does about a swap of
/// its folder: a swap cut short is rolled back, a rolled-back one is told once, a new
/// window is on trial at its first start and goes back to the old files at the next,
/// and what an earlier swap left is removed. A swap that another run holds is left.
SwapAtStart ResumeLauncherSwap(const std::string& program, std::string_view version, Starter who);

/// The new launcher at `version` in `dir` has come up: the old files and the staging
/// folder go. Returns "Launcher updated to v<version>." when it did that, else "".
std::string MarkLauncherGood(const std::string& dir, std::string_view version);

/// The old window, once it has started the new one (`started`), waits up to `limit`
/// for the new one to mark itself good. A new launcher that ends before that is rolled
/// back: then true, and the old launcher is to start again.
bool RolledBackAfterStart(const std::string& dir, ChildProgram& started,
                          std::chrono::milliseconds limit);

}  // namespace tq
