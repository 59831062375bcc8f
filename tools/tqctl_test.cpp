// Runs the real tqctl executable against loopback servers and real folders.
#include <gtest/gtest.h>
#ifdef _WIN32
#include "platform/win_command_line.h"
#include "platform/win_utf.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/loopback_listener.h"
#include "platform/sha256.h"
#include "platform/testing/test_server.h"
#include "tests/game_folder.h"
#include "tests/temp_dir.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace tq {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
using ChildId = DWORD;
#else
using ChildId = pid_t;
#endif

struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  /// Variables set (a value) or removed (nothing) for the child.
  std::map<std::string, std::optional<std::string>> env = {};
  /// Called with the child's id while it runs.
  std::function<void(ChildId)> whileRunning = {};
  /// Standard output goes into this file (created or truncated) instead of `out`.
  std::string stdoutFile = {};
};

#ifdef _WIN32
// The executable lies beside the test program: the build folder's Unix path means
// nothing to the Windows side.
std::string TqctlPath() { return JoinPath({ExecutableDir(), TQCTL_NAME}); }

// The parent's environment block with the changes of `options`; names are compared
// without regard to case, as Windows does.
std::wstring ChildEnvironment(const RunOptions& options) {
  auto sameName = [](std::wstring_view entry, const std::string& name) {
    const std::wstring wide = win::Wide(name);
    return entry.size() > wide.size() && entry[wide.size()] == L'=' &&
           CompareStringOrdinal(entry.data(), static_cast<int>(wide.size()), wide.data(),
                                static_cast<int>(wide.size()), TRUE) == CSTR_EQUAL;
  };
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* e = strings; *e; e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    bool changed = false;
    for (const auto& [name, value] : options.env) changed = changed || sameName(entry, name);
    if (!changed) block.append(entry).push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : options.env)
    if (value) block.append(win::Wide(name + "=" + *value)).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

ToolRun RunTqctl(const std::vector<std::string>& args, const RunOptions& options = {}) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
      !CreatePipe(&errRead, &errWrite, &inherit, 0))
    throw std::runtime_error("CreatePipe");
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  HANDLE outFile = INVALID_HANDLE_VALUE;
  if (!options.stdoutFile.empty())
    outFile = CreateFileW(win::Wide(options.stdoutFile).c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = outFile != INVALID_HANDLE_VALUE ? outFile : outWrite;
  startup.hStdError = errWrite;
  const std::wstring program = win::Wide(TqctlPath());
  std::wstring line = win::CommandLine(program, args);
  std::wstring env = ChildEnvironment(options);
  PROCESS_INFORMATION child{};
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(),
                                      nullptr, &startup, &child);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  CloseHandle(nul);
  if (outFile != INVALID_HANDLE_VALUE) CloseHandle(outFile);
  if (!started) throw std::runtime_error("cannot start " + TqctlPath());

  ToolRun run;
  auto drain = [](HANDLE pipe, std::string* sink) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) sink->append(buf, n);
    CloseHandle(pipe);
  };
  std::thread errReader(drain, errRead, &run.err);
  std::thread watcher;
  if (options.whileRunning) watcher = std::thread([&] { options.whileRunning(child.dwProcessId); });
  drain(outRead, &run.out);
  errReader.join();
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  if (watcher.joinable()) watcher.join();
  run.exitCode = static_cast<int>(code);
  return run;
}
#else
std::string TqctlPath() { return TQCTL_PATH; }

std::vector<std::string> ChildEnvironment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!options.env.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : options.env)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

ToolRun RunTqctl(const std::vector<std::string>& args, const RunOptions& options = {}) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdoutFile.empty())
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> argStrings = {TqctlPath()};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = ChildEnvironment(options);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, argStrings[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned != 0) throw std::runtime_error("cannot start " + TqctlPath());

  ToolRun run;
  std::thread watcher;
  if (options.whileRunning) watcher = std::thread([&] { options.whileRunning(pid); });
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (watcher.joinable()) watcher.join();
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}
#endif

