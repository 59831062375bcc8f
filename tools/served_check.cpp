#include "tools/served_check.h"

#include "release/core_queue.h"

namespace tq::cli {
namespace {

// Requests under way at once: as many as a launcher keeps by default, times two, since
// these are small.
constexpr int kChecksAtOnce = 8;

std::string AsPrefix(std::string_view url) {
  std::string prefix(url.substr(0, url.find_last_not_of('/') + 1));
  return prefix + "/";
}

}  // namespace

std::vector<ServedFile> ServedFilesOf(const Manifest& manifest, std::string_view host) {
  const std::string from = AsPrefix(manifest.BaseURL);
  const std::string to = AsPrefix(host);
  const auto moved = [&](std::string& url) {
    if (!manifest.BaseURL.empty() && !host.empty() && url.starts_with(from))
      url = to + url.substr(from.size());
  };
  std::vector<ServedFile> files;
  const auto add = [&](ManifestFile file, std::string shown) {
    for (std::string* url : {&file.URL, &file.Chunks, &file.Frames.URL, &file.Zstd.URL})
      if (!url->empty()) moved(*url);
    for (FilePatch& patch : file.Patches) moved(patch.URL);
    files.push_back({std::move(file), std::move(shown)});
  };
  for (const ManifestFile& file : manifest.Files) add(file, file.Path);
  for (const LauncherBuild& build : manifest.Launcher.Platforms)
    for (const ManifestFile& file : build.Files)
      add(file, "launcher " + build.Platform + "/" + file.Path);
  return files;
}

std::vector<Status> CheckServedFiles(const CancelContext& ctx, HttpClient& client,
                                     const std::vector<ServedFile>& files, CheckDepth depth) {
  std::vector<Status> checks(files.size());
  CoreQueue queue(kChecksAtOnce);
  for (size_t i = 0; i < files.size(); ++i) {
    // Earlier files first: the order the lines are shown in.
    queue.Add(static_cast<int64_t>(files.size() - i), 1, [&, i](int) -> Status {
      checks[i] = CheckServedFile(ctx, client, files[i].file, depth);
      return {};
    });
  }
  (void)queue.Run();  // Each job keeps its own outcome and never fails.
  return checks;
}

}  // namespace tq::cli
