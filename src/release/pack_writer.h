// Writing a release's packs (pack_index.h) as `tqctl manifest --chunks` publishes them,
// beside the chunk indexes: the small files of the release, their frames compressed on
// all cores, each pack and the index under the name of its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "release/compressed_forms.h"
#include "release/manifest.h"
#include "release/pack_index.h"

namespace tq {

/// The packs an earlier release wrote, whose frames a new release's packs may take as
/// they are: its pack index, and where each of its packs lies here, in the index's order.
struct EarlierPacks {
  PackIndex index;
  std::vector<std::string> packFiles;
};

struct WrittenPacks {
  std::vector<CompressedForm> packs;  // In the index's order.
  PackIndexFile index;
  int64_t files = 0;    // Files packed (a repeated content once).
  int64_t content = 0;  // The bytes they hold.
};

class CoreQueue;

/// The packs of a release made among other work: planned when made, one job per pack
/// added to a queue, the index written once the queue has run them (as WritePacks
/// describes).
class PackWriter {
 public:
  PackWriter(const std::string& root, std::span<const ManifestFile> files, const std::string& dir,
             const std::string& baseURL, const CompressionSettings& settings,
             std::span<const EarlierPacks> earlier = {});
  ~PackWriter();
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  /// Adds a job to `queue` for each pack; none when the release has no packs.
  void AddJobs(CoreQueue& queue);
  /// Once the queue has run the jobs well: writes the index, and gives the packs.
  Result<WrittenPacks> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Packs those of `files` (their digests and sizes as listed, under `root`) that are not
/// empty and smaller than kPackedFileLimit into dir/packs/<16 hex digits>.pack, and
/// their index into dir/packs/<16 hex digits>.packs; each is addressed as
/// ReleaseFileURL(baseURL, "packs/<name>"). A pack already there under its name holds
/// the same bytes and is written again as it is. With fewer than two such files nothing
/// is written. A file whose content is no longer what its entry lists is an error. A
/// frame that holds the very files of a frame of `earlier` (the same contents, in the
/// same order) is that frame's bytes, read from its pack rather than compressed again,
/// so that an unchanged pack costs a read.
Result<WrittenPacks> WritePacks(const std::string& root, std::span<const ManifestFile> files,
                                const std::string& dir, const std::string& baseURL,
                                const CompressionSettings& settings,
                                std::span<const EarlierPacks> earlier = {});

}  // namespace tq
