#include "update/pack_download.h"

#include <algorithm>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/http_ranges.h"
#include "platform/log.h"
#include "platform/sha256.h"
#include "platform/zstd_codec.h"
#include "release/pack_index.h"
#include "release/path_rules.h"
#include "update/download_progress.h"
#include "update/listed_size.h"
#include "update/requests.h"

namespace tq {
namespace {

/// Unwanted frames between two wanted ones are fetched along when they take no more than
/// this: cheaper than another part of a multipart answer, or another request.
constexpr int64_t kGapBytes = 16 * 1024;
/// A pack is fetched whole once the ranges wanted take this share of it.
constexpr int64_t kWholeShareNumerator = 3;
constexpr int64_t kWholeShareDenominator = 4;
/// How many ranges one request asks for at most.
constexpr size_t kRangesPerRequest = 32;

/// A body read from a known place in its pack: skipped forward, or taken in exact
/// lengths, whatever the pieces the reads deliver.
class PackReader {
 public:
  PackReader(HttpResponse& body, int64_t at) : body_(body), at_(at) {}

  int64_t at() const { return at_; }

  /// The next `length` bytes, after skipping to `offset`.
  Result<std::string_view> Take(int64_t offset, size_t length) {
    if (offset < at_) return Fail("the answer is past frame offset " + std::to_string(offset));
    while (at_ < offset) {
      if (pos_ == buffer_.size()) TQ_TRY(Fill());
      const size_t skip =
          static_cast<size_t>(std::min<int64_t>(offset - at_, buffer_.size() - pos_));
      pos_ += skip;
      at_ += static_cast<int64_t>(skip);
    }
    frame_.clear();
    while (frame_.size() < length) {
      if (pos_ == buffer_.size()) TQ_TRY(Fill());
      const size_t take = std::min(length - frame_.size(), buffer_.size() - pos_);
      frame_.append(buffer_, pos_, take);
      pos_ += take;
      at_ += static_cast<int64_t>(take);
    }
    return std::string_view(frame_);
  }

 private:
  Status Fill() {
    if (ended_) return Fail("the answer ends early, at pack offset " + std::to_string(at_));
    buffer_.resize(kLargestBodyRead);
    const BodyRead read = TQ_TRY(body_.Read(buffer_));
    buffer_.resize(read.size);
    pos_ = 0;
    ended_ = read.end;
    if (read.size == 0 && !read.end) return Fill();
    return {};
  }

