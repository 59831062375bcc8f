// The small files of a run fetched from the release's packs (release/pack_index.h): the
// pack index once, then, per pack, the whole pack or the ranges of the frames that hold
// the files wanted (several ranges to a request, as the chunks of a file are asked for),
// a few requests at once. When every file the packs may hold is wanted (a fresh install),
// each pack is asked for whole beside the index, and read once the index is in. Each file's bytes
// go into its staged file as its frame is decoded, and it waits there for its turn in the run,
// which installs it only once its SHA-256 is the listed one. For the synchronisation step only.
//
//   PackDownload packs({.ctx = ctx, .client = client, .manifest = manifest, ...}, wanted);
//   ... at entry i's turn:
//   if (packs.Holds(i)) if (auto content = packs.Take(i)) install *content ...
//   ... otherwise the entry takes its own way, as a launcher without packs would.
//
// Whatever fails (the index or a pack missing, damaged or lying, a frame that does not
// decode to what the index says, content with another digest) is a line in the support
// log, and the files it concerns take their own ways; nothing of it fails the run. Only
// entries whose files are not empty, below kPackedFileLimit and listed with their size
// are taken. Destroying it ends its transfers at once and removes every staged file
// that was not taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
#include "update/download_job.h"
#include "update/host_health.h"
#include "update/in_flight.h"
#include "update/release_hosts.h"
#include "update/staged_file.h"

namespace tq {

/// An entry of the run that is to come from a pack, where it lands, and its digest.
struct PackedEntry {
  int64_t index = 0;
  const ManifestFile* file = nullptr;
  std::string target;
  std::string digest;  // 64 lower-case hexadecimal characters.
};

struct PackSetup {
  const CancelContext& ctx;
  HttpClient& client;
  const Manifest& manifest;
  /// The staged files the run's downloads are writing; the packs' are added while they
  /// wait for their turn.
  StagedInUse& inUse;
  /// Whether a file may be staged beside the target (no link among its folders); asked
  /// before its staged file is. Whether it may then replace what is at the target is
  /// asked at its turn.
  std::function<Status(const std::string& target, const ManifestFile& file)> stageable;
  /// Room for the transfers of the run: each request waits for it.
  InFlight& inFlight;
  /// How many requests are under way at once, at most.
  int requestsAtOnce = 4;
  /// The run's view of its hosts (host_health.h), which every request of the packs goes
  /// through: a host that was left is not asked for them, since their files have ways
  /// of their own, and one that fails them is left; none: each is asked.
  HostHealth* hosts = nullptr;
  /// The release's hosts: a request of the packs that a host fails (it is down, broken,
  /// stalled, or lacks the file) goes to the next of them. May be null: one host.
  const ReleaseHosts* mirrors = nullptr;
};

class PackDownload {
 public:
  /// The entries of `wanted` that are worth taking from packs (see UsesPacks), fetched on
  /// threads of its own from now on. Entries that land on one file are taken once; the
  /// second of one content in one folder (which share a staged file) is made from the
  /// first once that is installed.
  PackDownload(PackSetup setup, std::vector<PackedEntry> wanted);
  ~PackDownload();
  PackDownload(const PackDownload&) = delete;
  PackDownload& operator=(const PackDownload&) = delete;

  /// Whether entry `index` is to come from a pack; its turn must then call Take.
  bool Holds(int64_t index) const;
  /// Whether entry `index` has come from its pack (or is made from another that has),
  /// waited for.
  bool Brings(int64_t index) const;
  /// Entry `index`'s staged content once its pack has come, waited for; nothing when it
  /// did not come (the reason is in the support log). Its digest is not checked here.
  std::optional<StagedContent> Take(int64_t index);

  /// Whether fetching `bytes` of files from packs is worth fetching an index of
  /// `indexSize` bytes first: at least two files, and the index no larger than they are.
  static bool UsesPacks(size_t files, int64_t bytes, int64_t indexSize);

 private:
  struct Slot;
  struct Request;

  /// Whether `wanted` files are all those of `manifest` that packs may hold.
  static bool AllPackable(const Manifest& manifest, size_t wanted);
  void MakeSlots(std::vector<PackedEntry> wanted);
  /// Starts workers for the requests, as many as may be at once, up to `most` in all.
  void StartWorkers(size_t most);
  void IndexAsked();
  void Run();
  Status FetchIndex();
  Status Plan(std::vector<Request>& requests);
  /// Waits for the plan; fails when there is none (the index did not come or did not
  /// match the manifest).
  Status AwaitPlan();
  void Work();
  Status Fetch(const Request& request);
  /// Sends one request of the packs, through the run's view of its hosts when it has one,
  /// to one host of the release after another until one has the file.
  Result<std::unique_ptr<HttpResponse>> Get(const HttpRequest& request);
  /// The entry's staged file made of `content`, which must have its digest.
  Result<StagedContent> Stage(const PackedEntry& entry, std::string_view content);
  Result<StagedContent> CopyOf(const std::string& installed, const PackedEntry& entry);
  void Staged(size_t slot, std::optional<StagedContent> content, const std::string& why);
  void GiveUp(const std::string& why);

  PackSetup setup_;
  CancelContext ctx_;  // Every transfer of the packs; cancelled when it goes.
  std::vector<Slot> slots_;
  std::map<int64_t, size_t> slotOf_;  // By entry.
  struct Index;
  std::unique_ptr<Index> index_;
  /// How long the early requests of the packs wait for the index's to go out first.
  static constexpr std::chrono::milliseconds kIndexHeadStart{50};

  mutable std::mutex mu_;
  std::condition_variable slotsReady_;  // The runner waits for the slots to be made.
  bool slotsMade_ = false;
  std::condition_variable planReady_;  // Requests sent ahead of the plan wait for it.
  bool planDone_ = false;
  bool planned_ = false;                // Done, and a plan was made.
  bool early_ = false;                  // Every pack is wanted whole: asked for beside the index.
  std::condition_variable indexReady_;  // The index's request has gone out.
  bool indexAsked_ = false;
  // Made by the constructor when every pack is asked for beside the index, else by the
  // plan; the requests' spans are the plan's.
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;  // Joined by the runner.
  size_t nextRequest_ = 0;
  std::vector<std::string> stagedPaths_;  // Each added to the run's parts in use, once.
  std::set<std::string> folders_;         // The folders its files were staged in so far.
  std::thread runner_;
};

/// The job's staged content from its run's packs, with the file's one "downloading"
/// event; fails when they do not hold its entry or did not bring it. The way of
/// download.cpp's table that comes first.
Result<StagedContent> TakeFromPack(const DownloadJob& job);

}  // namespace tq
