// Bringing the mod folder in line with a release manifest.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/paths.h"
#include "platform/http.h"
#include "release/manifest.h"
#include "update/progress.h"

namespace tq {

/// What one synchronisation run found and did.
struct UpdateSummary {
  std::string Version;
  std::vector<std::string> Updated;   // Written as null when empty.
  std::vector<std::string> UpToDate;  // Written as null when empty.
  bool UpToDateOk = false;
  std::vector<std::string> Removed = {};  // Retired files deleted; written only when not empty.

  bool operator==(const UpdateSummary&) const = default;
};

template <FieldsOf<UpdateSummary> R, class V>
void Fields(R& r, V&& v) {
  v("version", r.Version);
  v("updated", r.Updated);
  v("upToDate", r.UpToDate);
  v("upToDateOk", r.UpToDateOk);
  v("removed", r.Removed, Omit::WhenEmpty);
}

/// Checks every file that `manifest` lists under `modDir` and downloads those that are
/// missing or differ, in list order, reporting to `sink`. Without a client, one with
/// a 300-second limit is made for the run. The first failure ends the run; files
/// installed before it stay. `manifest` may be null, which is an error.
Result<UpdateSummary> SyncFiles(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                                const std::string& modDir, const Manifest* manifest,
                                const ProgressSink& sink);

}  // namespace tq