  HttpResponse& body_;
  int64_t at_;
  std::string buffer_;
  size_t pos_ = 0;
  bool ended_ = false;
  std::string frame_;
};

/// The content of one frame: exactly its bytes, decoding to exactly its length.
Result<std::string> DecodeFrame(std::string_view frame, uint32_t content) {
  ZstdDecoder decoder({.windowLogMax = kPackWindowLog});
  std::string out(static_cast<size_t>(content) + 1, '\0');
  size_t read = 0;
  size_t written = 0;
  for (;;) {
    const ZstdStep step =
        TQ_TRY(decoder.Decode(frame.substr(read), std::span(out).subspan(written)));
    read += step.read;
    written += step.written;
    if (step.frameEnded) break;
    if (step.read == 0 && step.written == 0) return Fail("the frame ends early");
  }
  if (read != frame.size() || written != content)
    return Fail("the frame holds " + std::to_string(written) + " bytes in " + std::to_string(read) +
                ", not " + std::to_string(content) + " in " + std::to_string(frame.size()));
  out.resize(written);
  return out;
}

}  // namespace

struct PackDownload::Slot {
  PackedEntry entry;
  const PackedFile* packed = nullptr;
  bool settled = false;
  std::optional<StagedContent> content;
  // Its own, so that settling one slot wakes only the turn that waits for it.
  std::unique_ptr<std::condition_variable> done = std::make_unique<std::condition_variable>();
  // The slot of the same content in the same folder whose installed file this one is
  // made from.
  std::optional<size_t> copyOf = std::nullopt;
};

/// One request: ranges of one pack (frames [first, end) each), or all of it.
struct PackDownload::Request {
  uint32_t pack = 0;
  bool whole = false;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
};

struct PackDownload::Index {
  PackIndex index;
  std::unique_ptr<PackedFiles> files;
  std::map<uint32_t, std::vector<size_t>> wantedIn;  // Slots, by the frame they lie in.
};

bool PackDownload::UsesPacks(size_t files, int64_t bytes, int64_t indexSize) {
  return files >= 2 && indexSize <= bytes;
}

PackDownload::PackDownload(PackSetup setup, std::vector<PackedEntry> wanted)
    : setup_(std::move(setup)), ctx_(&setup_.ctx) {
  // The index is asked for first, while the slots are made here: its request takes the
  // connection that brought the manifest before the run's other transfers take it.
  early_ = AllPackable(setup_.manifest, wanted.size());
  bool started = false;
  if (!wanted.empty()) {
    try {
      runner_ = std::thread([this] { Run(); });
      started = true;
    } catch (const std::system_error&) {
      // Given up below, once the slots are there.
    }
  }
  if (started && early_) {
    // Every file the packs may hold is wanted: each pack is wanted whole, which needs no
    // index to ask for. The requests go out once the index's has (so that it keeps the
    // warm connection), and before the slots are made; their answers wait for the index
    // and the slots.
    {
      std::unique_lock lock(mu_);
      indexReady_.wait_for(lock, kIndexHeadStart, [&] { return indexAsked_; });
    }
    for (uint32_t p = 0; p < setup_.manifest.Packs.size(); ++p)
      requests_.push_back({.pack = p, .whole = true, .spans = {}});
    StartWorkers(requests_.size());
  }
  MakeSlots(std::move(wanted));
  {
    std::lock_guard lock(mu_);
    slotsMade_ = true;
  }
  slotsReady_.notify_all();
  if (!started) GiveUp("no thread could be started for them");
}

void PackDownload::StartWorkers(size_t most) {
  const size_t count = std::min<size_t>(std::max(setup_.requestsAtOnce, 1), requests_.size());
  for (size_t i = workers_.size(); i < std::min(count, most); ++i) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // Fewer at once.
    }
  }
}

void PackDownload::IndexAsked() {
  {
    std::lock_guard lock(mu_);
    indexAsked_ = true;
  }
  indexReady_.notify_all();
}

void PackDownload::MakeSlots(std::vector<PackedEntry> wanted) {
  std::set<std::string> targets;
  std::map<std::string, size_t> parts;  // The slot that stages each part.
  for (PackedEntry& entry : wanted) {
    const int64_t size = entry.file->Size.value_or(0);
    if (size <= 0 || size >= kPackedFileLimit) continue;
    if (!targets.insert(FoldedPathKey(entry.target)).second) continue;
    // Two files of one content in one folder share a staged file: the second is made
    // from the first, installed by its turn.
    const auto [part, first] = parts.try_emplace(
        FoldedPathKey(StagedFile(entry.target, entry.digest).path()), slots_.size());
    slotOf_[entry.index] = slots_.size();
    if (!first) {
      slots_.push_back({.entry = std::move(entry),
                        .packed = nullptr,
                        .settled = true,
                        .content = std::nullopt,
                        .done = std::make_unique<std::condition_variable>(),
                        .copyOf = part->second});
      continue;
    }
    slots_.push_back({.entry = std::move(entry),
                      .packed = nullptr,
                      .settled = false,
                      .content = std::nullopt,
                      .done = std::make_unique<std::condition_variable>(),
                      .copyOf = std::nullopt});
  }
}

PackDownload::~PackDownload() {
  ctx_.Cancel();
  if (runner_.joinable()) runner_.join();
  for (Slot& slot : slots_) slot.content.reset();  // Removes its staged file.
  for (const std::string& path : stagedPaths_) setup_.inUse.Remove(path);
}

