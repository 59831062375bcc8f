// Launch tests of the Windows build: a stand-in program writes down how it was
// started, including how CommandLineToArgvW splits the command line it received.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/internal/win_preamble.h"
#include "platform/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tq {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Marks the bytes as UTF-8. A path built from a plain std::string would be decoded with the
// system's code page on Windows and spoil names beyond ASCII.
stdfs::path U8(const std::string& s) { return stdfs::path(std::u8string(s.begin(), s.end())); }

struct Record {
  std::string commandLine;
  std::vector<std::string> argv;
  std::string dir;
  std::string stdio[3];
  std::string writable;
  std::string probe;
};

// Items are written as length, colon, that many bytes and one separator, so they may hold newlines
// or be empty. In "3:a b\n0:\n" the first colon is at 1, the item is "a b" and pos moves to 1 + 1
// + 3 + 1 = 6; the second item is empty and pos ends at 9, the end of the text.
std::optional<Record> Parse(const std::string& text) {
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t colon = text.find(':', pos);
    if (colon == std::string::npos) return std::nullopt;
    size_t len = std::stoul(text.substr(pos, colon - pos));
    items.push_back(text.substr(colon + 1, len));
    pos = colon + 1 + len + 1;
  }
  if (items.size() < 2) return std::nullopt;
  Record r;
  r.commandLine = items[0];
  size_t argc = std::stoul(items[1]);
  // The exact count keeps the indexed reads below in range and turns away a record with items
  // missing, which Await then reads again.
  if (items.size() != 2 + argc + 7) return std::nullopt;
  r.argv.assign(items.begin() + 2, items.begin() + 2 + static_cast<long>(argc));
  size_t i = 2 + argc;
  r.dir = items[i++];
  for (auto& s : r.stdio) s = items[i++];
  r.writable = items[i++];
  r.probe = items[i++];
  return r;
}

class WindowsLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blanks and parentheses in the folder's name put quoting to the test in each launch from
    // here.
    gameDir_ = JoinPath({temp_.path(), "Program Files (x86)", "Diablo II"});
    stdfs::create_directories(U8(gameDir_));
    // An inheritable, signalled event: the child must not see it.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    probe_ = CreateEventW(&sa, TRUE, TRUE, nullptr);
    ASSERT_NE(probe_, nullptr);
  }
  void TearDown() override { CloseHandle(probe_); }

  // The recorder copied to `where`.
  std::string Install(const std::string& where) {
    const std::string from = JoinPath({ExecutableDir(), TQ_ARGV_RECORDER});
    // Lets a test name a folder that does not exist yet.
    stdfs::create_directories(U8(ParentPath(where)));
    stdfs::copy_file(U8(from), U8(where), stdfs::copy_options::overwrite_existing);
    return where;
  }

  Record Await() {
    const stdfs::path out = U8(recordFile_);
    // The record appears whole (it is moved into place), yet under load the first
    // open right after the move can still fail: a record is read again until it parses.
    std::optional<std::string> last;
    // Each pass reads the file afresh from the start; nothing of a failed attempt is carried over
    // except its text, for the failure message.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end;) {
      if (stdfs::exists(out)) {
        std::ifstream in(out, std::ios::binary);
        std::stringstream s;
        if (in) s << in.rdbuf();
        // Windows does not delete a file that is still open in this stream, so it is closed before
        // the removal below.
        in.close();
        if (auto r = Parse(s.str())) {
          // Clears the way for the next launch, which writes to the same path.
          stdfs::remove(out);
          return *r;
        }
        // Set even when the open failed and the text is empty, so the message can tell a record
        // that was there but unreadable from one that never appeared.
        last = s.str();
      }
      std::this_thread::sleep_for(10ms);
    }
    if (last)
      ADD_FAILURE() << "unreadable record:\n" << *last;
    else
      ADD_FAILURE() << "the started program left no record";
    return {};
  }

  TempDir temp_;
  std::string gameDir_;
  std::string recordFile_ = JoinPath({temp_.path(), "record.txt"});
  // The child gets the launcher's environment and learns from this variable where to write. It
  // uses recordFile_, which uses temp_, so the order of these members matters.
  ScopedEnv recordEnv_{"TQ_RECORD_FILE", recordFile_};
  HANDLE probe_ = nullptr;
};

