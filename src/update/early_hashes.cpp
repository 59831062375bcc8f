#include "update/early_hashes.h"

#include <algorithm>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "base/paths.h"
#include "platform/sha256.h"
#include "release/path_rules.h"
#include "release/reserved_names.h"

namespace tq {
namespace {

/// Deeper than any folder a release makes; a deeper one is left to the run.
constexpr int kDeepest = 64;
constexpr size_t kReadSize = 256 * 1024;

/// Whether `name`, at `depth` below the mod folder, is a file of the launcher's or the
/// engine's own, which no release lists.
bool IsOwnName(const std::string& name, int depth) {
  if (name.starts_with(kReservedNamePrefix)) return true;
  return depth == 0 && std::ranges::find(kOwnRootFiles, name) != kOwnRootFiles.end();
}

}  // namespace

EarlyHashes::EarlyHashes(const std::string& modDir)
    : root_(fs::AbsolutePath(modDir).value_or(modDir)) {
  // Without threads the run hashes what it needs itself, as it would without this.
  try {
    looker_ = std::thread([this] {
      Look(root_, 0);
      std::lock_guard lock(mu_);
      looked_ = true;
      changed_.notify_all();
    });
    for (int i = 0; i < kHashers; ++i) hashers_.emplace_back([this] { Hash(); });
  } catch (const std::system_error&) {
    Listed([](const std::string&) { return false; });
  }
}

EarlyHashes::~EarlyHashes() {
  Listed([](const std::string&) { return false; });
  if (looker_.joinable()) looker_.join();
  for (std::thread& hasher : hashers_) hasher.join();
}

void EarlyHashes::Look(const std::string& folder, int depth) {
  auto entries = fs::ReadDir(folder);
  if (!entries || depth > kDeepest) return;
  for (const fs::DirEntry& entry : *entries) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    if (IsOwnName(entry.name, depth)) continue;
    const std::string path = JoinPath({folder, entry.name});
    if (entry.kind == fs::EntryKind::Dir) {
      Look(path, depth + 1);
      continue;
    }
    if (entry.kind != fs::EntryKind::File) continue;  // Links are not followed.
    auto stamp = fs::StampOf(path);
    if (!stamp || stamp->size < kSmallest) continue;
    std::lock_guard lock(mu_);
    if (stopped_) return;
    auto [at, added] = copies_.try_emplace(FoldedPathKey(path), Copy{path, *stamp});
    if (!added) continue;
    waiting_.push_back(&at->second);
    changed_.notify_all();
  }
}

void EarlyHashes::Hash() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return !waiting_.empty() || looked_ || stopped_; });
    if (waiting_.empty()) return;  // Everything found is hashed, or nothing more is wanted.
    Copy& copy = *waiting_.front();
    waiting_.pop_front();
    copy.state = Copy::State::Hashing;
    lock.unlock();
    std::optional<std::string> sha256 = HashOne(copy);
    lock.lock();
    if (sha256 && copy.state == Copy::State::Hashing) {
      copy.sha256 = std::move(*sha256);
      copy.state = Copy::State::Done;
    } else {
      copy.state = Copy::State::GivenUp;
    }
    changed_.notify_all();
  }
}

std::optional<std::string> EarlyHashes::HashOne(Copy& copy) {
  auto file = fs::OpenForRead(copy.path);
  if (!file) return std::nullopt;
  Sha256 digest;
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (copy.state != Copy::State::Hashing) return std::nullopt;  // Given up meanwhile.
    }
    auto read = (*file)->Read(std::span<char>(buffer.get(), kReadSize));
    if (!read) return std::nullopt;
    if (*read == 0) break;
    digest.Update(std::span<const char>(buffer.get(), *read));
  }
  // A file that changed while it was read has no digest here.
  auto after = fs::StampOf(copy.path);
  if (!after || *after != copy.stamp) return std::nullopt;
  return digest.HexDigest();
}

void EarlyHashes::Listed(const std::function<bool(const std::string& path)>& listed) {
  std::lock_guard lock(mu_);
  stopped_ = true;
  // The copies the run wants are hashed on; the others are given up.
  std::deque<Copy*> wanted;
  for (Copy* copy : waiting_) {
    if (listed(copy->path))
      wanted.push_back(copy);
    else
      copy->state = Copy::State::GivenUp;
  }
  waiting_ = std::move(wanted);
  for (auto& [key, copy] : copies_)
    if (copy.state == Copy::State::Hashing && !listed(copy.path)) copy.state = Copy::State::GivenUp;
  changed_.notify_all();
}

std::optional<std::string> EarlyHashes::DigestOf(const std::string& path,
                                                 const fs::FileStamp& stamp) {
  const std::string key = FoldedPathKey(path);
  std::unique_lock lock(mu_);
  const Copy* copy = nullptr;
  changed_.wait(lock, [&] {
    const auto at = copies_.find(key);
    if (at == copies_.end()) return looked_ || stopped_;
    copy = &at->second;
    return copy->state == Copy::State::Done || copy->state == Copy::State::GivenUp;
  });
  if (copy == nullptr || copy->state != Copy::State::Done || copy->stamp != stamp)
    return std::nullopt;
  return copy->sha256;
}

}  // namespace tq
