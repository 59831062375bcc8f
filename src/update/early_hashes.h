// The large copies in a mod folder hashed while the manifest is on its way: the files of
// a MiB and more under the mod folder (neither the launcher's own files nor the engine's
// staged ones, and no link, which is never followed), hashed on threads of their own from
// the start of a run, so that the run's look at a large old copy finds its digest made
// instead of making it once the manifest has come. Once the manifest is in, nothing more
// is started and a file that it does not list is given up. For the update run only.
//
//   EarlyHashes early(modDir);                 // Starts looking and hashing.
//   ... the manifest comes ...
//   early.Listed([&](const std::string& path) { return listed(path); });
//   auto digest = early.DigestOf(target, *fs::StampOf(target));  // Waits for one under way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"

namespace tq {

class EarlyHashes {
 public:
  /// Files below this are left to the run: hashed in no time, and many.
  static constexpr int64_t kSmallest = int64_t{1} << 20;
  /// The threads that hash, beside the one that looks through the folder.
  static constexpr int kHashers = 2;

  /// Starts on the mod folder `modDir`; a folder that is not there holds nothing.
  explicit EarlyHashes(const std::string& modDir);
  ~EarlyHashes();
  EarlyHashes(const EarlyHashes&) = delete;
  EarlyHashes& operator=(const EarlyHashes&) = delete;

  /// The manifest is in: no more files are looked for, and those found that `listed`
  /// (given each file's path) does not want are given up; the others are hashed on.
  void Listed(const std::function<bool(const std::string& path)>& listed);

  /// The SHA-256 (64 lower-case hexadecimal characters) of the file at `path`, when it was
  /// hashed and was then the file with `stamp`; waited for while it is to be hashed, or
  /// (before Listed) while the folder is still being looked through.
  std::optional<std::string> DigestOf(const std::string& path, const fs::FileStamp& stamp);

 private:
  struct Copy {
    std::string path;
    fs::FileStamp stamp;
    enum class State { Waiting, Hashing, Done, GivenUp } state = State::Waiting;
    std::string sha256 = {};  // Once Done.
  };

  void Look(const std::string& folder, int depth);
  void Hash();
  std::optional<std::string> HashOne(Copy& copy);

  std::string root_;
  std::mutex mu_;
  std::condition_variable changed_;     // A copy was found or hashed, or the run moved on.
  bool looked_ = false;                 // The whole folder has been looked through.
  bool stopped_ = false;                // The manifest is in, or the object goes.
  std::map<std::string, Copy> copies_;  // By folded path.
  std::deque<Copy*> waiting_;
  std::thread looker_;
  std::vector<std::thread> hashers_;
};

}  // namespace tq
