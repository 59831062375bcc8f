// Hostile and broken servers against a whole update run (manifest retrieval, then file
// synchronisation), each fault checked against the same invariants: the error text,
// no unverified byte installed (a target is untouched or replaced whole), no temporary
// file left, files installed before the failure kept, nothing written outside the mod
// folder, and nothing after the failure installed (nor, fetching one file at a time,
// even requested). Every fault is met fetching one file at a time and several.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "launcher/records.h"
#include "platform/sha256.h"
#include "platform/zstd_codec.h"
#include "release/chunk_index.h"
#include "release/compressed_forms.h"
#include "release/manifest_rules.h"
#include "tests/support/child_process.h"
#include "tests/support/file_contents.h"
#include "tests/support/game_folder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"
#include "tests/support/test_server.h"
#include "update/download.h"
#include "update/fetch_manifest.h"
#include "update/mod_state.h"
#include "update/staged_file.h"
#include "update/sync.h"

namespace tq {
namespace {

using namespace std::chrono_literals;
using test::RawHttpServer;
using test::ServerConn;
using test::ServerRequest;

/// Every regular file under `root`, by its path relative to `root` in UTF-8 with `/`
/// between its parts, with its content.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::u8string name = std::filesystem::relative(e.path(), root).generic_u8string();
    files[std::string(name.begin(), name.end())] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// The first half of `body` behind a head that promises all of it.
void SendHalf(ServerConn& conn, const std::string& body) {
  conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body.substr(0, body.size() / 2));
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

/// Where a run is expected to stop.
enum class Stops {
  AtManifest,  // Nothing in the mod folder changes.
  AtVictim,  // The first file is installed, the victim keeps its old copy, the last is never asked
             // for.
  RefusedAtVictim,  // As AtVictim, but the victim's entry is refused before it is fetched.
  Never,            // Every listed file is installed whole.
  Recovered,        // The victim's chunked path fails; the whole file is fetched and installed.
};

/// What one update run reported.
struct Outcome {
  bool ok = false;
  std::string error;
  /// The error's kind, where the run's errors can be seen.
  std::optional<ErrorKind> kind;
  std::vector<NewsItem> news;
  /// The progress events, where the run's events can be seen.
  std::optional<std::vector<ProgressEvent>> events;
};

struct Fault {
  std::string name;
  Stops stops;
  /// The whole error text, or its start when it ends in "...".
  std::string error = {};
  ErrorKind kind = ErrorKind::Other;
  /// Serves the victim's file; by default correctly.
  std::function<void(const ServerRequest&, ServerConn&)> serveVictim = {};
  /// The manifest's text when it is itself the fault; by default the three-file manifest.
  std::function<std::string(const std::string& files)> manifest = {};
  std::string victimPath = "victim.dll";
  /// Where the victim lands in the mod folder when it is installed.
  std::string victimInstalledAs = "victim.dll";
  /// The size the victim's entry lists; by default its own.
  std::optional<int64_t> victimListedSize = std::nullopt;
  std::chrono::milliseconds deadline = 30s;
  /// The victim's entry names a chunk index, "/files/victim.chunks", which serveVictim
  /// answers too; the old copy in the mod folder differs from it in the middle only.
  bool chunked = false;
  /// Plants links in the mod folder, `dir` being the folder of the game and of what lies
  /// outside it; false when this system cannot make them.
  std::function<bool(const std::string& dir)> plant = {};
  /// Further checks of a run that went through.
  std::function<void(const Outcome&)> alsoCheck = {};
  /// More of the victim's entry: its compressed forms or patches, as JSON members.
  std::string victimForms = {};
  /// What a recovered run asks for, by path and count; by default the chunked path's.
  std::map<std::string, int> asked = {};
};

/// The parameter is the number of files fetched at once.
class FaultMatrixTest : public ::testing::TestWithParam<int> {
 protected:
  FaultMatrixTest()
      : server_([this](const ServerRequest& req, ServerConn& conn) {
          std::function<void(const ServerRequest&, ServerConn&)> victim;
          std::string manifest;
          {
            std::lock_guard lock(mu_);
            requested_.push_back(req.target);
            victim = fault_->serveVictim;
            manifest = manifestText_;
          }
          if (req.target == "/manifest.json") return conn.Respond(200, manifest);
          if (req.target == "/files/first.dll") return conn.Respond(200, first_);
          if (req.target == "/files/last.dll") return conn.Respond(200, last_);
          if (req.target.starts_with("/files/victim"))
            return victim ? victim(req, conn) : conn.Respond(200, victim_);
          conn.Respond(404, "no such file");
        }) {}

