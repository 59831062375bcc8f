#include "platform/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/build_config.h"
#include "base/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tq {
namespace {

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  auto text = fs::ReadFile(path);
  if (!text) return lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int64_t SizeOf(const std::string& path) { return fs::FileSize(path).value_or(0); }

// The event of a line "<YYYY-MM-DDTHH:MM:SSZ> <program>[<this pid>] <event>", or
// nothing when the line has another form.
std::optional<std::string> EventOf(const std::string& line, const std::string& program) {
  const std::string_view stamp = "dddd-dd-ddTdd:dd:ddZ";
  if (line.size() < stamp.size()) return std::nullopt;
  for (size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (stamp[i] == 'd' ? !digit : line[i] != stamp[i]) return std::nullopt;
  }
  const std::string who = " " + program + "[" + std::to_string(CurrentProcessId()) + "] ";
  if (line.compare(stamp.size(), who.size(), who) != 0) return std::nullopt;
  return line.substr(stamp.size() + who.size());
}

// The writer and number of a whole line of the appender program
// ("<a|b> <number> <200 x> end"), or nothing for a torn or mixed line.
std::optional<std::pair<std::string, int>> AppendedLine(const std::string& line) {
  const std::string tail = " " + std::string(200, 'x') + " end";
  if (line.size() < 3 + tail.size() || !line.ends_with(tail) || line[1] != ' ' ||
      (line[0] != 'a' && line[0] != 'b'))
    return std::nullopt;
  const std::string number = line.substr(2, line.size() - 2 - tail.size());
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::pair{line.substr(0, 1), std::stoi(number)};
}

TEST(RedactAddresses, KeepsPathsAndDropsCredentialsQueriesAndFragments) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"manifest 1.0 from https://example.org/releases/manifest.json",
       "manifest 1.0 from https://example.org/releases/manifest.json"},
      {"fetching https://user:secret@example.org:8443/m.json?token=abc#frag: HTTP 404",
       "fetching https://example.org:8443/m.json: HTTP 404"},
      {"GET \"http://example.org/a?b=c\" failed", "GET \"http://example.org/a\" failed"},
      {"two http://a/x?1 and http://b@c/y#z", "two http://a/x and http://c/y"},
      {"a user@ in a path stays: https://h/p@q?x", "a user@ in a path stays: https://h/p@q"},
      // A password that holds what would end the host part early goes all the same.
      {"from http://alice:Hunter2#x@host/m.json: refused", "from http://host/m.json: refused"},
      {"from http://alice:pa?ss@host/m.json", "from http://host/m.json"},
      {"from http://alice:pa/ss@host/m.json", "from http://host/m.json"},
      {"a port is no password: http://h:8080/x?mail=a@b", "a port is no password: http://h:8080/x"},
      {"no scheme ://h/x?y and plain text", "no scheme ://h/x?y and plain text"},
      {"C:\\Games\\Diablo II\\d2.exe -w", "C:\\Games\\Diablo II\\d2.exe -w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactAddresses(c.in), c.out);
  }
}

TEST(SupportLog, WritesOneStampedLinePerEventBetweenStartAndExit) {
  TempDir dir;
  const std::string path = JoinPath({dir.path(), "state", "launcher.log"});
  LogEvent("before the start: dropped");
  StartSupportLog("tqctl", path);
  LogEvent("error fetching https://u:p@h/m.json?k=1:\nconnection refused\r");
  // A field that a server made huge leaves one short line with both its ends.
  LogEvent("manifest " + std::string(1500000, 'v') + "\xC3\xA9 from https://h/m.json");
  StopSupportLog(1);
  LogEvent("after the exit: dropped");

  std::vector<std::optional<std::string>> events;
  for (const std::string& line : Lines(path)) events.push_back(EventOf(line, "tqctl"));
  EXPECT_EQ(events,
            (std::vector<std::optional<std::string>>{
                "start " + std::string(kLauncherVersion),
                "error fetching https://h/m.json: connection refused ",
                "manifest " + std::string(2039, 'v') + " ... (1496961 bytes left out) ... " +
                    std::string(1000, 'v') + "\xC3\xA9 from https://h/m.json",
                "exit 1",
            }));
}

TEST(LogBatch, WritesItsLinesInOrderAFewDozenAtATimeAndNoneWaitsLong) {
  TempDir dir;
  const std::string path = JoinPath({dir.path(), "launcher.log"});
  StartSupportLog("tqctl", path);
  std::vector<std::optional<std::string>> expected = {"start " + std::string(kLauncherVersion)};
  const auto events = [&] {
    std::vector<std::optional<std::string>> found;
    for (const std::string& line : Lines(path)) found.push_back(EventOf(line, "tqctl"));
    return found;
  };
  {
    LogBatch batch;
    batch.Add("updated a: https://u:p@h/a?k=1");
    expected.push_back("updated a: https://h/a");
    for (size_t i = 1; i + 1 < kLogBatchLines; ++i) {
      batch.Add("updated " + std::to_string(i));
      expected.push_back("updated " + std::to_string(i));
    }
    EXPECT_EQ(events().size(), 1u) << "written before the batch was full";
    batch.Add("updated last");
    expected.push_back("updated last");
    EXPECT_EQ(events(), expected);

    batch.Add("updated after");
    std::this_thread::sleep_for(kLogBatchWait + std::chrono::milliseconds(20));
    batch.Poll();
    expected.push_back("updated after");
    EXPECT_EQ(events(), expected);
    batch.Add("updated at the end");
    expected.push_back("updated at the end");
  }
  StopSupportLog(0);
  expected.push_back("exit 0");
  EXPECT_EQ(events(), expected);
}

