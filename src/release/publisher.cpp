#include "release/publisher.h"

#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "release/chunk_index.h"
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
                ": its name holds a \"\\\", which the launcher reads as a folder separator");
  // The launcher's own rule for manifest paths, on the players' platform.
  if (auto target = SafeTargetPath("C:\\mod", path, PathStyle::Windows); !target)
    return Fail("release file " + Quoted(path) + ": " + target.error().message());
  return {};
}

// Names that differ only in letter case are one file on the players' Windows disks.
Status CheckDistinctOnEveryDisk(const std::vector<std::string>& files) {
  std::map<std::string, const std::string*> byKey;
  for (const std::string& path : files) {
    auto [at, added] = byKey.try_emplace(FoldedPathKey(path), &path);
    if (!added)
      return Fail("release files " + Quoted(*at->second) + " and " + Quoted(path) +
                  " differ only in letter case: they would be one file on Windows");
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
  auto entries = fs::ReadDir(dir);
  if (!entries) return Fail(entries.error());
  for (const fs::DirEntry& e : *entries) {
    const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    switch (e.kind) {
      case fs::EntryKind::Dir:
        if (auto walked = Walk(root, path, output, out); !walked) return Fail(walked.error());
        break;
      case fs::EntryKind::File:
        if (IsClutter(e.name)) {
          out.clutter.push_back(path);
          break;
        }
        if (IsOneOf(JoinPath({root, path}), output)) {
          out.ownOutput.push_back(path);
          break;
        }
        if (auto ok = CheckInstallable(path); !ok) return Fail(ok.error());
        out.files.push_back(path);
        break;
      case fs::EntryKind::Symlink:
      case fs::EntryKind::Other: out.skipped.push_back(path); break;
    }
  }
  return {};
}

Status WriteChunkIndex(const std::string& path, const ChunkIndex& index) {
  if (auto made = fs::MkdirAll(ParentPath(path), 0755); !made) return made;
  auto file = fs::CreateTruncate(path, 0644);
  if (!file) return std::unexpected(file.error());
  const std::string bytes = EncodeChunkIndex(index);
  if (auto written = (*file)->Write(bytes); !written) return written;
  return (*file)->Close();
}

// The entry of one file; with chunks, the index's single read gives the digest too.
Result<ManifestFile> DescribeFile(const std::string& root, const std::string& path,
                                  const ReleaseInfo& info) {
  const std::string file = JoinPath({root, path});
  ManifestFile entry{.Path = path,
                     .URL = ReleaseFileURL(info.baseURL, path),
                     .SHA256 = {},
                     .Size = {},
                     .Chunks = {}};
  if (info.chunksDir.empty()) {
    auto digest = FileSHA256(file);
    if (!digest) return std::unexpected(digest.error());
    auto size = fs::FileSize(file);
    if (!size) return std::unexpected(size.error());
    entry.SHA256 = *digest;
    entry.Size = *size;
    return entry;
  }
  auto index = IndexFile(file);
  if (!index) return std::unexpected(index.error());
  if (auto written = WriteChunkIndex(JoinPath({info.chunksDir, path}) + ".chunks", *index);
      !written)
    return std::unexpected(written.error());
  entry.SHA256 = HexEncode(index->sha256);
  entry.Size = index->size;
  entry.Chunks = ReleaseFileURL(info.chunksBaseURL, path + ".chunks");
  return entry;
}

}  // namespace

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
  if (auto walked = Walk(root, "", output, listing); !walked) return Fail(walked.error());
  // A manifest without files would empty nothing and install nothing: a mistake.
  if (listing.files.empty()) return Fail("release folder " + Quoted(root) + " holds no files");
  // std::string compares like memcmp: byte order, whatever the locale.
  for (auto* paths : {&listing.files, &listing.skipped, &listing.clutter, &listing.ownOutput})
    std::sort(paths->begin(), paths->end());
  if (auto distinct = CheckDistinctOnEveryDisk(listing.files); !distinct)
    return Fail(distinct.error());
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
  for (const std::string& path : listing.files) {
    auto entry = DescribeFile(root, path, info);
    if (!entry) return std::unexpected(entry.error());
    manifest.Files.push_back(std::move(*entry));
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
