#include "update/fetch_window.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "base/paths.h"
#include "platform/fs.h"
#include "release/path_rules.h"
#include "update/download.h"
#include "update/listed_size.h"
#include "update/pack_download.h"

namespace tq {
namespace {

/// The most events kept for an entry whose turn has not come; later ones replace the
/// last kept, so a slow file ahead holds a bounded record that still ends where the
/// file is.
constexpr size_t kRecordedEvents = 64;

/// The most entries the window holds ahead of the run's, those a pack brings included.
constexpr int64_t kMostAhead = 4096;

}  // namespace

/// One entry of the window. The worker that runs it owns what it writes until it sets
/// `state` to Done (under the window's lock); from then on, the run does.
struct FetchWindow::Ahead {
  Ahead(const ManifestFile& f, int64_t i) : file(f), index(i) {}

  enum class Step { Check, Fetch };
  enum class State { Waiting, Running, Done };

  const ManifestFile& file;
  const int64_t index;
  FileDownload* download = nullptr;  // The run's; null when the run refuses the entry.
  bool waitsForTurn = false;         // An entry before it lands on its file or staged file.
  bool turnCame = false;
  Step step = Step::Check;
  State state = State::Waiting;
  bool checked = false;
  bool current = false;
  bool staging = false;  // Its staged file is in use.
  // Where it is staged, kept here: once its turn has handed its content over, the run's
  // install may have ended the download.
  std::string stagedPath;
  // A pack brings it: it takes no place and no worker, and its turn takes it.
  bool packed = false;
  // While its turn makes its content on the run's thread (a packed entry), where its
  // events go at once.
  const ProgressSink* live = nullptr;
  bool place = false;              // It holds a place: it is still to be checked or fetched.
  InFlight::Hold* hold = nullptr;  // Its room among the transfers, while fetched.
  std::optional<Result<StagedContent>> staged;  // Once fetched: its content, or why not.
  std::deque<ProgressEvent> events;             // Recorded, not yet passed on.
};

FetchWindow::FetchWindow(WindowSetup setup, int width)
    : setup_(std::move(setup)),
      count_(static_cast<int64_t>(setup_.manifest.Files.size())),
      ctx_(&setup_.ctx),
      inUse_(setup_.inUse) {
  const int64_t wanted = std::min<int64_t>(std::max(width, 2), count_);
  for (int64_t i = 0; i < wanted; ++i) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // Fewer workers; with none, the run fetches one file after another.
    }
  }
  // One place per worker, so that the run's own entry always finds one free.
  width_ = static_cast<int64_t>(workers_.size());
  OpenMore();
}

bool FetchWindow::CanOpen() const {
  // The entries a pack brings, and those fetched already, take no place: the window
  // looks past them, so that the files after them are on their way while the packs come
  // in and the run installs (within bounds, so that a release of many files holds a
  // bounded record of them).
  return next_ < count_ && places_ < width_ && next_ - first_ < kMostAhead;
}

void FetchWindow::OpenMore() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!CanOpen()) return;
    }
    Open(next_++);
  }
}

FetchWindow::~FetchWindow() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  ctx_.Cancel();
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  for (const auto& entry : entries_) {
    if (!entry->staging) continue;
    // Its content not taken yet (once taken, it and its download are the run's): a
    // large file fetched whole is where the next run picks it up, as a cut-off one is.
    auto& staged = entry->staged;
    if (staged && *staged && ListedSize(entry->file.Size).KeepsParts()) {
      const FileDownload& download = *entry->download;
      if ((*staged)->sha256 == download.job().digest) {
        for (const FileSource& source : setup_.hosts.SourcesOf(entry->file)) {
          if (!download.staged().FindKept(source.url)) continue;
          (*staged)->part.KeepForResume();
          break;
        }
      }
    }
    staged.reset();  // Removes the part unless it was kept.
    inUse_.Remove(entry->stagedPath);
  }
}

bool FetchWindow::Started() const { return !workers_.empty(); }

void FetchWindow::Open(int64_t index) {
  const ManifestFile& file = setup_.manifest.Files[static_cast<size_t>(index)];
  auto entry = std::make_unique<Ahead>(file, index);
  Ahead& ahead = *entry;
  entry->download = setup_.download(
      index, [this, &ahead](ProgressEvent event) { Record(ahead, std::move(event)); });
  std::vector<std::string> landings;
  if (const FileDownload* download = entry->download) {
    landings = {"file " + FoldedPathKey(download->job().target),
                "part " + FoldedPathKey(download->staged().path())};
    entry->packed = setup_.packs != nullptr && setup_.packs->Holds(index);
    if (!entry->packed && setup_.known(index) == true) {
      // Nothing to do ahead of its turn, so it takes no place; should it have changed
      // by then, its turn has it fetched.
      entry->checked = entry->current = true;
      entry->state = Ahead::State::Done;
    }
  } else {
    entry->state = Ahead::State::Done;  // The run refuses it when its turn comes.
  }
  if (entry->packed) entry->state = Ahead::State::Done;
  const bool work = entry->state == Ahead::State::Waiting;
  std::lock_guard lock(mu_);
  for (std::string& landing : landings)
    if (!landings_.insert(std::move(landing)).second) entry->waitsForTurn = true;
  entry->place = work;
  if (work) ++places_;
  entries_.push_back(std::move(entry));
  if (work) work_.notify_one();
}

FetchWindow::Ahead& FetchWindow::At(int64_t index) {
  return *entries_[static_cast<size_t>(index - first_)];
}

