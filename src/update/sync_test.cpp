#include "update/sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "update/progress.h"
#include "update/staged_file.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using test::RawHttpServer;
using test::ServerConn;
using test::ServerRequest;

class SyncFilesTest : public ::testing::Test {
 protected:
  SyncFilesTest()
      : server_([this](const ServerRequest& req, ServerConn& conn) {
          std::function<void(const std::string&)> hook;
          {
            std::lock_guard lock(mu_);
            hook = onRequest_;
          }
          if (hook) hook(req.target);
          std::lock_guard lock(mu_);
          requested_.push_back(req.target);
          auto it = files_.find(Unescape(req.target));
          if (it == files_.end()) return conn.Respond(404, "no");
          conn.Respond(200, it->second);
        }) {}

  // A backslash is no character of an address: it goes escaped (clients differ in
  // what they make of a bare one) and the server takes the escape back.
  static std::string Escape(const std::string& path) {
    // Only the backslash is escaped, "a\b.txt" becoming "a%5Cb.txt"; other characters go into the
    // address unchanged, so test paths must be valid there already.
    std::string out;
    for (char c : path) out += c == '\\' ? std::string("%5C") : std::string(1, c);
    return out;
  }
  static std::string Unescape(std::string target) {
    // Each replacement shortens the text by two characters and cannot form a new "%5C", so
    // searching again from the start comes to an end.
    for (size_t at; (at = target.find("%5C")) != std::string::npos;) target.replace(at, 3, "\\");
    return target;
  }

  ManifestFile Serve(const std::string& path, const std::string& content) {
    std::lock_guard lock(mu_);
    files_["/files/" + path] = content;
    return ManifestFile{path, server_.Url("/files/" + Escape(path)), Digest(content),
                        static_cast<int64_t>(content.size())};
  }
  std::vector<std::string> Requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }
  void SetOnRequest(std::function<void(const std::string& target)> hook) {
    std::lock_guard lock(mu_);
    onRequest_ = std::move(hook);
  }

  // Runs with the fixture's client and adds the events to those already collected. With `parallel`
  // at 1 each file is fetched at its turn, which the tests need when they count exact requests
  // after a failure.
  Result<UpdateSummary> Sync(const Manifest& manifest, const CancelContext* ctx = nullptr,
                             int parallel = kDefaultParallelDownloads) {
    return SyncFiles(ctx ? *ctx : ctx_, client_, modDir_, &manifest,
                     [this](ProgressEvent e) { events_.push_back(std::move(e)); },
                     {.parallel = parallel});
  }

  // Puts each event in one line, such as "checking a.dll 0", leaving out the message and the byte
  // counts. That lets a test compare the order of a whole run without depending on them.
  std::vector<std::string> Stages() const {
    std::vector<std::string> out;
    for (const auto& e : events_)
      out.push_back(e.Stage + " " + e.File + " " + std::to_string(e.Percent));
    return out;
  }

  TempDir dir_;
  std::string modDir_ = dir_.path() + "/game/TarnquillD2";
  // Runs before each request is answered, on the server's thread.
  std::function<void(const std::string& target)> onRequest_;
  std::vector<ProgressEvent> events_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requested_;
  RawHttpServer server_;
  std::shared_ptr<HttpClient> client_ = NewHttpClient({.timeout = 30s, .caFile = {}});
  CancelContext ctx_;
};

// The null check comes before the folder is made and before a run exists to report anything, hence
// no folder and no "error" event.
TEST_F(SyncFilesTest, WithoutAManifestFailsBeforeCreatingAnything) {
  auto summary =
      SyncFiles(ctx_, client_, modDir_, nullptr, [this](ProgressEvent e) { events_.push_back(e); });
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(), "nil manifest");
  EXPECT_EQ(summary.error().kind(), ErrorKind::Refused);
  EXPECT_FALSE(std::filesystem::exists(modDir_));
  EXPECT_TRUE(events_.empty());
}

// With no files listed the run skips its plan and goes straight to the final step, so "ready" is
// the only event. The mod folder is made before that, whatever the manifest holds.
TEST_F(SyncFilesTest, AnEmptyListCreatesTheFolderAndReportsUpToDate) {
  Manifest manifest{"1.0", "", {}, {}};
  auto summary = Sync(manifest);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(modDir_));
  EXPECT_EQ(*summary, (UpdateSummary{"1.0", {}, {}, true}));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], (ProgressEvent{"ready", "", 0, 0, 100, "Client is up to date."}));
}

