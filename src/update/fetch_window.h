// The files of a synchronisation run fetched ahead of their turn, a few at a time, while
// the run itself goes on walking the list in order. For the synchronisation step only.
//
// The window holds the entries from the one the run is at on: up to `width` of them still
// to be checked or fetched (a file fetched and waiting for its turn takes no place, so
// the files after it are on their way meanwhile), at most kMostAhead in all. One worker
// thread per place checks an entry's local copy and, when it is not current, fetches
// the file into its staged file (the run's FileDownload of it), recording its
// "downloading" events.
// The run asks the window for each entry in turn: whether it is current, then its
// content, whose recorded events it passes on first and whose later events it passes
// on as they come, and installs it itself. So the run's events, installs and first
// failure are those of a run that fetches one file after another; only the transfers
// overlap. Two entries that land on one file, or share a staged file, are never worked
// on at once: the later one waits for its turn.
//
//   FetchWindow window({.ctx = ctx, ...}, 4);
//   for (int64_t i = 0; i < count; ++i) {
//     ... the entry's own checks, its "checking" event ...
//     if (!window.Current(i)) ... install TQ_TRY(window.Take(i, send)) ...
//     window.Settled(i);
//   }
//
// Destroying the window ends every transfer at once (through its own context, a child
// of the run's) and waits for the workers. A file fetched whole but never installed is
// kept for the next run when it is large and its host named a validator, as a cut-off
// body is; any other staged file of the window is removed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "release/manifest.h"
#include "update/download.h"
#include "update/in_flight.h"
#include "update/progress.h"
#include "update/release_hosts.h"
#include "update/staged_file.h"

namespace tq {

/// What the window needs of the run: where it works and the run's own rules for an
/// entry, which the window applies before it fetches one ahead of its turn.
struct WindowSetup {
  const CancelContext& ctx;
  HttpClient& client;
  const Manifest& manifest;
  ReleaseHosts& hosts;
  /// Whether entry `index`'s copy is current, when the run knows already (nothing of
  /// it is then done ahead of its turn); nothing when the window must ask (`current`).
  std::function<std::optional<bool>(int64_t index)> known;
  /// The run's download of entry `index`, its events going to `progress`, or null when
  /// the run refuses the entry (the window then leaves it alone). Called on the run's
  /// thread; the download lives until the entry is settled or the window goes.
  std::function<FileDownload*(int64_t index, ProgressSink progress)> download;
  /// Whether entry `index`'s local copy already has its digest.
  std::function<bool(int64_t index)> current;
  /// Whether the file may be written at the target at all.
  std::function<Status(const std::string& target, const ManifestFile& file)> writable;
  /// The run's staged files in use, which the window's downloads add theirs to, so that
  /// no clean-up of another takes them away.
  StagedInUse& inUse;
  /// Which entries the run's packs bring (pack_download.h): those take no place in the
  /// window, and their turn takes them. May be null.
  const PackDownload* packs = nullptr;
  /// Room for the transfers of the run: a file fetched ahead waits for it.
  InFlight& inFlight;
};

class FetchWindow {
 public:
  /// Starts `width` workers (at least 2, at most one per file of the manifest).
  FetchWindow(WindowSetup setup, int width);
  ~FetchWindow();
  FetchWindow(const FetchWindow&) = delete;
  FetchWindow& operator=(const FetchWindow&) = delete;

  /// False when no worker could be started: the run must fetch its files itself.
  bool Started() const;

  /// Whether entry `index`'s local copy is current: the check made ahead of its turn,
  /// waited for when still under way. Call at the entry's turn only, after the run's
  /// own checks of it have passed.
  bool Current(int64_t index);

  /// Passes entry `index`'s "downloading" events on to `send`, those recorded before
  /// this call first, until its file is staged, and hands over its content once it has
  /// the entry's digest (FileDownload::Verify), for the run to install. Fails as the
  /// run's own download does. Call after Current(index) was false.
  Result<StagedContent> Take(int64_t index, const ProgressSink& send);

  /// Entry `index` (the oldest in the window) is done with: the window moves on.
  void Settled(int64_t index);

 private:
  struct Ahead;

  void Open(int64_t index);
  void OpenMore();
  /// Whether another entry may be opened; the lock is held.
  bool CanOpen() const;
  Result<StagedContent> TakePacked(Ahead& entry, const ProgressSink& send);
  Ahead& At(int64_t index);
  Ahead* NextToStart();
  void Work();
  void Run(Ahead& entry);
  void Fetch(Ahead& entry);
  void Record(Ahead& entry, ProgressEvent event);
  /// Waits until `done` holds for the entry, opening the entries that a place frees for
  /// meanwhile; the lock is held. On the run's thread only.
  void Await(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);

  WindowSetup setup_;
  const int64_t count_;
  int64_t width_ = 0;  // Places in the window: one per worker.
  int64_t next_ = 0;   // The next entry to open; the run's thread alone opens entries.
  CancelContext ctx_;  // Every transfer of the window; cancelled when it goes.
  StagedInUse& inUse_;

  std::mutex mu_;
  std::condition_variable work_;      // An entry may be started, or the window is closing.
  std::condition_variable progress_;  // An entry was checked, recorded an event or ended.
  std::deque<std::unique_ptr<Ahead>> entries_;  // From the run's entry on.
  int64_t first_ = 0;                           // The index of entries_.front().
  int64_t places_ = 0;                          // Entries still to be checked or fetched.
  std::set<std::string> landings_;              // Targets and staged files of the entries opened.
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tq