TEST_F(WindowsLaunchTest, CommandLineSplitsBackIntoTheSameArguments) {
  const std::string exe = Install(JoinPath({gameDir_, "d2.exe"}));
  // An inherited handle keeps its numeric value in the child, so the number is enough to look for
  // it there.
  ScopedEnv probe("TQ_PROBE_HANDLE", std::to_string(reinterpret_cast<uintptr_t>(probe_)));
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no arguments", {}},
      {"the game's switches", {"-skiptobnet", "-w", "-ns", "-local"}},
      {"blanks, tabs and empty", {"a b", "tab\there", "", "two  blanks", " "}},
      {"quotation marks", {"\"q\"", "say \"hi\"", "\"", "\"\""}},
      {"backslashes",
       {"C:\\Games\\", "trail\\", "trail blank\\ ", "a\\\\b", "\\\\server\\share\\"}},
      {"backslashes before quotation marks", {"x\\\"y", "x\\\\\"y", "\\\"", "end\\\\\""}},
      {"text beyond ASCII", {"Tarnquill \xc3\xa9t\xc3\xa9", "\xe2\x9c\x93", "\xf0\x9f\x8e\xae"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = LaunchGameProcess(exe, gameDir_, c.args);
    ASSERT_TRUE(started) << started.error().message();
    const Record r = Await();
    std::vector<std::string> want{exe};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(r.argv, want);
    // The path holds blanks, so it is quoted; with no arguments it is all there is.
    EXPECT_TRUE(r.commandLine.starts_with("\"" + exe + "\"")) << r.commandLine;
    if (c.args.empty()) {
      EXPECT_EQ(r.commandLine, "\"" + exe + "\"");
    }
    if (std::string(c.name) == "the game's switches") {
      EXPECT_EQ(r.commandLine, "\"" + exe + "\" -skiptobnet -w -ns -local");
    }
    // Folder names on Windows ignore case, so a difference in case alone is no failure.
    EXPECT_EQ(AsciiLower(r.dir), AsciiLower(gameDir_));
    for (const auto& s : r.stdio) EXPECT_EQ(s, "char") << "standard handles on the null device";
    // The null device is opened for reading and writing because one handle serves as input and as
    // both outputs.
    EXPECT_EQ(r.writable, "writable");
    EXPECT_EQ(r.probe, "closed") << "only the null device is inherited";
  }
}

TEST_F(WindowsLaunchTest, PathWithoutBlanksIsNotQuoted) {
  const std::string dir = JoinPath({temp_.path(), "plain"});
  const std::string exe = Install(JoinPath({dir, "d2.exe"}));
  // With a blank in the path, quoting would be correct and the expectation below would not hold.
  if (exe.find(' ') != std::string::npos)
    GTEST_SKIP() << "the temporary folder's path holds a blank";
  ASSERT_TRUE(LaunchGameProcess(exe, dir, {"-w"}));
  const Record r = Await();
  EXPECT_EQ(r.commandLine, exe + " -w");
  EXPECT_EQ(r.argv, (std::vector<std::string>{exe, "-w"}));
}

TEST_F(WindowsLaunchTest, RelativeExecutablePathMeansTheLaunchersCurrentFolder) {
  const std::string exe = Install(JoinPath({gameDir_, "TarnquillD2", "d2.exe"}));
  const stdfs::path oldDir = stdfs::current_path();
  stdfs::current_path(U8(gameDir_));
  // Taken against the working folder instead, the path would name a missing file.
  auto started = LaunchGameProcess("TarnquillD2\\d2.exe", temp_.path(), {"-ns"});
  // Put back before any assertion can leave the test, because the current folder is shared by the
  // whole process.
  stdfs::current_path(oldDir);
  ASSERT_TRUE(started) << started.error().message();
  const Record r = Await();
  // The first argument stays as relative as it was passed in, because the command line is built
  // from the text given and not from a resolved path.
  EXPECT_EQ(r.argv, (std::vector<std::string>{"TarnquillD2\\d2.exe", "-ns"}));
  EXPECT_EQ(AsciiLower(r.dir), AsciiLower(temp_.path()));
}

TEST_F(WindowsLaunchTest, StartFailuresAreKnownWhenTheCallReturns) {
  const std::string missing = JoinPath({gameDir_, "d2.exe"});
  const std::string notProgram = JoinPath({gameDir_, "notes.exe"});
  std::ofstream(U8(notProgram)) << "not a program";
  // A working program, so in the folder cases nothing but the folder can be the cause.
  const std::string exe = Install(JoinPath({temp_.path(), "client.exe"}));
  const std::string noDir = JoinPath({temp_.path(), "no such folder"});
  // Read only up to the NUL, the path would name the recorder itself.
  const std::string cut = exe + '\0' + ".txt";

  struct Case {
    const char* name;
    std::string exe;
    std::string dir;
    std::string op;
    ErrorKind kind;
  };
  // Folder problems are found before the program is started and carry "chdir"; the others carry
  // "fork/exec". In the last case, text cut at the NUL would name gameDir_, which exists, and the
  // start would wrongly succeed.
  const Case cases[] = {
      {"missing executable", missing, gameDir_, "fork/exec " + missing, ErrorKind::NotFound},
      {"not a program", notProgram, gameDir_, "fork/exec " + notProgram, ErrorKind::Other},
      {"missing working folder", exe, noDir, "chdir " + noDir, ErrorKind::NotFound},
      {"working folder is a file", exe, notProgram, "chdir " + notProgram, ErrorKind::Other},
      {"NUL in the path", cut, gameDir_, "fork/exec " + cut, ErrorKind::Other},
      {"NUL in the working folder", exe, gameDir_ + '\0' + "x", "chdir " + gameDir_ + '\0' + "x",
       ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = LaunchGameProcess(c.exe, c.dir, {"-w"});
    ASSERT_FALSE(started);
    // Only this much is compared word for word: the rest is the system's own text, which may
    // differ with the language of Windows.
    const std::string prefix = "failed to start " + c.exe + ": " + c.op + ": ";
    EXPECT_TRUE(started.error().message().starts_with(prefix)) << started.error().message();
    EXPECT_GT(started.error().message().size(), prefix.size()) << "the system's reason follows";
    ASSERT_NE(started.error().cause(), nullptr);
    EXPECT_TRUE(started.error().cause()->message().starts_with(c.op + ": "));
    EXPECT_EQ(started.error().kind(), c.kind);
  }
  // None of the cases may have run the recorder, not even those whose path or folder would be
  // valid if cut at the NUL.
  EXPECT_FALSE(stdfs::exists(U8(recordFile_)));
}

}  // namespace
}  // namespace tq