TEST_F(SyncFilesTest, CurrentFilesAreCheckedAndNotDownloaded) {
  Write(modDir_ + "/a.dll", "aaa");
  Write(modDir_ + "/data/b.mpq", "bbb");
  Write(modDir_ + "/c.txt", "ccc");
  Write(modDir_ + "/unlisted.txt", "mine");
  // The digest in upper case, listed below with blanks around it: the entry must still count as
  // current, because listed digests are trimmed and lowered before they are compared.
  std::string upper = AsciiLower(Digest("ccc"));
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Manifest manifest{"1.2",
                    "",
                    {},
                    {{"a.dll", server_.Url("/x"), Digest("aaa"), 3},
                     {"data\\b.mpq", server_.Url("/x"), Digest("bbb"), 3},
                     {"c.txt", server_.Url("/x"), "  " + upper + "\t", 3}}};

  auto summary = Sync(manifest);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->UpToDate, (std::vector<std::string>{"a.dll", "data\\b.mpq", "c.txt"}));
  EXPECT_TRUE(summary->Updated.empty());
  EXPECT_TRUE(summary->UpToDateOk);
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[0], (ProgressEvent{"checking", "a.dll", 0, 0, 0, "Checking a.dll..."}));
  // The percentage is the entry's index times 100 divided by the count, rounded down: 0, 33 and 66
  // for three files.
  EXPECT_EQ(events_[1],
            (ProgressEvent{"checking", "data\\b.mpq", 0, 0, 33, "Checking data\\b.mpq..."}));
  EXPECT_EQ(events_[2], (ProgressEvent{"checking", "c.txt", 0, 0, 66, "Checking c.txt..."}));
  EXPECT_EQ(events_[3],
            (ProgressEvent{"ready", "", 0, 0, 100, "Tarnquill Diablo 2 v1.2 is ready to play."}));
  // The entries' address "/x" has nothing behind it, but a request for it would still be recorded,
  // so an empty list shows that none was made.
  EXPECT_TRUE(Requested().empty());
  EXPECT_EQ(ReadWhole(modDir_ + "/unlisted.txt"), "mine");

  // Without a sink the run is the same and nobody hears of it.
  auto quiet = SyncFiles(ctx_, client_, modDir_, &manifest, ProgressSink());
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, *summary);
}

// A file found current before the first download but changed while the files before it
// came in is checked again at its turn, and fetched: with one download at a time and
// with several, by a change of its length or of its bytes alone. One left alone is not
// fetched.
TEST_F(SyncFilesTest, AFileChangedDuringTheRunIsCheckedAgainAtItsTurn) {
  struct Case {
    const char* name;
    std::string changed;  // What b.dll holds once a.dll has been asked for.
  };
  const Case cases[] = {{"another length", "player's b, longer"}, {"same length", "BBB"}};
  for (int parallel : {1, 4}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(parallel) + " at once");
      std::filesystem::remove_all(modDir_);
      Write(modDir_ + "/b.dll", "bbb");
      Write(modDir_ + "/c.dll", "ccc");
      SetOnRequest([&](const std::string& target) {
        if (target != "/files/a.dll") return;
        // A moment later, as an edit comes: a change within the clock's last tick would
        // leave the file's time as it was.
        std::this_thread::sleep_for(30ms);
        Write(modDir_ + "/b.dll", c.changed);
      });
      Manifest manifest{
          "5.0", "", {}, {Serve("a.dll", "aaa"), Serve("b.dll", "bbb"), Serve("c.dll", "ccc")}};
      auto summary = Sync(manifest, nullptr, parallel);
      SetOnRequest(nullptr);
      ASSERT_TRUE(summary) << summary.error().message();
      EXPECT_EQ(summary->Updated, (std::vector<std::string>{"a.dll", "b.dll"}));
      EXPECT_EQ(summary->UpToDate, (std::vector<std::string>{"c.dll"}));
      EXPECT_EQ(ReadWhole(modDir_ + "/b.dll"), "bbb");
      EXPECT_EQ(events_.back().BytesDone, events_.back().BytesToFetch);
    }
  }
}

