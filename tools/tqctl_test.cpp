// Runs the real tqctl executable against loopback servers and real folders.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/build_config.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/utc_time.h"
#include "launcher/config.h"
#include "launcher/error_hints.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "platform/signature.h"
#include "release/signature_file.h"
#include "tests/support/child_process.h"
#include "tests/support/file_contents.h"
#include "tests/support/game_folder.h"
#include "tests/support/gzip_stored.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/program_files.h"
#include "tests/support/route_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stand_in_client.h"
#include "tests/support/stand_in_launcher.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"
#include "tests/support/test_server.h"
#include "tools/progress_view.h"
#include "tools/release_report.h"
#include "update/mod_state.h"
#include "update/update_run.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

using ToolRun = test::ChildRun;

// The executable is built beside the test program (on Windows the build folder's Unix
// path would mean nothing).
std::string TqctlPath() { return JoinPath({ExecutableDir(), TQCTL_NAME}); }

// Nearly every test drives tqctl through here: the real program runs as a child process, and the
// tests judge it by its exit code, standard output and standard error. The two that need something
// else go to the helpers directly, one to signal a child while it runs, the other to run copies of
// tqctl from other folders.
ToolRun RunTqctl(const std::vector<std::string>& args, const test::ChildOptions& options = {}) {
  return test::RunChild(TqctlPath(), args, options);
}

// `text` as a JSON string, quotation marks included.
std::string JsonText(const std::string& text) {
  // Expected output that holds a path has to be built with the same escaping tqctl uses. A Windows
  // path such as C:\Games has its backslash doubled in JSON, so pasting the raw path between
  // quotation marks would not match there.
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// Works byte by byte, so a UTF-8 letter sent as two escapes, such as %C3%B1, comes back as its two
// bytes and matches the file name on disk. A percent sign with two characters after it must be
// followed by hex digits, since std::stoi throws on anything else.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound asks for two more characters after the percent sign. In "%41" the index is 0 and 0
    // + 2 < 3 holds, so it decodes to 'A'; in a cut-off "%4" it is 0 + 2 < 2, and the percent sign
    // is copied through as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Skips the two digits; the loop's own increment steps past the percent sign.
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
  // The handler reads each file from disk at the moment it is asked for and caches nothing, so a
  // test can overwrite, remove or rename files under the root between two runs and the next
  // request sees the change. The root does not have to exist yet when the server starts. Each
  // request takes one of five ways out: held open, 404, several ranges, one range, or the whole
  // file.
  explicit FolderServer(std::string root)
      : root_(std::move(root)),
        server_([this](const test::ServerRequest& req, test::ServerConn& conn) {
          // Drops the leading slash, so the paths recorded and compared are relative to the root,
          // such as "release/a.txt". A query string is not cut off: "/gone.json?key=secret" is
          // looked up as a file of that whole name and ends as a 404.
          const std::string path = PercentDecode(req.target.substr(1));
          {
            // The request is recorded before it is judged, so a path that ends in a 404 shows up
            // in TakeRequested as well. The lock is needed because the test's thread swaps the
            // list out while the server may be adding to it.
            std::lock_guard lock(mu_);
            requested_.push_back(path);
          }
          // The answer announces 16 bytes and sends the seven of "started", so the client is left
          // waiting in the middle of a body. 16 is also the length of "the real content", the file
          // the interrupt test publishes, so the announced size agrees with the manifest.
          if (path == holdPath_) {
            // Part of a body, then silence: a download that only a cancel can end.
            conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\nstarted");
            // Set after the first bytes are written, so a test that sees holding() turn true knows
            // the answer is under way. The connection then stays open for 30 seconds, longer than
            // the 20 seconds the interrupt test allows, so a run that ends in time was ended by
            // its signal and not by the server.
            holding_ = true;
            conn.HoldOpen(30s);
            conn.CloseAfter();
            return;
          }
          auto body = fs::ReadFile(JoinPath({root_, path}));
          // A path with ".." anywhere in it gets the same 404 as a file that is missing, even when
          // the read above found something, so nothing outside the root is served.
          if (!body || path.find("..") != std::string::npos) return conn.Respond(404, "not found");
          size_t first = 0, last = 0;
          const std::string range = req.Header("Range");
          // Ranges are honoured only after ServeRanges(true). The comma test has to come first,
          // because ParseRange turns down a list; each piece is handed to it as a header of its
          // own.
          if (ranges_ && range.find(',') != std::string::npos) {
            // Several ranges: the parts of one multipart body.
            std::string parts;
            // Starts at 6, just past "bytes=". For "bytes=0-9,20-29" the first round cuts out
            // "0-9" up to the comma at 9 and moves on to 10; the second finds no further comma,
            // takes the string's length 15 as the end, cuts out "20-29" and sets the position to
            // 16, which ends the loop.
            for (size_t at = 6; at < range.size();) {
              const size_t comma = std::min(range.find(',', at), range.size());
              // One bad piece refuses the whole request with 416, unlike a single bad range, which
              // falls through to the whole file further down.
              if (!ParseRange("bytes=" + range.substr(at, comma - at), body->size(), first, last))
                return conn.Respond(416, "");
              // Counts the bytes of the file alone, not the boundary and header lines around each
              // part. A client that counts the raw body therefore arrives at a larger number,
              // which the patch and chunk test allows for.
              served_ += last - first + 1;
              parts += "\r\n--P\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                       std::to_string(last) + "/" + std::to_string(body->size()) + "\r\n\r\n" +
                       body->substr(first, last - first + 1);
              at = comma + 1;
            }
            return conn.Respond(206, parts + "\r\n--P--\r\n",
                                {{"ETag", "\"" + std::to_string(body->size()) + "\""},
                                 {"Content-Type", "multipart/byteranges; boundary=P"}});
          }
          // An absent header, one that does not parse and one that reaches past the end all make
          // ParseRange return false, and the request goes on to be answered with the whole file
          // and status 200. The ETag is the file's length in quotation marks, so it changes when
          // the length does.
          if (ranges_ && ParseRange(range, body->size(), first, last)) {
            served_ += last - first + 1;
            return conn.Respond(
                206, std::string_view(*body).substr(first, last - first + 1),
                {{"ETag", "\"" + std::to_string(body->size()) + "\""},
                 {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                       "/" + std::to_string(body->size())}});
          }
          // A compressed copy beside the file goes out in its place to a client that takes
          // gzip, as with nginx's gzip_static.
          if (req.Header("Accept-Encoding").find("gzip") != std::string::npos) {
            // Reached only when no range was served, so ranges are cut from the plain file and
            // never from the compressed copy. The path recorded for the request stays the plain
            // one, while the byte count is that of the smaller body that went out.
            if (auto gz = fs::ReadFile(JoinPath({root_, path + ".gz"}))) {
              served_ += gz->size();
              return conn.Respond(200, *gz, {{"Content-Encoding", "gzip"}});
            }
          }
          served_ += body->size();
          conn.Respond(200, *body);
        }) {}

  /// Whether byte ranges ("bytes=A-B", "bytes=A-", several as the parts of one
  /// multipart body) are served, as most static servers do; off, every answer is the
  /// whole file.
  void ServeRanges(bool on) { ranges_ = on; }
  /// Body bytes sent since the last call.
  size_t TakeServed() { return served_.exchange(0); }

  std::string Url(std::string_view path) const { return server_.Url(path); }
  /// The paths asked for since the last call. A signature is asked for beside its
  /// manifest, so the two may come in either order: the manifest is listed first.
  std::vector<std::string> TakeRequested() {
    // The exchange empties the list in the same locked step that reads it, so each call covers the
    // requests since the one before. Tests call it once just before the run they want to examine,
    // to drop what came earlier.
    std::lock_guard lock(mu_);
    return test::ManifestsBeforeSignatures(std::exchange(requested_, {}));
  }
  // Takes the decoded path without its leading slash, as the handler compares it. Call it while no
  // client is running: the handler reads holdPath_ without taking the lock. Clearing the flag
  // makes the next wait on holding() wait for a new request instead of seeing the last one.
  void HoldOnto(std::string path) {
    holdPath_ = std::move(path);
    holding_ = false;
  }
  // Polled by the test's thread until the held request has begun.
  bool holding() const { return holding_; }

 private:
  // Reads a single range into inclusive bounds. With a size of 100, "bytes=5-9" gives 5 and 9, and
  // "bytes=5-" gives 5 and 99. For an empty file the open form's size - 1 wraps to the largest
  // value, and the final last < size turns it down, as it does every range on a file without
  // bytes.
  static bool ParseRange(const std::string& value, size_t size, size_t& first, size_t& last) {
    if (!value.starts_with("bytes=") || value.find(',') != std::string::npos) return false;
    const size_t dash = value.find('-');
    // The dash standing right at 6 is the suffix form "bytes=-500", the last 500 bytes. It is not
    // served here, and std::stoull would throw on the empty number in front of the dash.
    if (dash == std::string::npos || dash == 6) return false;
    first = std::stoull(value.substr(6, dash - 6));
    last = dash + 1 < value.size() ? std::stoull(value.substr(dash + 1)) : size - 1;
    // Both bounds are inclusive, so the last valid value is size - 1. Callers compute last - first
    // + 1 without a check of their own, which this line makes valid.
    return first <= last && last < size;
  }

  std::string root_;
  std::mutex mu_;
  std::vector<std::string> requested_;
  std::string holdPath_;
  // The three atomics are shared without the mutex: the test's thread sets or reads them while the
  // handler does the opposite. Each stands alone, so none has to be seen together with another.
  std::atomic<bool> holding_{false};
  std::atomic<bool> ranges_{false};
  std::atomic<size_t> served_{0};
  // Declared last so that it is built last and destroyed first. Its handler reaches every other
  // member through this, and moving the server up would let a request arrive before the mutex and
  // the list exist, or after they are gone.
  test::RawHttpServer server_;
};

// GoogleTest builds a new fixture for each test, so each one has its own temporary folder, server
// and support log. Under that folder, www is what the server serves, www/release holds the files
// of the release, and game is the player's folder. None of them is made here; a test writes the
// files it needs, then publishes, then updates.
class TqctlTest : public ::testing::Test {
 protected:
  // Reads tmp_, so any member initialised through it has to be declared below tmp_.
  std::string In(std::string_view rel) { return JoinPath({tmp_.path(), rel}); }

  /// Writes the manifest of `release` (made by tqctl) into the served folder.
  Manifest Publish(const std::string& version, bool chunks = false,
                   const std::vector<std::string>& more = {}) {
    // The news file is part of every call, and tqctl fails when it cannot read it, so a test
    // writes news_ before it publishes, if only as an empty list "[]". No serial, expiry or
    // signature is given: this is the unsigned kind of release.
    std::vector<std::string> args = {
        "manifest",  release_, "--base-url",     server_.Url("/release/"),
        "--version", version,  "--published-at", "2026-03-01",
        "--news",    news_};
    // The forms are written beside the release folder, at www/chunks, and not inside it: tqctl
    // refuses a --chunks folder within the release, because the next publish would ship it. Being
    // under www, they are served without further setup.
    if (chunks) {
      args.insert(args.end(),
                  {"--chunks", In("www/chunks"), "--chunks-base-url", server_.Url("/chunks")});
    }
    args.insert(args.end(), more.begin(), more.end());
    ToolRun made = RunTqctl(args);
    // EXPECT and not ASSERT, because the fatal macros return without a value and cannot be used in
    // a function that returns a Manifest. A failed publish is therefore reported and the test goes
    // on with what it has.
    EXPECT_EQ(made.exitCode, 0) << made.err;
    // What tqctl printed becomes the served manifest, byte for byte. A compressed copy or a
    // signature lying beside it is left as it was, which some tests count on to serve a stale one.
    WriteTestFile(JoinPath({served_, "manifest.json"}), made.out);
    Manifest m;
    EXPECT_TRUE(DecodeJson(made.out, &m));
    return m;
  }

  // The command is the first element, so the repair test can reuse the list by replacing element
  // 0. Options added at the end come after the address given here.
  std::vector<std::string> UpdateArgs(const std::string& game) {
    return {"update", game, "--manifest-url", server_.Url("/manifest.json")};
  }
  ToolRun Update(const std::string& game) { return RunTqctl(UpdateArgs(game), kNoOverride); }

  /// No address override from the test's own environment.
  inline static const test::ChildOptions kNoOverride = {.env = {{"TQ_MANIFEST_URL", std::nullopt}}};

  // Holds for failed runs as well as good ones: an update reports either outcome as one JSON
  // object on standard output. The first newline must also be the last character, so any stray
  // line before or after the object fails the test even if the object itself would parse.
  static ActionResult ResultOf(const ToolRun& run) {
    ActionResult r;
    EXPECT_TRUE(run.out.ends_with("}\n")) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one JSON line only: " << run.out;
    EXPECT_TRUE(DecodeJson(run.out, &r)) << run.out;
    return r;
  }

  // Must stay the first data member: the paths below are built from it through In(), and being
  // destroyed last it outlives the server that reads from it.
  TempDir tmp_;
  // Every tqctl of these tests writes its support log here, not into the user's.
  std::string stateHome_ = In("state");
  // Two variables for one purpose, so that the same fixture works on Unix and on Windows. They are
  // set in the test's own environment, which the children inherit, and ScopedEnv ties the setting
  // to the lifetime of the fixture.
  ScopedEnv xdgState_{"XDG_STATE_HOME", stateHome_};
  ScopedEnv localAppData_{"LOCALAPPDATA", stateHome_};
  std::string served_ = In("www");
  std::string release_ = In("www/release");
  std::string news_ = In("news.json");
  std::string game_ = In("game");
  FolderServer server_{served_};
};

// The map does more than hold contents: its byte order is also the order in which the manifest
// must list the files, with the capital T ahead of the lower-case d. The .mpq entry gives its
// length of 12 explicitly, because it starts with a NUL that would otherwise end it at once; the
// twelfth byte is the literal's own closing NUL.
const std::map<std::string, std::string> kReleaseFiles = {
    {"Tarnquill.dll", "the mod's code"},
    {"data/global/excel/armor.txt", "Name\tlevel\nCap\t1\n"},
    {"data/with blanks/a file.txt", "blank names"},
    {"données/ñandú ✓.mpq", std::string("\0\x01\x02 binary\xff", 12)},
    {"empty.bin", ""},
    {"odd/100% #1&=+;.txt", "reserved characters"},  // Windows names cannot hold a '?'.
};