bool PackDownload::Holds(int64_t index) const { return slotOf_.contains(index); }

bool PackDownload::Brings(int64_t index) const {
  const auto at = slotOf_.find(index);
  if (at == slotOf_.end()) return false;
  const Slot& slot = slots_[at->second];
  if (slot.copyOf) return true;
  std::unique_lock lock(mu_);
  slot.done->wait(lock, [&] { return slot.settled; });
  return slot.content.has_value();
}

std::optional<StagedContent> PackDownload::Take(int64_t index) {
  const auto at = slotOf_.find(index);
  if (at == slotOf_.end()) return std::nullopt;
  if (const auto leader = slots_[at->second].copyOf) {
    const PackedEntry& entry = slots_[at->second].entry;
    auto copied = CopyOf(slots_[*leader].entry.target, entry);
    if (copied) return std::move(*copied);
    LogEvent("not taking " + entry.file->Path + " from its pack: " + copied.error().message());
    return std::nullopt;
  }
  std::unique_lock lock(mu_);
  Slot& slot = slots_[at->second];
  slot.done->wait(lock, [&] { return slot.settled; });
  // Its part stays among those in use until the run is over: its install is still to
  // come, and another download's clean-up in its folder must leave it alone meanwhile.
  std::optional<StagedContent> content = std::move(slot.content);
  slot.content.reset();
  return content;
}

Result<StagedContent> PackDownload::CopyOf(const std::string& installed, const PackedEntry& entry) {
  const int64_t size = entry.file->Size.value_or(0);
  const std::string content = TQ_TRY(fs::ReadFile(installed, size + 1));
  return Stage(entry, content);
}

Result<StagedContent> PackDownload::Stage(const PackedEntry& entry, std::string_view content) {
  // What the index says is this file but is not goes no further than here.
  std::string sha256 = Sha256Hex(content);
  if (sha256 != entry.digest)
    return Fail("its bytes in the pack have SHA-256 " + sha256, ErrorKind::Integrity);
  TQ_TRY(setup_.stageable(entry.target, *entry.file));
  const std::string folder = ParentPath(entry.target);
  bool made = false;
  {
    std::lock_guard lock(mu_);
    made = folders_.contains(folder);
  }
  if (!made) TQ_TRY(fs::MkdirAll(folder, 0755));
  const StagedFile where(entry.target, entry.digest);
  {
    std::lock_guard lock(mu_);
    folders_.insert(folder);
    stagedPaths_.push_back(where.path());
  }
  setup_.inUse.Add(where.path());
  StagedPart part = TQ_TRY(where.Create());
  TQ_TRY(part.file().Write(content));
  TQ_TRY(part.Close());
  return StagedContent{std::move(part), std::move(sha256), Way::Pack};
}

void PackDownload::Staged(size_t slot, std::optional<StagedContent> content,
                          const std::string& why) {
  if (!content) LogEvent("not taking " + slots_[slot].entry.file->Path + " from its pack: " + why);
  {
    std::lock_guard lock(mu_);
    if (slots_[slot].settled) return;
    slots_[slot].content = std::move(content);
    slots_[slot].settled = true;
  }
  slots_[slot].done->notify_all();
}

void PackDownload::GiveUp(const std::string& why) {
  for (size_t i = 0; i < slots_.size(); ++i) {
    bool settled = false;
    {
      std::lock_guard lock(mu_);
      settled = slots_[i].settled;
    }
    if (!settled) Staged(i, std::nullopt, why);
  }
}

