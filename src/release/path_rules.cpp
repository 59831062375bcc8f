#include "release/path_rules.h"

#include <algorithm>
#include <array>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "release/reserved_names.h"

namespace tq {
namespace {

constexpr std::array<std::string_view, 6> kDeviceNames = {"con", "prn",    "aux",
                                                          "nul", "conin$", "conout$"};
// What may follow "com" or "lpt" in a device's name: a digit, or a superscript one, two
// or three (in UTF-8).
constexpr std::array<std::string_view, 13> kPortNumbers = {
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};

std::unexpected<Error> Refuse(std::string text) {
  return Fail(std::move(text), ErrorKind::Refused);
}

// C0 controls, DEL, and the C1 controls in their UTF-8 form (U+0080 to U+009F), which
// some terminals obey as well.
bool HasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as less than 0x20,
    // which would refuse every name outside ASCII.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C2 9B is U+009B and is refused; C2 B9, a superscript one, has a second byte above 0x9F and
    // passes.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Windows opens the device whatever follows the first dot, and ignores spaces before it.
bool IsDeviceName(std::string_view name) {
  // Without a dot, find gives npos and the whole name is the stem. "aux .txt" gives "aux ", and
  // then "aux" once the space is dropped.
  std::string stem = AsciiLower(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (std::find(kDeviceNames.begin(), kDeviceNames.end(), stem) != kDeviceNames.end()) return true;
  if (!stem.starts_with("com") && !stem.starts_with("lpt")) return false;
  // The prefix test above guarantees three bytes. "com10" leaves "10" and "com" leaves "", neither
  // of which is in the table.
  const std::string_view number = std::string_view(stem).substr(3);
  return std::find(kPortNumbers.begin(), kPortNumbers.end(), number) != kPortNumbers.end();
}

// "PROGRA~1" and "LAUNCH~1.JSO": a name of this form may be another file's short name,
// which Windows opens as that file.
bool HasShortNameForm(std::string_view name) {
  const std::string_view stem = name.substr(0, name.find('.'));
  for (size_t tilde = stem.find('~'); tilde != std::string_view::npos;
       tilde = stem.find('~', tilde + 1)) {
    // The digits must run to the end of the stem: "a~1b.txt" passes, and so does "x.v~2", whose
    // tilde comes after the first dot.
    const std::string_view rest = stem.substr(tilde + 1);
    if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos)
      return true;
  }
  return false;
}

// The separators need no place in this set, since the path is split at them before a name gets
// here. A ":" inside a name would address a stream of the file on NTFS.
bool HasCharacterWindowsRefuses(std::string_view name) {
  return name.find_first_of("<>:\"|?*") != std::string_view::npos;
}

bool IsReservedName(std::string_view name) {
  // The constants are compared with folded text, so they must be in folded form themselves or they
  // never match.
  const std::string folded = FoldedPathKey(name);
  return folded.starts_with(kReservedNamePrefix) || folded.ends_with(kTemporaryDownloadSuffix);
}

// A release that shipped one of the launcher's own files would take the launcher over,
// and a folder of that name at the root would keep the launcher from writing its file.
bool IsOwnRootName(std::string_view name) {
  std::string folded = FoldedPathKey(name);
  if (folded.ends_with(kSaveSuffix)) folded.resize(folded.size() - kSaveSuffix.size());
  return std::find(kOwnRootFiles.begin(), kOwnRootFiles.end(), folded) != kOwnRootFiles.end();
}

// The third byte decides: "../x" leaves the folder, while "..x/y" is an ordinary name.
bool StartsWithParent(std::string_view path, PathStyle style) {
  return path == ".." ||
         (path.size() > 2 && path.starts_with("..") && IsPathSeparator(path[2], style));
}

bool HasDrive(std::string_view path) { return path.size() >= 2 && path[1] == ':'; }

// The first broken rule gives the message: "nul." is reported as a device, not for its final dot.
Status CheckName(std::string_view name, const std::string& shown) {
  if (IsDeviceName(name)) return Refuse("manifest path names a Windows device: " + shown);
  if (HasShortNameForm(name))
    return Refuse("manifest path has a name of the form of a Windows short name: " + shown);
  if (HasCharacterWindowsRefuses(name))
    return Refuse("manifest path has a character that Windows does not allow in names: " + shown);
  if (name.ends_with('.') || name.ends_with(' '))
    return Refuse("manifest path has a name that ends in a dot or a space: " + shown);
  if (name.size() > kMaxNameLength)
    return Refuse("manifest path has a name longer than " + std::to_string(kMaxNameLength) +
                  " bytes: " + shown);
  return {};
}

}  // namespace

Status CheckManifestPath(std::string_view path, std::string_view cleaned, char separator,
                         const std::string& shown) {
  if (HasControlCharacter(path)) return Refuse("manifest path has a control character: " + shown);
  // The engine's names are refused as folders too: a file under one of them would lie
  // among the engine's own files (its staging folder, a part beside a target).
  for (size_t start = 0;;) {
    const size_t end = cleaned.find(separator, start);
    const std::string_view name = cleaned.substr(start, end - start);
    TQ_TRY(CheckName(name, shown));
    if (IsReservedName(name) || (start == 0 && IsOwnRootName(name)))
      return Refuse("manifest path is reserved for the launcher: " + shown);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

Result<std::string> SafeTargetPath(const std::string& root, const std::string& path,
                                   PathStyle style) {
  // Trimming serves this test alone; " spaced" keeps its space in the result.
  if (TrimSpace(path).empty()) return Refuse("empty manifest file path");

  std::string normalized = path;
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  // A drive may also come to the front only once "." and ".." elements are removed.
  const std::string lexical = CleanPath(normalized, PathStyle::Posix);
  // "a/../D:x.dll" shows its drive only in `lexical`, where it is "D:x.dll". Drives are refused in
  // the POSIX style too, so that one manifest gets one verdict.
  if (normalized.starts_with('/') || HasDrive(normalized) || HasDrive(lexical))
    return Refuse("manifest path must be relative: " + Quote(normalized));

  std::string native = normalized;
  std::replace(native.begin(), native.end(), '/', PathSeparator(style));
  const std::string cleaned = CleanPath(native, style);
  // "a/.." cleans to ".", which is the root itself and not a file in it.
  if (cleaned == "." || StartsWithParent(cleaned, style))
    return Refuse("manifest path escapes mod directory: " + Quote(normalized));
  TQ_TRY(CheckManifestPath(path, cleaned, PathSeparator(style), Quote(normalized)));

  std::string absoluteRoot;
  if (IsAbsolutePath(root, style)) {
    absoluteRoot = CleanPath(root, style);
  } else {
    absoluteRoot = CleanPath(TQ_TRY(fs::AbsolutePath(root)), style);
  }

  std::string joined = JoinPath({absoluteRoot, cleaned}, style);
  // Asks the question again of the joined path, so the result does not rest on the check of
  // `cleaned` alone.
  auto relative = RelativePath(absoluteRoot, joined, style);
  if (!relative || *relative == "." || StartsWithParent(*relative, style))
    return Refuse("manifest path escapes mod directory: " + Quote(normalized));
  return joined;
}

// Separators are not unified here: a caller that may hold both "/" and "\" must convert them
// first, as RetiredFiles does.
std::string FoldedPathKey(std::string_view path) { return SimpleCaseFold(path); }

}  // namespace tq