  std::string FileEntry(const std::string& path, const std::string& url, const std::string& content,
                        bool chunked = false, std::optional<int64_t> size = std::nullopt,
                        const std::string& forms = "") {
    std::string entry = "{\"path\": ";
    AppendJsonString(entry, path);
    entry += ", \"url\": ";
    AppendJsonString(entry, url);
    if (chunked) {
      entry += ", \"chunks\": ";
      AppendJsonString(entry, url + ".chunks");
    }
    entry += forms;
    return entry + ", \"sha256\": \"" + Digest(content) +
           "\", \"size\": " + std::to_string(size.value_or(content.size())) + "}";
  }

  std::string OldChunkedVictim() const {
    std::string old = victim_;
    for (size_t i = 100'000; i < 100'100; ++i) old[i] = 'o';
    return old;
  }

  /// Serves the victim with its chunk index, its ranges answered by `range` (called
  /// with the first and last byte asked for).
  std::function<void(const ServerRequest&, ServerConn&)> ChunkedVictim(
      std::function<void(ServerConn&, size_t, size_t)> range, bool corruptIndex = false) {
    TempDir scratch;
    Write(scratch.path() + "/victim", victim_);
    std::string index = EncodeChunkIndex(IndexFile(scratch.path() + "/victim").value());
    if (corruptIndex) index[30] ^= 1;  // The file's digest.
    return [this, range, index](const ServerRequest& req, ServerConn& conn) {
      if (req.target.ends_with(".chunks")) return conn.Respond(200, index);
      const std::string asked = req.Header("Range");
      if (asked.empty()) return conn.Respond(200, victim_);
      const size_t dash = asked.find('-');
      range(conn, std::stoul(asked.substr(6, dash - 6)), std::stoul(asked.substr(dash + 1)));
    };
  }

  /// `content` as a zstd stream: against `prefix` when one is given, a patch.
  static std::string Compressed(const std::string& content, const std::string& prefix = "") {
    std::string out;
    const ZstdStreamOptions options{
        .level = 3, .windowLog = 20, .longDistance = true, .workers = 0, .prefix = prefix};
    EXPECT_TRUE(ZstdCompressStream(content, options, [&](std::span<const char> piece) -> Status {
      out.append(piece.data(), piece.size());
      return {};
    }));
    return out;
  }

  /// The victim's ", "NAME": {...}" member for a compressed form served at `suffix`.
  std::string FormMember(const std::string& name, const std::string& suffix,
                         const std::string& body) const {
    return ", \"" + name + "\": {\"url\": \"" + server_.Url("/files/victim" + suffix) +
           "\", \"size\": " + std::to_string(body.size()) + "}";
  }

  /// The member listing one patch from the old copy's digest, served at /files/victim.patch.
  std::string PatchMember(const std::string& from, const std::string& patch) const {
    return ", \"patches\": [{\"from\": \"" + Digest(from) + "\", \"url\": \"" +
           server_.Url("/files/victim.patch") + "\", \"size\": " + std::to_string(patch.size()) +
           ", \"sha256\": \"" + Digest(patch) + "\"}]";
  }

  /// Serves the victim's files: `bodies` by target (ranges of them answered with 206),
  /// the plain file correctly.
  std::function<void(const ServerRequest&, ServerConn&)> Serving(
      std::map<std::string, std::string> bodies, std::string index = "") {
    return [this, bodies, index](const ServerRequest& req, ServerConn& conn) {
      if (req.target == "/files/victim.chunks") return conn.Respond(200, index);
      const auto body = bodies.find(req.target);
      if (body == bodies.end()) {
        if (req.target == "/files/victim") return conn.Respond(200, victim_);
        return conn.Respond(404, "no such file");
      }
      const std::string asked = req.Header("Range");
      if (asked.empty()) return conn.Respond(200, body->second);
      const size_t dash = asked.find('-');
      const size_t first = std::stoul(asked.substr(6, dash - 6));
      const size_t last = std::stoul(asked.substr(dash + 1));
      conn.Respond(
          206, body->second.substr(first, last - first + 1),
          {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                 std::to_string(body->second.size())}});
    };
  }

  /// The victim's frames file and its index, with the frame of the chunk that holds
  /// the old copy's change made from `change` of that chunk.
  std::pair<std::string, std::string> FramesWith(
      const std::function<std::string(const std::string&)>& change) const {
    TempDir scratch;
    Write(scratch.path() + "/victim", victim_);
    ChunkIndex index = IndexFile(scratch.path() + "/victim").value();
    ZstdFrameEncoder encoder(3);
    std::string frames;
    for (Chunk& c : index.chunks) {
      std::string chunk = victim_.substr(static_cast<size_t>(c.offset), c.length);
      if (c.offset <= 100'000 && 100'000 < c.offset + c.length) chunk = change(chunk);
      const size_t at = frames.size();
      EXPECT_TRUE(encoder.Encode(chunk, frames));
      c.frameOffset = static_cast<int64_t>(at);
      c.frameLength = static_cast<uint32_t>(frames.size() - at);
    }
    index.layout = ChunkLayout::Framed;
    return {frames, EncodeChunkIndex(index)};
  }