void PackDownload::Run() {
  Status planned = FetchIndex();
  IndexAsked();  // Also when it failed before its request went out.
  {
    std::unique_lock lock(mu_);
    slotsReady_.wait(lock, [&] { return slotsMade_; });
  }
  if (planned) planned = Plan(requests_);
  {
    std::lock_guard lock(mu_);
    planned_ = planned.has_value();
    planDone_ = true;
  }
  planReady_.notify_all();
  if (!planned) GiveUp(planned.error().message());
  const size_t atOnce = std::max<size_t>(setup_.requestsAtOnce, 1);
  if (planned && workers_.size() < atOnce) {
    // This thread is one of those at work: one fewer to start.
    StartWorkers(atOnce - 1);
    Work();
  }
  for (std::thread& worker : workers_) worker.join();
  GiveUp(!ctx_.Check() ? "the run ended" : "its pack did not bring it");
}

bool PackDownload::AllPackable(const Manifest& manifest, size_t wanted) {
  size_t packable = 0;
  for (const ManifestFile& file : manifest.Files) {
    const int64_t size = file.Size.value_or(0);
    if (size > 0 && size < kPackedFileLimit) ++packable;
  }
  return wanted > 0 && wanted == packable;
}

Status PackDownload::AwaitPlan() {
  std::unique_lock lock(mu_);
  planReady_.wait(lock, [&] { return planDone_; });
  if (!planned_) return Fail("the pack index did not come");
  return {};
}

Status PackDownload::FetchIndex() {
  const Manifest& manifest = setup_.manifest;
  const PackIndexFile& listed = manifest.PackIndex;
  if (listed.Size <= 0 || static_cast<size_t>(listed.Size) > kPackIndexLimit)
    return Fail("the pack index's listed size of " + std::to_string(listed.Size) +
                " bytes is out of bounds");
  const std::string what = "pack index";
  auto request = TQ_TRY(NewUpdateRequest(listed.URL));
  const auto hold = setup_.inFlight.Enter(ctx_, listed.Size, Urgency::First);
  IndexAsked();
  auto response = TQ_TRY(Get(request));
  TQ_TRY(RequireOk(*response, what, listed.URL));
  const std::string bytes =
      TQ_TRY(ReadWholeBody(*response, static_cast<size_t>(listed.Size), what));
  response.reset();
  if (const std::string sha256 = Sha256Hex(bytes); sha256 != AsciiLower(listed.SHA256))
    return Fail("the pack index has SHA-256 " + sha256 + ", not the listed " + listed.SHA256,
                ErrorKind::Integrity);
  index_ = std::make_unique<Index>();
  index_->index = TQ_TRY(DecodePackIndex(bytes));
  const PackIndex& index = index_->index;
  if (index.packs != manifest.Packs.size())
    return Fail("the pack index lists " + std::to_string(index.packs) + " packs, the manifest " +
                std::to_string(manifest.Packs.size()));
  for (uint32_t p = 0; p < index.packs; ++p)
    if (index.PackSize(p) != manifest.Packs[p].Size)
      return Fail("pack " + std::to_string(p) + " is listed with " +
                  std::to_string(manifest.Packs[p].Size) + " bytes, and its frames take " +
                  std::to_string(index.PackSize(p)));
  index_->files = std::make_unique<PackedFiles>(index);
  return {};
}