// The same without any download: files found current one after another are looked at
// again in blocks ahead of their turns, and a block grown old while the run was held up
// (here by a slow progress sink) is looked at anew. A file changed meanwhile is fetched.
TEST_F(SyncFilesTest, AFileChangedWhileTheRunPassesCurrentFilesIsCheckedAgain) {
  std::filesystem::remove_all(modDir_);
  Write(modDir_ + "/a.dll", "aaa");
  Write(modDir_ + "/b.dll", "bbb");
  Write(modDir_ + "/c.dll", "ccc");
  Manifest manifest{
      "5.1", "", {}, {Serve("a.dll", "aaa"), Serve("b.dll", "bbb"), Serve("c.dll", "ccc")}};
  auto summary = SyncFiles(ctx_, client_, modDir_, &manifest,
                           [&](const ProgressEvent& e) {
                             if (e.Stage != "checking" || e.File != "b.dll") return;
                             std::this_thread::sleep_for(30ms);  // Long after a.dll's turn.
                             Write(modDir_ + "/c.dll", "CCC");
                           },
                           {.parallel = 1});
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->UpToDate, (std::vector<std::string>{"a.dll", "b.dll"}));
  EXPECT_EQ(summary->Updated, (std::vector<std::string>{"c.dll"}));
  EXPECT_EQ(ReadWhole(modDir_ + "/c.dll"), "ccc");
}

TEST_F(SyncFilesTest, AFailureInTheMiddleKeepsEarlierFilesAndStopsTheRun) {
  Write(modDir_ + "/c.txt", "untouched");
  Manifest manifest{"2.0",
                    "",
                    {},
                    {Serve("a.dll", "new a"),
                     {"b.dll", server_.Url("/files/missing"), Digest("b"), 1},
                     Serve("c.txt", "new c")}};
  // One file at a time, nothing after the failure is even asked for.
  auto summary = Sync(manifest, nullptr, 1);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(), "downloading b.dll: HTTP 404");
  EXPECT_EQ(ReadWhole(modDir_ + "/a.dll"), "new a");
  EXPECT_EQ(ReadWhole(modDir_ + "/c.txt"), "untouched");
  // The second of three entries starts at 1 * 100 / 3 = 33, where the first one's download ended.
  // An "error" event carries 0 whatever the entry's position.
  EXPECT_EQ(Stages(), (std::vector<std::string>{"checking a.dll 0", "downloading a.dll 33",
                                                "checking b.dll 33", "error b.dll 0"}));
  EXPECT_EQ(events_.back().Message, "downloading b.dll: HTTP 404");
  EXPECT_EQ(Requested(), (std::vector<std::string>{"/files/a.dll", "/files/missing"}));
}

TEST_F(SyncFilesTest, DownloadsMissingAndChangedFilesAndListsEachAsWritten) {
  Write(modDir_ + "/a/b.txt", "stale");
  // Both spellings land on one file with one digest, which is allowed. The first entry replaces
  // the stale copy; the second is then looked at afresh instead of reusing what the plan found, so
  // it ends up under UpToDate.
  ManifestFile backslash = Serve("a\\b.txt", "fresh");
  ManifestFile slash = backslash;
  slash.Path = "a/b.txt";
  Manifest manifest{"3.1", "", {}, {backslash, slash, Serve("new.dll", "brand new")}};
  auto summary = SyncFiles(ctx_, nullptr, modDir_, &manifest, ProgressSink());  // Its own client.
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->Updated, (std::vector<std::string>{"a\\b.txt", "new.dll"}));
  EXPECT_EQ(summary->UpToDate, (std::vector<std::string>{"a/b.txt"}));
  EXPECT_EQ(ReadWhole(modDir_ + "/a/b.txt"), "fresh");
  EXPECT_EQ(ReadWhole(modDir_ + "/new.dll"), "brand new");
}

