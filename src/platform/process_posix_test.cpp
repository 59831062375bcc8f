/*
 * Checks how programs are started on a system with /proc by launching real children: shell scripts
 * stand in for the game, for wine and for xdg-open, and each writes down how it was started. The
 * fixture places the scripts in a temporary folder, and AwaitRecord polls for the file they leave,
 * since the launching calls return without waiting for the child. RecorderScript and ParseRecord
 * share one line layout and must change together. Some tests alter PATH, WINEPREFIX or the current
 * folder, which belong to the whole process, so the tests cannot run side by side in threads of
 * one process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/child_program.h"
#include "platform/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string and no error; ZombieChildren relies on this
// when a process disappears while it is being looked at.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& text, fs::perms perms) {
  // The temporary stream is closed at the end of this statement, so the text is on file and no
  // writing descriptor of ours is left when the script is executed; Linux refuses to execute a
  // file that is open for writing.
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
// Without any execute bit the start is refused even for root, so the permission case holds whoever
// runs the tests.
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

// Waits (generously) for a file that a started program writes.
std::optional<std::string> AwaitFile(const fs::path& p) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    // Existence is enough of a sign, because the script renames its finished file into place.
    if (fs::exists(p)) return ReadFile(p);
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Empty lines are kept, which is how an empty argument survives the record; the newline at the
// very end adds no extra line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a stand-in program saw when it ran.
struct Record {
  std::string program;  // $0
  std::vector<std::string> args;
  std::string dir;
  std::string stdio[3];
  bool sawInheritedFd = false;
  pid_t pid = 0;
  std::string winePrefix;  // "-" when WINEPREFIX was not set.
};

// A shell script that records how it was started into `out` (written under another
// name first, so that it appears complete). `probeFd` is a descriptor number that the
// child must not have inherited.
std::string RecorderScript(const fs::path& out, int probeFd) {
  std::string o = "'" + out.string() + "'";
  std::string fd = std::to_string(probeFd);
  // The stream links are read before the braces, because inside them the shell's standard output
  // is already the .part file. They are read through $$, which stays the script's own pid inside
  // $(...), where standard output is a pipe. Each argument takes one line, so an argument with a
  // line break would upset the count that "$#" announces.
  return "#!/bin/sh\n"
         "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink "
         "/proc/$$/fd/2)\n"
         "{ printf '%s\\n' \"$0\" \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; pwd;\n"
         "  printf '%s\\n' \"$in\" \"$out\" \"$err\";\n"
         "  if [ -e /proc/$$/fd/" +
         fd +
         " ]; then echo inherited; else echo closed; fi;\n"
         "  echo $$; printf '%s\\n' \"${WINEPREFIX--}\"; } > " +
         o + ".part && mv " + o + ".part " + o + "\n";
}

std::optional<Record> ParseRecord(const std::string& text) {
  auto lines = Lines(text);
  if (lines.size() < 2) return std::nullopt;
  Record r;
  r.program = lines[0];
  size_t n = std::stoul(lines[1]);
  // Seven lines follow the arguments: folder, three streams, descriptor check, pid and prefix.
  // With "-w" and "-ns" the record has 2 + 2 + 7 = 11 lines; any other number means the layout was
  // broken.
  if (lines.size() != 2 + n + 7) return std::nullopt;
  r.args.assign(lines.begin() + 2, lines.begin() + 2 + n);
  size_t i = 2 + n;
  r.dir = lines[i++];
  for (auto& s : r.stdio) s = lines[i++];
  r.sawInheritedFd = lines[i++] == "inherited";
  r.pid = std::stoi(lines[i++]);
  r.winePrefix = lines[i];
  return r;
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blanks in the name make every launch in these tests prove that paths are passed on
    // whole.
    gameDir_ = root_ / "Diablo II game";
    fs::create_directories(gameDir_);
    // A descriptor without close-on-exec, as a careless library might leave one.
    probeFd_ = open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are replaced by the null device in the child, so a probe there would prove
    // nothing; a failed open, -1, stops the test here too.
    ASSERT_GE(probeFd_, 3);
  }
  void TearDown() override {
    if (probeFd_ >= 0) close(probeFd_);
  }

  // All recorders of a test write to the same record file, so one launch's record must be taken
  // before the next launch.
  fs::path WriteRecorder(const fs::path& where) {
    WriteFile(where, RecorderScript(out(), probeFd_), kExecutable);
    return where;
  }
  fs::path out() const { return root_ / "record.txt"; }

  Record AwaitRecord() {
    auto text = AwaitFile(out());
    if (!text) {
      ADD_FAILURE() << "the started program left no record";
      return {};
    }
    auto r = ParseRecord(*text);
    if (!r) ADD_FAILURE() << "unreadable record:\n" << *text;
    // Removed so that the next AwaitRecord cannot take this launch's record for its own.
    fs::remove(out());
    return r.value_or(Record{});
  }

  TempDir temp_;
  // Initialised from temp_, which therefore has to be declared before it.
  fs::path root_ = temp_.path();
  fs::path gameDir_;
  int probeFd_ = -1;
};

TEST_F(LaunchTest, StartsWithTheArgumentsInOrderInTheWorkingFolder) {
  const fs::path exe = WriteRecorder(gameDir_ / "game client.sh");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no arguments", {}},
      {"all switches", {"-skiptobnet", "-w", "-ns", "-local"}},
      {"blanks and quotes stay one argument", {"a b", "\"q\"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = LaunchGameProcess(exe.string(), gameDir_.string(), c.args);
    ASSERT_TRUE(started) << started.error().message();
    Record r = AwaitRecord();
    EXPECT_EQ(r.program, exe.string());
    EXPECT_EQ(r.args, c.args);
    EXPECT_EQ(r.dir, gameDir_.string());
    for (const auto& s : r.stdio) EXPECT_EQ(s, "/dev/null");
    EXPECT_FALSE(r.sawInheritedFd);
  }
}

TEST_F(LaunchTest, RelativeExecutablePathMeansTheLaunchersCurrentFolder) {
  const fs::path exe = WriteRecorder(gameDir_ / "client.sh");
  const fs::path oldDir = fs::current_path();
  fs::current_path(root_);
  // Looked up in the working folder instead, the path would name a missing file.
  auto started = LaunchGameProcess("Diablo II game/client.sh", gameDir_.string(), {"-w"});
  // Restored before the assertion, which would leave the test on failure with the current folder
  // still changed. By now the path has been made absolute and the child has started.
  fs::current_path(oldDir);
  ASSERT_TRUE(started) << started.error().message();
  Record r = AwaitRecord();
  EXPECT_EQ(r.program, exe.string());
  EXPECT_EQ(r.args, std::vector<std::string>{"-w"});
}

TEST_F(LaunchTest, StartFailuresAreKnownWhenTheCallReturns) {
  const fs::path missing = gameDir_ / "d2.exe";
  const fs::path plain = gameDir_ / "notes.txt";
  // A valid script apart from the missing execute bit, so that the permission is what makes the
  // start fail.
  WriteFile(plain, "#!/bin/sh\nexit 0\n", kPlain);
  const fs::path script = WriteRecorder(gameDir_ / "d2 client.sh");
  const fs::path noDir = root_ / "no such folder";

  // The cause names the step and what it failed on; the system words the reason.
  struct Case {
    const char* name;
    fs::path exe;
    fs::path dir;
    std::string step;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"missing executable", missing, gameDir_, "fork/exec " + missing.string(),
       ErrorKind::NotFound},
      {"not executable", plain, gameDir_, "fork/exec " + plain.string(),
       ErrorKind::PermissionDenied},
      {"missing working folder", script, noDir, "chdir " + noDir.string(), ErrorKind::NotFound},
      {"working folder is a file", script, plain, "chdir " + plain.string(), ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = LaunchGameProcess(c.exe.string(), c.dir.string(), {"-w"});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), c.kind);
    ASSERT_NE(started.error().cause(), nullptr);
    const std::string& cause = started.error().cause()->message();
    // The system's wording is left open, but there must be some: the text has to go on after the
    // step and ": ".
    EXPECT_TRUE(cause.starts_with(c.step + ": ") && cause.size() > c.step.size() + 2) << cause;
    EXPECT_EQ(started.error().message(), "failed to start " + c.exe.string() + ": " + cause);
  }
}

// The children of this process that are zombies.
std::vector<pid_t> ZombieChildren() {
  std::vector<pid_t> zombies;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(entry.path() / "stat");
    // "pid (comm) state ppid ...": comm may hold blanks, so read after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // What follows the bracket looks like " Z 4711 ...", so the first two words are the state and
    // the parent's pid.
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == self) zombies.push_back(std::stoi(name));
  }
  return zombies;
}

TEST_F(LaunchTest, FinishedChildIsReapedWithoutBeingWaitedFor) {
  const fs::path exe = WriteRecorder(gameDir_ / "quick.sh");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(LaunchGameProcess(exe.string(), gameDir_.string(), {}));
    Record r = AwaitRecord();
    ASSERT_GT(r.pid, 0);
    // A zombie keeps its /proc entry; a reaped child has none.
    const fs::path entry = "/proc/" + std::to_string(r.pid);
    auto end = std::chrono::steady_clock::now() + 30s;
    // The script leaves its record before it exits, and a detached thread of the launcher reaps it
    // afterwards, so the entry may linger for a moment.
    while (fs::exists(entry) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(fs::exists(entry)) << "child " << r.pid << " was not reaped";
  }
  EXPECT_EQ(ZombieChildren(), std::vector<pid_t>{});
}

TEST_F(LaunchTest, WindowsExecutableStartsThroughWine) {
  const fs::path bin = root_ / "bin", runners = root_ / "runner/bin";
  fs::create_directories(bin);
  fs::create_directories(runners);
  const fs::path wine = WriteRecorder(bin / "wine");
  const fs::path runner = WriteRecorder(runners / "wine");
  const fs::path exe = gameDir_ / "Game.exe";
  // The literal ends at its \x00 when it becomes a std::string, so the file holds three bytes; the
  // check reads just the first two. No execute bit is needed, as wine is the program that gets
  // executed.
  WriteFile(exe, "MZ\x90\x00 not really a program", kPlain);
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  ScopedEnv inherited("WINEPREFIX", "/home/player/.wine-inherited");

  struct Case {
    const char* name;
    WineSetup setup;
    std::string program, prefix;
  } cases[] = {
      {"the launcher's own", {}, wine.string(), "/home/player/.wine-inherited"},
      {"a prefix of its own", {"/games/prefix", ""}, wine.string(), "/games/prefix"},
      {"a runner's wine in its prefix",
       {"/games/prefix", runner.string()},
       runner.string(),
       "/games/prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(out());
    auto started = LaunchGameProcess(exe.string(), gameDir_.string(), {"-w", "-ns"}, c.setup);
    ASSERT_TRUE(started) << started.error().message();
    Record r = AwaitRecord();
    EXPECT_EQ(r.program, c.program);
    EXPECT_EQ(r.args, (std::vector<std::string>{exe.string(), "-w", "-ns"}));
    EXPECT_EQ(r.dir, gameDir_.string());
    EXPECT_EQ(r.winePrefix, c.prefix);
  }
}

TEST_F(LaunchTest, WindowsExecutableFailsWithoutWine) {
  const fs::path empty = root_ / "empty bin";
  fs::create_directories(empty);
  const fs::path exe = gameDir_ / "Game.exe";
  WriteFile(exe, "MZ", kExecutable);
  // A wine in the current folder must not be found through a relative PATH entry.
  const fs::path here = root_ / "current";
  fs::create_directories(here);
  WriteRecorder(here / "wine");
  const fs::path oldDir = fs::current_path();
  fs::current_path(here);
  // Three entries: an absolute folder without a wine, an empty one and ".". The last two both mean
  // the current folder, where a working wine lies.
  ScopedEnv path("PATH", empty.string() + "::.");

  auto started = LaunchGameProcess(exe.string(), gameDir_.string(), {});
  fs::current_path(oldDir);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "failed to start " + exe.string() +
                                           ": exec: \"wine\": executable file not found in $PATH");
  EXPECT_EQ(started.error().kind(), ErrorKind::NotFound);
}

TEST_F(LaunchTest, OpenURLHandsTheAddressToXdgOpen) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  {
    ScopedEnv path("PATH", (root_ / "empty").string());
    OpenURL("https://realm.test/news?a=1&b=2");  // No handler: returns, nothing happens.
  }
  WriteRecorder(bin / "xdg-open");
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  OpenURL("https://realm.test/news?a=1&b=2");
  Record r = AwaitRecord();
  // The "&" arrives untouched because the address is passed as one argument, with no shell in
  // between.
  EXPECT_EQ(r.args, std::vector<std::string>{"https://realm.test/news?a=1&b=2"});
  for (const auto& s : r.stdio) EXPECT_EQ(s, "/dev/null");
}

TEST(AskProgram, CollectsTheAnswerAndEndsAProgramThatDoesNotAnswerInTime) {
  auto answered = AskProgram("/bin/sh", {"-c", "echo 0.2.0; exit 3"}, 5s);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->exitCode, 3);
  EXPECT_EQ(answered->out, "0.2.0\n");

  // A program that hangs, and one that leaves something of its own session holding
  // the output: each ends the question at its limit.
  for (const char* script : {"sleep 60", "setsid sleep 5 & echo started"}) {
    SCOPED_TRACE(script);
    auto hung = AskProgram("/bin/sh", {"-c", std::string(script) + "; sleep 60"}, 1s);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message(), "/bin/sh did not answer within 1 s");
    EXPECT_EQ(hung.error().kind(), ErrorKind::Timeout);
  }
  auto missing = AskProgram("/nonexistent/program", {"--version"}, 1s);
  ASSERT_FALSE(missing);
  // The cause comes bare here, without the "failed to start" that LaunchGameProcess puts before
  // it.
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/program: no such file or directory");
}

}  // namespace
}  // namespace tq
