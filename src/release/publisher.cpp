#include "release/publisher.h"

#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "release/chunk_index.h"
#include "release/launcher_release.h"
#include "release/pack_writer.h"
#include "release/path_rules.h"

namespace tq {
namespace {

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
  std::map<std::string, const std::string*> byKey;
  for (const std::string& path : files) {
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
  const std::string lower = AsciiLower(name);
  return lower == ".ds_store" || lower == "thumbs.db" || lower == "desktop.ini";
}

bool IsOneOf(const std::string& file, std::span<const fs::FileId> ids) {
  if (ids.empty()) return false;
  auto id = fs::IdentityOf(file);
  return id && std::find(ids.begin(), ids.end(), *id) != ids.end();
}

Status Walk(const std::string& root, const std::string& rel, std::span<const fs::FileId> output,
            ReleaseListing& out) {
  const std::string dir = rel.empty() ? root : JoinPath({root, rel});
  const std::vector<fs::DirEntry> entries = TQ_TRY(fs::ReadDir(dir));
  for (const fs::DirEntry& e : entries) {
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    switch (e.kind) {
      case fs::EntryKind::Dir: TQ_TRY(Walk(root, path, output, out)); break;
      case fs::EntryKind::File:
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

Status WriteChunkIndex(const std::string& path, const ChunkIndex& index) {
  TQ_TRY(fs::MkdirAll(ParentPath(path), 0755));
  const auto file = TQ_TRY(fs::CreateTruncate(path, 0644));
  TQ_TRY(file->Write(EncodeChunkIndex(index)));
  return file->Close();
}

/// A patch from the file of the same path in the earlier release at `oldRoot`, when it
/// has one that differs, and the patch is smaller than `cheapest` (the smallest whole
/// form); one per old digest.
Status AddPatch(const std::string& oldRoot, const std::string& path, std::span<const char> content,
                const std::string& base, int64_t cheapest, const ReleaseInfo& info,
                ManifestFile& entry) {
  const std::string oldFile = JoinPath({oldRoot, path});
  if (auto kind = fs::EntryKindAt(oldFile); !kind || *kind != fs::EntryKind::File) return {};
  auto old = TQ_TRY(fs::MapForRead(oldFile));
  const std::string from = Sha256Hex(old->Bytes());
  const auto same = [&](const FilePatch& p) { return p.From == from; };
  if (from == entry.SHA256 || std::ranges::any_of(entry.Patches, same)) return {};
  const std::string suffix = "." + from.substr(0, 16) + ".patch";
  const WrittenFile patch =
      TQ_TRY(WritePatch(old->Bytes(), content, base + suffix, info.compression));
  if (patch.size >= cheapest) {
    (void)fs::Remove(base + suffix);  // Best effort: an unlisted file is never fetched.
    return {};
  }
  entry.Patches.push_back({.From = from,
                           .URL = ReleaseFileURL(info.chunksBaseURL, path + suffix),
                           .Size = patch.size,
                           .SHA256 = patch.sha256});
  return {};
}

/// The entry's chunk index, compressed forms and patches, from one mapping of the file
/// (which gives its digest and size too).
Status DescribeChunked(const std::string& file, const std::string& path, const ReleaseInfo& info,
                       ManifestFile& entry) {
  auto mapped = TQ_TRY(fs::MapForRead(file));
  const std::span<const char> content = mapped->Bytes();
  // A file that does not compress keeps the plain rules and gets no compressed forms:
  // its chunks are fetched as ranges of the plain file.
  const bool compresses = WorthCompressing(content);
  ChunkIndex index = IndexContent(content, compresses ? ChunkLayout::Wide : ChunkLayout::Plain);
  const std::string base = JoinPath({info.chunksDir, path});
  const auto url = [&](std::string_view suffix) {
    return ReleaseFileURL(info.chunksBaseURL, path + std::string(suffix));
  };
  int64_t cheapest = index.size;
  if (compresses) {
    const WrittenFile frames =
        TQ_TRY(WriteFramesFile(content, index, base + ".frames", info.compression));
    entry.Frames = {.URL = url(".frames"), .Size = frames.size};
    cheapest = std::min(cheapest, frames.size);
    if (index.chunks.size() > 1 && frames.size < index.size) {
      const WrittenFile whole = TQ_TRY(WriteWholeStream(content, base + ".zst", info.compression));
      if (whole.size * 16 <= frames.size * 15) {
        entry.Zstd = {.URL = url(".zst"), .Size = whole.size};
        cheapest = std::min(cheapest, whole.size);
      }
    }
  }
  TQ_TRY(WriteChunkIndex(base + ".chunks", index));
  entry.SHA256 = HexEncode(index.sha256);
  entry.Size = index.size;
  entry.Chunks = url(".chunks");
  // Best effort: an unlisted form (or one an earlier run left) is never fetched.
  if (entry.Frames.empty()) (void)fs::Remove(base + ".frames");
  if (entry.Zstd.empty()) (void)fs::Remove(base + ".zst");
  for (const std::string& oldRoot : info.patchFrom)
    TQ_TRY(AddPatch(oldRoot, path, content, base, cheapest, info, entry));
  return {};
}

// The entry of one file; with chunks, the mapping that makes them gives the digest too.
Result<ManifestFile> DescribeFile(const std::string& root, const std::string& path,
                                  const ReleaseInfo& info) {
  const std::string file = JoinPath({root, path});
  ManifestFile entry{.Path = path,
                     .URL = ReleaseFileURL(info.baseURL, path),
                     .SHA256 = {},
                     .Size = {},
                     .Chunks = {}};
  if (info.chunksDir.empty()) {
    entry.SHA256 = TQ_TRY(FileSHA256(file));
    entry.Size = TQ_TRY(fs::FileSize(file));
    return entry;
  }
  TQ_TRY(DescribeChunked(file, path, info, entry));
  return entry;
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
    const ReleaseListing listing =
        TQ_TRY_WRAP("launcher files for " + platform, ListReleaseFiles(folder, output));
    if (!listing.ownOutput.empty())
      return Fail("the manifest being written, " + JoinPath({folder, listing.ownOutput.front()}) +
                      ", lies inside the launcher folder " + Quoted(dir) +
                      "; the next publish would ship it to every launcher, so write it elsewhere",
                  ErrorKind::Refused);
    for (const std::string& path : listing.skipped) out.skipped.push_back(platform + "/" + path);
    for (const std::string& path : listing.clutter) out.clutter.push_back(platform + "/" + path);
    ReleaseInfo info;
    info.baseURL = ReleaseFileURL(baseURL, platform);
    const Manifest files = TQ_TRY(BuildReleaseManifest(folder, listing, info));
    out.release.Platforms.push_back({platform, files.Files});
  }
  return out;
}

Result<bool> LiesWithin(const std::string& path, const std::string& folder) {
  const fs::FileId inside = TQ_TRY(fs::IdentityOf(folder));
  std::string at = TQ_TRY(fs::AbsolutePath(path));
  for (;;) {
    if (auto id = fs::IdentityOf(at); id && *id == inside) return true;
    std::string up = ParentPath(at);
    if (up == at) return false;
    at = std::move(up);
  }
}

std::string PercentEncodeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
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
  std::string url(baseURL.substr(0, baseURL.find_last_not_of('/') + 1));
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    url += '/';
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
  TQ_TRY(CheckDistinctOnEveryDisk(listing.files));
  return listing;
}

Result<Manifest> BuildReleaseManifest(const std::string& root, const ReleaseListing& listing,
                                      const ReleaseInfo& info) {
  Manifest manifest;
  manifest.Version = info.version;
  manifest.PublishedAt = info.publishedAt;
  manifest.News = info.news;
  if (!info.mirrors.empty()) {
    manifest.BaseURL = info.baseURL;
    manifest.Mirrors = info.mirrors;
  }
  manifest.Channels = info.channels;
  for (const std::string& path : listing.files) {
    manifest.Files.push_back(TQ_TRY(DescribeFile(root, path, info)));
  }
  if (!info.chunksDir.empty()) {
    WrittenPacks packs = TQ_TRY(
        WritePacks(root, manifest.Files, info.chunksDir, info.chunksBaseURL, info.compression));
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
  std::vector<std::string> kept;
  for (const ManifestFile& f : current.Files) kept.push_back(key(f.Path));
  Retirement retired;
  auto retire = [&](const std::string& path, const std::string& digest) {
    if (std::find(kept.begin(), kept.end(), key(path)) != kept.end()) return;
    const RemovedFile file{path, AsciiLower(TrimSpace(digest))};
    if (std::find(retired.removed.begin(), retired.removed.end(), file) != retired.removed.end())
      return;
    // The launchers' own rule for the paths they touch, on the players' platform.
    if (auto target = SafeTargetPath("C:\\mod", path, PathStyle::Windows); !target) {
      retired.refused.push_back({path, target.error().message()});
    } else if (file.SHA256.size() != 64 ||
               file.SHA256.find_first_not_of("0123456789abcdef") != std::string::npos) {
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