TEST(SupportLog, FollowsTheStateFolderOfThePlatform) {
#ifdef _WIN32
  ScopedEnv local("LOCALAPPDATA", "C:\\Users\\p\\AppData\\Local");
  EXPECT_EQ(SupportLogPath(), "C:\\Users\\p\\AppData\\Local\\tarnquill-launcher\\launcher.log");
#else
  ScopedEnv home("HOME", "/home/p");
  {
    ScopedEnv state("XDG_STATE_HOME", "/var/state/p");
    EXPECT_EQ(SupportLogPath(), "/var/state/p/tarnquill-launcher/launcher.log");
  }
  for (const char* ignored : {"", "relative/state"}) {
    SCOPED_TRACE(ignored);
    ScopedEnv state("XDG_STATE_HOME", ignored);
    EXPECT_EQ(SupportLogPath(), "/home/p/.local/state/tarnquill-launcher/launcher.log");
  }
#endif
}

TEST(AppendLogLine, RotatesIntoOneCopyAndStaysWithinItsBound) {
  TempDir dir;
  const std::string path = JoinPath({dir.path(), "launcher.log"});
  const int64_t limit = 100;
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(AppendLogLine(path, "line " + std::to_string(i) + " ..........\n", limit));

  // Lines of 18 or 19 bytes: five fit in 100 bytes, the sixth starts a new file.
  const std::vector<std::string> current = Lines(path);
  const std::vector<std::string> rotated = Lines(path + ".1");
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(rotated.empty());
  EXPECT_LE(SizeOf(path), limit);
  EXPECT_LE(SizeOf(path + ".1"), limit);
  EXPECT_EQ(current.back(), "line 29 ..........");
  // The copy holds exactly the lines just before the current file's first.
  EXPECT_EQ(rotated.back(), "line " + std::to_string(29 - current.size()) + " ..........");
  EXPECT_FALSE(fs::Exists(path + ".2"));
}

TEST(AppendLogLine, KeepsALineLongerThanTheBoundWhole) {
  TempDir dir;
  const std::string path = JoinPath({dir.path(), "launcher.log"});
  const std::string longLine = std::string(300, 'y') + "\n";
  ASSERT_TRUE(AppendLogLine(path, "short\n", 100));
  ASSERT_TRUE(AppendLogLine(path, longLine, 100));
  ASSERT_TRUE(AppendLogLine(path, "after\n", 100));
  EXPECT_EQ(Lines(path + ".1"), std::vector<std::string>{longLine.substr(0, 300)});
  EXPECT_EQ(Lines(path), std::vector<std::string>{"after"});
}

TEST(AppendLogLine, FailsWithTheFileAndTheCauseWhenTheFolderIsMissing) {
  TempDir dir;
  const std::string path = JoinPath({dir.path(), "missing", "launcher.log"});
  auto appended = AppendLogLine(path, "x\n", 100);
  ASSERT_FALSE(appended);
  EXPECT_NE(appended.error().message().find("launcher.log"), std::string::npos);
}

// Two processes append at once; every line found is whole and none is lost while
// the log stays below its bound, and with rotation under way no line is torn.
TEST(AppendLogLine, KeepsTheLinesOfTwoProcessesWhole) {
  const std::string appender = JoinPath({ExecutableDir(), TQ_LOG_APPENDER});
  const int count = 400;
  for (const int64_t limit : {int64_t{1} << 30, int64_t{20000}}) {
    SCOPED_TRACE(limit);
    TempDir dir;
    const std::string path = JoinPath({dir.path(), "launcher.log"});
    auto run = [&](const char* writer) {
      const std::string command = "\"" + appender + "\" \"" + path + "\" " + std::to_string(limit) +
                                  " " + writer + " " + std::to_string(count);
#ifdef _WIN32
      return std::system(("\"" + command + "\"").c_str());
#else
      return std::system(command.c_str());
#endif
    };
    int statusA = -1, statusB = -1;
    std::thread a([&] { statusA = run("a"); });
    std::thread b([&] { statusB = run("b"); });
    a.join();
    b.join();
    ASSERT_EQ(statusA, 0);
    ASSERT_EQ(statusB, 0);

    std::map<std::string, std::vector<int>> seen;
    for (const std::string& file : {path + ".1", path}) {
      EXPECT_LE(SizeOf(file), limit);
      for (const std::string& line : Lines(file)) {
        const auto whole = AppendedLine(line);
        ASSERT_TRUE(whole) << line;
        seen[whole->first].push_back(whole->second);
      }
    }
    if (limit < int64_t{1} << 20) {
      // Rotation dropped the oldest lines; what is left of each writer is in order.
      EXPECT_GT(seen["a"].size() + seen["b"].size(), 0u);
      for (const auto& [writer, numbers] : seen)
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << writer;
      continue;
    }
    std::vector<int> all(count);
    for (int i = 0; i < count; ++i) all[static_cast<size_t>(i)] = i;
    EXPECT_EQ(seen["a"], all);
    EXPECT_EQ(seen["b"], all);
  }
}

}  // namespace
}  // namespace tq
