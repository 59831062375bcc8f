// What a release is, as its manifest says it: the release's version, news and files,
// the files an earlier release had that this one retires, and the launcher's own files
// of a newer launcher. Each record is followed
// by its JSON field list (the keys in the order they are written; base/json_fields.h).
// `tqctl manifest` writes these records and the update engine reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fields.h"

namespace tq {

/// One entry of the realm news that a release brings.
struct NewsItem {
  std::string Date;
  std::string Title;
  std::string Summary;

  bool operator==(const NewsItem&) const = default;
};

template <FieldsOf<NewsItem> R, class V>
void Fields(R& r, V&& v) {
  v("date", r.Date);
  v("title", r.Title);
  v("summary", r.Summary);
}

/// The most bytes a file may have when its entry lists no size: the only unbounded
/// case, so it is bounded here. A listed size is exact.
inline constexpr int64_t kUnlistedSizeLimit = int64_t{4} * 1024 * 1024 * 1024;

/// A compressed copy of a release file on the server (compressed_forms.h says what each
/// holds): its address and its size in bytes.
struct CompressedForm {
  std::string URL;
  int64_t Size = 0;

  /// Not offered: no address, or no size (no compressed form is ever empty).
  bool empty() const { return URL.empty() || Size <= 0; }
  bool operator==(const CompressedForm&) const = default;
};

template <FieldsOf<CompressedForm> R, class V>
void Fields(R& r, V&& v) {
  v("url", r.URL);
  v("size", r.Size);
}

/// A patch that makes a release file from the copy an earlier release shipped: it
/// applies to the file whose SHA-256 is From, and has its own size and SHA-256.
struct FilePatch {
  std::string From;
  std::string URL;
  int64_t Size = 0;
  std::string SHA256;

  bool operator==(const FilePatch&) const = default;
};

template <FieldsOf<FilePatch> R, class V>
void Fields(R& r, V&& v) {
  v("from", r.From);
  v("url", r.URL);
  v("size", r.Size);
  v("sha256", r.SHA256);
}

/// The pack index of a release (release/pack_index.h): its address, its size and its
/// SHA-256, which ties it to the manifest and so to the manifest's signature.
struct PackIndexFile {
  std::string URL;
  int64_t Size = 0;
  std::string SHA256;

  /// Not offered: no address.
  bool empty() const { return URL.empty(); }
  bool operator==(const PackIndexFile&) const = default;
};

template <FieldsOf<PackIndexFile> R, class V>
void Fields(R& r, V&& v) {
  v("url", r.URL);
  v("size", r.Size);
  v("sha256", r.SHA256);
}

/// One file of a release.
struct ManifestFile {
  std::string Path;
  std::string URL;
  std::string SHA256;
  /// Exact when listed (0: the file is empty); a file whose entry lists none is bounded
  /// only by the limit for such files (kUnlistedSizeLimit).
  std::optional<int64_t> Size;
  std::string Chunks = {};  // Address of its chunk index; written only when set.
  // Its compressed forms and patches; each written only when set.
  CompressedForm Frames = {};  // Its chunks, each compressed on its own.
  CompressedForm Zstd = {};    // The whole file, compressed as one.
  std::vector<FilePatch> Patches = {};

  bool operator==(const ManifestFile&) const = default;
};

template <FieldsOf<ManifestFile> R, class V>
void Fields(R& r, V&& v) {
  v("path", r.Path);
  v("url", r.URL);
  v("sha256", r.SHA256);
  v("size", r.Size, Omit::WhenEmpty);
  v("chunks", r.Chunks, Omit::WhenEmpty);
  v("frames", r.Frames, Omit::WhenEmpty);
  v("zstd", r.Zstd, Omit::WhenEmpty);
  v("patches", r.Patches, Omit::WhenEmpty);
}

/// A file that an earlier release had and this one does not: players' copies that
/// still hold exactly what that release shipped are deleted.
struct RemovedFile {
  std::string Path;
  std::string SHA256;