// `text` as a JSON string, quotation marks included.
std::string JsonText(const std::string& text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Serves the files of one folder, the way a plain static web server does, and keeps
// the decoded paths it was asked for.
class FolderServer {
 public:
  explicit FolderServer(std::string root)
      : root_(std::move(root)),
        server_([this](const testing::ServerRequest& req, testing::ServerConn& conn) {
          const std::string path = PercentDecode(req.target.substr(1));
          {
            std::lock_guard lock(mu_);
            requested_.push_back(path);
          }
          if (path == holdPath_) {
            // Half a body, then silence: a download that only a cancel can end.
            conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nstarted");
            holding_ = true;
            conn.HoldOpen(30s);
            conn.CloseAfter();
            return;
          }
          auto body = fs::ReadFile(JoinPath({root_, path}));
          if (!body || path.find("..") != std::string::npos)
            conn.Respond(404, "not found");
          else
            conn.Respond(200, *body);
        }) {}

  std::string Url(std::string_view path) const { return server_.Url(path); }
  /// The paths requested since the last call.
  std::vector<std::string> TakeRequested() {
    std::lock_guard lock(mu_);
    return std::exchange(requested_, {});
  }
  void HoldOnto(std::string path) {
    holdPath_ = std::move(path);
    holding_ = false;
  }
  bool holding() const { return holding_; }

 private:
  std::string root_;
  std::mutex mu_;
  std::vector<std::string> requested_;
  std::string holdPath_;
  std::atomic<bool> holding_{false};
  testing::RawHttpServer server_;
};

class TqctlTest : public ::testing::Test {
 protected:
  std::string In(std::string_view rel) { return JoinPath({tmp_.path(), rel}); }

  /// Writes the manifest of `release` (made by tqctl) into the served folder.
  Manifest Publish(const std::string& version) {
    ToolRun made =
        RunTqctl({"manifest", release_, "--base-url", server_.Url("/release/"), "--version",
                  version, "--published-at", "2026-03-01", "--news", news_});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    WriteTestFile(JoinPath({served_, "manifest.json"}), made.out);
    Manifest m;
    EXPECT_TRUE(DecodeJson(made.out, &m));
    return m;
  }

  ToolRun Update(const std::string& game, RunOptions options = {}) {
    if (!options.env.contains("TQ_MANIFEST_URL")) options.env["TQ_MANIFEST_URL"] = std::nullopt;
    return RunTqctl({"update", game, "--manifest-url", server_.Url("/manifest.json")}, options);
  }

  static ActionResult ResultOf(const ToolRun& run) {
    ActionResult r;
    EXPECT_TRUE(run.out.ends_with("}\n")) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one JSON line only: " << run.out;
    EXPECT_TRUE(DecodeJson(run.out, &r)) << run.out;
    return r;
  }

  TempDir tmp_;
  std::string served_ = In("www");
  std::string release_ = In("www/release");
  std::string news_ = In("news.json");
  std::string game_ = In("game");
  FolderServer server_{served_};
};

const std::map<std::string, std::string> kReleaseFiles = {
    {"Tarnquill.dll", "the mod's code"},
    {"data/global/excel/armor.txt", "Name\tlevel\nCap\t1\n"},
    {"data/with blanks/a file.txt", "blank names"},
    {"données/ñandú ✓.mpq", std::string("\0\x01\x02 binary\xff", 12)},
    {"empty.bin", ""},
#ifdef _WIN32
    {"odd/100% #1&=+;.txt", "reserved characters"},  // Windows names cannot hold a '?'.
#else
    {"odd/100% #1?&=+.txt", "reserved characters"},
#endif
};

TEST_F(TqctlTest, PublishedReleaseInstallsByteForByteAndOnlyChangesAreFetched) {
  for (const auto& [path, content] : kReleaseFiles)
    WriteTestFile(JoinPath({release_, path}), content);
#ifndef _WIN32
  // Links are left out of a release. (Wine cannot make them.)
  std::filesystem::create_symlink("Tarnquill.dll", JoinPath({release_, "link.dll"}));
  std::filesystem::create_directory_symlink("/", JoinPath({release_, "data/root"}));
#endif
  WriteTestFile(news_,
                R"([{"date": "2026-03-01", "title": "Season <1>", "summary": "Fresh & new"}])");
  MakeGameFolder(game_);

  ToolRun made = RunTqctl({"manifest", release_, "--base-url", server_.Url("/release"), "--version",
                           "1.0", "--news", news_});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  Manifest m;
  ASSERT_TRUE(DecodeJson(made.out, &m));
  // The output is exactly the engine's own form of what it reads back.
  EXPECT_EQ(made.out, ToJson(m, JsonStyle::Indented) + "\n");
  std::vector<std::string> listed;
  for (const ManifestFile& f : m.Files) listed.push_back(f.Path);
  std::vector<std::string> expectedPaths;
  for (const auto& [path, content] : kReleaseFiles) expectedPaths.push_back(path);
  EXPECT_EQ(listed, expectedPaths);  // Byte order, links left out.
  EXPECT_EQ(m.News, (std::vector<NewsItem>{{"2026-03-01", "Season <1>", "Fresh & new"}}));
#ifndef _WIN32
  EXPECT_NE(made.err.find("link.dll"), std::string::npos) << made.err;
#endif

  Publish("1.0");
  server_.TakeRequested();
  ToolRun first = Update(game_);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  const ActionResult r = ResultOf(first);
  EXPECT_EQ(r, (ActionResult{true,
                             "1.0",
                             "Updated 6 file(s) to v1.0.",
                             "",
                             {{"2026-03-01", "Season <1>", "Fresh & new"}}}));
  for (const auto& [path, content] : kReleaseFiles) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fs::ReadFile(JoinPath({game_, "TarnquillD2", path})).value(), content);
  }
  EXPECT_FALSE(fs::Exists(JoinPath({game_, "TarnquillD2", "link.dll"})));
  std::vector<std::string> fetched = server_.TakeRequested();
  EXPECT_EQ(fetched.size(), 7u);
  // Progress went to standard error, one line per event off a terminal.
  EXPECT_NE(first.err.find("[  0%] Checking Tarnquill.dll...\n"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("[100%] Tarnquill Diablo 2 v1.0 is ready to play.\n"), std::string::npos)
      << first.err;

  ToolRun second = Update(game_);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(ResultOf(second).Message, "Up to date (v1.0).");
  EXPECT_EQ(server_.TakeRequested(), (std::vector<std::string>{"manifest.json"}));

  WriteTestFile(JoinPath({release_, "data/with blanks/a file.txt"}), "changed");
  Publish("1.1");
  server_.TakeRequested();
  ToolRun third = Update(game_);
  EXPECT_EQ(third.exitCode, 0) << third.err;
  EXPECT_EQ(ResultOf(third).Message, "Updated 1 file(s) to v1.1.");
  EXPECT_EQ(server_.TakeRequested(),
            (std::vector<std::string>{"manifest.json", "release/data/with blanks/a file.txt"}));
  EXPECT_EQ(fs::ReadFile(JoinPath({game_, "TarnquillD2", "data/with blanks/a file.txt"})).value(),
            "changed");
}