  std::string ThreeFiles(const Fault& fault) {
    return "[" + FileEntry("first.dll", server_.Url("/files/first.dll"), first_) + ", " +
           FileEntry(fault.victimPath, server_.Url("/files/victim"), victim_, fault.chunked,
                     fault.victimListedSize, fault.victimForms) +
           ", " + FileEntry("last.dll", server_.Url("/files/last.dll"), last_) + "]";
  }

  /// Puts `fault` on the server and the mod folder in its state before the run.
  void Stage(const Fault& fault) {
    const std::string files = ThreeFiles(fault);
    std::lock_guard lock(mu_);
    fault_ = &fault;
    requested_.clear();
    manifestText_ = fault.manifest ? fault.manifest(files)
                                   : R"({"version": "2.0", "news": [], "files": )" + files + "}";
  }

  /// The update engine in this process: manifest retrieval, then synchronisation.
  Outcome RunEngine(const Fault& fault) {
    Outcome outcome;
    outcome.events.emplace();
    auto ctx = CancelContext::WithTimeout(fault.deadline);
    auto manifest = FetchManifest(ctx, client_, {.urls = {server_.Url("/manifest.json")}});
    if (!manifest) {
      outcome.error = manifest.error().message();
      outcome.kind = manifest.error().kind();
      return outcome;
    }
    outcome.news = manifest->manifest.News;
    auto summary = SyncFiles(ctx, client_, modDir_, &manifest->manifest,
                             [&](ProgressEvent e) { outcome.events->push_back(std::move(e)); },
                             {.parallel = GetParam()});
    outcome.ok = summary.has_value();
    if (!summary) {
      outcome.error = summary.error().message();
      outcome.kind = summary.error().kind();
    }
    return outcome;
  }

#ifndef _WIN32
  /// The tqctl executable: "tqctl update GAME_DIR --manifest-url URL". Its deadline is
  /// the launcher's five minutes, so a fault that waits for a deadline is ended by an
  /// interrupt at the fault's deadline instead.
  Outcome RunTqctl(const Fault& fault) {
    test::Child tqctl(TQCTL_PATH,
                      {"update", dir_.path() + "/game", "--manifest-url",
                       server_.Url("/manifest.json"), "--parallel", std::to_string(GetParam())});
    const auto started = std::chrono::steady_clock::now();
    bool interrupted = false;
    while (tqctl.Running()) {
      const auto elapsed = std::chrono::steady_clock::now() - started;
      if (!interrupted && fault.deadline < 30s && elapsed >= fault.deadline) {
        tqctl.Interrupt();
        interrupted = true;
      }
      if (elapsed > 60s) tqctl.Kill();
      std::this_thread::sleep_for(10ms);
    }
    const test::ChildRun run = tqctl.Wait();

    Outcome outcome;
    ActionResult result;
    if (!DecodeJson(run.out, &result)) {
      outcome.error = "tqctl printed no result: " + run.out + run.err;
      return outcome;
    }
    outcome.ok = result.OK && run.exitCode == 0;
    outcome.error = result.Error;
    // The interrupt stands in for the deadline.
    if (interrupted && outcome.error.ends_with(": context canceled"))
      outcome.error.replace(outcome.error.size() - 8, 8, "deadline exceeded");
    outcome.news = result.News;
    return outcome;
  }

#endif

  std::vector<Fault> Faults();
  /// Meets each fault with `run` and checks the invariants.
  void CheckEveryFault(const std::function<Outcome(const Fault&)>& run);

  std::string VictimTemp() { return StagedFile(modDir_ + "/victim.dll", Digest(victim_)).path(); }

  std::vector<std::string> Requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }

  TempDir dir_;
  std::string modDir_ = dir_.path() + "/game/TarnquillD2";
  // 200,000 bytes each: more than one read of the download loop.
  std::string first_ = PatternBytes(200000) + "first";
  // Content-defined cuts need content without a period: a few chunks, not one. Words
  // drawn at random compress, as the text and data of a release do.
  std::string victim_ = [] {
    static const char* const kWords[] = {"rune ", "Tarnquill ", "of ", "the ", "realm ", "7 "};
    std::mt19937 random(5);
    std::string s;
    while (s.size() < 200000) s += kWords[random() % 6];
    s.resize(200000);
    return s + "victim";
  }();
  std::string last_ = PatternBytes(200000) + "last";
  std::mutex mu_;
  const Fault* fault_ = nullptr;
  std::string manifestText_;
  std::vector<std::string> requested_;
  RawHttpServer server_;
  std::shared_ptr<HttpClient> client_ = NewHttpClient({.timeout = 30s, .caFile = {}});
};