  bool operator==(const RemovedFile&) const = default;
};

template <FieldsOf<RemovedFile> R, class V>
void Fields(R& r, V&& v) {
  v("path", r.Path);
  v("sha256", r.SHA256);
}

/// One platform's build of the launcher: its files, each at its path in the launcher's
/// folder.
struct LauncherBuild {
  std::string Platform;  // "linux-x64", "windows-x64" (release/launcher_release.h).
  std::vector<ManifestFile> Files;

  bool operator==(const LauncherBuild&) const = default;
};

template <FieldsOf<LauncherBuild> R, class V>
void Fields(R& r, V&& v) {
  v("platform", r.Platform);
  v("files", r.Files);
}

/// A version of the launcher itself, which the launchers of an older version put in
/// place of themselves (only from a manifest signed by a release key).
struct LauncherRelease {
  std::string Version;  // Dotted whole numbers (release/launcher_release.h).
  std::vector<LauncherBuild> Platforms;

  /// No launcher offered: the entry is not written.
  bool empty() const { return Version.empty() && Platforms.empty(); }
  bool operator==(const LauncherRelease&) const = default;
};

template <FieldsOf<LauncherRelease> R, class V>
void Fields(R& r, V&& v) {
  v("version", r.Version);
  v("platforms", r.Platforms);
}

/// A release channel that players may choose in the window (release/channel.h): its
/// name, the title players see, and the address of its manifest.
struct OfferedChannel {
  std::string Name;
  std::string Title;
  std::string ManifestURL;

  bool operator==(const OfferedChannel&) const = default;
};

template <FieldsOf<OfferedChannel> R, class V>
void Fields(R& r, V&& v) {
  v("name", r.Name);
  v("title", r.Title);
  v("manifestUrl", r.ManifestURL);
}

/// One release of the mod, as its manifest describes it.
struct Manifest {
  std::string Version;
  std::string PublishedAt;
  std::vector<NewsItem> News;
  std::vector<ManifestFile> Files;
  // Signed releases only; each is written only when set, right after "publishedAt".
  // Declared last so that brace initialisers of the four fields above keep their meaning.
  int64_t Serial = 0;
  std::string Expires = {};               // RFC 3339, UTC.
  std::vector<RemovedFile> Removed = {};  // Written only when not empty.
  std::string Channel = {};               // Empty: the live channel (release/channel.h).
  LauncherRelease Launcher = {};          // Written only when set, last.
  // Other hosts of the release's files: each mirror is an address that stands in for
  // `BaseURL` at the start of a file's address (and of its chunk index's). Both are
  // written only when there are mirrors.
  std::string BaseURL = {};
  std::vector<std::string> Mirrors = {};
  // The packs that hold the release's small files, in the order the pack index lists
  // them (its address and size each, as a compressed form has them), and that index.
  // Both are written only when there are packs; every packed file keeps its own entry.
  std::vector<CompressedForm> Packs = {};
  PackIndexFile PackIndex = {};
  /// The channels besides the live one that players may choose; a launcher takes them
  /// only from a signed manifest. Written only when not empty.
  std::vector<OfferedChannel> Channels = {};

  bool operator==(const Manifest&) const = default;
};

template <FieldsOf<Manifest> R, class V>
void Fields(R& r, V&& v) {
  v("version", r.Version);
  v("publishedAt", r.PublishedAt);
  v("channel", r.Channel, Omit::WhenEmpty);
  v("serial", r.Serial, Omit::WhenEmpty);
  v("expires", r.Expires, Omit::WhenEmpty);
  v("baseUrl", r.BaseURL, Omit::WhenEmpty);
  v("mirrors", r.Mirrors, Omit::WhenEmpty);
  v("channels", r.Channels, Omit::WhenEmpty);
  v("news", r.News);
  v("files", r.Files);
  v("packs", r.Packs, Omit::WhenEmpty);
  v("packIndex", r.PackIndex, Omit::WhenEmpty);
  v("removed", r.Removed, Omit::WhenEmpty);
  v("launcher", r.Launcher, Omit::WhenEmpty);
}

}  // namespace tq