// Three updates against one server show what each costs in requests. The first fetches the
// manifest and all six files, the second the manifest alone, and the third, after one file
// changed, the manifest and that file. The awkward names and the file of zero bytes make sure that
// escaping and empty bodies survive the whole way.
TEST_F(TqctlTest, PublishedReleaseInstallsByteForByteAndOnlyChangesAreFetched) {
  for (const auto& [path, content] : kReleaseFiles)
    WriteTestFile(JoinPath({release_, path}), content);
#ifndef _WIN32
  // Links are left out of a release. (Wine cannot make them.)
  std::filesystem::create_symlink("Tarnquill.dll", JoinPath({release_, "link.dll"}));
  // A folder link to the root of the file system: if tqctl followed links, the release would take
  // in the whole machine.
  std::filesystem::create_directory_symlink("/", JoinPath({release_, "data/root"}));
#endif
  // The title and summary hold characters that some JSON writers escape, and both must come back
  // unchanged from the manifest and again from the update's result.
  WriteTestFile(news_,
                R"([{"date": "2026-03-01", "title": "Season <1>", "summary": "Fresh & new"}])");
  MakeGameFolder(game_);

  // Run by hand instead of through Publish so that the printed text itself can be examined.
  // Nothing is served yet.
  ToolRun made = RunTqctl({"manifest", release_, "--base-url", server_.Url("/release"), "--version",
                           "1.0", "--news", news_});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  Manifest m;
  ASSERT_TRUE(DecodeJson(made.out, &m));
  // The output is exactly the engine's own form of what it reads back.
  EXPECT_EQ(made.out, ToJson(m, JsonStyle::Lines) + "\n");
  std::vector<std::string> listed;
  for (const ManifestFile& f : m.Files) listed.push_back(f.Path);
  std::vector<std::string> expectedPaths;
  for (const auto& [path, content] : kReleaseFiles) expectedPaths.push_back(path);
  // The expected list comes from walking a std::map, so this checks the order as well as the set
  // of paths.
  EXPECT_EQ(listed, expectedPaths);  // Byte order, links left out.
  EXPECT_EQ(m.News, (std::vector<NewsItem>{{"2026-03-01", "Season <1>", "Fresh & new"}}));
#ifndef _WIN32
  EXPECT_NE(made.err.find("link.dll"), std::string::npos) << made.err;
#endif

  Publish("1.0");
  // Drops whatever was asked for so far, so that the count further down covers the first update
  // alone.
  server_.TakeRequested();
  ToolRun first = Update(game_);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  const ActionResult r = ResultOf(first);
  // The fields in order are success, version, message, error and news. The error is empty on
  // success, and the news of the manifest is passed on so the caller can show it.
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
  // The manifest and six files, one request each. The empty file is asked for too.
  EXPECT_EQ(fetched.size(), 7u);
  // Progress went to standard error, one line per event off a terminal.
  EXPECT_NE(first.err.find("[  0%] Checking Tarnquill.dll...\n"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("[100%] Tarnquill Diablo 2 v1.0 is ready to play.\n"), std::string::npos)
      << first.err;

  ToolRun second = Update(game_);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(ResultOf(second).Message, "Up to date (v1.0).");
  // Nothing but the manifest is asked for: the files in place are compared on the player's side
  // with what the manifest lists.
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

// Each case installs one version of a large file, publishes another and measures what the second
// update costs. The budget is a third of the file when the server honours ranges. Without them the
// update must still succeed, at the price of the whole file on top of the chunk index.
TEST_F(TqctlTest, AChunkedReleaseFetchesOnlyTheChangedPartsAndFallsBackWithoutRanges) {
  // A fixed seed, and a generator whose sequence the C++ standard defines, so each run and
  // platform works on the same bytes. Random bytes hardly compress, so a small download can only
  // come from reusing what the player has.
  std::mt19937 random(7);
  auto randomBytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
  };
  const std::string old = randomBytes(1536 * 1024);
  std::string changed = old;
  // Inverting each byte guarantees that all 20,000 differ. Writing new random ones would leave a
  // few unchanged by chance.
  for (size_t i = 700'000; i < 720'000; ++i) changed[i] = static_cast<char>(~changed[i]);
  struct Case {
    const char* name;
    std::string content;
    bool ranges;
  };
  // The insertion and the removal are the hard cases: everything behind them moves, by 4,096 bytes
  // up or 200,000 down, so a comparison at equal offsets would find next to nothing in common.
  // They stay under the budget only if matching data is found at its new position.
  const Case cases[] = {
      {"changed", changed, true},
      {"inserted into", old.substr(0, 3000) + randomBytes(4096) + old.substr(3000), true},
      {"shrunk", old.substr(0, 200'000) + old.substr(400'000), true},
      {"grown", old + randomBytes(70'000), true},
      {"changed, from a server without ranges", changed, false},
  };
  WriteTestFile(news_, "[]");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new game folder with version 1 installed; otherwise it would update
    // from the result of the case before.
    std::filesystem::remove_all(game_);
    MakeGameFolder(game_);
    server_.ServeRanges(c.ranges);
    WriteTestFile(JoinPath({release_, "data/big.mpq"}), old);
    Publish("1", true);
    ASSERT_EQ(Update(game_).exitCode, 0);

    WriteTestFile(JoinPath({release_, "data/big.mpq"}), c.content);
    Publish("2", true);
    server_.TakeRequested();
    // Both counters are cleared after the new release is written, so they measure the second
    // update alone.
    server_.TakeServed();
    ToolRun run = Update(game_);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ResultOf(run).Message, "Updated 1 file(s) to v2.");
    EXPECT_TRUE(fs::ReadFile(JoinPath({game_, "TarnquillD2", "data/big.mpq"})).value() ==
                c.content);
    // The index must have been asked for in each case, including the one without ranges: the
    // update tries chunks first and falls back afterwards.
    const auto requested = server_.TakeRequested();
    EXPECT_NE(std::find(requested.begin(), requested.end(), "chunks/data/big.mpq.chunks"),
              requested.end());
    const size_t served = server_.TakeServed();
    // For the case "changed", 1,572,864 bytes, the limit is 524,288. The count includes the
    // manifest and the index, not just the changed parts.
    if (c.ranges)
      EXPECT_LT(served, c.content.size() / 3) << served;
    else
      EXPECT_GT(served, c.content.size()) << served;  // The whole file, after the index.
    // Temporary files of an update start with ".tq-". None may be left in the game folder once the
    // run is over.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(game_))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tq-")) << entry.path();
  }
}

// Publishes one large file in two versions and brings it to players in different states, checking
// for each which form was fetched and what the support log says of it. A new player takes a
// compressed whole, a player on the old version the patch, one with an altered copy the changed
// chunks, and one who finds the compressed forms gone the plain file.
TEST_F(TqctlTest, CompressedFormsAndPatchesInstallByteForByteByEveryWay) {
  std::mt19937 random(11);
  // A handful of words in random order gives text that compresses well, as the tables of a mod
  // would. It is the first of the two kinds of data.
  static const char* const kWords[] = {"Cap ", "1\t", "Sword ", "of the ", "Realm\n", "42 "};
  auto text = [&](size_t n) {
    std::string s;
    while (s.size() < n) s += kWords[random() % 6];
    // The loop stops with the word that reaches n and may overshoot it; this cuts the text back to
    // exactly n bytes.
    s.resize(n);
    return s;
  };
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    // About one byte in seven can be anything and the rest lie between 0 and 15, so the data
    // compresses somewhat, less than text but more than noise.
    for (char& c : s) c = static_cast<char>(random() % 7 == 0 ? random() : random() % 16);
    return s;
  };
  struct Kind {
    const char* name;
    std::string v1;
    std::string v2;
  };
  std::vector<Kind> kinds;
  for (const bool isText : {true, false}) {
    auto make = [&](size_t n) { return isText ? text(n) : bytes(n); };
    std::string v1 = make(900'000);
    // The new version is the old one with two insertions: 3,000 bytes at 100,000 and 2,000 at
    // 600,000. It comes to 905,000 bytes, of which 5,000 are new, and this is why the patch can be
    // held to such a small limit later on.
    std::string v2 = v1.substr(0, 100'000) + make(3000) + v1.substr(100'000, 500'000);
    v2 += make(2000) + v1.substr(600'000);
    kinds.push_back({isText ? "text" : "code", std::move(v1), std::move(v2)});
  }
  const std::string file = "data/big.mpq";
  const std::string installed = JoinPath({"TarnquillD2", file});
  WriteTestFile(news_, "[]");
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Both folders go, so that no form or old release of the first kind of data is around for the
    // second. The server does not mind, as it looks files up when asked.
    std::filesystem::remove_all(served_);
    std::filesystem::remove_all(In("old"));
    // Asked for, by what each path is; the manifest aside.
    auto fetched = [&] {
      // Reduces each path to its last extension, which tells the forms apart: .zst, .frames,
      // .patch, .chunks, or .mpq for the plain file. Each call empties the server's list, so it
      // describes the time since the call before and can be used once per install.
      std::set<std::string> suffixes;
      for (const std::string& path : server_.TakeRequested()) {
        if (path == "manifest.json") continue;
        suffixes.insert(path.substr(path.find_last_of('.')));
      }
      return suffixes;
    };
    auto install = [&](const std::string& game, const std::string& content) {
      ToolRun run = Update(game);
      EXPECT_EQ(run.exitCode, 0) << run.err;
      // A missing file reads as empty here and fails the comparison, rather than throwing and
      // ending the test.
      EXPECT_TRUE(fs::ReadFile(JoinPath({game, installed})).value_or("") == content);
      for (const auto& entry : std::filesystem::recursive_directory_iterator(game))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tq-")) << entry.path();
    };
    // What the support log says of the file's last update: the way it took and what it
    // fetched.
    auto logged = [&] {
      // All three players' runs append to the same log, so the search goes backwards and finds the
      // newest entry for the file. It must be called right after the install it is about. The
      // result is the rest of that line, such as "patch, 1234 bytes fetched".
      const std::string log =
          fs::ReadFile(JoinPath({stateHome_, "tarnquill-launcher", "launcher.log"})).value_or("");
      const std::string start = "] updated " + file + ": ";
      const size_t at = log.rfind(start);
      if (at == std::string::npos) return std::string("(none)");
      return log.substr(at + start.size(), log.find('\n', at) - at - start.size());
    };
    const auto fetchedBy = [](const std::string& way, int64_t count) {
      return way + ", " + std::to_string(count) + " bytes fetched";
    };
    server_.ServeRanges(true);

    // A fresh install takes the smallest compressed form of the whole file.
    WriteTestFile(JoinPath({release_, file}), kind.v1);
    const Manifest first = Publish("1", true);
    ASSERT_EQ(first.Files.size(), 1u);
    const ManifestFile& v1 = first.Files[0];
    // The test works out for itself which form the update should choose: the single stream when
    // there is one and it is strictly smaller, the frames otherwise, so a tie goes to the frames.
    const std::string smallest =
        !v1.Zstd.empty() && v1.Zstd.Size < v1.Frames.Size ? ".zst" : ".frames";
    // The player goes from version 1 to 2 by patch. The editor gets a copy of that install with
    // one byte altered. The fresh one stays empty until the compressed forms have been deleted
    // from the server.
    const std::string player = In("player"), editor = In("editor"), fresh = In("fresh");
    for (const std::string& game : {player, editor, fresh}) {
      std::filesystem::remove_all(game);
      MakeGameFolder(game);
    }
    server_.TakeRequested();
    install(player, kind.v1);
    EXPECT_EQ(fetched(), (std::set<std::string>{smallest}));
    EXPECT_EQ(logged(), smallest == ".zst" ? fetchedBy("whole stream", v1.Zstd.Size)
                                           : fetchedBy("frames", v1.Frames.Size));
    // Copied after version 1 is installed, with the state file and all, so the editor's folder
    // claims version 1 although its file is about to differ.
    std::filesystem::copy(JoinPath({player, "TarnquillD2"}), JoinPath({editor, "TarnquillD2"}),
                          std::filesystem::copy_options::recursive);
    std::string edited = kind.v1;
    // Flips one bit: the size stays the same and the SHA-256 does not, so the patch, which is tied
    // to the hash of the file it starts from, cannot be used.
    edited[300'000] ^= 1;
    WriteTestFile(JoinPath({editor, installed}), edited);

    // The next release has a patch from this one.
    std::filesystem::copy(release_, In("old"), std::filesystem::copy_options::recursive);
    WriteTestFile(JoinPath({release_, file}), kind.v2);
    const Manifest second = Publish("2", true, {"--patch-from", In("old")});
    ASSERT_EQ(second.Files[0].Patches.size(), 1u);
    // A patch names its starting point by the SHA-256 of the old file, not by a version. That is
    // how an update decides whether it fits what the player has.
    EXPECT_EQ(second.Files[0].Patches[0].From, v1.SHA256);
    server_.TakeRequested();
    server_.TakeServed();
    install(player, kind.v2);
    EXPECT_EQ(fetched(), (std::set<std::string>{".patch"}));
    EXPECT_EQ(logged(), fetchedBy("patch", second.Files[0].Patches[0].Size));
    // The limit covers the manifest and the patch together, for a file of 905,000 bytes.
    EXPECT_LT(server_.TakeServed(), 40'000u);

    // A copy no patch applies to takes the changed chunks, as their frames where cheaper.
    install(editor, kind.v2);
    const std::set<std::string> chunked = fetched();
    EXPECT_TRUE(chunked.contains(".chunks"));
    // With a patch on offer and the plain file there as well, neither is touched: the altered copy
    // still shares nearly all of its content with the new version.
    EXPECT_FALSE(chunked.contains(".mpq") || chunked.contains(".patch"));
    // Frames are demanded for the text only, since there they are sure to be cheaper than ranges
    // of the plain file. The other data may go either way.
    if (std::string(kind.name) == "text") {
      EXPECT_TRUE(chunked.contains(".frames"));
    }
    const size_t served = server_.TakeServed();
    EXPECT_LT(served, kind.v2.size() / 4);
    // The index and the ranges, with the parts' own lines around them; the manifest is
    // the run's, not the file's.
    const std::string chunks = logged();
    ASSERT_TRUE(chunks.starts_with("chunks, ")) << chunks;
    // "chunks, " is eight characters long, and std::stoll stops at the blank after the number.
    const int64_t chunkBytes = std::stoll(chunks.substr(8));
    const int64_t manifestBytes = fs::FileSize(JoinPath({served_, "manifest.json"})).value();
    // The two counts differ in both directions. The server's includes the manifest, which the
    // log's figure for the file does not; the log's includes the lines around the parts of a
    // multipart body, which the server leaves out. Taking off the manifest gives a lower bound.
    EXPECT_GE(chunkBytes, static_cast<int64_t>(served) - manifestBytes);
    EXPECT_LT(chunkBytes, static_cast<int64_t>(kind.v2.size() / 4));

    // Without its compressed forms on the server, the plain file.
    std::filesystem::remove_all(In("www/chunks"));
    install(fresh, kind.v2);
    const std::set<std::string> plain = fetched();
    EXPECT_TRUE(plain.contains(".mpq"));
    // The failed attempts are not in the figure: the log gives exactly the size of the plain file.
    EXPECT_EQ(logged(), fetchedBy("plain file", static_cast<int64_t>(kind.v2.size())));
  }
}

// Serves the manifest with a compressed copy beside it, then publishes again without renewing the
// copy. Clients that accept gzip go on getting the old release from it, and the point of the test
// is that verify compares both answers and reports the difference.
TEST_F(TqctlTest, AManifestTravelsCompressedAndVerifyTellsOfAStaleCompressedCopy) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  WriteTestFile(news_, "[]");
  MakeGameFolder(game_);
  const std::string plain = JoinPath({served_, "manifest.json"});
  // The name the server looks for when a client accepts gzip. A client never asks for this name
  // itself, which is why the list of requests shows manifest.json alone.
  const std::string compressed = plain + ".gz";
  Publish("1.0");
  WriteTestFile(compressed, test::GzipStored(fs::ReadFile(plain).value()));
  server_.TakeServed();
  ToolRun first = Update(game_);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(ResultOf(first).Version, "1.0");
  EXPECT_EQ(server_.TakeRequested(), (std::vector<std::string>{"manifest.json", "release/a.txt"}));
  const std::vector<std::string> verify = {"verify", server_.Url("/manifest.json")};
  // Unsigned, the release is never vouched for; what verify checks is all served as listed.
  auto verifiedUnsigned = [&] {
    ToolRun run = RunTqctl(verify);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("tqctl: no trusted key signed this release"), std::string::npos)
        << run.err;
  };
  verifiedUnsigned();

  // The next release's manifest, uploaded without its compressed copy: launchers that ask
  // for one would still get the old release, and verify says so. Where the platform asks
  // for none (Wine's WinHTTP), neither launchers nor verify ever meet the copy.
  Publish("2.0");
  if (!test::HttpDecodesCompressedBodies()) {
    verifiedUnsigned();
    EXPECT_EQ(ResultOf(Update(game_)).Version, "2.0");
    return;
  }
  // The update goes by the body it was given, the compressed one, so it ends at 1.0 without
  // noticing that 2.0 is out.
  EXPECT_EQ(ResultOf(Update(game_)).Version, "1.0");
  ToolRun stale = RunTqctl(verify);
  EXPECT_EQ(stale.exitCode, 1);
  EXPECT_NE(stale.out.find("\nFAILED      the manifest that launchers asking for it compressed get "
                           "is another than the plain one: a stale compressed copy beside it "
                           "(such as manifest.json.gz) or a cache holds another release; make the "
                           "compressed copy again from this manifest and upload it\n"),
            std::string::npos)
      << stale.out;
  // Compressing the present manifest again is the remedy the message asks for: verify finds
  // nothing to report any more and the update reaches 2.0.
  WriteTestFile(compressed, test::GzipStored(fs::ReadFile(plain).value()));
  verifiedUnsigned();
  EXPECT_EQ(ResultOf(Update(game_)).Version, "2.0");
}

#ifndef _WIN32
// What the I/O recorder's log (tests/support/io_recorder.cpp) of an update says a power
// cut could leave behind, as lines: a file renamed in the mod folder with no flush of
// its data between its last write and the rename (it could come back empty under its
// new name), or the release recorded in the state file before a flush of the folders'
// entries that the installs made (the state file could name files still missing).
std::vector<std::string> DurabilityFaults(const std::string& log, const std::string& modDir,
                                          size_t& installs) {
  // Line numbers serve as the clock: something is flushed if a flush of it stands on a later line
  // than the write or install in question. The log is read once from top to bottom, and each
  // rename is judged by what came before it, so the maps hold what was true at that moment.
  std::vector<std::string> faults;
  // By path, the line of its last write, and of its last own flush (fsync); the line of
  // the last flush of the whole file system; by folder, the line of its last install.
  std::map<std::string, size_t> written, flushed, installedInto;
  // Lines are counted from 1, so 0 means that no such flush has happened and is older than any
  // write.
  size_t everything = 0;
  const auto flushedSince = [&](const std::string& path, size_t line) {
    return std::max(everything, flushed.contains(path) ? flushed[path] : 0) > line;
  };
  const std::string state = JoinPath({modDir, kModStateFileName});
  // An output only: what the caller had in it is discarded, so the same variable can be passed for
  // one log after another.
  installs = 0;
  std::istringstream lines(log);
  size_t at = 0;
  for (std::string line; std::getline(lines, line);) {
    ++at;
    const size_t space = line.find(' ');
    const std::string op = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (op == "write") written[rest] = at;
    if (op == "fsync") flushed[rest] = at;
    if (op == "syncfs" || op == "sync") everything = at;
    // Renames elsewhere, such as in the folder of the support log, say nothing about the mod and
    // are passed over. The slash keeps a folder whose name merely starts the same from matching.
    if (op != "rename" || !rest.starts_with(modDir + "/")) continue;
    // A rename line holds both paths with one blank between them and is split at the first, so the
    // paths under test must not contain blanks.
    const size_t split = rest.find(' ');
    const std::string from = rest.substr(0, split), to = rest.substr(split + 1);
    // A file whose data the log never shows being written is not judged. For the others the flush
    // has to lie between the last write and the rename, since a write after the flush would be
    // uncovered again.
    if (written.contains(from) && !flushedSince(from, written[from]))
      faults.push_back("renamed " + from + " to " + to + " with no flush of its data before");
    // The ending marks a downloaded file being moved to its final name. The rename that records
    // the release does not have it, so the count equals the number of files installed.
    if (from.ends_with(".download.tmp")) {
      ++installs;
      // Keeps the latest install per folder. One flush of the folder after it covers the earlier
      // ones as well.
      installedInto[ParentPath(to)] = at;
    }
    // Recording the release is the last step. Every folder that received a file must have been
    // flushed after its last install, or a power cut could keep the record and lose the names it
    // vouches for.
    if (to == state) {
      for (const auto& [folder, installed] : installedInto)
        if (!flushedSince(folder, installed))
          faults.push_back("recorded the release before the entries of " + folder +
                           " were flushed");
    }
  }
  return faults;
}

// Runs the update twice under the I/O recorder, once killed part way and once to the end. The
// first run shows that a stop at any point leaves whole files and no claim to the release, the
// second that the rest is picked up from there.
TEST_F(TqctlTest, InstalledFilesReachTheDiskBeforeTheirNamesAndTheReleaseIsRecordedLast) {
  std::map<std::string, std::string> files;
  // Forty small files dealt out over three folders, data/a to data/c, so that several folders have
  // to be flushed. With the large one there are 41.
  for (int i = 0; i < 40; ++i)
    files["data/" + std::string(1, static_cast<char>('a' + i % 3)) + "/f" + std::to_string(i) +
          ".txt"] = "content of file " + std::to_string(i);
  files["data/big.dat"] = std::string(3 << 20, 'z');  // Large, and compressed: mapped.
  for (const auto& [path, content] : files) WriteTestFile(JoinPath({release_, path}), content);
  WriteTestFile(news_, "[]");
  MakeGameFolder(game_);
  Publish("1.0", /*chunks=*/true);
  const std::string modDir = JoinPath({game_, "TarnquillD2"});
  const std::string log = In("io.log");
  // Deletes the log before the run, so that what is read afterwards belongs to that run alone.
  // Passing nullopt takes the kill variable out of the child's environment and lets the run
  // finish.
  auto recorded = [&](std::optional<std::string> killAfter) {
    (void)fs::Remove(log);
    test::ChildOptions options = kNoOverride;
    options.env["LD_PRELOAD"] = TQ_IO_RECORDER;
    options.env["TQ_IO_LOG"] = log;
    options.env["TQ_IO_KILL_AFTER_RENAME"] = killAfter;
    // A tqctl built with AddressSanitizer wants its runtime first; the recorder comes first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] =
        (asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0";
    return RunTqctl(UpdateArgs(game_), options);
  };

  // Killed right after its fifth install: what it installed is whole and flushed, and the
  // release is not recorded.
  ToolRun killed = recorded("5");
  // 128 plus the signal number, 137 here, is how a death by signal is reported. It proves that the
  // recorder ended the run and that it did not stop by itself.
  EXPECT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
  size_t installs = 0;
  EXPECT_EQ(DurabilityFaults(fs::ReadFile(log).value(), modDir, installs),
            std::vector<std::string>{});
  EXPECT_EQ(installs, 5u);
  size_t whole = 0;
  for (const auto& [path, content] : files) {
    auto there = fs::ReadFile(JoinPath({modDir, path}));
    // Which five files were installed depends on the order of the downloads, so the test does not
    // name them. It counts those present and requires each to be complete.
    if (!there) continue;
    EXPECT_TRUE(*there == content) << path;
    ++whole;
  }
  EXPECT_EQ(whole, 5u);
  // Without a state file the folder does not pass for an installed release, so the next run checks
  // and completes it.
  EXPECT_FALSE(fs::Exists(JoinPath({modDir, std::string(kModStateFileName)})));

  // The next run installs the rest, each file's data on the disk before its name, and
  // records the release only once the folders' entries are.
  ToolRun next = recorded(std::nullopt);
  ASSERT_EQ(next.exitCode, 0) << next.err;
  EXPECT_EQ(DurabilityFaults(fs::ReadFile(log).value(), modDir, installs),
            std::vector<std::string>{});
  // 41 files less the five already there: the second run installs 36 and keeps what the killed one
  // had finished.
  EXPECT_EQ(installs, files.size() - 5);
  for (const auto& [path, content] : files)
    EXPECT_TRUE(fs::ReadFile(JoinPath({modDir, path})).value_or("") == content) << path;
  EXPECT_EQ(LoadModState(modDir).value().Version, "1.0");
}
#endif

// A folder for a test of many files: on a memory file system where the machine has one,
// since a disk that discards freed blocks takes minutes to delete 200,000 files.
std::filesystem::path ManyFilesBase() {
  // The overload with an error code returns false where /dev/shm does not exist; the other one
  // could throw.
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// Releases of mods that ship their data as loose files: 20,000 and 100,000 tiny files, a
// hundred to a folder, published, inspected, renewed, verified and installed.
TEST_F(TqctlTest, ReleasesOf20000And100000FilesPassThroughEveryCommand) {
  // A folder and a server of its own, since the fixture's lie in the usual temporary folder. The
  // support log still goes to the fixture's.
  TempDir many(ManyFilesBase());
  const std::string www = JoinPath({many.path(), "www"});
  const std::string release = JoinPath({www, "release"});
  const std::string game = JoinPath({many.path(), "game"});
  const std::string modDir = JoinPath({game, "TarnquillD2"});
  const std::string manifest = JoinPath({www, "manifest.json"});
  FolderServer server(www);
  server.ServeRanges(true);  // As static servers do: verify asks each file for one byte.
#ifdef _WIN32
  // Under Wine each file operation goes through its server: the smaller one says enough.
  const size_t counts[] = {20'000};
#else
  const size_t counts[] = {20'000, 100'000};
#endif
  for (const size_t count : counts) {
    SCOPED_TRACE(count);
    std::filesystem::remove_all(release);
    std::filesystem::remove_all(game);
    MakeGameFolder(game);
    // A hundred files to a folder: number 12,345 becomes data/global/d123/f12345.txt.
    auto path = [](size_t i) {
      return "data/global/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt";
    };
    for (size_t i = 0; i < count; ++i)
      WriteTestFile(JoinPath({release, path(i)}), "file " + std::to_string(i) + "\n");

    // Written with --output straight into the served folder, so that the manifest of several
    // megabytes does not pass through the test.
    ToolRun made = RunTqctl({"manifest", release, "--base-url", server.Url("/release/"),
                             "--version", "1.0", "--output", manifest});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_NE(made.err.find("tqctl: " + std::to_string(count) + " file(s), "), std::string::npos)
        << made.err;
    // Beyond what earlier launchers read: the team is told before it publishes.
    EXPECT_NE(made.err.find("launchers built before manifests could grow past 2.0 MiB refuse it"),
              std::string::npos)
        << made.err;
    // One line of about 190 bytes a file, where the indented form took 230.
    EXPECT_LT(fs::FileSize(manifest).value(), static_cast<int64_t>(count) * 200);

    // Unsigned: shown whole, and told as vouched for by no key.
    ToolRun shown = RunTqctl({"inspect", manifest, "--json"});
    EXPECT_EQ(shown.exitCode, 1);
    EXPECT_EQ(shown.err, "tqctl: no release key to judge the signatures by (give --public-key)\n");
    cli::ReleaseReport report;
    ASSERT_TRUE(DecodeJson(shown.out, &report));
    EXPECT_EQ(report.Release.Files.size(), count);

    // The renewed manifest goes to standard output and is compared from there. The one being
    // served keeps its place without a serial, and the steps below work with that.
    ToolRun renewed =
        RunTqctl({"renew", manifest, "--serial", "1", "--expires", "2099-01-01T00:00:00Z"});
    ASSERT_EQ(renewed.exitCode, 0) << renewed.err;
    Manifest renewedRelease;
    ASSERT_TRUE(DecodeJson(renewed.out, &renewedRelease));
    EXPECT_EQ(renewedRelease.Files, report.Release.Files);

    ToolRun verified = RunTqctl({"verify", server.Url("/manifest.json")});
    EXPECT_EQ(verified.exitCode, 1) << verified.err;
    EXPECT_NE(verified.err.find("tqctl: no trusted key signed this release"), std::string::npos)
        << verified.err;
    // On failure the last 500 characters are shown, not a line for each of the many files. Taking
    // the smaller of size and 500 keeps the subtraction from wrapping when the output is shorter.
    EXPECT_TRUE(verified.out.ends_with("all " + std::to_string(count) +
                                       " file(s) answer with their listed size\n"))
        << verified.out.substr(verified.out.size() - std::min<size_t>(verified.out.size(), 500));

    // The smaller one installed afresh; of the larger one, all but the last hundred files
    // are in place already, so that the check of every file runs and a few are fetched.
    const size_t fetched = count == 20'000 ? count : 100;
    for (size_t i = 0; i < count - fetched; ++i)
      WriteTestFile(JoinPath({modDir, path(i)}), "file " + std::to_string(i) + "\n");
    // verify has just asked for each file, and those requests must not count towards the update.
    server.TakeRequested();
    const std::vector<std::string> update = {"update", game, "--manifest-url",
                                             server.Url("/manifest.json")};
    ToolRun installed = RunTqctl(update, kNoOverride);
    ASSERT_EQ(installed.exitCode, 0) << installed.err.substr(0, 2000);
    EXPECT_EQ(ResultOf(installed).Message,
              "Updated " + std::to_string(fetched) + " file(s) to v1.0.");
    // One more than the files, for the manifest: 20,001 requests in one case and 101 in the other.
    EXPECT_EQ(server.TakeRequested().size(), fetched + 1);
    // Reads a sample to save time, every 997th file: 21 of the 20,000 and 101 of the 100,000.
    for (size_t i = 0; i < count; i += 997)
      EXPECT_EQ(fs::ReadFile(JoinPath({modDir, path(i)})).value_or(""),
                "file " + std::to_string(i) + "\n");
    ToolRun again = RunTqctl(update, kNoOverride);
    ASSERT_EQ(again.exitCode, 0) << again.err.substr(0, 2000);
    EXPECT_EQ(ResultOf(again).Message, "Up to date (v1.0).");
  }
}

// Gives the address in three places at once and tells by the outcome which one was used: the good
// address succeeds, the bad one ends in a 404. The order is the command-line option, then the
// environment variable, then the settings file.
TEST_F(TqctlTest, UpdateChoosesTheAddressLikeTheLauncher) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  WriteTestFile(news_, "[]");
  Publish("2.0");
  MakeGameFolder(game_);
  const std::string good = server_.Url("/manifest.json");
  const std::string bad = server_.Url("/nothing.json");
  // nullopt removes the variable from the child's environment, which is needed to let the settings
  // file have its turn whatever the machine running the test has set.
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
  // The blanks around the address are trimmed before use. The message says up to date because the
  // call with the option has installed the release already.
  EXPECT_EQ(update({}, "  " + good + "  ").Message, "Up to date (v2.0).");
  // Then the settings file's address.
  EXPECT_EQ(update({}, std::nullopt).Error, "manifest HTTP 404 from " + bad);
  WriteTestFile(JoinPath({game_, "TarnquillD2", "launcher-config.json"}),
                R"({"manifestUrl": ")" + good + R"("})");
  EXPECT_TRUE(update({}, std::nullopt).OK);
  // A broken settings file is named on standard error and the defaults are used.
  WriteTestFile(JoinPath({game_, "TarnquillD2", "launcher-config.json"}), "{broken");
  // Runs with the test's own environment: the option is given, and it has just been shown to win
  // over the variable.
  ToolRun broken = RunTqctl({"update", game_, "--manifest-url", good});
  EXPECT_EQ(broken.exitCode, 0);
  EXPECT_NE(broken.err.find("tqctl: ignoring "), std::string::npos) << broken.err;
}

// Two runs, one good and one failing, write to the same log, and the whole of it is compared as a
// list of events. Comparing all of it shows that nothing else is logged and that the second run
// appends to the first.
TEST_F(TqctlTest, UpdateWritesEachEventToTheSupportLog) {
  WriteTestFile(JoinPath({release_, "Tarnquill.dll"}), "code");
  WriteTestFile(JoinPath({release_, "data/a.txt"}), "alpha");
  WriteTestFile(news_, "[]");
  MakeGameFolder(game_);
  Publish("2.0");
  ASSERT_EQ(Update(game_).exitCode, 0);
  // The query holds a value that must not reach the log. The server has no such file, so the run
  // fails with an error that includes the address.
  ASSERT_EQ(
      RunTqctl({"update", game_, "--manifest-url", server_.Url("/gone.json?key=secret")}).exitCode,
      1);

  auto text = fs::ReadFile(JoinPath({stateHome_, "tarnquill-launcher", "launcher.log"}));
  ASSERT_TRUE(text) << text.error().message();
  std::vector<std::string> events;
  for (size_t start = 0; start < text->size();) {
    const size_t end = text->find('\n', start);
    // A last line without its newline would stop the test here, as it would mean an entry cut
    // short.
    ASSERT_NE(end, std::string::npos) << "the log ends with a whole line";
    const std::string line = text->substr(start, end - start);
    // "<time> tqctl[<pid>] <event>"
    const size_t program = line.find(" tqctl[");
    // The time in front has a fixed width of 20 characters, as in 2026-03-01T00:00:00Z, so the
    // program's name starts at the same place on every line.
    ASSERT_EQ(program, 20u) << line;
    // Skips the bracket and blank that close the process number, which differs from run to run;
    // what is left can be compared.
    events.push_back(line.substr(line.find("] ") + 2));
    start = end + 1;
  }
  // The log gives sizes as fetched: "code" is 4 bytes and "alpha" 5. Each run is framed by its own
  // start and exit lines.
  const std::vector<std::string> expected = {
      "start " + std::string(kLauncherVersion),
      "update " + game_,
      "manifest 2.0 from " + server_.Url("/manifest.json") + " (2 files)",
      "updated Tarnquill.dll: plain file, 4 bytes fetched",
      "updated data/a.txt: plain file, 5 bytes fetched",
      "update done: 2 updated, 0 up to date",
      "exit 0",
      "start " + std::string(kLauncherVersion),
      "update " + game_,
      // The address keeps its path and loses its query.
      "update failed: manifest HTTP 404 from " + server_.Url("/gone.json"),
      "exit 1",
  };
  EXPECT_EQ(events, expected);
}

// A release on two hosts of which the first refuses connections. The update has to finish from the
// mirror, and both standard error and the support log must tell which host was given up.
TEST_F(TqctlTest, UpdateSaysWhichHostServedAndWhyAnotherWasLeft) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  WriteTestFile(JoinPath({release_, "b.txt"}), "beta");
  MakeGameFolder(game_);
  // The base host refuses every connection; the mirror holds the release.
  const std::string down = "http://127.0.0.1:1";
  ToolRun made = RunTqctl({"manifest", release_, "--base-url", down + "/release", "--mirror",
                           server_.Url("/release"), "--version", "2.0", "--output",
                           JoinPath({served_, "manifest.json"})});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  ToolRun run = Update(game_);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ResultOf(run).Message, "Updated 2 file(s) to v2.0.");
  // The number in brackets is how many files came from that host: both, as the base host delivered
  // none.
  const std::string served = "tqctl: files from " + server_.Url("") + " (2)\n";
  const std::string left = "tqctl: host " + down + " left for the rest of the run: ";
  EXPECT_NE(run.err.find(served), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(left), std::string::npos) << run.err;
  // The support log says the same.
  const std::string log =
      fs::ReadFile(JoinPath({stateHome_, "tarnquill-launcher", "launcher.log"})).value_or("");
  EXPECT_NE(log.find("] host " + down + " left for the rest of the run: "), std::string::npos)
      << log;
}

// A folder that does not pass as a game folder ends the run before the network is used; the empty
// list of requests at the end is the proof.
TEST_F(TqctlTest, UpdateRefusesAnInvalidGameFolderBeforeAnyRequest) {
  for (const std::string& dir : {In("nowhere"), In("www")}) {
    SCOPED_TRACE(dir);
    ToolRun run = Update(dir);
    EXPECT_EQ(run.exitCode, 1);
    // The whole line is compared, so it also shows that fields without a value, such as the
    // version and the message, are left out of the JSON and not written as empty strings.
    EXPECT_EQ(run.out,
              R"({"ok":false,"error":"Select a valid Diablo II: LoD (1.14d) folder first."})"
              "\n");
  }
  EXPECT_TRUE(server_.TakeRequested().empty());
}

// The manifest arrives and a file behind it does not, so the failure is known to belong to a
// release. The result must still carry that release's version and news next to the error.
TEST_F(TqctlTest, UpdateFailureCarriesTheReleaseAndExitsWithOne) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  WriteTestFile(news_, R"([{"date": "d", "title": "t", "summary": "s"}])");
  Publish("3.0");
  // Removed after the manifest was made, so the manifest lists a file for which the server answers
  // 404.
  ASSERT_TRUE(fs::Remove(JoinPath({release_, "a.txt"})));
  MakeGameFolder(game_);
  ToolRun run = Update(game_);
  EXPECT_EQ(run.exitCode, 1);
  ActionResult failed{false, "3.0", "", "downloading a.txt: HTTP 404", {{"d", "t", "s"}}};
  // Taken from the launcher's own table by kind of error, so the test keeps up when the wording of
  // the hint changes.
  failed.Hint = ErrorHint(ErrorKind::HttpStatus);
  EXPECT_EQ(ResultOf(run), failed);
  EXPECT_NE(run.err.find("downloading a.txt: HTTP 404"), std::string::npos) << run.err;
}

// The test's process takes the lock on the mod folder itself and plays the other program. The
// first update must wait its full time, then give up with the old file in place; the second, once
// the lock is released, must go through.
TEST_F(TqctlTest, ARunWaitsForTheOneUnderWayThenGivesUpWithoutTouchingAFile) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "new a");
  WriteTestFile(news_, "[]");
  Publish("5.0");
  MakeGameFolder(game_);
  const std::string modDir = ModDir(game_);
  WriteTestFile(JoinPath({modDir, "a.txt"}), "old a");
  // Another launcher, or another tqctl, in the middle of its run.
  auto running = LockModFolder(modDir, std::chrono::milliseconds(0));
  ASSERT_TRUE(running && *running);

  const auto started = std::chrono::steady_clock::now();
  ToolRun waited = Update(game_);
  // The run may not give up early, so the time it took has to reach at least the waiting time that
  // the launcher's code defines.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kUpdateLockWait);
  EXPECT_EQ(waited.exitCode, 1) << waited.err;
  EXPECT_EQ(ResultOf(waited).Error,
            "another update of " + modDir +
                " is running (launcher or tqctl); try again once it has finished");
  EXPECT_EQ(fs::ReadFile(JoinPath({modDir, "a.txt"})).value(), "old a");

  // Releases the lock while the test goes on, so the next run finds the folder free.
  running->reset();
  ToolRun after = Update(game_);
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(fs::ReadFile(JoinPath({modDir, "a.txt"})).value(), "new a");
}