// The run's events carry what it has to fetch, found before the first byte, and how much
// of it is in: a current file and a second entry for one file add nothing, and so do
// the entries from the first one the run refuses on.
TEST_F(SyncFilesTest, EventsCarryTheBytesOfTheFilesTheRunFetches) {
  const std::string big(300'000, 'b');  // Several pieces, so several "downloading" events.
  for (int parallel : {1, 4}) {
    SCOPED_TRACE(parallel);
    std::filesystem::remove_all(modDir_);
    events_.clear();
    Write(modDir_ + "/current.dll", "current");
    ManifestFile small = Serve("small.dll", "small");
    Manifest manifest{
        "4.0", "", {}, {Serve("current.dll", "current"), Serve("big.bin", big), small, small}};
    auto summary = Sync(manifest, nullptr, parallel);
    ASSERT_TRUE(summary) << summary.error().message();
    // Only big.bin and the first small.dll count. The 7 bytes of current.dll are already there,
    // and the second small.dll entry lands on a file the plan has already seen.
    const int64_t toFetch = 300'000 + 5;
    ASSERT_FALSE(events_.empty());
    int64_t done = 0;
    for (const ProgressEvent& e : events_) {
      SCOPED_TRACE(e.Stage + " " + e.File);
      EXPECT_EQ(e.BytesToFetch, toFetch);
      // The count may stand still between events but must not fall, with one download at a time as
      // with four.
      EXPECT_GE(e.BytesDone, done);
      done = e.BytesDone;
    }
    EXPECT_EQ(events_.front().BytesDone, 0);
    EXPECT_EQ(events_.back().Stage, "ready");
    // The run adds a file's full listed size once it is installed, so the total is reached even if
    // the last "downloading" event showed less.
    EXPECT_EQ(events_.back().BytesDone, toFetch);

    // Once everything is current, the run has nothing to fetch and says nothing of it.
    events_.clear();
    ASSERT_TRUE(Sync(manifest, nullptr, parallel));
    for (const ProgressEvent& e : events_)
      EXPECT_EQ(std::pair(e.BytesDone, e.BytesToFetch), std::pair(int64_t{0}, int64_t{0}));
  }

  // Nothing after a refused entry is fetched, so nothing after it counts.
  std::filesystem::remove_all(modDir_);
  events_.clear();
  // The plan stops counting at "../x.dll", which leaves the 3 bytes of a.dll; the 300,000 bytes of
  // b.dll stay out of the total.
  Manifest refused{
      "4.0", "", {}, {Serve("a.dll", "aaa"), Serve("../x.dll", "x"), Serve("b.dll", big)}};
  ASSERT_FALSE(Sync(refused, nullptr, 1));
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.front().BytesToFetch, 3);
}

