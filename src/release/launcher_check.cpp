/*
 * Goes through the launcher platforms in turn, looks up each one's build in the entry and puts its
 * program files through one BuildCheck. There a program is read whole, classified by its headers
 * and only then asked for its version, from its resource on Windows or by running it on Linux. The
 * first refusal ends the walk; what is merely worth telling gathers in the check's notes, which
 * become the result. The header readers take raw bytes and need neither a folder nor an entry.
 */
#include "release/launcher_check.h"

#include <algorithm>
#include <cstdint>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/child_program.h"
#include "platform/fs.h"
#include "release/launcher_release.h"

namespace tq {
namespace {

// The whole program is read, since its version resource may lie anywhere in it; this bounds that
// read at 536,870,912 bytes.
constexpr int64_t kProgramLimit = 512 * 1024 * 1024;

// Puts the last byte in first, so the bytes 64 86 give 0x8664. Bytes past the end count as zero,
// which lets callers read fields of a cut-off file without checking its length. The result holds
// at most a width of 4.
uint32_t Le(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = width; i-- > 0;)
    value = (value << 8) | static_cast<unsigned char>(at + i < bytes.size() ? bytes[at + i] : 0);
  return value;
}

std::string_view KindName(ProgramKind kind) {
  switch (kind) {
    case ProgramKind::NotAProgram: return "no program";
    case ProgramKind::ElfX8664: return "a Linux x86-64 program";
    case ProgramKind::ElfOther: return "a Linux program of another machine";
    case ProgramKind::PeX8664Gui: return "a Windows x64 program";
    case ProgramKind::PeX8664Console: return "a Windows x64 console program";
    case ProgramKind::PeOther: return "a Windows program of another machine";
  }
  // Reached only by a value outside the enumerators.
  return "no program";
}

bool SameVersion(std::string_view a, std::string_view b) {
  return ReadsAsVersion(a) && ReadsAsVersion(b) && !IsNewerVersion(a, b) && !IsNewerVersion(b, a);
}

// The version the Linux program at `path` answers to --version.
Result<std::string> AnsweredVersion(const std::string& path, std::chrono::milliseconds limit) {
  ProgramAnswer answer = TQ_TRY(AskProgram(path, {"--version"}, limit));
  // A failing program's output is not used, even if it printed a version.
  if (answer.exitCode != 0)
    return Fail("it ended with status " + std::to_string(answer.exitCode) + " to --version");
  return VersionInAnswer(answer.out);
}

// Keeps references to the folder, entry and options, so all three must outlive it. One instance
// serves every platform, so that the notes add up.
class BuildCheck {
 public:
  BuildCheck(const std::string& dir, const LauncherRelease& entry,
             const LauncherCheckOptions& options)
      : dir_(dir), entry_(entry), options_(options) {}

  // `window` marks the launcher itself, which must be there; the other program may be left out.
  // The kind is settled before the version, so a file of the wrong type is never run.
  Status Program(const LauncherBuild& build, const std::string& name, bool window) {
    const std::string path = JoinPath({dir_, build.Platform, name});
    const std::string shown = build.Platform + "/" + name;
    // The entry decides what is present, not the folder: a file that lies there unlisted is
    // treated as absent.
    const bool listed = std::any_of(build.Files.begin(), build.Files.end(),
                                    [&](const ManifestFile& f) { return f.Path == name; });
    if (!listed) {
      if (!window) return {};
      return Refuse(shown + " is missing: the launcher for " + build.Platform +
                    " must be in the folder under that name");
    }
    const std::string bytes = TQ_TRY(fs::ReadFile(path, kProgramLimit));
    const ProgramKind kind = ProgramKindOf(bytes);
    const bool windows = build.Platform == "windows-x64";
    const ProgramKind want = !windows ? ProgramKind::ElfX8664
                             : window ? ProgramKind::PeX8664Gui
                                      : ProgramKind::PeX8664Console;
    // A tqctl.exe built for the window subsystem is accepted too, but a console program never
    // stands in for the launcher.
    const bool fits = kind == want || (windows && !window && kind == ProgramKind::PeX8664Gui);
    if (!fits)
      return Refuse(shown + " is " + std::string(KindName(kind)) + ", not " +
                    std::string(KindName(want)) + "; put the " + build.Platform + " build there");
    if (windows) return WindowsVersion(shown, bytes, window);
    return LinuxProgram(shown, path);
  }

  std::vector<std::string> notes;

 private:
  Status Refuse(const std::string& why) const {
    return Fail("launcher file " + why, ErrorKind::Refused);
  }

  Status WindowsVersion(const std::string& shown, std::string_view bytes, bool window) {
    const std::optional<std::string> version = WindowsProductVersion(bytes);
    // tqctl.exe carries no version resource; the window's must.
    if (!version && !window) return {};
    if (!version)
      return Refuse(shown +
                    " has no version resource, so it cannot be told apart from another "
                    "build; build it with the project's own resource file");
    if (!SameVersion(*version, entry_.Version))
      return Refuse(shown + " says version " + *version + " in its version resource, not " +
                    entry_.Version + "; build it as " + entry_.Version +
                    " or give --launcher-version " + *version);
    return {};
  }