// Ctrl-C on Windows reaches a whole console group, which Wine does not model.
#ifndef _WIN32
TEST_F(TqctlTest, InterruptCancelsTheRunAndLeavesNoTemporaryFileOrFolder) {
  // 16 bytes, the length the server announces when it holds this path.
  WriteTestFile(JoinPath({release_, "data/big.mpq"}), "the real content");
  WriteTestFile(news_, "[]");
  Publish("4.0");
  MakeGameFolder(game_);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Has to come before the child starts. In the second round it also clears the flag of the
    // first, or the loop below would end before the new request came.
    server_.HoldOnto("release/data/big.mpq");
    const auto started = std::chrono::steady_clock::now();
    // Started as a Child and not through RunTqctl, which returns only when the program has ended
    // and gives no chance to signal it.
    test::Child child(TqctlPath(), UpdateArgs(game_), kNoOverride);
    // Gives up after 20 seconds, so a tqctl that never asks for the file fails the checks below
    // instead of hanging the test.
    while (!server_.holding() && std::chrono::steady_clock::now() - started < 20s)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);  // Into the body.
    if (sig == SIGINT)
      child.Interrupt();
    else
      child.Terminate();
    ToolRun run = child.Wait();
    // 130 is 128 plus 2, the number of SIGINT, and SIGTERM is reported with the same code.
    EXPECT_EQ(run.exitCode, 130) << run.err;  // As shells report a program ended by Ctrl-C.
    const ActionResult r = ResultOf(run);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, "reading data/big.mpq: context canceled");  // Stopped in mid-body.
    // The server would keep the connection open for 30 seconds, so ending within 20 shows that the
    // signal stopped the read.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(game_))
      EXPECT_FALSE(entry.path().string().ends_with(".download.tmp")) << entry.path();
    // The folder this run made for the file stays, as folders always do.
    EXPECT_TRUE(fs::IsDir(JoinPath({game_, "TarnquillD2", "data"})));
  }
}