std::vector<Fault> FaultMatrixTest::Faults() {
  const std::string victimUrl = server_.Url("/files/victim");
  auto contentRange = [this](size_t first, size_t last) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(victim_.size());
  };
  // A 200 without a length whose body never ends.
  auto endlessBody = [](const ServerRequest&, ServerConn& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    const std::string chunk = PatternBytes(16384);
    while (conn.Write(chunk)) {
    }
    conn.CloseAfter();
  };
  std::vector<Fault> faults = {
      // A failure of the chunked path falls back to the whole file, which is sound.
      {.name = "a corrupt chunk index",
       .stops = Stops::Recovered,
       .serveVictim = ChunkedVictim([](ServerConn& conn, size_t, size_t) { conn.Reset(); }, true),
       .chunked = true},
      {.name = "a range answered with 200",
       .stops = Stops::Recovered,
       .serveVictim =
           ChunkedVictim([this](ServerConn& conn, size_t, size_t) { conn.Respond(200, victim_); }),
       .chunked = true},
      {.name = "a range answered with another Content-Range",
       .stops = Stops::Recovered,
       .serveVictim =
           ChunkedVictim([this, contentRange](ServerConn& conn, size_t first, size_t last) {
             conn.Respond(206, victim_.substr(first, last - first + 1),
                          {{"Content-Range", contentRange(first + 1, last + 1)}});
           }),
       .chunked = true},
      {.name = "a range cut off",
       .stops = Stops::Recovered,
       .serveVictim = ChunkedVictim([this, contentRange](ServerConn& conn, size_t first,
                                                         size_t last) {
         const std::string part = victim_.substr(first, last - first + 1);
         conn.Write("HTTP/1.1 206 Partial Content\r\nContent-Range: " + contentRange(first, last) +
                    "\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n" +
                    part.substr(0, part.size() / 2));
         conn.CloseAfter();
       }),
       .chunked = true},
      {.name = "a range of other bytes",
       .stops = Stops::Recovered,
       .serveVictim = ChunkedVictim([contentRange](ServerConn& conn, size_t first, size_t last) {
         conn.Respond(206, std::string(last - first + 1, 'x'),
                      {{"Content-Range", contentRange(first, last)}});
       }),
       .chunked = true},
      // A compressed form or a patch that is missing, damaged or for another file falls
      // back to the plain file, which is sound.
      {.name = "a damaged zstd stream",
       .stops = Stops::Recovered,
       .serveVictim =
           [this] {
             std::string damaged = Compressed(victim_);
             damaged[damaged.size() / 2] ^= 0x55;
             return Serving({{"/files/victim.zst", damaged}});
           }(),
       .victimForms = FormMember("zstd", ".zst", Compressed(victim_)),
       .asked = {{"/files/victim.zst", 1}, {"/files/victim", 1}}},
      {.name = "a zstd stream that decodes past the listed size",
       .stops = Stops::Recovered,
       .serveVictim = Serving({{"/files/victim.zst", Compressed(victim_ + "!")}}),
       .victimForms = FormMember("zstd", ".zst", Compressed(victim_ + "!")),
       .asked = {{"/files/victim.zst", 1}, {"/files/victim", 1}}},
      {.name = "a missing zstd stream",
       .stops = Stops::Recovered,
       .serveVictim = Serving({}),
       .victimForms = FormMember("zstd", ".zst", Compressed(victim_)),
       .asked = {{"/files/victim.zst", 1}, {"/files/victim", 1}}},
      {.name = "a patch made from another file",
       .stops = Stops::Recovered,
       .serveVictim = Serving({{"/files/victim.patch", Compressed(victim_, OldChunkedVictim())}}),
       .victimForms = PatchMember("old victim", Compressed(victim_, OldChunkedVictim())),
       .asked = {{"/files/victim.patch", 1}, {"/files/victim", 1}}},
      {.name = "a patch whose result differs",
       .stops = Stops::Recovered,
       .serveVictim =
           [this] {
             std::string other = victim_;
             other[500] = '#';
             return Serving({{"/files/victim.patch", Compressed(other, "old victim")}});
           }(),
       .victimForms =
           [this] {
             std::string other = victim_;
             other[500] = '#';
             return PatchMember("old victim", Compressed(other, "old victim"));
           }(),
       .asked = {{"/files/victim.patch", 1}, {"/files/victim", 1}}},
      {.name = "a frame that decodes past its chunk",
       .stops = Stops::Recovered,
       .serveVictim =
           [this] {
             auto [frames, index] =
                 FramesWith([](const std::string& chunk) { return chunk + "x"; });
             return Serving({{"/files/victim.frames", frames}}, index);
           }(),
       .chunked = true,
       .victimForms = FormMember("frames", ".frames", FramesWith([](const std::string& chunk) {
                                                        return chunk + "x";
                                                      }).first),
       // The range of the frames, then the frames file whole (which decodes past the
       // file's size), then the plain file.
       .asked = {{"/files/victim.chunks", 1}, {"/files/victim.frames", 2}, {"/files/victim", 1}}},
      {.name = "a damaged frame",
       .stops = Stops::Recovered,
       .serveVictim =
           [this] {
             auto [frames, index] = FramesWith([](const std::string& chunk) { return chunk; });
             const std::vector<Chunk> chunks = DecodeChunkIndex(index).value().chunks;
             const Chunk hit = *std::find_if(chunks.begin(), chunks.end(), [](const Chunk& c) {
               return c.offset <= 100'000 && 100'000 < c.offset + c.length;
             });
             frames[static_cast<size_t>(hit.frameOffset + hit.frameLength / 2)] ^= 0x20;
             return Serving({{"/files/victim.frames", frames}}, index);
           }(),
       .chunked = true,
       .victimForms = FormMember("frames", ".frames",
                                 FramesWith([](const std::string& chunk) { return chunk; }).first),
       .asked = {{"/files/victim.chunks", 1}, {"/files/victim.frames", 2}, {"/files/victim", 1}}},
      {.name = "body cut short",
       .stops = Stops::AtVictim,
       // The backend's own words follow.
       .error = "reading victim.dll: ...",
       .serveVictim =
           [this](const ServerRequest&, ServerConn& conn) {
             SendHalf(conn, victim_);
             conn.CloseAfter();
           }},
      {.name = "connection reset",
       .stops = Stops::AtVictim,
       .error = "reading victim.dll: ...",
       .serveVictim =
           [this](const ServerRequest&, ServerConn& conn) {
             SendHalf(conn, victim_);
             std::this_thread::sleep_for(50ms);
             conn.Reset();
           }},
      {.name = "body stalled past the deadline",
       .stops = Stops::AtVictim,
       .error = "reading victim.dll: context deadline exceeded",
       .kind = ErrorKind::Timeout,
       .serveVictim =
           [this](const ServerRequest&, ServerConn& conn) {
             SendHalf(conn, victim_);
             conn.HoldOpen(20s);
             conn.CloseAfter();
           },
       .deadline = 1500ms},
      {.name = "endless body without a length",
       .stops = Stops::AtVictim,
       .error = "reading victim.dll: body exceeds the listed size of " +
                std::to_string(victim_.size()) + " bytes",
       .kind = ErrorKind::Integrity,
       .serveVictim = endlessBody},
      {.name = "declared length above the listed size",
       .stops = Stops::AtVictim,
       .error = "downloading victim.dll: declared length " + std::to_string(victim_.size() + 1) +
                " exceeds the listed size of " + std::to_string(victim_.size()) + " bytes",
       .kind = ErrorKind::Integrity,
       .serveVictim = [this](const ServerRequest&,
                             ServerConn& conn) { conn.Respond(200, victim_ + "!"); }},
      {.name = "a body for a file listed as empty",
       .stops = Stops::AtVictim,
       .error = "downloading victim.dll: declared length " + std::to_string(victim_.size()) +
                " exceeds the listed size of 0 bytes",
       .kind = ErrorKind::Integrity,
       .victimListedSize = 0},
      {.name = "an endless body for a file listed as empty",
       .stops = Stops::AtVictim,
       .error = "reading victim.dll: body exceeds the listed size of 0 bytes",
       .kind = ErrorKind::Integrity,
       .serveVictim = endlessBody,
       .victimListedSize = 0},
      {.name = "redirect loop",
       .stops = Stops::AtVictim,
       .error = "downloading victim.dll: Get \"" + victimUrl + "\": stopped after 10 redirects",
       .serveVictim =
           [](const ServerRequest& req, ServerConn& conn) {
             conn.Respond(302, "", {{"Location", req.target}});
           }},
      {.name = "redirect to another scheme",
       .stops = Stops::AtVictim,
       .error =
           R"(downloading victim.dll: Get "ftp://127.0.0.1/victim.dll": unsupported protocol scheme "ftp")",
       .kind = ErrorKind::Refused,
       .serveVictim =
           [](const ServerRequest&, ServerConn& conn) {
             conn.Respond(302, "", {{"Location", "ftp://127.0.0.1/victim.dll"}});
           }},
      {.name = "wrong content",
       .stops = Stops::AtVictim,
       .error = "SHA-256 mismatch for victim.dll: expected " + Digest(victim_) + ", got " +
                Digest(first_),
       .kind = ErrorKind::Integrity,
       .serveVictim = [this](const ServerRequest&,
                             ServerConn& conn) { conn.Respond(200, first_); }},
      {.name = "404 in the middle of the run",
       .stops = Stops::AtVictim,
       .error = "downloading victim.dll: HTTP 404",
       .kind = ErrorKind::HttpStatus,
       .serveVictim = [](const ServerRequest&, ServerConn& conn) { conn.Respond(404, "gone"); }},
      {.name = "a NUL byte in the path",
       .stops = Stops::RefusedAtVictim,
       .error = R"(manifest path has a control character: "victim.dll\x00.txt")",
       .kind = ErrorKind::Refused,
       .victimPath = std::string("victim.dll\0.txt", 15)},
      {.name = "a terminal escape in the path",
       .stops = Stops::RefusedAtVictim,
       .error = R"(manifest path has a control character: "\x1b]0;owned\a.dll")",
       .kind = ErrorKind::Refused,
       .victimPath = "\x1b]0;owned\x07.dll"},
      {.name = "a Windows device name",
       .stops = Stops::RefusedAtVictim,
       .error = R"(manifest path names a Windows device: "data/COM1.dll")",
       .kind = ErrorKind::Refused,
       .victimPath = "data/COM1.dll"},
      {.name = "an alternate data stream",
       .stops = Stops::RefusedAtVictim,
       .error = R"(manifest path has a character that Windows does not allow in names: )"
                R"("victim.dll:evil")",
       .kind = ErrorKind::Refused,
       .victimPath = "victim.dll:evil"},
      {.name = "the launcher's settings file",
       .stops = Stops::RefusedAtVictim,
       .error = R"(manifest path is reserved for the launcher: "launcher-config.json")",
       .kind = ErrorKind::Refused,
       .victimPath = "launcher-config.json"},
      {.name = "a name ending in the temporary suffix",
       .stops = Stops::RefusedAtVictim,
       .error = R"(manifest path is reserved for the launcher: "victim.dll.download.tmp")",
       .kind = ErrorKind::Refused,
       .victimPath = "victim.dll.download.tmp"},
      {.name = "a folder of the engine's own prefix",
       .stops = Stops::RefusedAtVictim,
       .error = R"(manifest path is reserved for the launcher: ".tq-dir/victim.dll")",
       .kind = ErrorKind::Refused,
       .victimPath = ".tq-dir/victim.dll"},
      {.name = "a folder named like a temporary file",
       .stops = Stops::RefusedAtVictim,
       .error = R"(manifest path is reserved for the launcher: "x.download.tmp/victim.dll")",
       .kind = ErrorKind::Refused,
       .victimPath = "x.download.tmp/victim.dll"},
      {.name = "another digest for the same file after cleaning",
       .stops = Stops::RefusedAtVictim,
       .error = R"(manifest files "first.dll" and "data/../first.dll" land on the same file )"
                "with different SHA-256",
       .kind = ErrorKind::Refused,
       .victimPath = "data/../first.dll"},
      {.name = "another digest for the same file after case folding",
       .stops = Stops::RefusedAtVictim,
       .error = R"(manifest files "first.dll" and "First.DLL" land on the same file with )"
                "different SHA-256",
       .kind = ErrorKind::Refused,
       .victimPath = "First.DLL"},
      {.name = "another digest for the same file after folding a letter beyond ASCII",
       .stops = Stops::RefusedAtVictim,
       .error = "manifest files \"first.dll\" and \"FIR\xC5\xBFT.DLL\" land on the same file "
                "with different SHA-256",
       .kind = ErrorKind::Refused,
       .victimPath = "FIR\xC5\xBFT.DLL"},  // A long s folds to s, as NTFS takes it.
