/*
 * Lets a later run pick up a cut-off download and clears away parts that have gone stale.
 * WriteDownloadMeta leaves the URL and validator in a small text file that shares its stem with
 * the temporary file; FindKeptDownload reads it back and offers the part only when target and URL
 * match and a validator is there. HashPrefix feeds bytes already on disk to a digest, which can
 * then go on over the rest. RemoveStaleDownloads goes by the names in the target's folder and asks
 * the meta files whose part is whose.
 */
#include "update/download_resume.h"

#include <memory>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "platform/fs.h"
#include "release/reserved_names.h"
#include "update/download.h"

namespace tq {
namespace {

constexpr std::string_view kPrefix = kReservedNamePrefix;
constexpr std::string_view kTempSuffix = kTemporaryDownloadSuffix;
constexpr std::string_view kMetaSuffix = ".download.meta";
constexpr std::string_view kMetaHeader = "tq-download 1";
constexpr size_t kMetaLimit = 16 * 1024;

// The temporary file's path without its suffix: the meta file shares it.
std::string Stem(const std::string& target, const std::string& expectedDigest) {
  const std::string temp = TemporaryDownloadPath(target, expectedDigest);
  // Cuts by length alone, so TemporaryDownloadPath must end in kTempSuffix.
  return temp.substr(0, temp.size() - kTempSuffix.size());
}

struct Meta {
  std::string target;
  std::string url;
  std::string validator;
};

std::optional<Meta> ReadMeta(const std::string& path) {
  // The size is looked at first, so a file over 16 KiB is turned down without being loaded.
  auto size = fs::FileSize(path);
  if (!size || *size > static_cast<int64_t>(kMetaLimit)) return std::nullopt;
  auto text = fs::ReadFile(path);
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
    // Splits at the first space, so a value may hold spaces itself: "target my mod.dll" gives "my
    // mod.dll". A line without a space, even a blank one, voids the whole file; an unknown key is
    // passed over, and the last of a repeated key counts.
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "target") meta.target = value;
    if (key == "url") meta.url = value;
    if (key == "validator") meta.validator = value;
  }
  // An empty file gets here without having shown a header.
  if (!header) return std::nullopt;
  return meta;
}

bool IsHex16(std::string_view text) {
  if (text.size() != 16) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string DownloadMetaPath(const std::string& target, const std::string& expectedDigest) {
  return Stem(target, expectedDigest) + std::string(kMetaSuffix);
}

std::optional<KeptDownload> FindKeptDownload(const std::string& target,
                                             const std::string& expectedDigest,
                                             const std::string& url) {
  // The base name is enough, because the meta file lies in the target's own folder. A part fetched
  // from another URL is not offered, as its bytes may differ.
  auto meta = ReadMeta(DownloadMetaPath(target, expectedDigest));
  if (!meta || meta->target != BaseName(target) || meta->url != url || meta->validator.empty())
    return std::nullopt;
  auto size = fs::FileSize(TemporaryDownloadPath(target, expectedDigest));
  if (!size || *size <= 0) return std::nullopt;
  return KeptDownload{*size, meta->validator};
}

Status WriteDownloadMeta(const std::string& target, const std::string& expectedDigest,
                         const std::string& url, const std::string& validator) {
  // A value that spans lines would read back as other keys.
  for (const std::string* text : {&url, &validator})
    if (text->find_first_of("\r\n") != std::string::npos) return Fail("unusable validator");
  const std::string text = std::string(kMetaHeader) + "\ntarget " + BaseName(target) + "\nurl " +
                           url + "\nvalidator " + validator + "\n";
  auto file = fs::CreateTruncate(DownloadMetaPath(target, expectedDigest), 0644);
  if (!file) return Fail(file.error());
  if (auto written = (*file)->Write(text); !written) return written;
  // A failure that shows up only on closing reaches the caller too.
  return (*file)->Close();
}

void RemoveStaleDownloads(const std::string& target, const std::string& expectedDigest) {
  const std::string folder = ParentPath(target);
  auto entries = fs::ReadDir(folder);
  if (!entries) return;
  const std::string ownName = BaseName(TemporaryDownloadPath(target, expectedDigest));
  const std::string own = ownName.substr(kPrefix.size(), 16);
  for (const fs::DirEntry& e : *entries) {
    const std::string_view name = e.name;
    if (e.kind != fs::EntryKind::File || !name.starts_with(kPrefix)) continue;
    const size_t suffix = name.ends_with(kTempSuffix)   ? kTempSuffix.size()
                          : name.ends_with(kMetaSuffix) ? kMetaSuffix.size()
                                                        : 0;
    // The sizes are unsigned: for a name shorter than prefix and suffix together, the subtraction
    // below would wrap round.
    if (suffix == 0 || name.size() < kPrefix.size() + suffix) continue;
    const std::string_view hex = name.substr(kPrefix.size(), name.size() - kPrefix.size() - suffix);
    if (!IsHex16(hex) || hex == own) continue;
    // Either file of a pair leads to the same stem, and both are removed together. When the
    // listing then comes to the second one, removing it again fails harmlessly, as the results are
    // dropped.
    const std::string stem = JoinPath({folder, std::string(kPrefix) + std::string(hex)});
    const std::string metaPath = stem + std::string(kMetaSuffix);
    // Another file's kept part stays until that file is downloaded.
    if (auto meta = ReadMeta(metaPath); meta && meta->target != BaseName(target)) continue;
    (void)fs::Remove(stem + std::string(kTempSuffix));
    (void)fs::Remove(metaPath);
  }
}

Status HashPrefix(const std::string& path, int64_t size, Sha256& digest) {
  auto file = fs::OpenForRead(path);
  if (!file) return Fail(file.error());
  constexpr size_t kReadSize = 256 * 1024;
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  while (size > 0) {
    // Asks for no more than is left of the prefix, so later bytes of the file stay out of the
    // digest. For a size of 600000, full reads take 262144, 262144 and 75712 bytes.
    const size_t want = static_cast<size_t>(std::min<int64_t>(size, kReadSize));
    auto read = (*file)->Read(std::span<char>(buffer.get(), want));
    if (!read) return Fail(read.error());
    // A read of 0 bytes means the end of the file; without this check `size` would stop shrinking
    // and the loop would not end.
    if (*read == 0) return Fail("read " + path + ": the kept part ended early");
    digest.Update(std::span<const char>(buffer.get(), *read));
    size -= static_cast<int64_t>(*read);
  }
  return (*file)->Close();
}

}  // namespace tq