#endif

// Validation answers with one JSON object whichever way it turns out, and the exit code repeats
// the verdict for scripts: 0 for a valid folder, 1 for one that lacks files.
TEST_F(TqctlTest, ValidatePrintsTheResultAndExitsByIt) {
  MakeGameFolder(game_);
  ToolRun valid = RunTqctl({"validate", game_});
  EXPECT_EQ(valid.exitCode, 0);
  EXPECT_EQ(valid.out, R"({"valid":true,"dir":)" + JsonText(game_) +
                           R"(,"missing":null})"
                           "\n");
  EXPECT_EQ(valid.err, "");

  // One of the needed files alone: the answer must name exactly the ones that are absent.
  WriteTestFile(In("partial/D2EXP.MPQ"));
  ToolRun partial = RunTqctl({"validate", In("partial")});
  EXPECT_EQ(partial.exitCode, 1);
  EXPECT_EQ(partial.out, R"({"valid":false,"dir":)" + JsonText(In("partial")) +
                             R"(,"missing":["d2data.mpq","patch_d2.mpq"]})"
                             "\n");
}

// Probes a port that is open and one that is closed. Being offline is an answer and not a
// malfunction, so it comes as JSON on standard output with exit code 1 while standard error stays
// empty.
TEST_F(TqctlTest, ProbeReportsALoopbackListenerAndAClosedPort) {
  auto listener = test::LoopbackListener::Open("127.0.0.1");
  ASSERT_TRUE(listener);
  // The port is passed as a separate argument here and with an equals sign further down, so both
  // ways of writing an option are covered.
  ToolRun online = RunTqctl({"probe", "127.0.0.1", "--port", std::to_string(listener->port())});
  EXPECT_EQ(online.exitCode, 0) << online.err;
  RealmStatus up;
  ASSERT_TRUE(DecodeJson(online.out, &up)) << online.out;
  EXPECT_TRUE(up.Online);
  EXPECT_EQ(up.Host, "127.0.0.1");
  EXPECT_EQ(up.Port, listener->port());
  // The error field is left out altogether when the realm is online, not printed empty.
  EXPECT_EQ(online.out.find("error"), std::string::npos);

  auto closed = test::ClosedPort("127.0.0.1");
  ASSERT_TRUE(closed);
  ToolRun offline =
      RunTqctl({"probe", "127.0.0.1", "--port=" + std::to_string(*closed), "--timeout-ms", "1500"});
  EXPECT_EQ(offline.exitCode, 1);
  RealmStatus down;
  ASSERT_TRUE(DecodeJson(offline.out, &down)) << offline.out;
  EXPECT_FALSE(down.Online);
  // No connection was made, so there is no time to report and the latency stays 0.
  EXPECT_EQ(down.LatencyMs, 0);
  EXPECT_FALSE(down.Error.empty());
  EXPECT_EQ(offline.err, "");
}

TEST_F(TqctlTest, UsageErrorsExitWithTwoAndHelpAndVersionAnswerOnStandardOutput) {
  // No command, an unknown command, a missing folder, a port that is no number, a required option
  // left out, and an option without its value. All are mistakes in the call itself and exit with
  // 2, apart from the 1 of a command that ran and failed.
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
    // The usage text goes to standard error, so a script that captures the output does not take it
    // for a result.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage: tqctl"), std::string::npos) << run.err;
  }
  // The whole help, or after a command that command's part alone.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
  } asked[] = {
      {{"--help"}, {"tqctl manifest RELEASE_DIR", "tqctl probe [HOST]"}, {}},
      {{"manifest", "--help"},
       {"tqctl manifest RELEASE_DIR", "--chunks-base-url"},
       {"tqctl update"}},
      {{"update", game_, "-h"}, {"tqctl update GAME_DIR", "--public-key KEY"}, {"tqctl manifest"}},
      {{"probe", "--port", "1", "--help"}, {"tqctl probe [HOST]"}, {"tqctl manifest"}},
  };
  for (const auto& c : asked) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolRun help = RunTqctl(c.args);
    EXPECT_EQ(help.exitCode, 0);
    for (const std::string& text : c.shown)
      EXPECT_NE(help.out.find(text), std::string::npos) << text;
    for (const std::string& text : c.notShown)
      EXPECT_EQ(help.out.find(text), std::string::npos) << text;
    EXPECT_EQ(help.err, "");
  }
  ToolRun version = RunTqctl({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "0.1.0\n");
}

// Each entry is a call that is well formed and fails on its content, so each exits with 1 and
// prints nothing on standard output, where a partial manifest might be mistaken for a good one.
// Messages are matched by their beginning only, so an entry can stop before a part that depends on
// the system.
TEST_F(TqctlTest, ManifestFailuresExitWithOneAndPrintNothing) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  WriteTestFile(news_, R"({"not": "a list"})");
  // The misspelt key is deliberate: news with an unknown key must be refused and the key named,
  // not quietly published without a title.
  WriteTestFile(In("titel.json"), R"([{"date": "d", "titel": "t", "summary": "s"}])");
  WriteTestFile(In("clutter/.DS_Store"), "x");
  WriteTestFile(In("clutter/sub/Thumbs.db"), "x");
  // Folders without a file in them do not count as content.
  ASSERT_TRUE(fs::MkdirAll(In("empty/sub"), 0755));
  // Serves as the previous manifest for the two cases on serials: both an equal serial, 3, and a
  // lower one, 2, must be refused against it.
  WriteTestFile(In("serial-3.json"),
                R"({"version": "1", "serial": 3, "expires": "2099-01-01T00:00:00Z", "files": []})");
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
      // The guard rails of a signed release.
      {{"manifest", release_, "--base-url", base, "--version", "1", "--serial", "1", "--expires",
        "2020-01-01T00:00:00Z"},
       "tqctl: --expires 2020-01-01T00:00:00Z has passed already; launchers refuse a manifest "
       "after its expiry time\n"},
      {{"manifest", release_, "--base-url", base, "--version", "1", "--chunks",
        JoinPath({release_, "chunks"}), "--chunks-base-url", base},
       "tqctl: --chunks " + JoinPath({release_, "chunks"}) + " lies inside the release folder " +
           release_ +
           "; the next publish would ship what is written there to every player, so "
           "write it elsewhere\n"},
      {{"manifest", release_, "--base-url", base, "--version", "1", "--chunks", release_,
        "--chunks-base-url", base},
       "tqctl: --chunks " + release_ + " lies inside the release folder "},
      {{"manifest", release_, "--base-url", base, "--version", "2", "--serial", "3", "--expires",
        "2099-01-01T00:00:00Z", "--previous", In("serial-3.json")},
       "tqctl: --serial 3 is not above the serial 3 of the previous manifest " +
           In("serial-3.json") + "; launchers that accepted it would refuse this release\n"},
      {{"manifest", release_, "--base-url", base, "--version", "2", "--serial", "2", "--expires",
        "2099-01-01T00:00:00Z", "--previous", In("serial-3.json")},
       "tqctl: --serial 2 is not above the serial 3 of the previous manifest "},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolRun run = RunTqctl(c.args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
  }
  // A refused call must not have begun its work: neither the output folder nor a chunk folder or
  // index may exist afterwards.
  EXPECT_FALSE(fs::Exists(In("no")));
  EXPECT_FALSE(fs::Exists(JoinPath({release_, "chunks"})));
  EXPECT_FALSE(fs::Exists(JoinPath({release_, "a.txt.chunks"})));
}

// Covers two ways a release could pick up files that do not belong in it: leftovers of file
// managers, which are skipped with a note, and the manifest itself, which tqctl refuses to write
// into the release folder.
TEST_F(TqctlTest, TheManifestLeavesOutClutterAndIsNeverWrittenIntoTheReleaseFolder) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  WriteTestFile(JoinPath({release_, "data/b.txt"}), "beta!");
  // One of the names is in capitals, so the match must not depend on case.
  for (const char* clutter : {".DS_Store", "data/Thumbs.db", "data/DESKTOP.INI"})
    WriteTestFile(JoinPath({release_, clutter}), "clutter");
  const std::vector<std::string> args = {"manifest",  release_, "--base-url", "https://h.example/r",
                                         "--version", "1.0"};
  ToolRun run = RunTqctl(args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Manifest m;
  ASSERT_TRUE(DecodeJson(run.out, &m)) << run.out;
  std::vector<std::string> paths;
  for (const ManifestFile& f : m.Files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "data/b.txt"}));
  // The notes come in byte order, and the total is 10 bytes for "alpha" and "beta!", so the
  // skipped files do not count towards it.
  EXPECT_EQ(run.err,
            "tqctl: leaving out .DS_Store (left behind by a file manager)\n"
            "tqctl: leaving out data/DESKTOP.INI (left behind by a file manager)\n"
            "tqctl: leaving out data/Thumbs.db (left behind by a file manager)\n"
            "tqctl: 2 file(s), 10 B, version 1.0\n");

  // The next publish would ship a manifest written there: written with --output (by
  // any spelling of the folder) or with a shell's "> release/manifest.json".
  const std::string inside = JoinPath({release_, "manifest.json"});
  // The second spelling takes a detour through www/data, which does not exist, and still ends in
  // the release folder, so comparing the text of the paths is not enough. The message repeats the
  // path as it was typed.
  for (const std::string& output : {inside, In("www/./data/../release/sub/m.json")}) {
    SCOPED_TRACE(output);
    std::vector<std::string> withOutput = args;
    withOutput.insert(withOutput.end(), {"--output", output});
    ToolRun refused = RunTqctl(withOutput);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "tqctl: --output " + output + " lies inside the release folder " +
                               release_ +
                               "; the next publish would ship what is written there to every "
                               "player, so write it elsewhere\n");
  }
  EXPECT_FALSE(fs::Exists(inside));
  EXPECT_FALSE(fs::Exists(JoinPath({release_, "sub"})));
  // Here the file is opened before tqctl starts, as a shell's redirection does, so it cannot be
  // prevented. tqctl has to notice where its standard output leads and print nothing, which leaves
  // the file behind empty.
  ToolRun redirected = RunTqctl(args, {.stdoutFile = inside});
  EXPECT_EQ(redirected.exitCode, 1);
  EXPECT_TRUE(redirected.err.ends_with("tqctl: standard output goes to " + inside +
                                       " inside the release folder; the next publish would ship "
                                       "it to every player, so write the manifest elsewhere (and "
                                       "remove that file)\n"))
      << redirected.err;
  EXPECT_EQ(fs::ReadFile(inside).value(), "");
  // Has to go before the next run, which would otherwise count it as a third file of the release.
  ASSERT_TRUE(fs::Remove(inside));

  // A file elsewhere is none of the release's business.
  ToolRun outside = RunTqctl(args, {.stdoutFile = In("manifest.json")});
  EXPECT_EQ(outside.exitCode, 0) << outside.err;
  ASSERT_TRUE(DecodeJson(fs::ReadFile(In("manifest.json")).value(), &m));
  EXPECT_EQ(m.Files.size(), 2u);
}

