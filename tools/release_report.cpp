/*
 * Gathers what can be learned of one release, from a web address or from disk, and lays it out as
 * plain text. InspectRelease reads the manifest and its signature file, has ExamineSignatures try
 * the trusted keys, and puts the outcome into a ReleaseReport. FormatReleaseReport then turns that
 * report into lines, working only from it and the `now` it is given. A manifest that cannot be
 * read or decoded ends the inspection, while trouble with the signature file is kept as text in
 * the report, so the rest can still be shown.
 */
#include "tools/release_report.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "base/utc_time.h"
#include "platform/fs.h"
#include "release/channel.h"
#include "release/manifest_rules.h"
#include "release/signature_file.h"
#include "tools/progress_view.h"
#include "update/fetch_manifest.h"

namespace tq::cli {
namespace {

constexpr size_t kValueColumn = 12;

// "name        value", the value at kValueColumn.
void AppendLine(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  // The name's length is capped at 11, so at least one space follows and the unsigned subtraction
  // cannot wrap: "version" gets 5 spaces, a name of 20 letters gets 1.
  out += std::string(kValueColumn - std::min(name.size(), kValueColumn - 1), ' ');
  out += value;
  out += '\n';
}

std::string Count(size_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string DescribeSigner(const SignerReport& s) {
  if (!s.NamesKey)
    return s.Valid ? "no key id          made by the trusted key " + s.KeyID
                   : "no key id          made by no trusted key";
  const std::string key = "key " + s.KeyID + "   ";
  // No signature check was run for a named key that is not among the trusted ones, so nothing is
  // said about a match.
  if (!s.Trusted) return key + "not trusted here";
  return key + (s.Valid ? "trusted, matches the manifest" : "trusted, DOES NOT MATCH the manifest");
}

// What a file has beside its bytes.
std::vector<std::string> FileNotes(const ManifestFile& file) {
  std::vector<std::string> notes;
  if (!file.Chunks.empty()) notes.emplace_back("chunks");
  if (!file.Frames.empty())
    notes.push_back("frames " + FormatSize(static_cast<double>(file.Frames.Size)));
  if (!file.Zstd.empty())
    notes.push_back("zstd " + FormatSize(static_cast<double>(file.Zstd.Size)));
  if (!file.Patches.empty())
    notes.push_back(std::to_string(file.Patches.size()) +
                    (file.Patches.size() == 1 ? " patch" : " patches"));
  return notes;
}

void AppendFiles(std::string& out, const std::vector<ManifestFile>& files) {
  size_t widest = 0;
  for (const ManifestFile& f : files)
    widest = std::max(widest, DisplayWidth(EscapeControls(f.Path)));
  // One very long path must not push every size far to the right. A path wider than 60 columns is
  // printed whole and shifts only its own line.
  widest = std::min<size_t>(widest, 60);
  for (const ManifestFile& f : files) {
    const std::string path = EscapeControls(f.Path);
    std::string line =
        "  " + path + std::string(widest - std::min(widest, DisplayWidth(path)), ' ');
    const std::string size =
        f.Size ? FormatSize(static_cast<double>(*f.Size)) : std::string("no size");
    // Right-aligns the size in 12 columns: "no size" has 7 characters and gets 5 spaces. The cap
    // at 11 keeps one space before a longer text.
    line += std::string(12 - std::min<size_t>(size.size(), 11), ' ') + size;
    for (const std::string& note : FileNotes(f)) line += "  " + note;
    out += line + "\n";
  }
}

// The launcher's files of every platform, each path after its platform's folder.
std::vector<ManifestFile> LauncherFiles(const LauncherRelease& launcher) {
  std::vector<ManifestFile> files;
  for (const LauncherBuild& build : launcher.Platforms)
    for (ManifestFile file : build.Files) {
      // `file` is a copy, so the prefix does not reach the launcher entry itself. It keeps apart
      // files that have the same path on two platforms.
      file.Path = build.Platform + "/" + file.Path;
      files.push_back(std::move(file));
    }
  return files;
}

void AppendLauncher(std::string& out, const LauncherRelease& launcher) {
  std::string builds;
  for (const LauncherBuild& build : launcher.Platforms) {
    int64_t size = 0;
    // A file without a size counts as 0, so the sum can be lower than the real total.
    for (const ManifestFile& f : build.Files) size += f.Size.value_or(0);
    builds += (builds.empty() ? "" : ", ") + EscapeControls(build.Platform) + " " +
              Count(build.Files.size(), "file") + " (" + FormatSize(static_cast<double>(size)) +
              ")";
  }
  AppendLine(out, "launcher",
             "v" + EscapeControls(launcher.Version) + (builds.empty() ? "" : ": " + builds));
  AppendFiles(out, LauncherFiles(launcher));
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // Only `text` is lowered, so `prefix` must be given in lower case. The cast is needed
           // because std::tolower is undefined for negative char values other than EOF.
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

std::string TimeLeft(std::chrono::sys_seconds until, std::chrono::sys_seconds now) {
  const int64_t seconds = (until - now).count();
  const int64_t left = seconds < 0 ? -seconds : seconds;
  std::string span;
  // A unit is used only from two of it upwards, so "days" and "hours" need no singular. Division
  // rounds down: 172800 seconds give "2 days", 172799 give "47 hours", and 30 give "0 minutes".
  // When both times are equal the result is "expired 0 minutes ago".
  if (left >= 2 * 86400)
    span = std::to_string(left / 86400) + " days";
  else if (left >= 2 * 3600)
    span = std::to_string(left / 3600) + " hours";
  else
    span = Count(static_cast<size_t>(left / 60), "minute");
  return seconds > 0 ? "in " + span : "expired " + span + " ago";
}

bool IsAddress(std::string_view source) {
  return StartsWithNoCase(source, "http://") || StartsWithNoCase(source, "https://");
}

Result<std::vector<SignerReport>> ExamineSignatures(std::span<const char> manifest,
                                                    std::string_view signatureFile,
                                                    std::span<const PublicKey> trusted) {
  const auto lines = TQ_TRY(ParseSignatureFile(signatureFile));
  std::vector<SignerReport> signers;
  for (const SignatureLine& line : lines) {
    SignerReport s{.KeyID = line.keyId, .NamesKey = !line.keyId.empty()};
    for (const PublicKey& key : trusted) {
      const std::string id = KeyId(key);
      // A line that names a key is tried only with trusted keys of that id; a line without one is
      // tried with each trusted key until one matches.
      if (s.NamesKey && id != line.keyId) continue;
      // For a named key, finding its id is enough for Trusted, even if the signature then fails.
      // For an unnamed one this stays false until a key verifies.
      s.Trusted = s.NamesKey;
      if (VerifySignature(key, manifest, line.signature)) {
        s.KeyID = id;
        s.Trusted = s.Valid = true;
        break;
      }
    }
    signers.push_back(std::move(s));
  }
  return signers;
}

Result<ReleaseReport> InspectRelease(const CancelContext& ctx, std::shared_ptr<HttpClient> client,
                                     const std::string& source,
                                     std::span<const PublicKey> trusted) {
  ReleaseReport report;
  report.Source = source;
  std::string text;
  Result<std::string> signatures;
  if (IsAddress(source)) {
    text = TQ_TRY(FetchManifestText(ctx, *client, source));
    report.SignatureSource = SignatureURL(source);
    // Kept as a Result without TQ_TRY, so that a failure here does not end the inspection.
    signatures = FetchSignatureFile(ctx, *client, source);
  } else {
    text = TQ_TRY(fs::ReadFile(source, kManifestLimit));
    report.SignatureSource = source + std::string(kSignatureSuffix);
    signatures = fs::ReadFile(report.SignatureSource, kSignatureLimit);
  }
  report.Release = TQ_TRY(DecodeManifestText(text));
  if (report.Release.Version.empty()) return Fail("invalid manifest: it names no version");
  if (signatures) {
    // The signatures are checked over `text` as it was read, since encoding the decoded manifest
    // again could give other bytes.
    auto signers = ExamineSignatures(text, *signatures, trusted);
    if (signers)
      report.Signers = std::move(*signers);
    else
      report.SignatureError = "invalid manifest signature: " + signers.error().message();
  } else {
    report.SignatureError = signatures.error().message();
  }
  report.Channel = ChannelOf(report.Release);
  // Sums the release's own files only; launcher files, patches and compressed forms are not
  // counted.
  for (const ManifestFile& f : report.Release.Files) report.TotalSize += f.Size.value_or(0);
  return report;
}

std::string FormatReleaseSummary(const Manifest& release, std::chrono::sys_seconds now) {
  std::string out;
  AppendLine(out, "version", EscapeControls(release.Version));
  if (!release.PublishedAt.empty())
    AppendLine(out, "published", EscapeControls(release.PublishedAt));
  // Reads the manifest's own field instead of the report's Channel, so that a manifest naming no
  // channel can be told apart from one naming the live channel.
  AppendLine(out, "channel",
             release.Channel.empty() ? std::string(kLiveChannel) + " (the manifest names none)"
                                     : EscapeControls(release.Channel));
  AppendLine(out, "serial",
             release.Serial == 0 ? "none (an unsigned release)" : std::to_string(release.Serial));
  if (release.Expires.empty()) {
    AppendLine(out, "expires", "never (an unsigned release)");
  } else if (const auto expires = ParseUtcTime(release.Expires)) {
    AppendLine(out, "expires", release.Expires + " (" + TimeLeft(*expires, now) + ")");
  } else {
    AppendLine(out, "expires", EscapeControls(release.Expires) + " (no UTC time: refused)");
  }
  return out;
}

std::string FormatReleaseReport(const ReleaseReport& report, std::chrono::sys_seconds now) {
  const Manifest& release = report.Release;
  std::string out;
  AppendLine(out, "manifest", EscapeControls(report.Source));
  out += FormatReleaseSummary(release, now);
  if (!report.SignatureError.empty()) {
    AppendLine(out, "signatures", "none: " + EscapeControls(report.SignatureError));
  } else {
    AppendLine(out, "signatures",
               Count(report.Signers.size(), "signature") + " in " +
                   EscapeControls(report.SignatureSource));
    for (const SignerReport& s : report.Signers) out += "  " + DescribeSigner(s) + "\n";
  }
  AppendLine(out, "files",
             Count(release.Files.size(), "file") + ", " +
                 FormatSize(static_cast<double>(report.TotalSize)) + " in all");
  AppendFiles(out, release.Files);
  if (!release.Removed.empty()) {
    AppendLine(out, "removed", Count(release.Removed.size(), "file"));
    for (const RemovedFile& r : release.Removed) out += "  " + EscapeControls(r.Path) + "\n";
  }
  if (!release.Launcher.empty()) AppendLauncher(out, release.Launcher);
  AppendLine(out, "news", Count(release.News.size(), "item"));
  return out;
}

}  // namespace tq::cli
