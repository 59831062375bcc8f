#include "update/staged_file.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "release/path_rules.h"
#include "release/reserved_names.h"

namespace tq {
namespace {

constexpr std::string_view kPrefix = kReservedNamePrefix;
constexpr std::string_view kTempSuffix = kTemporaryDownloadSuffix;
constexpr std::string_view kMetaSuffix = ".download.meta";
constexpr std::string_view kMetaHeader = "tq-download 1";
constexpr size_t kMetaLimit = 16 * 1024;
constexpr size_t kStemDigits = 16;

bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

/// The 16 hexadecimal digits that name the staged files of `digest`. A digest text that
/// is not hexadecimal (it can never match, and the download fails on it) must not put
/// its own characters into a file name.
std::string StemDigits(const std::string& digest) {
  const std::string head = digest.substr(0, kStemDigits);
  if (head.size() == kStemDigits && IsLowerHex(head)) return head;
  return Sha256Hex(std::span<const char>(digest.data(), digest.size())).substr(0, kStemDigits);
}

struct Meta {
  std::string target;
  std::string url;
  std::string validator;
};

// A value read back goes into a request header: no control character may come with it.
bool IsPlainValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::optional<Meta> ReadMeta(const std::string& path) {
  auto text = fs::ReadFile(path, kMetaLimit);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  Meta meta;
  bool header = false;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!header) {
      if (line != kMetaHeader) return std::nullopt;
      header = true;
      continue;
    }
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    if (!IsPlainValue(value)) return std::nullopt;
    if (key == "target") meta.target = value;
    if (key == "url") meta.url = value;
    if (key == "validator") meta.validator = value;
  }
  if (!header) return std::nullopt;
  return meta;
}

/// The 16 digits of a staged file's name in the folder ("" for any other name).
std::string_view StemDigitsOf(std::string_view name) {
  if (!name.starts_with(kPrefix)) return {};
  const size_t suffix = name.ends_with(kTempSuffix)   ? kTempSuffix.size()
                        : name.ends_with(kMetaSuffix) ? kMetaSuffix.size()
                                                      : 0;
  if (suffix == 0 || name.size() != kPrefix.size() + kStemDigits + suffix) return {};
  const std::string_view digits = name.substr(kPrefix.size(), kStemDigits);
  return IsLowerHex(digits) ? digits : std::string_view();
}

}  // namespace

StagedFile::StagedFile(const std::string& target, const std::string& digest) : target_(target) {
  const std::string stem =
      JoinPath({ParentPath(target), std::string(kPrefix) + StemDigits(digest)});
  path_ = stem + std::string(kTempSuffix);
  metaPath_ = stem + std::string(kMetaSuffix);
}

std::optional<KeptPart> StagedFile::FindKept(const std::string& url) const {
  auto meta = ReadMeta(metaPath_);
  if (!meta || meta->target != BaseName(target_) || meta->url != url || meta->validator.empty())
    return std::nullopt;
  // Only a file of the engine's own making is continued or installed: a link planted
  // in its place would have the writes land elsewhere, or be installed as the target.
  if (!fs::IsSoleRegularFile(path_)) {
    Discard();
    return std::nullopt;
  }
  auto size = fs::FileSize(path_);
  if (!size || *size <= 0) return std::nullopt;
  return KeptPart{*size, meta->validator};
}

Status StagedFile::HashKept(int64_t size, Sha256& digest) const {
  auto file = TQ_TRY(fs::OpenForRead(path_));
  constexpr size_t kReadSize = 256 * 1024;
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  while (size > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size, kReadSize));
    const size_t read = TQ_TRY(file->Read(std::span<char>(buffer.get(), want)));
    if (read == 0) return Fail("read " + path_ + ": the kept part ended early");
    digest.Update(std::span<const char>(buffer.get(), read));
    size -= static_cast<int64_t>(read);
  }
  return file->Close();
}

Status StagedFile::WriteMeta(const std::string& url, const std::string& validator) const {
  // A value that spans lines would read back as other keys.
  for (const std::string* text : {&url, &validator})
    if (!IsPlainValue(*text)) return Fail("unusable validator");
  const std::string text = std::string(kMetaHeader) + "\ntarget " + BaseName(target_) + "\nurl " +
                           url + "\nvalidator " + validator + "\n";
  // Made anew: whatever is at the name goes first, and a link there is never followed.
  RemoveMeta();
  auto file = TQ_TRY(fs::CreateExclusive(metaPath_, 0644));
  TQ_TRY(file->Write(text));
  return file->Close();
}

void StagedFile::RemoveMeta() const {
  // Best effort: a meta file without its part is never used.
  (void)fs::Remove(metaPath_);
}

void StagedInUse::Add(const std::string& path) {
  std::lock_guard lock(mu_);
  keys_.insert(FoldedPathKey(path));
}

void StagedInUse::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto at = keys_.find(FoldedPathKey(path)); at != keys_.end()) keys_.erase(at);
}