// The plan stops quietly at an entry it cannot accept and leaves the error to that entry's turn,
// so the good file before it is still installed.
TEST_F(SyncFilesTest, BadEntriesEndTheRunWhenTheirTurnComes) {
  ManifestFile good = Serve("good.dll", "good");
  struct Case {
    ManifestFile bad;
    std::string error;
    std::vector<std::string> stages;
  } cases[] = {
      {{"x.dll", server_.Url("/x"), std::string(63, 'a'), 0},
       R"(manifest file "x.dll" has invalid SHA-256 ")" + std::string(63, 'a') + "\"",
       {"checking good.dll 0", "downloading good.dll 50"}},
      {{"x.dll", server_.Url("/x"), " abc ", 0},
       R"(manifest file "x.dll" has invalid SHA-256 " abc ")",
       {"checking good.dll 0", "downloading good.dll 50"}},
      {{"../x.dll", server_.Url("/x"), Digest("x"), 0},
       R"(manifest path escapes mod directory: "../x.dll")",
       {"checking good.dll 0", "downloading good.dll 50"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::filesystem::remove_all(modDir_);
    events_.clear();
    auto summary = Sync(Manifest{"1", "", {}, {good, c.bad}});
    ASSERT_FALSE(summary);
    // The message quotes the digest as it was listed, blanks included, not the trimmed text whose
    // length was checked.
    EXPECT_EQ(summary.error().message(), c.error);
    EXPECT_EQ(summary.error().kind(), ErrorKind::Refused);
    // A refused path or digest fails before the entry's "checking" event and adds no "error" event
    // either, so the stages end with the good file.
    EXPECT_EQ(Stages(), c.stages);
    EXPECT_EQ(ReadWhole(modDir_ + "/good.dll"), "good");
  }
}

TEST_F(SyncFilesTest, AReleaseLargerThanTheDiskEndsTheRunBeforeAnyRequest) {
  ManifestFile small = Serve("small.dll", "small");
  ManifestFile huge = Serve("data/huge.mpq", "never asked for");
  huge.Size = int64_t{900} * 1000 * 1000 * 1000 * 1000;  // 900 TB: no test disk holds it.
  auto summary = Sync(Manifest{"1", "", {}, {small, huge}});
  ASSERT_FALSE(summary);
  const std::string& error = summary.error().message();
  const std::string start = "not enough free space in " + modDir_ + ": needs 900 TB, ";
  EXPECT_TRUE(error.starts_with(start) && error.ends_with(" free")) << error;
  EXPECT_EQ(summary.error().kind(), ErrorKind::NotEnoughSpace);
  EXPECT_EQ(Requested(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(modDir_ + "/small.dll"));
}

TEST_F(SyncFilesTest, ADigestThatCannotMatchFailsTheDownloadInLowerCase) {
  ManifestFile file = Serve("x.dll", "content");
  // Both texts have exactly 64 characters, the second as 6 + 58, and only the length is checked up
  // front. They therefore pass as digests and fail once the content has been hashed.
  for (const std::string& digest : {std::string(64, 'Z'), "../../" + std::string(58, 'z')}) {
    SCOPED_TRACE(digest);
    std::filesystem::remove_all(modDir_);
    events_.clear();
    file.SHA256 = digest;
    auto summary = Sync(Manifest{"1", "", {}, {file}});
    ASSERT_FALSE(summary);
    const std::string expected =
        "SHA-256 mismatch for x.dll: expected " + AsciiLower(digest) + ", got " + Digest("content");
    EXPECT_EQ(summary.error().message(), expected);
    ASSERT_FALSE(events_.empty());
    // The run counts the bytes that came, and the file's size as what it fetches.
    EXPECT_EQ(events_.back(), (ProgressEvent{"error", "x.dll", 0, 0, 0, expected, 7, 7}));
    // Nothing is left in the mod folder or above it: the digest text named no file.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
      EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

TEST_F(SyncFilesTest, AnotherDigestFailsTheDownloadInLowerCase) {
  ManifestFile file = Serve("x.dll", "content");
  file.SHA256 = Digest("other");
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. The digits of the digest stay as they are.
  for (char& c : file.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto summary = Sync(Manifest{"1", "", {}, {file}});
  ASSERT_FALSE(summary);
  const std::string expected =
      "SHA-256 mismatch for x.dll: expected " + Digest("other") + ", got " + Digest("content");
  EXPECT_EQ(summary.error().message(), expected);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back(), (ProgressEvent{"error", "x.dll", 0, 0, 0, expected, 7, 7}));
  // Nothing but the mod folder that the run made is left behind.
  EXPECT_EQ(Entries(modDir_), std::vector<std::string>{});
}

TEST_F(SyncFilesTest, ADeadlinePassedWhileHashingFailsOnlyTheFirstDownload) {
  Write(modDir_ + "/a.dll", "aaa");
  // The deadline has passed before either run starts. Checking and hashing local files does not
  // consult it, so a run with nothing to fetch still succeeds.
  auto ctx = CancelContext::WithTimeout(50ms);
  std::this_thread::sleep_for(100ms);  // As if hashing the local files took this long.

  Manifest current{"1", "", {}, {{"a.dll", server_.Url("/x"), Digest("aaa"), 3}}};
  auto ok = Sync(current, &ctx);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->UpToDate, std::vector<std::string>{"a.dll"});

  ManifestFile stale = Serve("b.dll", "bbb");
  // The current a.dll still passes; the failure belongs to b.dll, the first file that needs the
  // network, and no request reaches the server.
  auto late = Sync(Manifest{"1", "", {}, {current.Files[0], stale}}, &ctx);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "downloading b.dll: Get \"" + stale.URL + "\": context deadline exceeded");
  EXPECT_EQ(late.error().kind(), ErrorKind::Timeout);
  EXPECT_TRUE(Requested().empty());
}

TEST_F(SyncFilesTest, RetiredFilesGoOnlyWhileTheyHoldWhatTheirReleaseShipped) {
  // Without listed files the run takes the short way to its final step, which must retire files
  // all the same.
  for (bool withFiles : {true, false}) {
    SCOPED_TRACE(withFiles ? "with files" : "without files");
    std::filesystem::remove_all(modDir_);
    events_.clear();
    Write(modDir_ + "/old.dll", "old");
    Write(modDir_ + "/data/gone.txt", "gone");
    Write(modDir_ + "/changed.dll", "the player's own");
    Write(modDir_ + "/relisted.dll", "same");
    Manifest manifest{"2.0", "", {}, {}};
    // "Relisted.DLL" differs from the retired "relisted.dll" only in letter case. Paths are
    // compared by a folded key, so the retired entry counts as listed again and its file stays.
    if (withFiles) manifest.Files = {Serve("new.dll", "new"), Serve("Relisted.DLL", "same")};
    manifest.Removed = {{"old.dll", Digest("old")},
                        {"data\\gone.txt", " " + AsciiLower(Digest("gone")) + " "},
                        {"changed.dll", Digest("shipped")},
                        {"relisted.dll", Digest("same")},
                        {"never/there.dll", Digest("x")}};
    auto summary = Sync(manifest);
    ASSERT_TRUE(summary) << summary.error().message();
    // A file the release lists again stays, whatever the letter case of its entry.
    std::vector<std::string> removed = {"old.dll", "data\\gone.txt"};
    if (!withFiles) removed.push_back("relisted.dll");
    EXPECT_EQ(summary->Removed, removed);
    EXPECT_FALSE(std::filesystem::exists(modDir_ + "/old.dll"));
    EXPECT_FALSE(std::filesystem::exists(modDir_ + "/data"));  // It held nothing else.
    EXPECT_TRUE(std::filesystem::is_directory(modDir_));
    EXPECT_EQ(ReadWhole(modDir_ + "/changed.dll"), "the player's own");
    EXPECT_EQ(std::filesystem::exists(modDir_ + "/relisted.dll"), withFiles);
    EXPECT_FALSE(std::filesystem::exists(modDir_ + "/never"));
    // Each removal is one "checking" event, after the files and before the last word.
    ASSERT_GE(events_.size(), removed.size() + 1);
    // The last event is "ready" and the removals stand right before it. Without files there are 3
    // removals among 4 events, so the first is at 4 - 3 - 1 = 0.
    const size_t first = events_.size() - removed.size() - 1;
    // What the run fetched is all in before the first removal.
    ProgressEvent removing = events_[first];
    EXPECT_EQ(removing.BytesToFetch > 0, withFiles);
    EXPECT_EQ(removing.BytesDone, removing.BytesToFetch);
    // The byte counts differ between the two rounds and were checked above; clearing them lets one
    // expected event serve both.
    removing.BytesDone = removing.BytesToFetch = 0;
    EXPECT_EQ(removing, (ProgressEvent{"checking", "old.dll", 0, 0, 100, "Removing old.dll..."}));
    for (size_t i = 0; i < removed.size(); ++i)
      EXPECT_EQ(events_[first + i].Message, "Removing " + removed[i] + "...");
    EXPECT_EQ(events_.back().Stage, "ready");
  }
}

// A release made by an older publisher may retire what no launcher may touch: such a
// removal is skipped, and the release completes.
TEST_F(SyncFilesTest, ARetiredPathThatTheRulesRefuseIsSkipped) {
  // The content matches the digest retired below, so it is the path alone that keeps this file
  // from being deleted.
  Write(dir_.path() + "/game/outside.dll", "x");
  Write(modDir_ + "/launcher-config.json", "{}\n");
  Write(modDir_ + "/launcher-state.json", "{}\n");
  // The launcher's own file under another name, as a short name is on Windows.
  std::filesystem::create_hard_link(modDir_ + "/launcher-state.json", modDir_ + "/state.json");
  // The entries fail for different reasons: a path out of the mod folder, a name of the launcher's
  // own, a digest of 3 characters, and an ordinary name that leads to the launcher's state file.
  const RemovedFile cases[] = {
      {"../outside.dll", Digest("x")},
      {"launcher-config.json", Digest("{}\n")},
      {"old.dll", "abc"},
      {"state.json", Digest("{}\n")},
  };
  for (const auto& removed : cases) {
    SCOPED_TRACE(removed.Path);
    events_.clear();
    // The mod folder is not emptied between cases, so a.dll is downloaded in the first and found
    // current in the later ones.
    Manifest manifest{"2.0", "", {}, {Serve("a.dll", "a")}};
    manifest.Removed = {removed};
    auto summary = Sync(manifest);
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_TRUE(summary->Removed.empty());
    EXPECT_EQ(events_.back().Stage, "ready");
    EXPECT_EQ(ReadWhole(dir_.path() + "/game/outside.dll"), "x");
    EXPECT_EQ(ReadWhole(modDir_ + "/launcher-config.json"), "{}\n");
    EXPECT_EQ(ReadWhole(modDir_ + "/state.json"), "{}\n");
    EXPECT_EQ(ReadWhole(modDir_ + "/a.dll"), "a");
  }
}

// What replaces a listed file is never the launcher's own file, whatever its name.
TEST_F(SyncFilesTest, ATargetThatIsTheLaunchersOwnFileIsRefused) {
  Write(modDir_ + "/launcher-state.json", "{\"serial\": 7}\n");
  // A hard link is no symbolic link and its name breaks no path rule; only comparing the identity
  // of the two files shows that they are one.
  std::filesystem::create_hard_link(modDir_ + "/launcher-state.json", modDir_ + "/notes.json");
  auto summary = Sync(Manifest{"2.0", "", {}, {Serve("notes.json", "{\"serial\": 0}\n")}});
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(),
            "installing notes.json: it is one of the launcher's own files");
  EXPECT_EQ(summary.error().kind(), ErrorKind::Refused);
  EXPECT_EQ(ReadWhole(modDir_ + "/launcher-state.json"), "{\"serial\": 7}\n");
  // The refusal comes after the digest is found to differ but before any download, so nothing is
  // fetched for a target that may not be written.
  EXPECT_TRUE(Requested().empty());
}

// Nor when it comes to the target while the file is on its way, after the run found the
// name free.
TEST_F(SyncFilesTest, ATargetThatBecomesTheLaunchersOwnFileMeanwhileIsRefused) {
  for (int parallel : {1, kDefaultParallelDownloads}) {
    SCOPED_TRACE(parallel);
    std::filesystem::remove_all(modDir_);
    Write(modDir_ + "/launcher-state.json", "{\"serial\": 7}\n");
    SetOnRequest([&](const std::string& target) {
      if (target == "/files/notes.json")
        std::filesystem::create_hard_link(modDir_ + "/launcher-state.json",
                                          modDir_ + "/notes.json");
    });
    auto summary = Sync(Manifest{"2.0", "", {}, {Serve("notes.json", "{\"serial\": 0}\n")}},
                        nullptr, parallel);
    SetOnRequest({});
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().message(),
              "installing notes.json: it is one of the launcher's own files");
    EXPECT_EQ(ReadWhole(modDir_ + "/launcher-state.json"), "{\"serial\": 7}\n");
    EXPECT_EQ(ReadWhole(modDir_ + "/notes.json"), "{\"serial\": 7}\n");
  }
}