// Takes two files out of a release. The new manifest lists them as removed, each with the hash it
// was shipped with, and the update deletes a file only if the player's copy still has that hash.
// The one the player edited therefore stays.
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
  // Moved out of the way instead of copied: it becomes the input for --previous, and the served
  // place is free for the new manifest.
  ASSERT_TRUE(fs::Rename(JoinPath({served_, "manifest.json"}), previous));
  ASSERT_TRUE(fs::Remove(JoinPath({release_, "old/override.txt"})));
  ASSERT_TRUE(fs::Remove(JoinPath({release_, "old/edited.txt"})));
  ToolRun made =
      RunTqctl({"manifest", release_, "--base-url", server_.Url("/release/"), "--version", "1.1",
                "--previous", previous, "--output", JoinPath({served_, "manifest.json"})});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // One file of 4 bytes is left, "kept", and two are retired.
  EXPECT_TRUE(made.err.ends_with("tqctl: 1 file(s), 4 B, version 1.1, 2 removed\n")) << made.err;
  Manifest m;
  ASSERT_TRUE(DecodeJson(fs::ReadFile(JoinPath({served_, "manifest.json"})).value(), &m));
  // The hash is that of the content as shipped, worked out here from the same strings that were
  // written above. It is what tells an untouched copy from an edited one.
  EXPECT_EQ(m.Removed, (std::vector<RemovedFile>{
                           {"old/edited.txt", Sha256Hex(std::string_view("as shipped"))},
                           {"old/override.txt", Sha256Hex(std::string_view("stale override"))}}));

  ToolRun run = Update(game_);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // One file removed and not two, and no file updated: the edited one is not mentioned as an
  // error.
  EXPECT_EQ(ResultOf(run).Message, "Up to date (v1.1). Removed 1 old file(s).");
  EXPECT_FALSE(fs::Exists(JoinPath({mod, "old/override.txt"})));
  EXPECT_EQ(fs::ReadFile(JoinPath({mod, "old/edited.txt"})).value(), "the player's own edit");
  EXPECT_EQ(fs::ReadFile(JoinPath({mod, "keep.txt"})).value(), "kept");
  EXPECT_NE(run.err.find("Removing old/override.txt..."), std::string::npos) << run.err;
}

TEST_F(TqctlTest, TheManifestOffersTheChannelsGivenInTheirOrder) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "a");
  WriteTestFile(news_, "[]");
  // The option's value is cut at blanks into a name, an address and a title. The title is whatever
  // follows the second blank and may hold blanks itself, as in "Public beta".
  const Manifest m = Publish("1.0", false,
                             {"--offer-channel", "beta https://h/beta/manifest.json Public beta",
                              "--offer-channel", "ptr http://h:8080/ptr.json Test realm"});
  EXPECT_EQ(m.Channels,
            (std::vector<OfferedChannel>{{"beta", "Public beta", "https://h/beta/manifest.json"},
                                         {"ptr", "Test realm", "http://h:8080/ptr.json"}}));
}

// A repair goes further than an update: it restores files whose content is wrong and removes those
// that an earlier run installed and the present release no longer lists. A file that the player
// added was never installed by a run and must survive.
TEST_F(TqctlTest, RepairRemovesWhatItInstalledAndTheReleaseDropsAndNamesEachFile) {
  WriteTestFile(JoinPath({release_, "keep.txt"}), "kept");
  WriteTestFile(JoinPath({release_, "beta-notes.txt"}), "beta only");
  WriteTestFile(news_, "[]");
  Publish("1.0");
  MakeGameFolder(game_);
  ASSERT_EQ(Update(game_).exitCode, 0);
  const std::string mod = JoinPath({game_, "TarnquillD2"});
  WriteTestFile(JoinPath({mod, "mine.txt"}), "the player's");
  WriteTestFile(JoinPath({mod, "keep.txt"}), "damaged");
  // Published without --previous: nothing retires the file, only a repair finds it.
  ASSERT_TRUE(fs::Remove(JoinPath({release_, "beta-notes.txt"})));
  Publish("1.1");

  std::vector<std::string> args = UpdateArgs(game_);
  // Replaces the command and keeps the folder and address of the list.
  args[0] = "repair";
  ToolRun run = RunTqctl(args, kNoOverride);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const ActionResult r = ResultOf(run);
  // keep.txt was damaged and beta-notes.txt dropped, so one of each; the result also names them
  // for the caller.
  EXPECT_EQ(r.Message, "Repaired v1.1: 1 file(s) fixed, 1 removed.");
  EXPECT_EQ(r.Fixed, std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(r.Removed, std::vector<std::string>{"beta-notes.txt"});
  EXPECT_FALSE(fs::Exists(JoinPath({mod, "beta-notes.txt"})));
  EXPECT_EQ(fs::ReadFile(JoinPath({mod, "keep.txt"})).value(), "kept");
  EXPECT_EQ(fs::ReadFile(JoinPath({mod, "mine.txt"})).value(), "the player's");
  const std::string log =
      fs::ReadFile(JoinPath({stateHome_, "tarnquill-launcher", "launcher.log"})).value();
  EXPECT_NE(log.find("repair " + game_), std::string::npos) << log;
  EXPECT_NE(log.find("updated keep.txt: "), std::string::npos) << log;
  EXPECT_NE(log.find("removed beta-notes.txt: the release no longer lists it"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace tq
namespace tq {
namespace {

// The whole life of a signed release: make a key, publish, sign and install, then the two refusals
// that matter, a signature by another key and a serial lower than the one installed. In both the
// run ends after the manifest and signature, before any file of the release is asked for.
TEST_F(TqctlTest, SignedReleaseRoundTripKeygenManifestSignUpdate) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  MakeGameFolder(game_);
  const std::string keyFile = In("release.key");

  ToolRun made = RunTqctl({"keygen", keyFile});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // The key without the newline that ends the output, so it can be passed as an argument.
  const std::string publicKey = made.out.substr(0, made.out.size() - 1);
  EXPECT_TRUE(made.out.starts_with("ecdsa-p256-pub:") && made.out.ends_with("\n")) << made.out;
  EXPECT_TRUE(ParsePublicKey(publicKey)) << publicKey;
  EXPECT_TRUE(ParsePrivateKey(fs::ReadFile(keyFile).value()));
#ifndef _WIN32
  // Exactly readable and writable by the owner: any further permission bit makes the comparison
  // fail.
  EXPECT_EQ(std::filesystem::status(keyFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  const std::string keyBefore = fs::ReadFile(keyFile).value();
  // A second keygen on the same file must leave the key as it is. Replacing it would lose the
  // private key that launchers in use depend on.
  ToolRun again = RunTqctl({"keygen", keyFile});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "tqctl: " + keyFile + " exists already; keygen never replaces a key file\n");
  EXPECT_EQ(fs::ReadFile(keyFile).value(), keyBefore);

  // Publishes serial N: the manifest and its signature beside it.
  auto publish = [&](const std::string& serial) {
    ToolRun manifest =
        RunTqctl({"manifest", release_, "--base-url", server_.Url("/release/"), "--version",
                  "5." + serial, "--serial", serial, "--expires", "2099-12-31T23:59:59Z"});
    ASSERT_EQ(manifest.exitCode, 0) << manifest.err;
    // Looks for the two entries as text, one line after the other, so it checks the layout of the
    // signed manifest and not just its values.
    EXPECT_NE(manifest.out.find("\"serial\":" + serial + ",\n\"expires\":\"2099-12-31T23:59:59Z\""),
              std::string::npos)
        << manifest.out;
    const std::string path = JoinPath({served_, "manifest.json"});
    WriteTestFile(path, manifest.out);
    ToolRun signature = RunTqctl({"sign", path, "--key", keyFile});
    ASSERT_EQ(signature.exitCode, 0) << signature.err;
    EXPECT_TRUE(signature.out.starts_with("ecdsa-p256-sig:")) << signature.out;
    WriteTestFile(path + ".sig", signature.out);
  };
  auto update = [&](const std::string& key) {
    return RunTqctl(
        {"update", game_, "--manifest-url", server_.Url("/manifest.json"), "--public-key", key},
        kNoOverride);
  };

  publish("2");
  server_.TakeRequested();
  ToolRun installed = update(publicKey);
  EXPECT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(ResultOf(installed).Message, "Updated 1 file(s) to v5.2.");
  EXPECT_EQ(server_.TakeRequested(),
            (std::vector<std::string>{"manifest.json", "manifest.json.sig", "release/a.txt"}));

  // Another key, then an older release: refused before any file is asked for.
  WriteTestFile(JoinPath({release_, "a.txt"}), "changed");
  // Signed with the right key and carrying new content, but with serial 1 below the installed 2.
  // The signature is good, so the serial alone has to stop it.
  publish("1");
  server_.TakeRequested();
  ToolRun otherKey = update(FormatPublicKey(GeneratePrivateKey().value().publicKey));
  EXPECT_EQ(otherKey.exitCode, 1);
  // One key signs without naming it, so that every launcher reads it: another key reads
  // as a signature that matches no release key, with where to get the newest launcher.
  EXPECT_EQ(ResultOf(otherKey).Error,
            "manifest signature does not match any release key (if the release's key "
            "changed, get the newest launcher from " +
                std::string(kWebsiteURL) + ")");
  ToolRun older = update(publicKey);
  EXPECT_EQ(older.exitCode, 1);
  EXPECT_EQ(ResultOf(older).Error, "manifest serial 1 is older than the installed serial 2");
  // Two runs, and for each the manifest and its signature. The changed file was not asked for by
  // either.
  EXPECT_EQ(server_.TakeRequested(),
            (std::vector<std::string>{"manifest.json", "manifest.json.sig", "manifest.json",
                                      "manifest.json.sig"}));
  EXPECT_EQ(fs::ReadFile(JoinPath({game_, "TarnquillD2", "a.txt"})).value(), "alpha");

  // The manifest given as a key file: sign must complain about the key and print no signature.
  ToolRun badKey = RunTqctl({"sign", JoinPath({served_, "manifest.json"}), "--key",
                             JoinPath({served_, "manifest.json"})});
  EXPECT_EQ(badKey.exitCode, 1);
  EXPECT_TRUE(badKey.err.starts_with("tqctl: key file ")) << badKey.err;
  EXPECT_EQ(badKey.out, "");
}

// A signed release of the release folder, served as the mod team uploads it.
class SignedTqctlTest : public TqctlTest {
 protected:
  // 20 characters long, which the renewal test relies on when it replaces this time in the
  // manifest's text.
  static constexpr const char* kExpires = "2099-12-31T23:59:59Z";

  /// Makes a key with keygen; returns its public key.
  PublicKey Keygen(const std::string& name) {
    // Writes the private key to a file of that name in the temporary folder and returns the public
    // half. Sign and PublishSigned find the key again by the same name, so this has to be called
    // first.
    ToolRun made = RunTqctl({"keygen", In(name)});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    // Parses the output as printed, newline included. On failure an empty key is returned, and the
    // checks that use it fail in turn.
    auto key = ParsePublicKey(made.out);
    EXPECT_TRUE(key) << made.out;
    // The key's id goes to standard error, beside the file's name.
    EXPECT_NE(made.err.find(In(name) + " (key id " + KeyId(key.value_or(PublicKey{})) + ")"),
              std::string::npos)
        << made.err;
    return key.value_or(PublicKey{});
  }

  /// Publishes the release folder with `options` into the served manifest.json and
  /// signs it with the keys named; returns the manifest's text.
  std::string PublishSigned(const std::vector<std::string>& options,
                            const std::vector<std::string>& keys) {
    // The serial has to come in through the options, as each test chooses its own. No news is
    // given, so a test that wants some passes --news and writes the file before.
    std::vector<std::string> args = {
        "manifest",  release_, "--base-url",     server_.Url("/release"),
        "--version", "2.0",    "--published-at", "2026-03-01",
        "--expires", kExpires, "--output",       manifest_};
    args.insert(args.end(), options.begin(), options.end());
    ToolRun made = RunTqctl(args);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    // Comes after the manifest is written, since the signature is over its bytes.
    Sign(keys);
    return fs::ReadFile(manifest_).value_or("");
  }
  // Signs the manifest as it stands and replaces the signature file. Whatever changes the manifest
  // afterwards makes the signature invalid until this is called again. Several keys go into one
  // call, since a second call would overwrite the lines of the first.
  void Sign(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"sign", manifest_};
    for (const std::string& key : keys) args.insert(args.end(), {"--key", In(key)});
    ToolRun signing = RunTqctl(args);
    EXPECT_EQ(signing.exitCode, 0) << signing.err;
    WriteTestFile(manifest_ + ".sig", signing.out);
  }

  // Further options are put after the key, so they can override the address that UpdateArgs set.
  ToolRun UpdateWith(const PublicKey& key, std::vector<std::string> more = {}) {
    std::vector<std::string> args = UpdateArgs(game_);
    args.insert(args.end(), {"--public-key", FormatPublicKey(key)});
    args.insert(args.end(), more.begin(), more.end());
    return RunTqctl(args, kNoOverride);
  }

  // Built from served_, which exists by then because the base class is constructed first.
  std::string manifest_ = JoinPath({served_, "manifest.json"});
};

// Changing keys without losing anyone takes a period in which each release carries two signatures.
// A launcher needs one line it can check, so one that knows only the old key and one that knows
// only the new key both install the same release.
TEST_F(SignedTqctlTest, ARotationSignsWithBothKeysAndLaunchersOfEitherKeyInstallIt) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  const PublicKey oldKey = Keygen("old.key");
  const PublicKey newKey = Keygen("new.key");
  const std::string text = PublishSigned({"--serial", "4"}, {"old.key", "new.key"});

  // One line per key, in the order given, each naming its key.
  auto lines = ParseSignatureFile(fs::ReadFile(manifest_ + ".sig").value());
  ASSERT_TRUE(lines) << lines.error().message();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].keyId, KeyId(oldKey));
  EXPECT_EQ((*lines)[1].keyId, KeyId(newKey));
  // Checked directly against the manifest's text, so each line is shown to be a valid signature in
  // itself and not merely labelled with the right key.
  EXPECT_TRUE(VerifySignature(oldKey, text, (*lines)[0].signature));
  EXPECT_TRUE(VerifySignature(newKey, text, (*lines)[1].signature));

  for (const PublicKey* trusted : {&oldKey, &newKey}) {
    SCOPED_TRACE(trusted == &oldKey ? "a launcher of the old key" : "a launcher of the new key");
    // A new folder for each key. Otherwise the second launcher would find the release in place and
    // report it as up to date.
    std::filesystem::remove_all(game_);
    MakeGameFolder(game_);
    ToolRun run = UpdateWith(*trusted);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ResultOf(run).Message, "Updated 1 file(s) to v2.0.");
  }

  // Giving the same key twice is most likely a slip for the second key of a rotation, so it is
  // refused with the key's id and no signature is printed.
  ToolRun twice = RunTqctl({"sign", manifest_, "--key", In("old.key"), "--key", In("old.key")});
  EXPECT_EQ(twice.exitCode, 1);
  EXPECT_EQ(twice.out, "");
  EXPECT_EQ(twice.err, "tqctl: key file " + In("old.key") + " holds key " + KeyId(oldKey) +
                           " a second time\n");
}

// The same key signs both channels, so the signature cannot tell them apart; the channel named
// inside the manifest has to. A launcher that follows live refuses the staging release, and the
// serials of the two are remembered separately.
TEST_F(SignedTqctlTest, AStagingReleaseReachesOnlyLaunchersThatFollowStaging) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  const PublicKey key = Keygen("release.key");
  // A signed manifest always names its channel; an unsigned one as before, only when asked.
  EXPECT_NE(PublishSigned({"--serial", "1"}, {"release.key"}).find("\"channel\":\"live\",\n"),
            std::string::npos);
  ToolRun plain =
      RunTqctl({"manifest", release_, "--base-url", server_.Url("/release"), "--version", "1"});
  EXPECT_EQ(plain.out.find("\"channel\""), std::string::npos) << plain.out;

  MakeGameFolder(game_);
  // The high serial is on purpose: if it were noted for live, later live releases with lower
  // numbers would be refused.
  PublishSigned({"--serial", "30", "--channel", "staging"}, {"release.key"});
  server_.TakeRequested();
  ToolRun live = UpdateWith(key);
  EXPECT_EQ(live.exitCode, 1);
  EXPECT_EQ(ResultOf(live).Error,
            "manifest is for the \"staging\" channel, and this launcher follows the \"live\" "
            "channel");
  // The refusal comes once the manifest and signature are read, and no file is asked for.
  EXPECT_EQ(server_.TakeRequested(),
            (std::vector<std::string>{"manifest.json", "manifest.json.sig"}));
  EXPECT_FALSE(fs::Exists(JoinPath({game_, "TarnquillD2", "a.txt"})));

  ToolRun staging = UpdateWith(key, {"--channel", "staging"});
  EXPECT_EQ(staging.exitCode, 0) << staging.err;
  // The settings file names the channel as well.
  WriteTestFile(JoinPath({game_, "TarnquillD2", "launcher-config.json"}),
                R"({"channel": "staging"})");
  // No --channel this time, so the settings file must have supplied it. The release is in place
  // from the run before.
  EXPECT_EQ(ResultOf(UpdateWith(key)).Message, "Up to date (v2.0).");
  // Staging's serial is its own: the live channel's memory is untouched.
  ModState state;
  ASSERT_TRUE(DecodeJson(
      fs::ReadFile(JoinPath({game_, "TarnquillD2", "launcher-state.json"})).value(), &state));
  // Zero stands for no serial seen on live; the 30 is kept in the list by channel.
  EXPECT_EQ(state.Serial, 0);
  EXPECT_EQ(state.Channels, (std::vector<ChannelSerial>{{"staging", 30}}));
}