#ifndef _WIN32                             // Wine makes no symbolic links.
      {.name = "a symbolic link at the temporary path to an outside file",
       .stops = Stops::Never,
       .plant =
           [this](const std::string& dir) {
             Write(dir + "/outside/secret.txt", "outside");
             std::filesystem::create_symlink(dir + "/outside/secret.txt", VictimTemp());
             return true;
           }},
      {.name = "a symbolic link at the temporary path to a missing outside file",
       .stops = Stops::Never,
       .plant =
           [this](const std::string& dir) {
             std::filesystem::create_directories(dir + "/outside");
             std::filesystem::create_symlink(dir + "/outside/created.txt", VictimTemp());
             return true;
           }},
      {.name = "a symbolic link in the target's place",
       .stops = Stops::Never,
       .plant =
           [this](const std::string& dir) {
             // Even an outside file with the right content is no installed copy.
             Write(dir + "/outside/victim.dll", victim_);
             std::filesystem::remove(modDir_ + "/victim.dll");
             std::filesystem::create_symlink(dir + "/outside/victim.dll", modDir_ + "/victim.dll");
             return true;
           }},
      {.name = "a linked folder inside the mod folder",
       .stops = Stops::AtVictim,
       .error = "installing data/victim.dll: " + modDir_ + "/data is a link, not a folder",
       .kind = ErrorKind::Refused,
       .victimPath = "data/victim.dll",
       .plant =
           [this](const std::string& dir) {
             std::filesystem::create_directories(dir + "/outside");
             std::filesystem::create_directory_symlink(dir + "/outside", modDir_ + "/data");
             return true;
           }},