TEST_F(TqctlTest, UpdateChoosesTheAddressLikeTheLauncher) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  WriteTestFile(news_, "[]");
  Publish("2.0");
  MakeGameFolder(game_);
  const std::string good = server_.Url("/manifest.json");
  const std::string bad = server_.Url("/nothing.json");
  auto update = [&](std::vector<std::string> extra, std::optional<std::string> variable) {
    std::vector<std::string> args = {"update", game_};
    args.insert(args.end(), extra.begin(), extra.end());
    return ResultOf(RunTqctl(args, {.env = {{"TQ_MANIFEST_URL", variable}}}));
  };
  // The option beats the variable.
  EXPECT_TRUE(update({"--manifest-url", good}, bad).OK);
  // The variable beats the settings file.
  ASSERT_TRUE(fs::MkdirAll(JoinPath({game_, "TarnquillD2"}), 0755));
  WriteTestFile(JoinPath({game_, "TarnquillD2", "launcher-config.json"}),
                R"({"manifestUrl": ")" + bad + R"("})");
  EXPECT_EQ(update({}, "  " + good + "  ").Message, "Up to date (v2.0).");
  // Then the settings file's address.
  EXPECT_EQ(update({}, std::nullopt).Error, "manifest HTTP 404 from " + bad);
  WriteTestFile(JoinPath({game_, "TarnquillD2", "launcher-config.json"}),
                R"({"manifestUrl": ")" + good + R"("})");
  EXPECT_TRUE(update({}, std::nullopt).OK);
  // A broken settings file is named on standard error and the defaults are used.
  WriteTestFile(JoinPath({game_, "TarnquillD2", "launcher-config.json"}), "{broken");
  ToolRun broken = RunTqctl({"update", game_, "--manifest-url", good});
  EXPECT_EQ(broken.exitCode, 0);
  EXPECT_NE(broken.err.find("tqctl: ignoring "), std::string::npos) << broken.err;
}