TEST_F(SyncFilesTest, ARetiredFileBehindALinkedFolderStays) {
  Write(dir_.path() + "/elsewhere/x.dll", "x");
  ASSERT_TRUE(fs::MkdirAll(modDir_, 0755));
  std::error_code ec;
  // The overload with an error code does not throw, so an account without the right to make links
  // skips the test instead of failing it.
  std::filesystem::create_directory_symlink(dir_.path() + "/elsewhere", modDir_ + "/linked", ec);
  if (ec) GTEST_SKIP() << "this account may not make symbolic links: " << ec.message();
  Manifest manifest{"2.0", "", {}, {}};
  // The digest matches the file behind the link, so without the check of the folders on the way it
  // would be deleted outside the mod folder.
  manifest.Removed = {{"linked/x.dll", Digest("x")}};
  auto summary = Sync(manifest);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_TRUE(summary->Removed.empty());
  EXPECT_EQ(ReadWhole(dir_.path() + "/elsewhere/x.dll"), "x");
  EXPECT_TRUE(std::filesystem::is_symlink(modDir_ + "/linked"));
}

// Folders made for a download stay whatever becomes of it; only its temporary file goes.
TEST_F(SyncFilesTest, FoldersMadeForAFailedDownloadStay) {
  ManifestFile wrong = Serve("n1/n2/a.bin", "served");
  wrong.SHA256 = Digest("listed");
  ManifestFile shorter = Serve("n1/n2/a.bin", "served");
  // The server still sends the 6 bytes of "served", and the digest is right; only the listed size
  // of 3 is exceeded.
  shorter.Size = 3;
  const ManifestFile missing{"n1/n2/a.bin", server_.Url("/files/missing"), Digest("x"), 1};
  const std::pair<const char*, ManifestFile> cases[] = {
      {"a body that does not match", wrong},
      {"a body longer than listed", shorter},
      {"a 404", missing},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    // Takes away the mod folder and its parent, so that folders found after the run were made by
    // that run.
    std::filesystem::remove_all(dir_.path() + "/game");
    ASSERT_FALSE(Sync(Manifest{"1", "", {}, {file}}));
    EXPECT_TRUE(std::filesystem::is_directory(modDir_ + "/n1/n2"));
    // No entry at all may be left in the folder, which covers the staged part as well as its meta
    // file.
    EXPECT_EQ(Entries(modDir_ + "/n1/n2"), std::vector<std::string>{});
  }
}