#endif
      {.name = "a hard link at the temporary path to an outside file",
       .stops = Stops::Never,
       .plant =
           [this](const std::string& dir) {
             Write(dir + "/outside/secret.txt", "outside");
             std::error_code ec;
             std::filesystem::create_hard_link(dir + "/outside/secret.txt", VictimTemp(), ec);
             return !ec;
           }},
      {.name = "manifest of 128 MiB and one byte",
       .stops = Stops::AtManifest,
       .error = "invalid manifest JSON: the document goes on past the limit of 134217728 bytes "
                "(128 MiB)",
       .kind = ErrorKind::Refused,
       .manifest =
           [](const std::string& files) {
             std::string head = R"({"version": "2.0", "files": )" + files + R"(, "padding": ")";
             return head + std::string(kManifestLimit + 1 - head.size() - 2, 'p') + "\"}";
           }},
      {.name = "a null manifest",
       .stops = Stops::AtManifest,
       .error = "invalid manifest: it names no version",
       .kind = ErrorKind::Refused,
       .manifest = [](const std::string&) { return std::string("null"); }},
      {.name = "a manifest without a version",
       .stops = Stops::AtManifest,
       .error = "invalid manifest: it names no version",
       .kind = ErrorKind::Refused,
       .manifest = [](const std::string& files) { return R"({"files": )" + files + "}"; }},
      {.name = "nesting deeper than 10,000 levels",
       .stops = Stops::AtManifest,
       .error = "invalid manifest JSON: ...",
       .manifest =
           [](const std::string& files) {
             return R"({"version": "2.0", "files": )" + files + R"(, "extra": )" + Nested(10001) +
                    "}";
           }},
      {.name = "invalid UTF-8 in a path and in the news",
       .stops = Stops::Never,
       .manifest =
           [](const std::string& files) {
             return R"({"version": "2.0", "news": [{"title": "caf)"
                    "\xC3\x28"
                    R"(\u0000<script>x</script>", "summary": ")"
                    "\xFF\xFE"
                    R"("}], "files": )" +
                    files + "}";
           },
       .victimPath = "vic\xFFtim.dll",
       .victimInstalledAs = "vic\xEF\xBF\xBDtim.dll",
       .alsoCheck =
           [](const Outcome& result) {
             ASSERT_EQ(result.news.size(), 1u);
             EXPECT_EQ(result.news[0].Title,
                       std::string("caf\xEF\xBF\xBD(") + '\0' + "<script>x</script>");
             EXPECT_EQ(result.news[0].Summary, "\xEF\xBF\xBD\xEF\xBF\xBD");
           }},
  };
  // Wine's WinHTTP cuts a header line at about 1.4 KiB without a word, and follows what
  // is left; Windows refuses a header block beyond 64 KiB.
  if (!test::RunningUnderWine())
    faults.push_back(
        Fault{.name = "Location of 200 KiB",
              .stops = Stops::AtVictim,
              .error = "downloading victim.dll: Get \"" + victimUrl +
                       "\": response header too large (more than 64 KiB)",
              .serveVictim = [](const ServerRequest&, ServerConn& conn) {
                conn.Respond(302, "", {{"Location", "/" + std::string(200 * 1024, 'l')}});
              }});
  return faults;
}

