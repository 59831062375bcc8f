// What a publisher refuses as a launcher build, with real programs and folders.
#include "release/launcher_check.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "release/publisher.h"
#include "tests/support/file_contents.h"
#include "tests/support/game_folder.h"
#include "tests/support/program_files.h"
#include "tests/support/temp_dir.h"

namespace tq {
namespace {

using test::ElfHead;
using test::PeHead;

// The rows change class, machine, header magic and subsystem, the values the kind depends on. The
// DOS stub has 202 bytes and a PE offset of 0, so it passes the length test (94 bytes) and fails
// on the signature alone.
TEST(ProgramKindOf, TellsTheProgramsOfBothPlatformsFromEverythingElse) {
  const struct {
    const char* name;
    std::string head;
    ProgramKind kind;
  } cases[] = {
      {"a Linux x86-64 program", ElfHead(2, 62), ProgramKind::ElfX8664},
      {"a 32-bit Linux program", ElfHead(1, 3), ProgramKind::ElfOther},
      {"an ARM64 Linux program", ElfHead(2, 183), ProgramKind::ElfOther},
      {"a Windows x64 window program", PeHead(0x8664, 0x20b, 2), ProgramKind::PeX8664Gui},
      {"a Windows x64 console program", PeHead(0x8664, 0x20b, 3), ProgramKind::PeX8664Console},
      {"a 32-bit Windows program", PeHead(0x14c, 0x10b, 2), ProgramKind::PeOther},
      {"a PE32 header on an x64 machine", PeHead(0x8664, 0x10b, 2), ProgramKind::PeOther},
      {"a DOS stub without a PE header", std::string("MZ") + std::string(200, '\0'),
       ProgramKind::NotAProgram},
      {"a script", "#!/bin/sh\nexit 1\n", ProgramKind::NotAProgram},
      {"nothing", "", ProgramKind::NotAProgram},
  };
  // The trace names the row in a failure, since the kinds alone would not tell which head was
  // read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProgramKindOf(c.head), c.kind);
  }
}

TEST(WindowsProductVersion, ReadsTheFixedVersionOfTheResource) {
  // The four bytes of junk move the resource off the start, so it has to be searched for.
  EXPECT_EQ(WindowsProductVersion("junk" + test::WindowsVersionResource(1, 2, 3, 4)), "1.2.3.4");
  // Valid PE headers alone give no version, and neither does an empty file.
  EXPECT_EQ(WindowsProductVersion(PeHead(0x8664, 0x20b, 2)), std::nullopt);
  EXPECT_EQ(WindowsProductVersion(""), std::nullopt);
}

// Each test gets a fresh temporary folder and lays out only the files its case needs; Check then
// takes them through listing and checking.
class LauncherCheckTest : public ::testing::Test {
 protected:
  /// Lays out a platform folder of the launcher folder with its files.
  void Lay(const std::string& platform, const std::string& name, const std::string& bytes,
           unsigned mode = 0755) {
    const std::string path = JoinPath({dir_, platform, name});
    WriteTestFile(path, bytes);
    // A failed assertion here leaves only Lay, not the test that called it.
    ASSERT_TRUE(fs::SetPermissions(path, mode));
  }

  // Makes the entry from the folder first, so the check sees the files as listed there. A failure
  // to list comes back as the failure of the check.
  Result<std::vector<std::string>> Check(const std::string& version, bool allowMissing = false) {
    auto listing = BuildLauncherRelease(dir_, version, "https://example.org/launcher");
    if (!listing) return Fail(listing.error());
    // Linux programs are run on POSIX hosts only; elsewhere their version ends as a note instead.
    return CheckLauncherBuilds(dir_, listing->release,
                               {.allowMissingPlatform = allowMissing,
                                .runLinuxPrograms = NativePathStyle() == PathStyle::Posix,
                                .answerLimit = std::chrono::seconds(5)});
  }