TEST_F(TqctlTest, UpdateRefusesAnInvalidGameFolderBeforeAnyRequest) {
  for (const std::string& dir : {In("nowhere"), In("www")}) {
    SCOPED_TRACE(dir);
    ToolRun run = Update(dir);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out,
              R"({"ok":false,"error":"Select a valid Diablo II: LoD (1.14d) folder first."})"
              "\n");
  }
  EXPECT_TRUE(server_.TakeRequested().empty());
}

TEST_F(TqctlTest, UpdateFailureCarriesTheReleaseAndExitsWithOne) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  WriteTestFile(news_, R"([{"date": "d", "title": "t", "summary": "s"}])");
  Publish("3.0");
  ASSERT_TRUE(fs::Remove(JoinPath({release_, "a.txt"})));
  MakeGameFolder(game_);
  ToolRun run = Update(game_);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(ResultOf(run),
            (ActionResult{false, "3.0", "", "downloading a.txt: HTTP 404", {{"d", "t", "s"}}}));
  EXPECT_NE(run.err.find("downloading a.txt: HTTP 404"), std::string::npos) << run.err;
}

// Ctrl-C on Windows reaches a whole console group, which Wine does not model.
#ifndef _WIN32
TEST_F(TqctlTest, InterruptCancelsTheRunAndLeavesNoTemporaryFileOrFolder) {
  WriteTestFile(JoinPath({release_, "data/big.mpq"}), "the real content");
  WriteTestFile(news_, "[]");
  Publish("4.0");
  MakeGameFolder(game_);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    server_.HoldOnto("release/data/big.mpq");
    const auto started = std::chrono::steady_clock::now();
    ToolRun run = Update(
        game_, {.env = {}, .whileRunning = [&](pid_t pid) {
                  while (!server_.holding() && std::chrono::steady_clock::now() - started < 20s)
                    std::this_thread::sleep_for(10ms);
                  std::this_thread::sleep_for(100ms);  // Into the body.
                  ::kill(pid, sig);
                }});
    EXPECT_EQ(run.exitCode, 130) << run.err;  // As shells report a program ended by Ctrl-C.
    const ActionResult r = ResultOf(run);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, "reading data/big.mpq: context canceled");  // Stopped in mid-body.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(game_))
      EXPECT_FALSE(entry.path().string().ends_with(".download.tmp")) << entry.path();
    // The folders this run made for the file are gone again.
    EXPECT_FALSE(fs::Exists(JoinPath({game_, "TarnquillD2"})));
  }
}

#endif

TEST_F(TqctlTest, ValidatePrintsTheResultAndExitsByIt) {
  MakeGameFolder(game_);
  ToolRun valid = RunTqctl({"validate", game_});
  EXPECT_EQ(valid.exitCode, 0);
  EXPECT_EQ(valid.out, R"({"valid":true,"dir":)" + JsonText(game_) +
                           R"(,"missing":null})"
                           "\n");
  EXPECT_EQ(valid.err, "");

  WriteTestFile(In("partial/D2EXP.MPQ"));
  ToolRun partial = RunTqctl({"validate", In("partial")});
  EXPECT_EQ(partial.exitCode, 1);
  EXPECT_EQ(partial.out, R"({"valid":false,"dir":)" + JsonText(In("partial")) +
                             R"(,"missing":["d2data.mpq","patch_d2.mpq"]})"
                             "\n");
}