// Inspects the same release three times: as served, then changed after signing, then with its
// signature file gone. The report is printed in each case, and the exit code tells whether a given
// key vouches for the release.
TEST_F(SignedTqctlTest, InspectShowsTheReleaseItsSignersAndItsFiles) {
  WriteTestFile(JoinPath({release_, "Tarnquill.dll"}), "code");
  WriteTestFile(JoinPath({release_, "data/big.mpq"}), std::string(3000, 'x'));
  WriteTestFile(news_, R"([{"date": "d", "title": "t", "summary": "s"}])");
  const PublicKey trusted = Keygen("trusted.key");
  const PublicKey other = Keygen("other.key");
  // The key that will not be given to inspect signs first, so the report has to show the signers
  // in the order of the signature file and judge each by itself.
  PublishSigned({"--serial", "7", "--news", news_, "--chunks", In("www/chunks"),
                 "--chunks-base-url", server_.Url("/chunks")},
                {"other.key", "trusted.key"});
  const std::string url = server_.Url("/manifest.json");

  ToolRun shown = RunTqctl({"inspect", url, "--public-key", FormatPublicKey(trusted)});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  // The expected text is cut in two around the number of days until the expiry, which depends on
  // the day the test runs.
  const std::string head = "manifest    " + url +
                           "\n"
                           "version     2.0\n"
                           "published   2026-03-01\n"
                           "channel     live\n"
                           "serial      7\n"
                           "expires     2099-12-31T23:59:59Z (in ";
  EXPECT_TRUE(shown.out.starts_with(head)) << shown.out;
  // The sizes add up: 4 bytes and 3,000 make 3,004, which is printed as 2.9 KiB.
  const std::string rest =
      " days)\n"
      "signatures  2 signatures in " +
      server_.Url("/manifest.json.sig") +
      "\n"
      "  key " +
      KeyId(other) +
      "   not trusted here\n"
      "  key " +
      KeyId(trusted) +
      "   trusted, matches the manifest\n"
      "files       2 files, 2.9 KiB in all\n"
      // Four bytes do not compress: no frames.
      "  Tarnquill.dll         4 B  chunks\n"
      "  data/big.mpq      2.9 KiB  chunks  frames 18 B\n"
      "news        1 item\n";
  EXPECT_TRUE(shown.out.ends_with(rest)) << shown.out;

  // A manifest file, its signatures beside it, and JSON for scripts. Changed after
  // signing, the trusted key's signature no longer matches.
  std::string text = fs::ReadFile(manifest_).value();
  // Same length, one digit changed. It is enough to break both signatures while the manifest stays
  // valid JSON.
  text.replace(text.find("\"2.0\""), 5, "\"2.1\"");
  WriteTestFile(manifest_, text);
  // The report still comes, but none of the signatures holds: a failure.
  ToolRun json = RunTqctl({"inspect", manifest_, "--json", "--public-key", FormatPublicKey(trusted),
                           "--public-key", FormatPublicKey(other)});
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_EQ(json.err, "tqctl: no trusted key signed this release\n");
  cli::ReleaseReport report;
  ASSERT_TRUE(DecodeJson(json.out, &report)) << json.out;
  EXPECT_EQ(report.Source, manifest_);
  EXPECT_EQ(report.Release.Version, "2.1");
  EXPECT_EQ(report.Release.Files.size(), 2u);
  EXPECT_EQ(report.TotalSize, 3004);
  EXPECT_EQ(report.Channel, "live");
  // For both keys the last flag is false, which says that the signature does not match, although
  // both were given as keys to judge by.
  EXPECT_EQ(report.Signers, (std::vector<cli::SignerReport>{{KeyId(other), true, true, false},
                                                            {KeyId(trusted), true, true, false}}));

  // Without signatures the file can still be inspected, and says "none", but the run counts as
  // failed.
  ASSERT_TRUE(fs::Remove(manifest_ + ".sig"));
  ToolRun plain = RunTqctl({"inspect", manifest_});
  EXPECT_EQ(plain.exitCode, 1) << plain.err;
  EXPECT_NE(plain.out.find("\nsignatures  none: "), std::string::npos) << plain.out;
  ToolRun missing = RunTqctl({"inspect", server_.Url("/gone.json")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "tqctl: manifest HTTP 404 from " + server_.Url("/gone.json") + "\n");
}

// verify plays the launcher against the live addresses. The plain form asks whether each file
// answers with its listed size, at the cost of a byte per file, and --deep downloads everything
// and compares hashes. The test damages the release step by step to show what each form notices.
TEST_F(SignedTqctlTest, VerifyChecksEveryAddressAndDeeplyEveryByte) {
  WriteTestFile(JoinPath({release_, "Tarnquill.dll"}), "code");
  WriteTestFile(JoinPath({release_, "data/big.mpq"}), std::string(3000, 'x'));
  WriteTestFile(JoinPath({release_, "empty.bin"}), "");
  const PublicKey key = Keygen("release.key");
  PublishSigned(
      {"--serial", "7", "--chunks", In("www/chunks"), "--chunks-base-url", server_.Url("/chunks")},
      {"release.key"});
  const std::vector<std::string> verify = {"verify", server_.Url("/manifest.json"), "--public-key",
                                           FormatPublicKey(key)};
  auto run = [&](std::vector<std::string> more) {
    std::vector<std::string> args = verify;
    args.insert(args.end(), more.begin(), more.end());
    return RunTqctl(args);
  };

  // A server without ranges sends a whole file when asked for one byte, so the size has to be
  // learned in another way. The report must be the same on both.
  for (bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "a server of ranges" : "a server without ranges");
    server_.ServeRanges(ranges);
    server_.TakeServed();
    ToolRun good = run({});
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_NE(good.out.find("\nsignature   by a release key\n"
                            "ok          Tarnquill.dll (4 B, and its chunk index)\n"
                            "ok          data/big.mpq (2.9 KiB, and its chunk index)\n"
                            "ok          empty.bin (0 B, and its chunk index)\n"
                            "all 3 file(s) answer with their listed size\n"),
              std::string::npos)
        << good.out;
    // Only the manifest, its signature and a byte of each: nothing is downloaded.
    if (ranges) {
      // The large file alone has 3,000 bytes, so staying below that with the manifest, the
      // signature and the indexes included shows that it was not downloaded.
      EXPECT_LT(server_.TakeServed(), 3000u);
    }
  }
  server_.ServeRanges(true);
  EXPECT_EQ(run({"--deep"}).exitCode, 0);

  // The same size and other bytes: only a deep look sees it.
  const std::string big = JoinPath({release_, "data/big.mpq"});
  // Other content at the same length. The plain check passes it, as it looks at sizes.
  WriteTestFile(big, std::string(3000, 'y'));
  EXPECT_EQ(run({}).exitCode, 0);
  ToolRun deep = run({"--deep"});
  EXPECT_EQ(deep.exitCode, 1);
  EXPECT_NE(deep.out.find("\nFAILED      data/big.mpq has the SHA-256 " +
                          Sha256Hex(std::string(3000, 'y')) + ", not the listed " +
                          Sha256Hex(std::string(3000, 'x')) + "\n"),
            std::string::npos)
      << deep.out;
  EXPECT_TRUE(deep.out.ends_with("\n1 of 3 file(s) failed\n")) << deep.out;

  // Five bytes where the manifest lists four, and a missing chunk index for another file: two
  // separate faults that the plain check has to find. The large file still has its wrong content
  // and is not among them, since this run is not deep.
  WriteTestFile(JoinPath({release_, "Tarnquill.dll"}), "code!");
  ASSERT_TRUE(fs::Remove(In("www/chunks/empty.bin.chunks")));
  ToolRun broken = run({});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_NE(broken.out.find("\nFAILED      Tarnquill.dll answers with 5 bytes, not the listed 4 "
                            "bytes\n"),
            std::string::npos)
      << broken.out;
  EXPECT_NE(broken.out.find("\nFAILED      chunk index of empty.bin HTTP 404 from " +
                            server_.Url("/chunks/empty.bin.chunks") + "\n"),
            std::string::npos)
      << broken.out;
  // Faults are counted per file, and the report goes on after the first.
  EXPECT_TRUE(broken.out.ends_with("\n2 of 3 file(s) failed\n")) << broken.out;

  // A compressed form that does not answer costs players only bytes, but is reported.
  ASSERT_TRUE(fs::Remove(In("www/chunks/data/big.mpq.frames")));
  ToolRun noFrames = run({});
  EXPECT_NE(noFrames.out.find("\nFAILED      frames of data/big.mpq HTTP 404 from " +
                              server_.Url("/chunks/data/big.mpq.frames") + "\n"),
            std::string::npos)
      << noFrames.out;

  // As a launcher would: a staging launcher refuses it, and so does one of another key.
  ToolRun staging = run({"--channel", "staging"});
  EXPECT_EQ(staging.exitCode, 1);
  EXPECT_EQ(staging.out, "");
  EXPECT_EQ(staging.err,
            "tqctl: manifest is for the \"live\" channel, and this launcher follows the "
            "\"staging\" channel\n");
  ToolRun otherKey = RunTqctl({"verify", server_.Url("/manifest.json"), "--public-key",
                               FormatPublicKey(GeneratePrivateKey().value().publicKey)});
  EXPECT_EQ(otherKey.exitCode, 1);
  EXPECT_TRUE(otherKey.err.starts_with("tqctl: manifest signature does not match any release key"))
      << otherKey.err;
  // verify works on addresses, and a path on the disk is a wrong call, hence the 2.
  EXPECT_EQ(RunTqctl({"verify", manifest_}).exitCode, 2);
}

// A release on its own host and a mirror, each serving the manifest too.
TEST_F(SignedTqctlTest, VerifyChecksEveryManifestAddressAndEveryFormOnEveryHost) {
  // Rows that resemble one another and carry a running number: the text compresses well, which
  // makes sure that both compressed forms and a patch are worth offering.
  std::string old;
  for (int row = 0; old.size() < 120'000; ++row)
    old +=
        "row " + std::to_string(row) + "\tSword of the Realm\t" + std::to_string(row % 97) + "\n";
  std::string big = old;
  // 21 characters take the place of 20, so the new file is one byte longer and everything behind
  // the change is shifted by one.
  big.replace(50'000, 20, "a changed stretch....");
  // The release is built from a folder of its own. The forms are to lie below the served release
  // folder, and tqctl refuses to write them into the folder that it is making the release from.
  const std::string input = In("input"), oldRelease = In("old");
  WriteTestFile(JoinPath({input, "data/big.mpq"}), big);
  WriteTestFile(JoinPath({input, "Tarnquill.dll"}), "code");
  WriteTestFile(JoinPath({oldRelease, "data/big.mpq"}), old);
  const PublicKey key = Keygen("release.key");
  FolderServer mirror(In("mirror"));
  // The copy below creates the release folder but not its parents, so www must be there first.
  ASSERT_TRUE(fs::MkdirAll(served_, 0755));
  std::filesystem::copy(std::filesystem::u8path(input), std::filesystem::u8path(release_),
                        std::filesystem::copy_options::recursive);
  // The chunk indexes and forms lie under the base address, so the mirror holds them too.
  ToolRun made = RunTqctl({"manifest",
                           input,
                           "--base-url",
                           server_.Url("/release"),
                           "--mirror",
                           mirror.Url("/release"),
                           "--chunks",
                           JoinPath({release_, "forms"}),
                           "--chunks-base-url",
                           server_.Url("/release/forms"),
                           "--patch-from",
                           oldRelease,
                           "--compression-level",
                           "3",
                           "--version",
                           "2.0",
                           "--serial",
                           "7",
                           "--expires",
                           kExpires,
                           "--output",
                           manifest_});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  Sign({"release.key"});
  // Copies the whole served folder, so it belongs after the signing; the mirror gets the manifest
  // and its signature along with the files.
  const auto mirrorAll = [&] {
    std::filesystem::remove_all(std::filesystem::u8path(In("mirror")));
    std::filesystem::copy(std::filesystem::u8path(served_), std::filesystem::u8path(In("mirror")),
                          std::filesystem::copy_options::recursive);
  };
  mirrorAll();
  Manifest release;
  ASSERT_TRUE(DecodeJson(fs::ReadFile(manifest_).value(), &release));
  // The second entry, since the capital T of Tarnquill.dll sorts before the d of data.
  const ManifestFile& entry = release.Files[1];
  ASSERT_EQ(entry.Path, "data/big.mpq");
  // The cases below damage each form in turn, so all of them have to exist. Stopping here is
  // clearer than failing on a file that was never made.
  ASSERT_FALSE(entry.Frames.empty());
  ASSERT_FALSE(entry.Zstd.empty());
  ASSERT_EQ(entry.Patches.size(), 1u);

  const std::string primary = server_.Url("/manifest.json"), second = mirror.Url("/manifest.json");
  auto verify = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"verify", primary, second, "--public-key",
                                     FormatPublicKey(key)};
    args.insert(args.end(), more.begin(), more.end());
    return RunTqctl(args);
  };
  ToolRun good = verify({"--deep", "--patch-from", oldRelease});
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("\nok          manifest at " + second +
                          ": the same release\n"
                          "host        " +
                          server_.Url("/release/") +
                          "\n"
                          "ok          Tarnquill.dll (4 B, and its chunk index)\n"
                          "ok          data/big.mpq (" +
                          cli::FormatSize(static_cast<double>(big.size())) +
                          ", and its chunk index)\n"
                          "host        " +
                          mirror.Url("/release/") + "\n"),
            std::string::npos)
      << good.out;
  // Two files on two hosts make four. Forms do not add to the number.
  EXPECT_TRUE(good.out.ends_with("\nall 4 file(s) on 2 hosts have their listed size and SHA-256\n"))
      << good.out;
  // Every form was fetched from each host.
  for (FolderServer* host : {&server_, &mirror}) {
    // The good report alone would not show that the forms were looked at, so the requests of each
    // server are searched for every one of the endings.
    const std::vector<std::string> asked = host->TakeRequested();
    for (const std::string_view form : {".chunks", ".frames", ".zst", ".patch"})
      EXPECT_TRUE(std::ranges::any_of(asked, [&](const std::string& p) {
        return p.ends_with(form);
      })) << form;
  }

  // One changed byte in a form, or other bytes at the mirror, and the deep look names it.
  const std::string forms = JoinPath({release_, "forms", "data"});
  // The patch's file name comes from the manifest: whatever stands after the last slash of its
  // address.
  const std::string patch = entry.Patches[0].URL.substr(entry.Patches[0].URL.rfind('/') + 1);
  // Two cases damage the primary's copy and two the mirror's. The offset picks the byte to change
  // and lies within the file.
  const struct {
    const char* name;
    std::string file;  // Changed in the mirror's copy when it lies under mirror/.
    size_t at;
    std::string failure;
  } spoiled[] = {
      {"the whole stream", JoinPath({In("mirror/release/forms/data"), "big.mpq.zst"}), 40,
       "\nFAILED      zstd form of data/big.mpq"},
      {"the frames file", JoinPath({forms, "big.mpq.frames"}), 40,
       "\nFAILED      frames of data/big.mpq"},
      {"the patch", JoinPath({forms, patch}), 20, "\nFAILED      patch of data/big.mpq from "},
      {"the file on the mirror", In("mirror/release/data/big.mpq"), 1000,
       "\nFAILED      data/big.mpq has the SHA-256 "},
  };
  for (const auto& c : spoiled) {
    SCOPED_TRACE(c.name);
    std::string bytes = fs::ReadFile(c.file).value();
    const std::string kept = bytes;
    // Flips one bit, so the byte is certain to differ while the size stays the same. A check of
    // sizes would miss it, which is why these runs are deep.
    bytes[c.at] = static_cast<char>(bytes[c.at] ^ 0x20);
    WriteTestFile(c.file, bytes);
    ToolRun found = verify({"--deep", "--patch-from", oldRelease});
    EXPECT_EQ(found.exitCode, 1) << found.out;
    EXPECT_NE(found.out.find(c.failure), std::string::npos) << found.out;
    EXPECT_TRUE(found.out.ends_with("\n1 of 4 file(s) on 2 hosts failed\n")) << found.out;
    // Put back before the next case, so that each run has one fault and the count "1 of 4" holds.
    WriteTestFile(c.file, kept);
  }

  // A mirror whose signature is not its manifest's, or whose manifest is another
  // release, is an error that names it (and the first address).
  const std::string text = fs::ReadFile(manifest_).value();
  std::string older = text;
  // Ten characters, the quoted key, the colon and the digit, are replaced by as many. The
  // signature file on the mirror is still that of the newer manifest, so the first thing to fail
  // there is the signature.
  older.replace(older.find("\"serial\":7"), 10, "\"serial\":6");
  older.replace(older.find("\"2.0\""), 5, "\"1.9\"");
  WriteTestFile(In("mirror/manifest.json"), older);
  ToolRun stale = verify({});
  EXPECT_EQ(stale.exitCode, 1) << stale.out;
  EXPECT_NE(stale.out.find("\nFAILED      manifest at " + second +
                           ": manifest signature does not match any release key"),
            std::string::npos)
      << stale.out;
  // Now the older manifest gets a valid signature of its own, as a mirror left behind by an upload
  // would have. The signature passes, and the differences in serial and version have to be
  // reported instead.
  const std::string olderSignature =
      RunTqctl({"sign", In("mirror/manifest.json"), "--key", In("release.key")}).out;
  WriteTestFile(In("mirror/manifest.json.sig"), olderSignature);
  ToolRun differs = verify({});
  EXPECT_EQ(differs.exitCode, 1) << differs.out;
  EXPECT_NE(differs.out.find("\nFAILED      manifest at " + second + " differs from the one at " +
                             primary + ": serial 6, not 7; version 1.9, not 2.0\n"),
            std::string::npos)
      << differs.out;
  // A primary with the signature of the release before (an upload forgotten) is no
  // release either, whatever the mirror holds.
  WriteTestFile(manifest_ + ".sig", olderSignature);
  ToolRun primaryStale = verify({});
  EXPECT_EQ(primaryStale.exitCode, 1) << primaryStale.out;
  EXPECT_NE(primaryStale.out.find("\nFAILED      manifest at " + primary +
                                  ": manifest signature does not match any release key"),
            std::string::npos)
      << primaryStale.out;
  // With a single address there is nothing to compare, and the error comes on standard error as it
  // would in a launcher.
  ToolRun alone = RunTqctl({"verify", primary, "--public-key", FormatPublicKey(key)});
  EXPECT_EQ(alone.exitCode, 1);
  EXPECT_TRUE(alone.err.starts_with("tqctl: manifest signature does not match any release key"))
      << alone.err;
}