// Parts that earlier runs kept go at the next run when no listed file is staged where
// they lie; the others stay, for their downloads to continue or replace.
TEST_F(SyncFilesTest, KeptPartsOfFilesTheReleaseNoLongerListsGo) {
  const ManifestFile kept = Serve("data/kept.mpq", "kept content");
  const ManifestFile current = Serve("data/current.txt", "current");
  Write(modDir_ + "/data/current.txt", "current");
  auto part = [&](const std::string& target, const std::string& content) {
    return StagedFile(modDir_ + "/" + target, Digest(content));
  };
  auto plant = [&](const StagedFile& staged, bool meta) {
    Write(staged.path(), "some bytes");
    if (meta) Write(staged.metaPath(), "tq-download 1\ntarget x\nurl u\nvalidator \"v\"\n");
  };
  const StagedFile listed = part("data/kept.mpq", "kept content");
  const StagedFile listedCurrent = part("data/current.txt", "current");
  const StagedFile gone = part("data/gone.mpq", "gone content");
  const StagedFile oldDigest = part("data/current.txt", "an older current");
  const StagedFile goneFolder = part("retired/deep/x.bin", "x");
  const StagedFile orphanMeta = part("data/other.bin", "other");
  plant(listed, true);
  plant(listedCurrent, true);
  plant(gone, true);
  plant(oldDigest, false);
  plant(goneFolder, true);
  Write(orphanMeta.metaPath(), "tq-download 1\n");
  Write(modDir_ + "/data/.tq-notes.txt", "not ours");  // Not of the engine's names.
  Write(dir_.path() + "/elsewhere/.tq-0123456789abcdef.download.tmp", "behind a link");
  std::error_code ec;
  std::filesystem::create_directory_symlink(dir_.path() + "/elsewhere", modDir_ + "/linked", ec);

  // A listed file that is current leaves the kept part of the other listed file alone.
  auto summary = Sync(Manifest{"2.0", "", {}, {current, kept}}, nullptr, 1);
  ASSERT_TRUE(summary) << summary.error().message();
  for (const StagedFile* stale : {&gone, &oldDigest, &goneFolder}) {
    EXPECT_FALSE(fs::Exists(stale->path())) << stale->path();
    EXPECT_FALSE(fs::Exists(stale->metaPath())) << stale->metaPath();
  }
  EXPECT_FALSE(fs::Exists(orphanMeta.metaPath()));
  EXPECT_TRUE(fs::Exists(listedCurrent.path()));  // Where a listed file is staged.
  EXPECT_TRUE(fs::Exists(listedCurrent.metaPath()));
  EXPECT_TRUE(fs::Exists(modDir_ + "/data/.tq-notes.txt"));
  if (!ec) {  // This account may make links (Wine's may not).
    EXPECT_TRUE(fs::Exists(dir_.path() + "/elsewhere/.tq-0123456789abcdef.download.tmp"));
  }
  // The listed one was fetched: its kept part was not the file's, and went with the download.
  EXPECT_EQ(ReadWhole(modDir_ + "/data/kept.mpq"), "kept content");

  // A release without files has no part to keep.
  plant(listed, true);
  ASSERT_TRUE(Sync(Manifest{"3.0", "", {}, {}}));
  EXPECT_FALSE(fs::Exists(listed.path()));
  EXPECT_FALSE(fs::Exists(listed.metaPath()));
}

}  // namespace
}  // namespace tq