TEST_F(TqctlTest, ProbeReportsALoopbackListenerAndAClosedPort) {
  auto listener = testing::LoopbackListener::Open("127.0.0.1");
  ASSERT_TRUE(listener);
  ToolRun online = RunTqctl({"probe", "127.0.0.1", "--port", std::to_string(listener->port())});
  EXPECT_EQ(online.exitCode, 0) << online.err;
  RealmStatus up;
  ASSERT_TRUE(DecodeJson(online.out, &up)) << online.out;
  EXPECT_TRUE(up.Online);
  EXPECT_EQ(up.Host, "127.0.0.1");
  EXPECT_EQ(up.Port, listener->port());
  EXPECT_EQ(online.out.find("error"), std::string::npos);

  auto closed = testing::ClosedPort("127.0.0.1");
  ASSERT_TRUE(closed);
  ToolRun offline =
      RunTqctl({"probe", "127.0.0.1", "--port=" + std::to_string(*closed), "--timeout-ms", "1500"});
  EXPECT_EQ(offline.exitCode, 1);
  RealmStatus down;
  ASSERT_TRUE(DecodeJson(offline.out, &down)) << offline.out;
  EXPECT_FALSE(down.Online);
  EXPECT_EQ(down.LatencyMs, 0);
  EXPECT_FALSE(down.Error.empty());
  EXPECT_EQ(offline.err, "");
}