Status PackDownload::Plan(std::vector<Request>& requests) {
  const PackIndex& index = index_->index;
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.copyOf) continue;  // Made from its first at its turn.
    const auto digest = FileDigestOfHex(slot.entry.digest);
    slot.packed =
        digest ? index_->files->Find(*digest, slot.entry.file->Size.value_or(0)) : nullptr;
    if (slot.packed == nullptr)
      Staged(i, std::nullopt, "no pack holds it");
    else
      index_->wantedIn[slot.packed->frame].push_back(i);
  }

  // Per pack, its wanted frames as spans, small gaps fetched along; all of it when that
  // is most of it.
  std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> spansOf;
  for (const auto& [frame, wanting] : index_->wantedIn) {
    const PackFrame& f = index.frames[frame];
    auto& spans = spansOf[f.pack];
    if (!spans.empty()) {
      const PackFrame& last = index.frames[spans.back().second - 1];
      if (f.offset - (last.offset + last.length) <= kGapBytes) {
        spans.back().second = frame + 1;
        continue;
      }
    }
    spans.push_back({frame, frame + 1});
  }
  if (early_) {
    for (Request& request : requests) request.spans = spansOf[request.pack];
    return {};
  }
  for (auto& [pack, spans] : spansOf) {
    int64_t wanted = 0;
    for (const auto& [first, end] : spans)
      wanted +=
          index.frames[end - 1].offset + index.frames[end - 1].length - index.frames[first].offset;
    if (wanted * kWholeShareDenominator >= index.PackSize(pack) * kWholeShareNumerator) {
      requests.push_back({.pack = pack, .whole = true, .spans = spans});
      continue;
    }
    for (size_t at = 0; at < spans.size(); at += kRangesPerRequest) {
      const auto end =
          spans.begin() + static_cast<long>(std::min(spans.size(), at + kRangesPerRequest));
      requests.push_back(
          {.pack = pack, .whole = false, .spans = {spans.begin() + static_cast<long>(at), end}});
    }
  }
  return {};
}

void PackDownload::Work() {
  for (;;) {
    size_t next = 0;
    {
      std::lock_guard lock(mu_);
      if (nextRequest_ >= requests_.size() || !ctx_.Check()) return;
      next = nextRequest_++;
    }
    if (auto fetched = Fetch(requests_[next]); !fetched) {
      // Which files it was to bring is known once the plan is.
      if (!AwaitPlan()) continue;
      const Request& r = requests_[next];
      const std::string why =
          "fetching " + setup_.manifest.Packs[r.pack].URL + ": " + fetched.error().message();
      for (const auto& [first, end] : r.spans)
        for (uint32_t frame = first; frame < end; ++frame)
          if (auto at = index_->wantedIn.find(frame); at != index_->wantedIn.end())
            for (size_t slot : at->second) Staged(slot, std::nullopt, why);
    }
  }
}

Result<std::unique_ptr<HttpResponse>> PackDownload::Get(const HttpRequest& request) {
  if (!setup_.hosts) return setup_.client.Get(ctx_, request);
  const std::vector<std::string> addresses =
      setup_.mirrors ? setup_.mirrors->AddressesOf(request.url) : std::vector{request.url};
  for (size_t host = 0;; ++host) {
    HttpRequest there = request;
    there.url = addresses[host];
    // The files of a pack have their own ways to go when every host fails it.
    HostWatch watch(setup_.client, *setup_.hosts, {.elsewhere = true});
    auto response = watch.Get(ctx_, there);
    const bool lacking = response && (*response)->StatusCode() == 404;
    if (host + 1 == addresses.size() || (watch.fault() != HostFault::Host && !lacking))
      return response;
    LogEvent("fetching " + there.url + ": " +
             (response ? "HTTP " + std::to_string((*response)->StatusCode())
                       : response.error().message()) +
             "; asking the next host");
  }
}