// A release that nears its expiry can be renewed without its files: the manifest is written again
// with a higher serial and a later time, and everything else has to stay the same to the byte.
// Anything that would be lost in rewriting makes renew refuse.
TEST_F(SignedTqctlTest, RenewGivesTheSameReleaseANewSerialAndExpiry) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  WriteTestFile(news_, R"([{"date": "d", "title": "t", "summary": "s"}])");
  const PublicKey key = Keygen("release.key");
  const std::string text = PublishSigned({"--serial", "7", "--news", news_}, {"release.key"});
  MakeGameFolder(game_);
  ASSERT_EQ(UpdateWith(key).exitCode, 0);

  // Renewed in place, byte for byte the same release but for its serial and expiry.
  ToolRun renewed = RunTqctl({"renew", manifest_, "--serial", "8", "--expires",
                              "2100-01-01T00:00:00Z", "--output", manifest_});
  ASSERT_EQ(renewed.exitCode, 0) << renewed.err;
  EXPECT_EQ(renewed.out, "");
  // The expected text is made by replacing the two values in the old one. Comparing it whole shows
  // that no other byte moved, neither the order of the keys nor the layout.
  std::string expected = text;
  expected.replace(expected.find("\"serial\":7"), 10, "\"serial\":8");
  expected.replace(expected.find(kExpires), 20, "2100-01-01T00:00:00Z");
  EXPECT_EQ(fs::ReadFile(manifest_).value(), expected);
  // Until it is signed again, launchers refuse it; then they take it.
  EXPECT_EQ(UpdateWith(key).exitCode, 1);
  Sign({"release.key"});
  ToolRun update = UpdateWith(key);
  EXPECT_EQ(update.exitCode, 0) << update.err;
  EXPECT_EQ(ResultOf(update).Message, "Up to date (v2.0).");

  std::string newer = expected;
  // Adds an entry this tqctl does not know. Reading and writing the manifest again would drop it,
  // and the refusal has to name the key.
  newer.insert(newer.find("\"news\""), "\"someday\":{\"version\":\"9\"},\n");
  WriteTestFile(In("newer.json"), newer);
  // By now manifest_ carries serial 8, so asking for 8 again is not an increase. The other cases
  // are an expiry in the past, the unknown entry and a file that is no manifest at all.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"renew", manifest_, "--serial", "8", "--expires", "2100-01-01T00:00:00Z"},
       "tqctl: manifest " + manifest_ +
           ": --serial 8 is not above the manifest's serial 8; launchers that accepted it would "
           "refuse the renewed release\n"},
      {{"renew", manifest_, "--serial", "9", "--expires", "2001-01-01T00:00:00Z"},
       "tqctl: --expires 2001-01-01T00:00:00Z has passed already; launchers refuse a manifest "
       "after its expiry time\n"},
      {{"renew", In("newer.json"), "--serial", "9", "--expires", "2100-01-01T00:00:00Z"},
       "tqctl: manifest " + In("newer.json") +
           ": renewing would change its \"someday\" (it holds what this tqctl does not write "
           "back as it is; renew it with the newest tqctl, or publish the release again)\n"},
      {{"renew", news_, "--serial", "9", "--expires", "2100-01-01T00:00:00Z"},
       "tqctl: manifest " + news_ + ": "},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolRun run = RunTqctl(c.args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
  }
}

// Follows a new build of the launcher, carried in the mod's manifest, through every command that
// handles it: publish, inspect, verify and renew. After that come the calls that have to be
// refused because launchers could not take the result.
TEST_F(SignedTqctlTest, ALauncherEntryIsPublishedInspectedVerifiedAndRenewed) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  const std::string launcher = In("www/launcher");
  // Programs as small as they come: the Linux ones run and answer 0.2.0.
  const std::string linuxLauncher = test::LinuxProgram("0.2.0\n");
  const std::string linuxTqctl = test::LinuxProgram("tqctl 0.2.0\n");
  const std::string windowsLauncher = test::WindowsProgram(0, 2, 0);
  // The folder names below the launcher folder are the platforms, and each file belongs to the one
  // it lies under.
  for (const auto& [path, bytes] : {std::pair{"linux-x64/tarnquill-launcher", linuxLauncher},
                                    {"linux-x64/tqctl", linuxTqctl},
                                    {"windows-x64/tarnquill-launcher.exe", windowsLauncher}}) {
    WriteTestFile(JoinPath({launcher, path}), bytes);
    // The programs have to be executable, since tqctl runs the Linux ones to ask for their
    // version.
    ASSERT_TRUE(fs::SetPermissions(JoinPath({launcher, path}), 0755));
  }
  const PublicKey key = Keygen("release.key");
  const std::vector<std::string> launcherOptions = {
      "--launcher",          launcher,
      "--launcher-version",  "0.2.0",
      "--launcher-base-url", server_.Url("/launcher")};
  std::vector<std::string> publish = {"manifest",  release_, "--base-url", server_.Url("/release"),
                                      "--version", "2.0",    "--serial",   "3",
                                      "--expires", kExpires, "--output",   manifest_};
  publish.insert(publish.end(), launcherOptions.begin(), launcherOptions.end());
  ToolRun made = RunTqctl(publish);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_NE(made.err.find(", launcher 0.2.0 (linux-x64: 2 file(s), windows-x64: 1 file(s))\n"),
            std::string::npos)
      << made.err;
  Sign({"release.key"});
  const std::string text = fs::ReadFile(manifest_).value();
  Manifest m;
  ASSERT_TRUE(DecodeJson(text, &m));
  // Builds the entry the manifest should have: the bare file name, the full address with the
  // platform in it, and the hash and size of the bytes written above.
  auto entry = [&](const std::string& path, const std::string& content) {
    return ManifestFile{BaseName(path), server_.Url("/launcher/" + path), Sha256Hex(content),
                        static_cast<int64_t>(content.size())};
  };
  EXPECT_EQ(m.Launcher,
            (LauncherRelease{"0.2.0",
                             {{"linux-x64",
                               {entry("linux-x64/tarnquill-launcher", linuxLauncher),
                                entry("linux-x64/tqctl", linuxTqctl)}},
                              {"windows-x64",
                               {entry("windows-x64/tarnquill-launcher.exe", windowsLauncher)}}}}));
  EXPECT_EQ(m.Files.size(), 1u);  // The launcher's files are none of the mod's.

  ToolRun shown = RunTqctl({"inspect", manifest_, "--public-key", FormatPublicKey(key)});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  // The two Linux programs add up, 162 and 168 making 330.
  EXPECT_NE(shown.out.find("launcher    v0.2.0: linux-x64 2 files (330 B), windows-x64 1 file "
                           "(248 B)\n"
                           "  linux-x64/tarnquill-launcher             162 B\n"
                           "  linux-x64/tqctl                          168 B\n"
                           "  windows-x64/tarnquill-launcher.exe       248 B\n"),
            std::string::npos)
      << shown.out;

  ToolRun verified =
      RunTqctl({"verify", server_.Url("/manifest.json"), "--public-key", FormatPublicKey(key)});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("ok          launcher linux-x64/tqctl (168 B)\n"), std::string::npos)
      << verified.out;
  // The mod's one file and the three of the launcher, all counted together.
  EXPECT_TRUE(verified.out.ends_with("all 4 file(s) answer with their listed size\n"))
      << verified.out;
  ASSERT_TRUE(fs::Remove(JoinPath({launcher, "windows-x64/tarnquill-launcher.exe"})));
  ToolRun broken =
      RunTqctl({"verify", server_.Url("/manifest.json"), "--public-key", FormatPublicKey(key)});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_TRUE(broken.out.ends_with("1 of 4 file(s) failed\n")) << broken.out;
  // Put back, because the cases below publish from this folder again.
  WriteTestFile(JoinPath({launcher, "windows-x64/tarnquill-launcher.exe"}), windowsLauncher);

  // Renewed, the entry comes through as it was.
  ToolRun renewed = RunTqctl({"renew", manifest_, "--serial", "4", "--expires", kExpires});
  ASSERT_EQ(renewed.exitCode, 0) << renewed.err;
  std::string expected = text;
  expected.replace(expected.find("\"serial\":3"), 10, "\"serial\":4");
  // Compared as text: the renewal may change the serial and nothing else, the launcher's entry
  // included.
  EXPECT_EQ(renewed.out, expected);

  // What no launcher could take is refused before anything is written.
  const std::string base = server_.Url("/release");
  const std::vector<std::string> plain = {"manifest", release_,    "--base-url",
                                          base,       "--version", "2.0"};
  // Adds options to a call that is complete and would succeed by itself, so each refusal is due to
  // what is added.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = plain;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The codes follow the kind of mistake: 2 where the options do not fit together or do not parse,
  // 1 where the call is well formed and the files or folders are wrong. The case with 0 shows that
  // the same launcher may be carried along from release to release.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string error;
  } refused[] = {
      {with({"--launcher", launcher}), 2, "tqctl: --launcher and --launcher-version go together\n"},
      {with({"--launcher", launcher, "--launcher-version", "0.2.0"}), 2,
       "tqctl: --launcher-version and --launcher-base-url go together\n"},
      {with(
           {"--launcher", launcher, "--launcher-version", "0.2-beta", "--launcher-base-url", base}),
       2, "tqctl: --launcher-version: launcher version \"0.2-beta\" is no dotted whole numbers"},
      {with({"--launcher", JoinPath({release_, "launcher"}), "--launcher-version", "0.2.0",
             "--launcher-base-url", base}),
       1,
       "tqctl: --launcher " + JoinPath({release_, "launcher"}) +
           " lies inside the release folder " + release_},
      {with({"--output", JoinPath({launcher, "linux-x64", "m.json"}), "--launcher", launcher,
             "--launcher-version", "0.2.0", "--launcher-base-url", base}),
       1,
       "tqctl: --output " + JoinPath({launcher, "linux-x64", "m.json"}) +
           " lies inside the launcher folder " + launcher +
           "; the next publish would ship what is written there to every launcher"},
      {with({"--launcher", launcher, "--launcher-version", "0.3.0", "--launcher-base-url", base}),
       1,
       // The Linux programs are asked only where they run.
       NativePathStyle() == PathStyle::Posix
           ? "tqctl: launcher file linux-x64/tarnquill-launcher answers version \"0.2.0\" to "
             "--version, not 0.3.0; build it as 0.3.0 or give --launcher-version 0.2.0"
           : "tqctl: launcher file windows-x64/tarnquill-launcher.exe says version 0.2.0.0 in its "
             "version resource, not 0.3.0"},
      // The same entry again, carried over to the next release, is no new launcher.
      {with({"--launcher", launcher, "--launcher-version", "0.2.0", "--launcher-base-url",
             server_.Url("/launcher"), "--previous", manifest_}),
       0, ""},
      {with({"--launcher", launcher, "--launcher-version", "0.2", "--launcher-base-url", base,
             "--previous", In("older.json")}),
       1,
       "tqctl: --launcher-version 0.2 is not above the launcher version 0.2.0 of the previous "
       "manifest " +
           In("older.json") + "; launchers that took it would never take this launcher"},
  };
  // The last release offered the same version with other files.
  {
    // Keeps the launcher's version and changes the hash of one of its files. Launchers on 0.2.0
    // would not take another 0.2.0, so different files need a higher version; "0.2" counts as the
    // same as 0.2.0 and is refused. The file is written before the loop that refers to it.
    Manifest older = m;
    older.Launcher.Platforms[0].Files[0].SHA256 = std::string(64, 'a');
    WriteTestFile(In("older.json"), ToJson(older));
  }
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolRun run = RunTqctl(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    if (c.exitCode != 0) {
      EXPECT_EQ(run.out, "");
      // Notes may come first, such as that the Linux programs are not run on Windows.
      EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
  }
  EXPECT_FALSE(fs::Exists(JoinPath({launcher, "linux-x64", "m.json"})));
  // A launcher file inside the launcher's own staging folder would be moved, then
  // deleted, by the swap itself.
  const std::string staged = JoinPath({launcher, "linux-x64", ".tq-launcher-update/old/tqctl"});
  // A file inside the folder that the launcher uses while it replaces itself. That path is
  // reserved, and a release listing it has to be turned down.
  WriteTestFile(staged, "old tqctl");
  ToolRun intoStaging = RunTqctl(with(launcherOptions));
  EXPECT_EQ(intoStaging.exitCode, 1);
  EXPECT_EQ(intoStaging.err,
            "tqctl: launcher files for linux-x64: release file \".tq-launcher-update/old/tqctl\": "
            "manifest path is reserved for the launcher: \".tq-launcher-update/old/tqctl\"\n");
  // Removed so that the last call differs from the refused one by nothing else.
  std::filesystem::remove_all(
      std::filesystem::u8path(JoinPath({launcher, "linux-x64", ".tq-launcher-update"})));
  // Unsigned, the entry only tells players of the new launcher, and tqctl says so.
  ToolRun withoutKey = RunTqctl(with(launcherOptions));
  EXPECT_EQ(withoutKey.exitCode, 0) << withoutKey.err;
  EXPECT_NE(withoutKey.err.find("tqctl: note: launchers replace themselves only from a signed "
                                "manifest"),
            std::string::npos)
      << withoutKey.err;
}