void FaultMatrixTest::CheckEveryFault(const std::function<Outcome(const Fault&)>& run) {
  for (const Fault& fault : Faults()) {
    SCOPED_TRACE(fault.name);
    std::filesystem::remove_all(dir_.path() + "/game");
    std::filesystem::remove_all(dir_.path() + "/outside");
    Write(modDir_ + "/first.dll", "old first");
    Write(modDir_ + "/victim.dll", fault.chunked ? OldChunkedVictim() : "old victim");
    Write(modDir_ + "/last.dll", "old last");
    Write(dir_.path() + "/game/d2.exe", "retail client");
    MakeGameFolder(dir_.path() + "/game");
    if (fault.plant && !fault.plant(dir_.path())) {
      std::printf("note: %s cannot be staged here\n", fault.name.c_str());
      continue;
    }
    const auto before = Snapshot(dir_.path());

    Stage(fault);
    const Outcome result = run(fault);
    auto after = Snapshot(dir_.path());

    // The error text.
    if (fault.stops == Stops::Never || fault.stops == Stops::Recovered) {
      ASSERT_TRUE(result.ok) << result.error;
    } else {
      ASSERT_FALSE(result.ok);
      const std::string& message = result.error;
      if (fault.error.ends_with("..."))
        EXPECT_TRUE(message.starts_with(fault.error.substr(0, fault.error.size() - 3))) << message;
      else
        EXPECT_EQ(message, fault.error);
      if (result.kind) {
        EXPECT_EQ(*result.kind, fault.kind) << message;
      }
    }

    // No temporary file, and nothing but the listed files changed, all inside the mod folder.
    for (const auto& [path, unused] : after) {
      EXPECT_FALSE(path.ends_with(".download.tmp") || path.ends_with(".download.meta")) << path;
      // The update lock of a whole run stays for the next one, a complete run records
      // the release it installed, and one that failed the files it installed on the way.
      if (path == "game/TarnquillD2/launcher-state.json" && !before.contains(path)) {
        auto state = DecodeModState(after[path]);
        ASSERT_TRUE(state) << state.error().message();
        if (!result.ok) {
          EXPECT_EQ(state->Version, "");
          EXPECT_FALSE(state->Installed.empty());
        }
      } else if (!before.contains(path) && path != "game/TarnquillD2/launcher-update.lock") {
        EXPECT_EQ(path, "game/TarnquillD2/" + fault.victimInstalledAs);
      }
    }
    EXPECT_EQ(after["game/d2.exe"], "retail client");
    for (const auto& [path, content] : before) {
      if (!path.starts_with("game/")) {
        EXPECT_EQ(after[path], content) << path;
      }
    }

    // Each target untouched, or replaced whole by its verified content.
    const std::string victimAt = "game/TarnquillD2/" + fault.victimInstalledAs;
    switch (fault.stops) {
      case Stops::AtManifest:
        EXPECT_EQ(after, before);
        EXPECT_EQ(Requested(), std::vector<std::string>{"/manifest.json"});
        break;
      case Stops::AtVictim:
      case Stops::RefusedAtVictim:
        EXPECT_EQ(after["game/TarnquillD2/first.dll"], first_);
        EXPECT_EQ(after["game/TarnquillD2/victim.dll"], "old victim");
        EXPECT_EQ(after["game/TarnquillD2/last.dll"], "old last");
        for (const auto& target : Requested()) {
          // Several at once, the last file may be fetched ahead of its turn; it is never
          // installed (above).
          if (GetParam() == 1) {
            EXPECT_NE(target, "/files/last.dll");
          }
          if (fault.stops == Stops::RefusedAtVictim) {
            EXPECT_NE(target, "/files/victim");
          }
        }
        if (result.events && fault.stops == Stops::AtVictim) {
          ASSERT_FALSE(result.events->empty());
          EXPECT_EQ(result.events->back().Stage, "error");
          EXPECT_EQ(result.events->back().Percent, 0);
          EXPECT_EQ(result.events->back().Message, result.error);
        }
        break;
      case Stops::Never:
        EXPECT_EQ(after["game/TarnquillD2/first.dll"], first_);
        EXPECT_EQ(after[victimAt], victim_);
        EXPECT_EQ(after["game/TarnquillD2/last.dll"], last_);
        EXPECT_FALSE(std::filesystem::is_symlink(dir_.path() + "/" + victimAt));
        if (fault.victimInstalledAs != "victim.dll") {
          EXPECT_EQ(after["game/TarnquillD2/victim.dll"], "old victim");  // Not listed.
        }
        if (fault.alsoCheck) fault.alsoCheck(result);
        break;
      case Stops::Recovered: {
        EXPECT_EQ(after["game/TarnquillD2/first.dll"], first_);
        EXPECT_EQ(after["game/TarnquillD2/victim.dll"], victim_);
        EXPECT_EQ(after["game/TarnquillD2/last.dll"], last_);
        const auto asked = Requested();
        if (!fault.asked.empty()) {
          for (const auto& [path, times] : fault.asked)
            EXPECT_EQ(std::count(asked.begin(), asked.end(), path), times) << path;
          break;
        }
        // The index, then at least one range, then the whole file once.
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "/files/victim.chunks"), 1);
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "/files/victim"),
                  fault.name == "a corrupt chunk index" ? 1 : 2);
        break;
      }
    }
  }
}

TEST_P(FaultMatrixTest, NoFaultInstallsAnUnverifiedByteOrLeavesTheModFolder) {
  CheckEveryFault([this](const Fault& fault) { return RunEngine(fault); });
}

// The run is interrupted the way a terminal's Ctrl-C does it, which needs POSIX signals;
// scripts/test-windows.sh tries tqctl.exe against a loopback release instead.
#ifndef _WIN32
TEST_P(FaultMatrixTest, TqctlUpdateMeetsEveryFaultTheSameWay) {
  CheckEveryFault([this](const Fault& fault) { return RunTqctl(fault); });
}
#endif

INSTANTIATE_TEST_SUITE_P(FilesAtOnce, FaultMatrixTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& files) {
                           return "Window" + std::to_string(files.param);
                         });

}  // namespace
}  // namespace tq