TEST_F(TqctlTest, UsageErrorsExitWithTwoAndHelpAndVersionAnswerOnStandardOutput) {
  const std::vector<std::vector<std::string>> wrong = {{},
                                                       {"frobnicate"},
                                                       {"validate"},
                                                       {"probe", "--port", "x"},
                                                       {"manifest", release_, "--version", "1"},
                                                       {"update", game_, "--manifest-url"}};
  for (const auto& args : wrong) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ToolRun run = RunTqctl(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage: tqctl"), std::string::npos) << run.err;
  }
  for (const std::vector<std::string>& asked : {std::vector<std::string>{"--help"},
                                                {"manifest", "--help"},
                                                {"update", game_, "-h"},
                                                {"probe", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(asked));
    ToolRun help = RunTqctl(asked);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("tqctl manifest RELEASE_DIR"), std::string::npos);
    EXPECT_EQ(help.err, "");
  }
  ToolRun version = RunTqctl({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "0.1.0\n");
}

TEST_F(TqctlTest, ManifestFailuresExitWithOneAndPrintNothing) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  WriteTestFile(news_, R"({"not": "a list"})");
  WriteTestFile(In("titel.json"), R"([{"date": "d", "titel": "t", "summary": "s"}])");
  WriteTestFile(In("clutter/.DS_Store"), "x");
  WriteTestFile(In("clutter/sub/Thumbs.db"), "x");
  ASSERT_TRUE(fs::MkdirAll(In("empty/sub"), 0755));
  const std::string base = "http://h";
  const struct {
    std::vector<std::string> args;
    std::string error;  // What standard error starts with.
  } failing[] = {
      {{"manifest", In("missing"), "--base-url", base, "--version", "1"}, "tqctl: release folder"},
      {{"manifest", In("empty"), "--base-url", base, "--version", "1"},
       "tqctl: release folder " + JsonText(In("empty")) + " holds no files"},
      // Only clutter is no release either.
      {{"manifest", In("clutter"), "--base-url", base, "--version", "1"},
       "tqctl: release folder " + JsonText(In("clutter")) + " holds no files"},
      {{"manifest", release_, "--base-url", base, "--version", "1", "--news", news_},
       "tqctl: news file " + news_ + ": a news file holds a list of news items"},
      {{"manifest", release_, "--base-url", base, "--version", "1", "--news", In("titel.json")},
       "tqctl: news file " + In("titel.json") + ": news item 1: unknown key \"titel\""},
      {{"manifest", release_, "--base-url", base, "--version", "1", "--news", In("no.json")},
       "tqctl: reading news: "},
      {{"manifest", release_, "--base-url", base, "--version", "1", "--previous", news_},
       "tqctl: previous manifest " + news_ + ": no release manifest (it has no version)"},
      {{"manifest", release_, "--base-url", base, "--version", "1", "--output",
        In("no/such/folder/m.json")},
       "tqctl: writing the manifest: "},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolRun run = RunTqctl(c.args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
  }
  EXPECT_FALSE(fs::Exists(In("no")));
}

TEST_F(TqctlTest, TheManifestNeverListsItselfOrSystemClutter) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  WriteTestFile(JoinPath({release_, "data/b.txt"}), "beta!");
  for (const char* clutter : {".DS_Store", "data/Thumbs.db", "data/DESKTOP.INI"})
    WriteTestFile(JoinPath({release_, clutter}), "clutter");
  const std::string inside = JoinPath({release_, "manifest.json"});
  WriteTestFile(inside, "a manifest of an earlier run");
  const std::vector<std::string> args = {"manifest",  release_, "--base-url", "https://h.example/r",
                                         "--version", "1.0"};
  const std::vector<std::string> listed = {"a.txt", "data/b.txt"};
  auto listedIn = [](const std::string& json) {
    Manifest m;
    EXPECT_TRUE(DecodeJson(json, &m)) << json;
    std::vector<std::string> paths;
    for (const ManifestFile& f : m.Files) paths.push_back(f.Path);
    return paths;
  };

  // Written with --output, and with a shell's "> release/manifest.json".
  std::vector<std::string> withOutput = args;
  withOutput.insert(withOutput.end(), {"--output", inside});
  for (const RunOptions& options : {RunOptions{}, RunOptions{.stdoutFile = inside}}) {
    SCOPED_TRACE(options.stdoutFile.empty() ? "--output" : "standard output");
    ToolRun run = RunTqctl(options.stdoutFile.empty() ? withOutput : args, options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(listedIn(fs::ReadFile(inside).value()), listed);
    EXPECT_EQ(run.err,
              "tqctl: leaving out .DS_Store (left behind by a file manager)\n"
              "tqctl: leaving out data/DESKTOP.INI (left behind by a file manager)\n"
              "tqctl: leaving out data/Thumbs.db (left behind by a file manager)\n"
              "tqctl: leaving out manifest.json (the manifest being written)\n"
              "tqctl: 2 file(s), 10 B, version 1.0\n");
    EXPECT_FALSE(fs::Exists(inside + ".tmp"));
  }
  // A file elsewhere is none of the release's business.
  ToolRun outside = RunTqctl(args, {.stdoutFile = In("manifest.json")});
  EXPECT_EQ(outside.exitCode, 0) << outside.err;
  EXPECT_EQ(listedIn(fs::ReadFile(In("manifest.json")).value()),
            (std::vector<std::string>{"a.txt", "data/b.txt", "manifest.json"}));
}

TEST_F(TqctlTest, ARetiredFileLeavesThePlayersFolderUnlessThePlayerChangedIt) {
  WriteTestFile(JoinPath({release_, "keep.txt"}), "kept");
  WriteTestFile(JoinPath({release_, "old/override.txt"}), "stale override");
  WriteTestFile(JoinPath({release_, "old/edited.txt"}), "as shipped");
  WriteTestFile(news_, "[]");
  Publish("1.0");
  MakeGameFolder(game_);
  ASSERT_EQ(Update(game_).exitCode, 0);
  const std::string mod = JoinPath({game_, "TarnquillD2"});
  WriteTestFile(JoinPath({mod, "old/edited.txt"}), "the player's own edit");

  const std::string previous = In("previous.json");
  ASSERT_TRUE(fs::Rename(JoinPath({served_, "manifest.json"}), previous));
  ASSERT_TRUE(fs::Remove(JoinPath({release_, "old/override.txt"})));
  ASSERT_TRUE(fs::Remove(JoinPath({release_, "old/edited.txt"})));
  ToolRun made =
      RunTqctl({"manifest", release_, "--base-url", server_.Url("/release/"), "--version", "1.1",
                "--previous", previous, "--output", JoinPath({served_, "manifest.json"})});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_TRUE(made.err.ends_with("tqctl: 1 file(s), 4 B, version 1.1, 2 removed\n")) << made.err;
  Manifest m;
  ASSERT_TRUE(DecodeJson(fs::ReadFile(JoinPath({served_, "manifest.json"})).value(), &m));
  EXPECT_EQ(m.Removed, (std::vector<RemovedFile>{
                           {"old/edited.txt", Sha256Hex(std::string_view("as shipped"))},
                           {"old/override.txt", Sha256Hex(std::string_view("stale override"))}}));

  ToolRun run = Update(game_);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ResultOf(run).Message, "Up to date (v1.1). Removed 1 old file(s).");
  EXPECT_FALSE(fs::Exists(JoinPath({mod, "old/override.txt"})));
  EXPECT_EQ(fs::ReadFile(JoinPath({mod, "old/edited.txt"})).value(), "the player's own edit");
  EXPECT_EQ(fs::ReadFile(JoinPath({mod, "keep.txt"})).value(), "kept");
  EXPECT_NE(run.err.find("Removing old/override.txt..."), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tq