  TempDir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialized in the order of
  // their declaration.
  const std::string dir_ = JoinPath({tmp_.path(), "launcher"});
  // Answers 2.0.0; the line break is cut off by VersionInAnswer before the versions are compared.
  const std::string linux_ = test::LinuxProgram("2.0.0\n");
};

// Each case is refused at its first fault, so one file in one platform folder is enough to provoke
// it.
TEST_F(LauncherCheckTest, RefusesWhatCannotBeALauncherAndNamesAMissingPlatform) {
  // Has the headers of a window program but no version resource, so it serves two cases: the wrong
  // type for Linux, and the right type without a version for Windows.
  const std::string windowsExe = PeHead(0x8664, 0x20b, 2);
  const struct {
    const char* name;
    std::function<void()> lay;
    std::string error;  // What the refusal begins with; empty: accepted.
  } cases[] = {
      {"a text file as the Linux launcher",
       [this] { Lay("linux-x64", "tarnquill-launcher", "#!/bin/sh\nexit 1\n"); },
       "launcher file linux-x64/tarnquill-launcher is no program, not a Linux x86-64 program"},
      {"the Windows program as the Linux launcher",
       [this, &windowsExe] { Lay("linux-x64", "tarnquill-launcher", windowsExe); },
       "launcher file linux-x64/tarnquill-launcher is a Windows x64 program, not a Linux x86-64 "
       "program"},
      {"the Linux program as the Windows launcher",
       [this] { Lay("windows-x64", "tarnquill-launcher.exe", ElfHead(2, 62)); },
       "launcher file windows-x64/tarnquill-launcher.exe is a Linux x86-64 program, not a "
       "Windows x64 program"},
      {"a console program as the Windows launcher",
       [this] { Lay("windows-x64", "tarnquill-launcher.exe", PeHead(0x8664, 0x20b, 3)); },
       "launcher file windows-x64/tarnquill-launcher.exe is a Windows x64 console program, not "
       "a Windows x64 program"},
      {"a Windows launcher without a version resource",
       [this, &windowsExe] { Lay("windows-x64", "tarnquill-launcher.exe", windowsExe); },
       "launcher file windows-x64/tarnquill-launcher.exe has no version resource"},
      {"a platform folder without the launcher",
       [this] { Lay("windows-x64", "readme.txt", "read me"); },
       "launcher file windows-x64/tarnquill-launcher.exe is missing"},
      {"a Windows launcher of another version",
       [this] { Lay("windows-x64", "tarnquill-launcher.exe", test::WindowsProgram(2, 1, 0)); },
       "launcher file windows-x64/tarnquill-launcher.exe says version 2.1.0.0 in its version "
       "resource, not 2.0.0; build it as 2.0.0 or give --launcher-version 2.1.0.0"},
      {"a missing platform", [this] { Lay("linux-x64", "tarnquill-launcher", linux_); },
       "the launcher folder " + dir_ +
           " has no windows-x64 build; players on windows-x64 keep "
           "the launcher they have (add the folder windows-x64, or give --allow-missing-platform)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left from the case before would be listed again and could be refused in place of this
    // case's own.
    std::filesystem::remove_all(dir_);
    c.lay();
    // Each case lays out one platform; only the last asks for both.
    auto checked = Check("2.0.0", !c.error.starts_with("the launcher folder"));
    ASSERT_FALSE(checked);
    // Only the beginning is compared, because several refusals go on with advice that the table
    // leaves out.
    EXPECT_TRUE(checked.error().message().starts_with(c.error)) << checked.error().message();
  }
}

// The Linux program is run as a launcher's own update runs it; only where it can run.
TEST_F(LauncherCheckTest, TheLinuxProgramMustAnswerTheVersionOffered) {
  if (NativePathStyle() != PathStyle::Posix) GTEST_SKIP() << "runs the Linux program";
  Lay("linux-x64", "tarnquill-launcher", linux_);
  Lay("linux-x64", "tqctl", linux_);
  Lay("windows-x64", "tarnquill-launcher.exe", test::WindowsProgram(2, 0, 0));
  ASSERT_TRUE(Check("2.0"));
  std::filesystem::remove_all(JoinPath({dir_, "windows-x64"}));
  auto notes = Check("2.0", true);
  ASSERT_TRUE(notes) << notes.error().message();
  // Comparing the whole list also shows that the Linux programs were run: otherwise each would
  // have added a note that its version is unchecked.
  EXPECT_EQ(*notes, std::vector<std::string>{"the launcher folder " + dir_ +
                                             " has no windows-x64 build; players on windows-x64 "
                                             "keep the launcher they have"});

  // Both Linux programs answer 2.0.0, but the launcher is checked first, so the refusal names it
  // and not tqctl.
  auto other = Check("2.1.0", true);
  ASSERT_FALSE(other);
  EXPECT_EQ(
      other.error().message(),
      "launcher file linux-x64/tarnquill-launcher answers version \"2.0.0\" to --version, not "
      "2.1.0; build it as 2.1.0 or give --launcher-version 2.0.0");
  {
    // Prints nothing and ends with status 1; the status is looked at before the output, so the
    // message speaks of the status and not of an empty version.
    Lay("linux-x64", "tarnquill-launcher", test::LinuxProgram("", 1));
    auto failed = Check("2.0.0", true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "launcher file linux-x64/tarnquill-launcher does not answer its version: it ended "
              "with status 1 to --version");
    // Puts the working launcher back, so that the next refusal can only come from tqctl.
    Lay("linux-x64", "tarnquill-launcher", linux_);
  }
  // Without an execute bit, tqctl is refused before it is run, although its content would answer
  // the right version. It also shows that the optional program is held to the same rules once it
  // is listed.
  Lay("linux-x64", "tqctl", linux_, 0644);
  auto notRunnable = Check("2.0.0", true);
  ASSERT_FALSE(notRunnable);
  EXPECT_EQ(notRunnable.error().message(),
            "launcher file linux-x64/tqctl is not executable; chmod +x it");
}

}  // namespace
}  // namespace tq