  Status LinuxProgram(const std::string& shown, const std::string& path) {
    // Comes before the choice whether to run, so the permission is enforced even where the program
    // is not started.
    if (!fs::IsExecutable(path)) return Refuse(shown + " is not executable; chmod +x it");
    if (!options_.runLinuxPrograms) {
      notes.push_back("not run here, so its version is unchecked: " + shown);
      return {};
    }
    // A failure to start, to end in time or to exit with 0 becomes a refusal that names the file,
    // with the cause at its end.
    auto said = AnsweredVersion(path, options_.answerLimit);
    if (!said) return Refuse(shown + " does not answer its version: " + said.error().message());
    if (!SameVersion(*said, entry_.Version))
      return Refuse(shown + " answers version " + Quote(*said) + " to --version, not " +
                    entry_.Version + "; build it as " + entry_.Version +
                    " or give --launcher-version " + *said);
    return {};
  }

  const std::string& dir_;
  const LauncherRelease& entry_;
  const LauncherCheckOptions& options_;
};

}  // namespace

// Fields beyond the end of `head` read as zero, so a cut-off ELF header ends as ElfOther rather
// than an error.
ProgramKind ProgramKindOf(std::string_view head) {
  // The literal is split because E is a hex digit and would otherwise be taken into the \x7f
  // escape.
  if (head.starts_with("\x7f"
                       "ELF")) {
    const bool wide = Le(head, 4, 1) == 2;     // ELFCLASS64
    const bool x8664 = Le(head, 18, 2) == 62;  // EM_X86_64
    const uint32_t type = Le(head, 16, 2);     // ET_EXEC or ET_DYN
    // Type 3 has to be let in because position-independent executables carry it, just as shared
    // objects do.
    return wide && x8664 && (type == 2 || type == 3) ? ProgramKind::ElfX8664
                                                     : ProgramKind::ElfOther;
  }
  if (!head.starts_with("MZ")) return ProgramKind::NotAProgram;
  // The DOS header holds the offset of the PE header at 0x3c.
  const size_t pe = Le(head, 0x3c, 4);
  // 24 is the signature (4) and file header (20); 70 reaches the end of the subsystem field, at 68
  // in the optional header. Past this test the reads below stay inside `head`. The explicit length
  // 4 keeps the signature's two zero bytes in the comparison.
  if (pe + 24 + 70 > head.size() || head.substr(pe, 4) != std::string_view("PE\0\0", 4))
    return ProgramKind::NotAProgram;
  const bool x8664 = Le(head, pe + 4, 2) == 0x8664;
  const bool plus = Le(head, pe + 24, 2) == 0x20b;  // The optional header of PE32+.
  const uint32_t subsystem = Le(head, pe + 24 + 68, 2);
  if (!x8664 || !plus) return ProgramKind::PeOther;
  if (subsystem == 2) return ProgramKind::PeX8664Gui;
  if (subsystem == 3) return ProgramKind::PeX8664Console;
  return ProgramKind::PeOther;
}

std::optional<std::string> WindowsProductVersion(std::string_view file) {
  // The resource's key in UTF-16, then VS_FIXEDFILEINFO on the next 32-bit boundary.
  static constexpr char16_t kKey[] = u"VS_VERSION_INFO";
  std::string key;
  // The size counts the terminating zero, so the key is 16 units, or 32 bytes, low byte first.
  for (const char16_t c : std::u16string_view(kKey, std::size(kKey))) {
    key += static_cast<char>(c & 0xff);
    key += static_cast<char>(c >> 8);
  }
  // The same text can occur elsewhere in a program, so a hit without the signature close behind it
  // only moves the search on.
  for (size_t at = file.find(key); at != std::string_view::npos; at = file.find(key, at + 1)) {
    // Tries each of the 8 offsets after the key, as the padding depends on where the resource
    // starts in the file.
    for (size_t sig = at + key.size(); sig < at + key.size() + 8; ++sig) {
      if (Le(file, sig, 4) != 0xFEEF04BD) continue;
      // The product version is two 32-bit words at 16 and 20, each with two parts: 0x00010002 and
      // 0x00030004 give 1.2.3.4.
      const uint32_t ms = Le(file, sig + 16, 4), ls = Le(file, sig + 20, 4);
      return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xffff) + "." +
             std::to_string(ls >> 16) + "." + std::to_string(ls & 0xffff);
    }
  }
  return std::nullopt;
}

// The order matters: CheckLauncherBuilds takes the first name as the launcher that must exist.
std::vector<std::string> LauncherProgramNames(std::string_view platform) {
  const std::string exe = platform == "windows-x64" ? ".exe" : "";
  return {"tarnquill-launcher" + exe, "tqctl" + exe};
}

Result<std::vector<std::string>> CheckLauncherBuilds(const std::string& dir,
                                                     const LauncherRelease& entry,
                                                     const LauncherCheckOptions& options) {
  BuildCheck check(dir, entry, options);
  for (const std::string_view platform : kLauncherPlatforms) {
    const LauncherBuild* build = BuildFor(entry, platform);
    if (!build) {
      const std::string missing = "the launcher folder " + dir + " has no " +
                                  std::string(platform) + " build; players on " +
                                  std::string(platform) + " keep the launcher they have";
      if (!options.allowMissingPlatform)
        return Fail(missing + " (add the folder " + std::string(platform) +
                        ", or give --allow-missing-platform)",
                    ErrorKind::Refused);
      // With the option set, the platform is passed over and the same sentence is kept as a note,
      // without the advice.
      check.notes.push_back(missing);
      continue;
    }
    const std::vector<std::string> names = LauncherProgramNames(platform);
    for (size_t i = 0; i < names.size(); ++i) TQ_TRY(check.Program(*build, names[i], i == 0));
  }
  // The notes are a member of a local, which a plain return would copy.
  return std::move(check.notes);
}

}  // namespace tq