// An update can also replace the programs it runs from. The test goes through the conditions one
// at a time: without a key there is only a notice; with a key, but in a folder that is not an
// installation, nothing happens; with a key and beside a launcher, both programs are replaced.
TEST_F(SignedTqctlTest, UpdateReplacesTqctlAndTheLauncherBesideItWithANewerSignedBuild) {
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  MakeGameFolder(game_);
  // tqctl installed beside the launcher, in a folder that the run replaces.
  const std::string bin = In("bin");
  const std::string tqctl = JoinPath({bin, TQCTL_NAME});
  const std::string launcher = JoinPath({bin, test::ProgramFileName("tarnquill-launcher")});
  ASSERT_TRUE(fs::MkdirAll(bin, 0755));
  // A copy, because the run overwrites its own program file. The built tqctl must stay as it is
  // for the other tests.
  std::filesystem::copy_file(std::filesystem::u8path(TqctlPath()), std::filesystem::u8path(tqctl));
  WriteTestFile(launcher, "the old window launcher");
  // The bytes of tqctl before any update, for telling later whether it was left alone.
  const std::string before = fs::ReadFile(tqctl).value();
  // The new programs are the stand-in, which answers the version it is told.
  const std::string newProgram = ReadWhole(test::StandInLauncher());
  const std::string build = JoinPath({In("www/launcher"), kLauncherPlatform});
  WriteTestFile(JoinPath({build, TQCTL_NAME}), newProgram);
  WriteTestFile(JoinPath({build, BaseName(launcher)}), newProgram);
  ASSERT_TRUE(fs::SetPermissions(JoinPath({build, BaseName(launcher)}), 0755));
  ASSERT_TRUE(fs::SetPermissions(JoinPath({build, TQCTL_NAME}), 0755));
  const PublicKey key = Keygen("release.key");
  // Version 9999.0 is far above the 0.1.0 this build reports, so it counts as newer. The build has
  // files for the platform of the test alone, which the last option permits.
  PublishSigned({"--serial", "3", "--launcher", In("www/launcher"), "--launcher-version", "9999.0",
                 "--launcher-base-url", server_.Url("/launcher"), "--allow-missing-platform"},
                {"release.key"});
  // Takes the program to run, since the outcome depends on the folder that tqctl lies in.
  auto update = [&](const std::string& program, std::vector<std::string> more) {
    std::vector<std::string> args = UpdateArgs(game_);
    args.insert(args.end(), more.begin(), more.end());
    return test::RunChild(program, args, kNoOverride);
  };

  // Without a release key it only says where the new launcher is.
  ToolRun withoutKey = update(tqctl, {});
  ASSERT_EQ(withoutKey.exitCode, 0) << withoutKey.err;
  EXPECT_EQ(ResultOf(withoutKey).LauncherNotice,
            "Launcher v9999.0 is available: get it from " + std::string(kWebsiteURL));
  EXPECT_NE(withoutKey.err.find("\ntqctl: Launcher v9999.0 is available: get it from "),
            std::string::npos)
      << withoutKey.err;
  EXPECT_EQ(fs::ReadFile(tqctl).value(), before);

  // Where tqctl was not installed beside a launcher, or lies in a build tree, it leaves
  // its folder alone.
  const std::string alone = In("alone");
  const std::string tree = In("build/tools");
  for (const std::string& dir : {alone, tree}) {
    SCOPED_TRACE(dir);
    ASSERT_TRUE(fs::MkdirAll(dir, 0755));
    const std::string other = JoinPath({dir, TQCTL_NAME});
    std::filesystem::copy_file(std::filesystem::u8path(TqctlPath()),
                               std::filesystem::u8path(other));
    if (dir == tree) {
      WriteTestFile(JoinPath({dir, BaseName(launcher)}), "a launcher the build made");
      WriteTestFile(In("build/CMakeCache.txt"), "");
    }
    ToolRun run = update(other, {"--public-key", FormatPublicKey(key)});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ResultOf(run).LauncherVersion, "");
    EXPECT_EQ(fs::ReadFile(other).value(), before);
    // The working folder of the replacement must not have been created either, so it was not even
    // begun.
    EXPECT_FALSE(fs::Exists(JoinPath({dir, ".tq-launcher-update"})));
  }

  ToolRun withKey = update(tqctl, {"--public-key", FormatPublicKey(key)});
  ASSERT_EQ(withKey.exitCode, 0) << withKey.err;
  const ActionResult r = ResultOf(withKey);
  EXPECT_EQ(r.LauncherVersion, "9999.0");
  // One message for both results: nothing to do for the mod, and the launcher replaced.
  EXPECT_EQ(r.Message, "Up to date (v2.0). Launcher updated to v9999.0.");
  EXPECT_NE(withKey.err.find("tqctl: replaced the launcher's files in " + bin +
                             " with version 9999.0; this run is complete, and the next start "
                             "runs the new version\n"),
            std::string::npos)
      << withKey.err;
  EXPECT_EQ(ReadWhole(launcher), newProgram);
  EXPECT_EQ(ReadWhole(tqctl), newProgram);
  // The swap is over: both programs answered in place, and nothing of it is left but,
  // on Windows, the file of the tqctl that ran, until a later start.
  EXPECT_FALSE(fs::Exists(JoinPath({bin, ".tq-launcher-update", "swap.json"})));
  if (NativePathStyle() == PathStyle::Posix) {
    EXPECT_FALSE(fs::Exists(JoinPath({bin, ".tq-launcher-update"})));
  }
  // Starts the program at the old place to show that what lies there now can run and is the new
  // version.
  ToolRun started = test::RunChild(tqctl, {"--version"});
  EXPECT_EQ(started.exitCode, 0) << started.err;
  EXPECT_EQ(TrimSpace(started.out), "9999.0");
}

// A site folder served as its host serves it, published into with tqctl publish.
class PublishTest : public SignedTqctlTest {
 protected:
  // Hides the Publish of the base class, so in these tests the name means the command tqctl
  // publish. The key is part of every call, so Keygen("release.key") has to come first.
  ToolRun Publish(std::vector<std::string> args, const test::ChildOptions& options = {}) {
    args.insert(args.begin(), {"publish", site_, "--key", In("release.key")});
    return RunTqctl(args, options);
  }
  // Lies below the served folder, so the site's address is that of the server followed by /site.
  std::string site_ = JoinPath({served_, "site"});
};

// tqctl publish does in one step what other tests do in several: it writes the files, forms,
// manifest and signature into the site folder and prints the order of the upload. Two releases are
// published, and a player follows from one to the other.
TEST_F(PublishTest, WritesTheSiteSaysWhatToUploadInWhichOrderAndLaunchersTakeIt) {
  const PublicKey key = Keygen("release.key");
  WriteTestFile(JoinPath({release_, "Tarnquill.dll"}), "code");
  WriteTestFile(JoinPath({release_, "data/armor.txt"}), std::string(5000, 'a'));
  ToolRun first =
      Publish({"--release", release_, "--version", "1.0", "--base-url", server_.Url("/site")});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("published   1.0, serial 1 on the \"live\" channel, expires "))
      << first.out;
  // The numbers per folder add up to the total: 2, 3, 2 and 2 make 9. The files come first and the
  // manifest last, so a player who sees the new manifest finds everything it refers to.
  EXPECT_NE(first.out.find(
                "\nupload      to every host, in this order:\n"
                "  1. 9 new file(s) in files/1.0/ (2) forms/1.0/ (3) history/live/ (2) packs/ (2)\n"
                "  2. manifest.json.sig\n"
                "  3. manifest.json, a few seconds later\n"),
            std::string::npos)
      << first.out;
  MakeGameFolder(game_);
  // UpdateArgs has given an address already, at which nothing is served in this test. This one
  // comes later on the line and takes its place.
  const std::vector<std::string> fromSite = {"--manifest-url", server_.Url("/site/manifest.json")};
  ToolRun installed = UpdateWith(key, fromSite);
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(ResultOf(installed).Version, "1.0");

  // The next one names what a player on the first fetches, and replaces the changed file.
  WriteTestFile(JoinPath({release_, "data/armor.txt"}), std::string(4000, 'a') + "b");
  // No base address this time: it is known from the release published before. The serial is not
  // given in either call.
  ToolRun second = Publish({"--release", release_, "--version", "1.1"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(
      second.out.find("\nreplaces    1.0 (serial 1); 0 file(s) removed from players' folders\n"),
      std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("\nfetches     from 1.0: "), std::string::npos) << second.out;
  ToolRun updated = UpdateWith(key, fromSite);
  ASSERT_EQ(updated.exitCode, 0) << updated.err;
  EXPECT_EQ(ResultOf(updated).Version, "1.1");
  EXPECT_EQ(fs::ReadFile(JoinPath({game_, "TarnquillD2", "data", "armor.txt"})).value(),
            std::string(4000, 'a') + "b");
}

// Each mistake the publishing walkthrough made: an error that names the fix, or a
// warning where a team may mean it.
TEST_F(PublishTest, EveryGuardRailStopsOrWarnsWithTheFix) {
  const PublicKey key = Keygen("release.key");
  WriteTestFile(JoinPath({release_, "a.txt"}), "alpha");
  ASSERT_EQ(Publish({"--release", release_, "--version", "1.0", "--base-url", server_.Url("/site")})
                .exitCode,
            0);
  const auto now = CurrentUtcSecond();
  // Must still lie ahead when its case runs, since an expiry that has passed is refused outright
  // and gives no warning. That case is the first in the table.
  const std::string soon = FormatUtcTime(now + std::chrono::minutes(2));
  const std::string farAway = FormatUtcTime(now + std::chrono::hours(24 * 365 * 70));
  // 80 hours are three days and eight hours, so "in 3 days" remains right however long the test
  // takes to get there.
  const std::string inThreeDays = FormatUtcTime(now + std::chrono::hours(80));
  const std::string manifestArgs[] = {"manifest",   release_,    "--base-url",
                                      "http://h/r", "--version", "2"};
  const auto manifestWith = [&](std::vector<std::string> more) {
    std::vector<std::string> args(std::begin(manifestArgs), std::end(manifestArgs));
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // A signed release served to inspect and verify, expiring in three days.
  ToolRun served =
      RunTqctl({"manifest", release_, "--base-url", server_.Url("/release"), "--version", "2",
                "--serial", "1", "--expires", inThreeDays, "--output", manifest_});
  ASSERT_EQ(served.exitCode, 0) << served.err;
  Sign({"release.key"});
  // Inputs for the cases: a manifest without a serial, a launcher's settings file that is valid
  // JSON but no manifest, a manifest with a serial and no signature, and a release folder with
  // other content.
  WriteTestFile(In("unserialed.json"), R"({"version": "1", "files": []})");
  WriteTestFile(In("settings.json"), R"({"d2Dir": "C:\\Games", "skipToBnet": true})");
  WriteTestFile(In("unsigned.json"), R"({"version": "1", "serial": 1, "files": []})");
  WriteTestFile(In("other/a.txt"), "other content");
  const std::string pub = FormatPublicKey(key);
  // Points PATH at a folder that does not exist, so rclone is not found even on a machine that has
  // it.
  const test::ChildOptions noRclone = {.env = {{"PATH", In("empty-path")}}};

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string said;  // On standard error.
    // Empty for nearly all cases; the one about rclone sets it.
    test::ChildOptions options = {};
  };
  const Case cases[] = {
      {"an expiry two minutes away", manifestWith({"--serial", "1", "--expires", soon}), 0,
       "tqctl: warning: --expires " + soon + ": the release expires in under a week"},
      {"an expiry seventy years away", manifestWith({"--serial", "1", "--expires", farAway}), 0,
       "the release expires in more than two years"},
      {"a release without --previous", manifestWith({"--serial", "5", "--expires", inThreeDays}), 0,
       "tqctl: warning: no --previous: the serial is not checked"},
      {"signing a file that is no manifest",
       {"sign", In("settings.json"), "--key", In("release.key")},
       1,
       "is no release manifest (it has no version); sign the manifest that"},
      {"signing what is no JSON",
       {"sign", In("release.key"), "--key", In("release.key")},
       1,
       "is no release manifest (invalid manifest JSON: "},
      {"signing a manifest without a serial",
       {"sign", In("unserialed.json"), "--key", In("release.key")},
       1,
       "has no serial, and launchers with release keys refuse a signed manifest without one; "
       "write it with tqctl manifest --serial N --expires TIME (or give --allow-no-serial"},
      {"... unless asked to",
       {"sign", In("unserialed.json"), "--key", In("release.key"), "--allow-no-serial"},
       0,
       "tqctl: signed "},
      {"inspecting a release no key signed",
       {"inspect", In("unsigned.json"), "--public-key", pub},
       1,
       "tqctl: no trusted key signed this release"},
      {"inspecting a release that expires within 14 days",
       {"inspect", manifest_, "--public-key", pub},
       0,
       "tqctl: warning: the release expires in 3 days"},
      {"verifying without a key",
       {"verify", server_.Url("/manifest.json")},
       1,
       "tqctl: no trusted key signed this release: its signature was not checked (give "
       "--public-key)"},
      {"verifying a release that expires within 14 days",
       {"verify", server_.Url("/manifest.json"), "--public-key", pub},
       0,
       "tqctl: warning: the release expires in 3 days"},
      {"publishing an expiry under a week",
       {"publish", site_, "--key", In("release.key"), "--release", release_, "--version", "1.1",
        "--expires-in", "2h"},
       0,
       "tqctl: warning: the release expires in under a week"},
      {"publishing an expiry over two years",
       {"publish", site_, "--key", In("release.key"), "--release", release_, "--version", "1.2",
        "--expires-in", "800d"},
       0,
       "tqctl: warning: the release expires in more than two years"},
      {"publishing a published version with other content",
       {"publish", site_, "--key", In("release.key"), "--release", In("other"), "--version", "1.0"},
       1,
       "version 1.0 is published already with other content; give this release a new version"},
      {"publishing a first release without its address",
       {"publish", In("new-site"), "--key", In("release.key"), "--release", release_, "--version",
        "1.0"},
       1,
       "give --base-url, the address the site folder is served under"},
      {"one --upload for two hosts",
       {"publish", site_, "--key", In("release.key"), "--release", release_, "--version", "1.3",
        "--mirror", "http://m.example/site", "--upload", "a:site"},
       1,
       "give one --upload per host, in the order of the base address and the mirrors"},
      {"--upload without rclone",
       {"publish", site_, "--key", In("release.key"), "--release", release_, "--version", "1.3",
        "--upload", "a:site"},
       1,
       "--upload needs rclone, which is not on PATH (Debian: apt install rclone)",
       noRclone},
      {"a rollback with nothing before the live release",
       {"publish", In("first-only"), "--key", In("release.key"), "--rollback"},
       1,
       "nothing to roll back"},
      {"a release and a rollback at once",
       {"publish", site_, "--key", In("release.key"), "--release", release_, "--version", "1.4",
        "--rollback"},
       2,
       "publish takes --release DIR (a new release) or --rollback, not both"},
  };
  // A second site with a single release, so that a rollback there has nothing to go back to. It is
  // separate because the main site collects releases as the cases run.
  ASSERT_EQ(RunTqctl({"publish", In("first-only"), "--key", In("release.key"), "--release",
                      release_, "--version", "1.0", "--base-url", server_.Url("/first-only")})
                .exitCode,
            0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run = RunTqctl(c.args, c.options);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // Searched for anywhere in standard error, because the message may stand between the command's
    // usual notes.
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace tq
