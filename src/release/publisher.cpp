/*
 * Turns a folder of release files into manifest entries. ListReleaseFiles walks the folder, sorts
 * what it found and refuses names that could not install; BuildReleaseManifest passes that listing
 * to DescribeRelease and adds the packs of small files. BuildLauncherRelease runs the two for each
 * platform's folder, while RetiredFiles compares two manifests without touching the disk. Nothing
 * is shared between calls but arguments and results. A listing holds relative paths, so
 * BuildReleaseManifest must get the same root that the listing was made from.
 */
#include "release/publisher.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "release/chunk_index.h"
#include "release/core_queue.h"
#include "release/launcher_release.h"
#include "release/pack_writer.h"
#include "release/path_rules.h"

namespace tq {
namespace {

// Ranges are spelled out so that the answer does not hang on the locale, as isalnum's would. Bytes
// of 0x80 and above, the parts of non-ASCII UTF-8 characters, fall outside them.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// A manifest path must name, on the player's machine, exactly the file it names here.
Status CheckInstallable(const std::string& path) {
  // Has to be tested before SafeTargetPath, which takes "\" as a separator: a POSIX file named
  // "a\b.txt" would pass there as b.txt in a folder a.
  if (path.find('\\') != std::string::npos)
    return Fail("release file " + Quoted(path) +
                    ": its name holds a \"\\\", which the launcher reads as a folder separator",
                ErrorKind::Refused);
  // The launcher's own rule for manifest paths, on the players' platform.
  TQ_TRY_WRAP("release file " + Quoted(path), SafeTargetPath("C:\\mod", path, PathStyle::Windows));
  return {};
}

// Names that differ only in letter case are one file on the players' Windows disks.
Status CheckDistinctOnEveryDisk(const std::vector<std::string>& files) {
  // The values point into `files`, which stays unchanged for the length of this call.
  std::map<std::string, const std::string*> byKey;
  for (const std::string& path : files) {
    // When the key is taken, try_emplace keeps the earlier entry, so the message names the pair in
    // list order. Keys are of whole paths: "Data/a" and "data/b" differ and pass.
    auto [at, added] = byKey.try_emplace(FoldedPathKey(path), &path);
    if (!added)
      return Fail("release files " + Quoted(*at->second) + " and " + Quoted(path) +
                      " differ only in letter case: they would be one file on Windows",
                  ErrorKind::Refused);
  }
  return {};
}

// Files that file managers write on their own; no mod team means to ship them.
bool IsClutter(std::string_view name) {
  // Callers ask this for regular files alone; a folder of such a name gets no exemption.
  const std::string lower = AsciiLower(name);
  return lower == ".ds_store" || lower == "thumbs.db" || lower == "desktop.ini";
}

bool IsOneOf(const std::string& file, std::span<const fs::FileId> ids) {
  if (ids.empty()) return false;
  // Compared by identity, so it does not matter how the caller spelled the output's path. A file
  // whose identity cannot be read counts as no match.
  auto id = fs::IdentityOf(file);
  return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
}

// `rel` is the path below `root`, "" for the root itself, and `root` goes down the recursion
// unchanged, so the collected paths are already in manifest form. They arrive in ReadDir's order;
// the caller sorts them.
Status Walk(const std::string& root, const std::string& rel, std::span<const fs::FileId> output,
            ReleaseListing& out) {
  const std::string dir = rel.empty() ? root : JoinPath({root, rel});
  const std::vector<fs::DirEntry> entries = TQ_TRY(fs::ReadDir(dir));
  for (const fs::DirEntry& e : entries) {
    // Joined with "/" on each platform because it goes into the manifest; JoinPath is kept for
    // paths that are opened here.
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    switch (e.kind) {
      // A folder's name is checked as part of the paths of the files below it, so an empty folder
      // leaves no trace and cannot fail the listing.
      case fs::EntryKind::Dir: TQ_TRY(Walk(root, path, output, out)); break;
      case fs::EntryKind::File:
        // Files that will not ship are set aside before CheckInstallable, so that their names
        // cannot fail a release.
        if (IsClutter(e.name)) {
          out.clutter.push_back(path);
          break;
        }
        if (IsOneOf(JoinPath({root, path}), output)) {
          out.ownOutput.push_back(path);
          break;
        }
        TQ_TRY(CheckInstallable(path));
        out.files.push_back(path);
        break;
      case fs::EntryKind::Symlink:
      case fs::EntryKind::Other: out.skipped.push_back(path); break;
    }
  }
  return {};
}

std::string PlatformNames() {
  std::string names;
  for (std::string_view platform : kLauncherPlatforms)
    names += (names.empty() ? "" : ", ") + std::string(platform);
  return names;
}

// The platforms' folders in `dir`, by name; anything else there is a mistake.
Result<std::vector<std::string>> LauncherPlatformsIn(const std::string& dir,
                                                     std::vector<std::string>& clutter) {
  if (!fs::IsDir(dir)) return Fail("launcher folder " + Quoted(dir) + " is not a folder");
  std::vector<std::string> platforms;
  for (const fs::DirEntry& e : TQ_TRY(fs::ReadDir(dir))) {
    if (e.kind == fs::EntryKind::File && IsClutter(e.name)) {
      clutter.push_back(e.name);
      continue;
    }
    const bool known = std::find(kLauncherPlatforms.begin(), kLauncherPlatforms.end(), e.name) !=
                       kLauncherPlatforms.end();
    // The match is exact: a misspelt "linux_x64" stops the publish instead of leaving that
    // platform out unnoticed. A file or a link with a platform's name is refused too.
    if (!known || e.kind != fs::EntryKind::Dir)
      return Fail("launcher folder " + Quoted(dir) + " holds " + Quoted(e.name) +
                      ", which is no platform's folder (" + PlatformNames() + ")",
                  ErrorKind::Refused);
    platforms.push_back(e.name);
  }
  if (platforms.empty())
    return Fail(
        "launcher folder " + Quoted(dir) + " holds no platform's folder (" + PlatformNames() + ")",
        ErrorKind::Refused);
  // Keeps the manifest's order of platforms independent of the order in which ReadDir gives them.
  std::sort(platforms.begin(), platforms.end());
  return platforms;
}

}  // namespace

Result<LauncherListing> BuildLauncherRelease(const std::string& dir, std::string_view version,
                                             std::string_view baseURL,
                                             std::span<const fs::FileId> output) {
  TQ_TRY(CheckLauncherVersion(version));
  LauncherListing out;
  out.release.Version = version;
  for (const std::string& platform : TQ_TRY(LauncherPlatformsIn(dir, out.clutter))) {
    const std::string folder = JoinPath({dir, platform});
    // Each platform's folder is treated as a root of its own, so the rules for names at the mod
    // folder's root apply directly inside it.
    const ReleaseListing listing =
        TQ_TRY_WRAP("launcher files for " + platform, ListReleaseFiles(folder, output));
    // ListReleaseFiles only sets the output aside; for a launcher folder finding it at all is an
    // error.
    if (!listing.ownOutput.empty())
      return Fail("the manifest being written, " + JoinPath({folder, listing.ownOutput.front()}) +
                      ", lies inside the launcher folder " + Quoted(dir) +
                      "; the next publish would ship it to every launcher, so write it elsewhere",
                  ErrorKind::Refused);
    for (const std::string& path : listing.skipped) out.skipped.push_back(platform + "/" + path);
    for (const std::string& path : listing.clutter) out.clutter.push_back(platform + "/" + path);
    ReleaseInfo info;
    // With no chunks folder set in `info`, no packs are made for the launcher's files. The
    // platform goes into the address but not into the entry's path: "tqctl" is served from
    // ".../linux-x64/tqctl".
    info.baseURL = ReleaseFileURL(baseURL, platform);
    const Manifest files = TQ_TRY(BuildReleaseManifest(folder, listing, info));
    out.release.Platforms.push_back({platform, files.Files});
  }
  return out;
}

Result<bool> LiesWithin(const std::string& path, const std::string& folder) {
  // `folder` itself must exist, or the whole question fails with an error.
  const fs::FileId inside = TQ_TRY(fs::IdentityOf(folder));
  // Made absolute so that climbing from a relative path such as "out/m.json" reaches the folders
  // above the working folder.
  std::string at = TQ_TRY(fs::AbsolutePath(path));
  for (;;) {
    // Levels that do not exist yet have no identity and are passed over until one that exists is
    // reached.
    if (auto id = fs::IdentityOf(at); id && *id == inside) return true;
    std::string up = ParentPath(at);
    // At the top of the file system ParentPath gives back its argument, which ends the climb.
    if (up == at) return false;
    at = std::move(up);
  }
}

std::string PercentEncodeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    // A plain char may be signed, and a byte such as 0xC3 would then index kHex below its start.
    // As unsigned, 0xC3 gives 12 and 3, thus "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string ReleaseFileURL(std::string_view baseURL, std::string_view path) {
  // With nothing but slashes, or an empty base, find_last_not_of gives npos, and npos + 1 wraps to
  // 0: the base becomes empty.
  std::string url(baseURL.substr(0, baseURL.find_last_not_of('/') + 1));
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    url += '/';
    // On the last segment `slash` is npos and the length is far too large, which substr cuts at
    // the end. "d/e" gives "d" (0, length 1), then "e" from 2 on.
    url += PercentEncodeSegment(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return url;
}

Result<ReleaseListing> ListReleaseFiles(const std::string& root,
                                        std::span<const fs::FileId> output) {
  if (!fs::IsDir(root)) return Fail("release folder " + Quoted(root) + " is not a folder");
  ReleaseListing listing;
  TQ_TRY(Walk(root, "", output, listing));
  // A manifest without files would empty nothing and install nothing: a mistake.
  if (listing.files.empty()) return Fail("release folder " + Quoted(root) + " holds no files");
  // std::string compares like memcmp: byte order, whatever the locale.
  for (auto* paths : {&listing.files, &listing.skipped, &listing.clutter, &listing.ownOutput})
    std::sort(paths->begin(), paths->end());
  // Run after the sort, so that the same folder always reports the same pair first.
  TQ_TRY(CheckDistinctOnEveryDisk(listing.files));
  return listing;
}

Result<Manifest> BuildReleaseManifest(const std::string& root, const ReleaseListing& listing,
                                      const ReleaseInfo& info) {
  std::vector<ReleaseContent> files;
  for (const std::string& path : listing.files) files.push_back({path, JoinPath({root, path})});
  // The small files' packs are made among the files' forms.
  std::optional<PackWriter> packer;
  ReleaseInfo withPacks = info;
  if (!info.chunksDir.empty())
    withPacks.alongside = [&](std::span<const ManifestFile> entries, CoreQueue& queue) {
      // Built inside the callback because the entries exist only once DescribeRelease hands them
      // over. The callback refers to this function's locals, so it must not outlive the call.
      packer.emplace(root, entries, info.chunksDir, info.chunksBaseURL, info.compression);
      packer->AddJobs(queue);
    };
  Manifest manifest = TQ_TRY(DescribeRelease(files, withPacks)).manifest;
  // Empty when no chunks folder was given. Finish waits until DescribeRelease has succeeded; had
  // it failed, the function would have returned above.
  if (packer) {
    WrittenPacks packs = TQ_TRY(packer->Finish());
    manifest.Packs = std::move(packs.packs);
    manifest.PackIndex = std::move(packs.index);
  }
  return manifest;
}

Retirement RetiredFiles(const Manifest& previous, const Manifest& current) {
  auto key = [](std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return FoldedPathKey(path);
  };
  std::unordered_set<std::string> kept;
  for (const ManifestFile& f : current.Files) kept.insert(key(f.Path));
  Retirement retired;
  // Holds the path as written with its digest: one path shipped with two digests stays as two
  // removals.
  std::set<std::pair<std::string, std::string>> seen;  // Each removal once.
  auto retire = [&](const std::string& path, const std::string& digest) {
    // A path that the current release lists is kept whatever its digest, so an updated or
    // returning file is not retired.
    if (kept.contains(key(path))) return;
    const RemovedFile file{path, AsciiLower(TrimSpace(digest))};
    if (!seen.emplace(file.Path, file.SHA256).second) return;
    // The launchers' own rule for the paths they touch, on the players' platform.
    if (auto target = SafeTargetPath("C:\\mod", path, PathStyle::Windows); !target) {
      retired.refused.push_back({path, target.error().message()});
    } else if (file.SHA256.size() != 64 ||
               file.SHA256.find_first_not_of("0123456789abcdef") != std::string::npos) {
      // Quotes the digest as the manifest had it, before trimming and lowering.
      retired.refused.push_back({path, "its digest " + Quoted(digest) + " is no SHA-256"});
    } else {
      retired.removed.push_back(file);
    }
  };
  // Files retired before stay retired, for players who skipped that release.
  for (const ManifestFile& f : previous.Files) retire(f.Path, f.SHA256);
  for (const RemovedFile& f : previous.Removed) retire(f.Path, f.SHA256);
  return retired;
}

}  // namespace tq