bool StagedInUse::Contains(const std::string& path) const {
  std::lock_guard lock(mu_);
  return keys_.contains(FoldedPathKey(path));
}

void StagedFile::RemoveStale(const StagedInUse* inUse) const {
  const std::string folder = ParentPath(target_);
  auto entries = fs::ReadDir(folder);
  if (!entries) return;
  const std::string ownName = BaseName(path_);
  const std::string_view own = StemDigitsOf(ownName);
  for (const fs::DirEntry& e : *entries) {
    const std::string_view digits = StemDigitsOf(e.name);
    if (e.kind != fs::EntryKind::File || digits.empty() || digits == own) continue;
    const std::string stem = JoinPath({folder, std::string(kPrefix) + std::string(digits)});
    if (inUse && inUse->Contains(stem + std::string(kTempSuffix))) continue;
    const std::string metaPath = stem + std::string(kMetaSuffix);
    // Another file's kept part stays until that file is downloaded.
    if (auto meta = ReadMeta(metaPath); meta && meta->target != BaseName(target_)) continue;
    (void)fs::Remove(stem + std::string(kTempSuffix));
    (void)fs::Remove(metaPath);
  }
}

void RemoveStaleParts(const std::string& root,
                      const std::function<bool(const std::string& part)>& wanted) {
  auto entries = fs::ReadDir(root);
  if (!entries) return;
  for (const fs::DirEntry& e : *entries) {
    if (e.kind == fs::EntryKind::Dir) {
      RemoveStaleParts(JoinPath({root, e.name}), wanted);
      continue;
    }
    const std::string_view digits = StemDigitsOf(e.name);
    if (e.kind != fs::EntryKind::File || digits.empty()) continue;
    const std::string stem = JoinPath({root, std::string(kPrefix) + std::string(digits)});
    const std::string part = stem + std::string(kTempSuffix);
    const bool isPart = e.name.ends_with(kTempSuffix);
    if (isPart ? wanted(part) : fs::Exists(part)) continue;
    // Best effort: what stays is looked at again by the next run.
    (void)fs::Remove(isPart ? part : stem + std::string(kMetaSuffix));
    if (isPart) (void)fs::Remove(stem + std::string(kMetaSuffix));
  }
}

void StagedFile::Discard() const {
  // Best effort: a leftover part is replaced by the next attempt.
  (void)fs::Remove(path_);
  (void)fs::Remove(metaPath_);
}

Result<StagedPart> StagedFile::Create() const {
  // Release files are data, whatever their names: Wine runs a game's .exe without
  // an execute bit.
  auto created = fs::CreateExclusive(path_, 0644);
  if (!created) {
    (void)fs::Remove(path_);
    created = TQ_TRY(fs::CreateExclusive(path_, 0644));
  }
  return StagedPart(*this, std::move(*created));
}

Result<StagedPart> StagedFile::Continue() const {
  auto file = TQ_TRY(fs::OpenForAppend(path_));
  return StagedPart(*this, std::move(file));
}

StagedPart StagedFile::Adopt() const { return StagedPart(*this, nullptr); }

StagedPart::StagedPart(StagedFile staged, std::unique_ptr<fs::File> file)
    : staged_(std::move(staged)), file_(std::move(file)) {}

StagedPart::StagedPart(StagedPart&& other) noexcept
    : staged_(std::move(other.staged_)),
      file_(std::move(other.file_)),
      settled_(std::exchange(other.settled_, true)) {}

StagedPart& StagedPart::operator=(StagedPart&& other) noexcept {
  if (this != &other) {
    Settle();
    staged_ = std::move(other.staged_);
    file_ = std::move(other.file_);
    settled_ = std::exchange(other.settled_, true);
  }
  return *this;
}

StagedPart::~StagedPart() { Settle(); }

void StagedPart::Settle() {
  // Best effort on the way out: the attempt's own outcome is already decided, and a
  // leftover part is replaced by the next attempt.
  if (file_) (void)std::exchange(file_, nullptr)->Close();
  if (!std::exchange(settled_, true)) staged_.Discard();
}

Status StagedPart::Close() { return std::exchange(file_, nullptr)->Close(); }

Status StagedPart::Install(const std::string& name) {
  // Renamed before its data is on the disk, a file could come back from a power cut
  // under its final name but empty.
  const std::string path = staged_.path();
  TQ_TRY_WRAP("installing " + name, fs::FlushFiles({&path, 1}));
  return InstallFlushed(name);
}

Status StagedPart::InstallFlushed(const std::string& name) {
  TQ_TRY_WRAP("installing " + name, fs::Replace(staged_.path(), staged_.target()));
  settled_ = true;
  return {};
}

Result<bool> StagedPart::InstallIfFree(const std::string& name) {
  const bool moved =
      TQ_TRY_WRAP("installing " + name, fs::RenameIfFree(staged_.path(), staged_.target()));
  if (moved) settled_ = true;
  return moved;
}

}  // namespace tq