Status PackDownload::Fetch(const Request& request) {
  const CompressedForm& pack = setup_.manifest.Packs[request.pack];
  // The frames asked for; a whole pack may be asked for before the plan tells its frames.
  const auto rangesOf = [&] {
    const PackIndex& index = index_->index;
    std::vector<ByteRange> ranges;
    for (const auto& [first, end] : request.spans)
      ranges.push_back({.first = index.frames[first].offset,
                        .last = index.frames[end - 1].offset + index.frames[end - 1].length - 1});
    return ranges;
  };
  auto http = TQ_TRY(NewUpdateRequest(pack.URL, {.body = BodyTime::WhileMoving}));
  int64_t asked = pack.Size;
  if (!request.whole) {
    const std::vector<ByteRange> ranges = rangesOf();
    http.headers.push_back({"Range", RangesHeaderValue(ranges)});
    asked = 0;
    for (const ByteRange& range : ranges) asked += *range.last - range.first + 1;
  }
  // As for a file: a large answer has a connection of its own, on which a reader that
  // falls behind holds nothing back in memory.
  http.largeBody = asked >= kResumableSize;
  const auto hold = setup_.inFlight.Enter(ctx_, asked, Urgency::First);
  auto response = TQ_TRY(Get(http));
  TQ_TRY(AwaitPlan());
  const PackIndex& index = index_->index;
  const std::vector<ByteRange> ranges = rangesOf();

  // The frames of one span from `reader`, each decoded and its wanted files staged.
  const auto readSpan = [&](PackReader& reader, uint32_t first, uint32_t end) -> Status {
    for (uint32_t frame = first; frame < end; ++frame) {
      const auto wanting = index_->wantedIn.find(frame);
      if (wanting == index_->wantedIn.end()) continue;
      const PackFrame& f = index.frames[frame];
      const std::string_view bytes = TQ_TRY(reader.Take(f.offset, f.length));
      auto content = DecodeFrame(bytes, f.content);
      for (const size_t slot : wanting->second) {
        if (!content) {
          Staged(slot, std::nullopt,
                 "frame " + std::to_string(frame) + ": " + content.error().message());
          continue;
        }
        const PackedFile& file = *slots_[slot].packed;
        auto staged =
            Stage(slots_[slot].entry, std::string_view(*content).substr(file.offset, file.length));
        if (staged)
          Staged(slot, std::move(*staged), "");
        else
          Staged(slot, std::nullopt, staged.error().message());
      }
    }
    return {};
  };

  const int status = response->StatusCode();
  if (status == 200) {
    // The whole pack, asked for or not.
    if (response->ContentLength() >= 0 && response->ContentLength() != pack.Size)
      return Fail("the pack's answer declares " + std::to_string(response->ContentLength()) +
                  " bytes, not the listed " + std::to_string(pack.Size));
    PackReader reader(*response, 0);
    for (const auto& [first, end] : request.spans) TQ_TRY(readSpan(reader, first, end));
    return {};
  }
  if (status != 206) return Fail("HTTP " + std::to_string(status), ErrorKind::HttpStatus);
  if (const auto boundary =
          ByteRangesBoundary(FindHeader(*response, "Content-Type").value_or(""))) {
    ByteRangesBody parts(*response, *boundary);
    for (size_t i = 0; i < ranges.size(); ++i) {
      const ContentRange got = TQ_TRY(parts.NextPart());
      if (got.first != ranges[i].first || got.last != *ranges[i].last)
        return Fail("a part holds bytes " + std::to_string(got.first) + "-" +
                    std::to_string(got.last) + ", not " + ranges[i].HeaderValue().substr(6));
      PackReader reader(parts, got.first);
      TQ_TRY(readSpan(reader, request.spans[i].first, request.spans[i].second));
    }
    return {};
  }
  // One range: all that was asked for, in one piece.
  const auto range = ParseContentRange(FindHeader(*response, "Content-Range").value_or(""));
  if (!range || range->first > ranges.front().first || range->last < *ranges.back().last)
    return Fail("the answer's Content-Range does not hold the frames asked for");
  PackReader reader(*response, range->first);
  for (const auto& [first, end] : request.spans) TQ_TRY(readSpan(reader, first, end));
  return {};
}

Result<StagedContent> TakeFromPack(const DownloadJob& job) {
  if (job.packs == nullptr || !job.packs->Holds(job.index)) return Fail("no pack holds it");
  auto content = job.packs->Take(job.index);
  if (!content) return Fail("its pack did not bring it (the support log says why)");
  const int64_t size = job.file.Size.value_or(0);
  DownloadProgress events(job);
  events.SetTotal(size);
  events.Report(size, true);
  return std::move(*content);
}

}  // namespace tq