FetchWindow::Ahead* FetchWindow::NextToStart() {
  for (const auto& entry : entries_) {
    if (entry->state == Ahead::State::Waiting && (!entry->waitsForTurn || entry->turnCame))
      return entry.get();
  }
  return nullptr;
}

void FetchWindow::Await(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
  while (!done()) {
    if (CanOpen()) {
      lock.unlock();
      OpenMore();
      lock.lock();
      continue;
    }
    progress_.wait(lock);
  }
}

bool FetchWindow::Current(int64_t index) {
  std::unique_lock lock(mu_);
  Ahead& entry = At(index);
  if (entry.packed) {
    lock.unlock();
    return setup_.current(entry.index);
  }
  // Only an entry that waits for its turn has a worker to wake for it.
  if (!std::exchange(entry.turnCame, true) && entry.waitsForTurn) work_.notify_all();
  Await(lock,
        [&] { return entry.checked && (!entry.current || entry.state == Ahead::State::Done); });
  return entry.current;
}

Result<StagedContent> FetchWindow::Take(int64_t index, const ProgressSink& send) {
  std::unique_lock lock(mu_);
  Ahead& entry = At(index);
  if (entry.packed) {
    lock.unlock();
    return TakePacked(entry, send);
  }
  for (;;) {
    while (!entry.events.empty()) {
      ProgressEvent event = std::move(entry.events.front());
      entry.events.pop_front();
      lock.unlock();
      if (send) send(std::move(event));
      lock.lock();
    }
    if (entry.state == Ahead::State::Done) {
      if (entry.staged) break;
      // Checked ahead of its turn but not fetched: the run has found it writable now.
      entry.step = Ahead::Step::Fetch;
      entry.state = Ahead::State::Waiting;
      entry.place = true;
      ++places_;
      work_.notify_all();
    }
    if (CanOpen()) {
      lock.unlock();
      OpenMore();
      lock.lock();
      continue;
    }
    progress_.wait(lock);
  }
  Result<StagedContent> content = std::move(*entry.staged);
  entry.staged.reset();
  lock.unlock();
  if (!content) return Fail(content.error());
  TQ_TRY(entry.download->Verify(*content));
  return std::move(*content);
}

Result<StagedContent> FetchWindow::TakePacked(Ahead& entry, const ProgressSink& send) {
  FileDownload& download = *entry.download;
  // Its pack first (download.cpp's first way); where the pack did not bring it, its own
  // ways, now.
  std::optional<InFlight::Hold> hold;
  if (!setup_.packs->Brings(entry.index))
    hold.emplace(setup_.inFlight.Enter(ctx_, BytesToBring(entry.file)));
  entry.live = &send;
  auto content = download.Stage(ctx_, setup_.client, setup_.hosts, &inUse_);
  entry.live = nullptr;
  if (!content) return Fail(content.error());
  TQ_TRY(download.Verify(*content));
  return std::move(*content);
}

void FetchWindow::Settled(int64_t index) {
  std::unique_lock lock(mu_);
  Ahead& entry = At(index);
  Await(lock, [&] { return entry.state != Ahead::State::Running; });
  if (entry.staging) inUse_.Remove(entry.stagedPath);
  if (std::exchange(entry.place, false)) --places_;
  entries_.pop_front();
  ++first_;
  lock.unlock();
  OpenMore();
}

void FetchWindow::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closing_) return;
    Ahead* entry = NextToStart();
    if (entry == nullptr) {
      work_.wait(lock);
      continue;
    }
    entry->state = Ahead::State::Running;
    lock.unlock();
    Run(*entry);
    lock.lock();
    entry->state = Ahead::State::Done;
    // Checked, or fetched: its place goes to the next entry the run opens.
    if (std::exchange(entry->place, false)) --places_;
    progress_.notify_all();
  }
}

void FetchWindow::Run(Ahead& entry) {
  const DownloadJob& job = entry.download->job();
  if (entry.step == Ahead::Step::Check) {
    const bool current = setup_.current(entry.index);
    const bool writable = !current && setup_.writable(job.target, entry.file).has_value();
    {
      std::lock_guard lock(mu_);
      entry.checked = true;
      entry.current = current;
    }
    progress_.notify_all();
    // A file that may not be written yet is looked at again at its turn.
    if (current || !writable) return;
  }
  auto hold = setup_.inFlight.Enter(ctx_, BytesToBring(entry.file));
  entry.hold = &hold;
  Fetch(entry);
  entry.hold = nullptr;
}

void FetchWindow::Fetch(Ahead& entry) {
  FileDownload& download = *entry.download;
  inUse_.Add(download.staged().path());
  {
    std::lock_guard lock(mu_);
    entry.stagedPath = download.staged().path();
    entry.staging = true;
  }
  auto fetched = download.Stage(ctx_, setup_.client, setup_.hosts, &inUse_);
  std::lock_guard lock(mu_);
  entry.staged = std::move(fetched);
}

void FetchWindow::Record(Ahead& entry, ProgressEvent event) {
  // A packed entry's events come on the run's thread, at its turn.
  if (entry.live != nullptr) {
    if (*entry.live) (*entry.live)(std::move(event));
    return;
  }
  if (entry.hold != nullptr) entry.hold->Arrived(event.Downloaded);
  {
    std::lock_guard lock(mu_);
    if (entry.events.size() < kRecordedEvents)
      entry.events.push_back(std::move(event));
    else
      entry.events.back() = std::move(event);
  }
  progress_.notify_all();
}

}  // namespace tq
