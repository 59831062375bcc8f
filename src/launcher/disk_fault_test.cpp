// A full disk, a read-only folder and a folder where a file should be, met by an
// update run and then by a settings save: each fault has its kind and an error that
// names the file, leaves no temporary download behind, keeps the files installed
// before it, never installs a part of a file, and never costs the player the settings
// already saved.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "launcher/config.h"
#include "launcher/update_request.h"
#include "platform/sha256.h"
#include "platform/zstd_codec.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "update/download.h"
#include "update/sync.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Leftovers(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.path().string().ends_with(".download.tmp") ||
        e.path().string().ends_with(".download.meta"))
      found.push_back(e.path().string());
  return found;
}

/// `content` as one zstd stream.
std::string Compressed(const std::string& content) {
  std::string out;
  EXPECT_TRUE(ZstdCompressStream(content, {.level = 3}, [&](std::span<const char> piece) -> Status {
    out.append(piece.data(), piece.size());
    return {};
  }));
  return out;
}

/// A 1 MiB tmpfs mounted on a folder for the life of the object. Needs root (and a
/// system that lets root mount); `error` says why it could not be had.
class ScratchDisk {
 public:
  explicit ScratchDisk(const std::string& at) : path_(at) {
    std::filesystem::create_directories(at);
    if (::geteuid() != 0) {
      error_ = "needs root to mount a tmpfs";
    } else if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
      error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~ScratchDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  ScratchDisk(const ScratchDisk&) = delete;

  const std::string& error() const { return error_; }
  bool RemountReadOnly() {
    return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  /// Takes up all the space that is left.
  void Fill() {
    std::ofstream filler(path_ + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) filler.flush();
  }

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

class DiskFaultTest : public ::testing::Test {
 protected:
  DiskFaultTest()
      : server_([this](const test::ServerRequest& req, test::ServerConn& conn) {
          ++requests_;
          if (req.target == "/first.dll") return conn.Respond(200, first_);
          if (req.target == "/victim.dll") return conn.Respond(200, victim_);
          if (req.target == "/victim.dll.zst") {
            ++streamAsked_;
            return conn.Respond(200, victimStream_);
          }
          if (req.target == "/last.dll") return conn.Respond(200, last_);
          conn.Respond(404, "no");
        }) {
    oldSettings_.D2Dir = dir_.path() + "/game";
    oldSettings_.Windowed = true;
    newSettings_ = oldSettings_;
    newSettings_.NoSound = true;
    newSettings_.ManifestURL = server_.Url("/manifest.json");
  }

  Manifest Release() {
    return Manifest{"2.0",
                    "",
                    {},
                    {{"first.dll", server_.Url("/first.dll"), Digest(first_), std::nullopt},
                     {"mods/victim.dll", server_.Url("/victim.dll"), Digest(victim_), std::nullopt},
                     {"last.dll", server_.Url("/last.dll"), Digest(last_), std::nullopt}}};
  }

  TempDir dir_;
  std::string modDir_ = dir_.path() + "/game/TarnquillD2";
  std::string mods_ = modDir_ + "/mods";
  std::string victimPath_ = mods_ + "/victim.dll";
  std::string victim_ = std::string(2 << 20, 'v');  // Twice what the scratch disk holds.
  std::string victimTemp_ = StagedFile(victimPath_, Digest(victim_)).path();
  std::string victimStream_ = Compressed(victim_);
  std::atomic<int> streamAsked_{0};
  std::string settingsPath_ = mods_ + "/launcher-config.json";
  std::string first_ = std::string(4096, 'a');
  std::string last_ = "last";
  Config oldSettings_, newSettings_;
  std::atomic<int> requests_ = 0;
  test::RawHttpServer server_;
};

TEST_F(DiskFaultTest, FaultsOfTheDiskLoseNeitherFilesNorSettings) {
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    /// Makes the fault once the old files and settings are in place; returns why the
    /// case cannot run here, or "".
    std::function<std::string(std::optional<ScratchDisk>& disk)> fault;
    /// The start of the update's error, up to the system's words for the cause.
    std::string updateError = {};
    ErrorKind kind = ErrorKind::Other;
    /// Run just before the save, when the fault needs it renewed.
    std::function<void(std::optional<ScratchDisk>& disk)> beforeSave = [](auto&) {};
    std::string saveError = {};  // As updateError; "" when the save succeeds.
    bool onScratchDisk = true;
  };
  const Case cases[] = {
      {.name = "full disk",
       .fault = [](auto&) { return std::string(); },
       .updateError = "writing mods/victim.dll: ",
       .kind = ErrorKind::DiskFull,
       .beforeSave = [](auto& disk) { disk->Fill(); },
       .saveError = "write " + settingsPath_ + ".tmp: "},
      {.name = "read-only mod folder",
       .fault = [&](auto& disk) -> std::string {
         if (root) return disk->RemountReadOnly() ? "" : "cannot remount the tmpfs read-only";
         std::filesystem::permissions(
             mods_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
         return "";
       },
       .updateError = "writing mods/victim.dll: ",
       .kind = ErrorKind::PermissionDenied,
       .saveError = "open " + settingsPath_ + ".tmp: ",
       .onScratchDisk = root},
      {.name = "a folder where the file belongs",
       .fault =
           [&](auto&) {
             std::filesystem::remove(victimPath_);
             Write(victimPath_ + "/keep.txt", "kept");
             return std::string();
           },
       .updateError = "installing mods/victim.dll: ",
       .onScratchDisk = false},
  };

  std::string skipped;  // Cases this system cannot stage, named at the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;  // The folder made read-only by the case before, if any.
    std::filesystem::permissions(mods_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_.path() + "/game");
    std::optional<ScratchDisk> disk;
    if (c.onScratchDisk) {
      disk.emplace(mods_);
      if (!disk->error().empty()) {
        skipped += "; " + c.name + ": " + disk->error();
        continue;
      }
    }
    Write(modDir_ + "/first.dll", "old first");
    Write(victimPath_, "old victim");
    Write(modDir_ + "/last.dll", "old last");
    ASSERT_TRUE(SaveConfig(settingsPath_, oldSettings_));
    if (const std::string why = c.fault(disk); !why.empty()) {
      skipped += "; " + c.name + ": " + why;
      continue;
    }

    const Manifest release = Release();
    auto ctx = CancelContext::WithTimeout(30s);
    auto summary = SyncFiles(ctx, nullptr, modDir_, &release, nullptr);
    ASSERT_FALSE(summary);
    const std::string& told = summary.error().message();
    EXPECT_TRUE(told.starts_with(c.updateError)) << told;
    EXPECT_GT(told.size(), c.updateError.size()) << "the system's words for the cause";
    // The player never sees the engine's temporary names.
    EXPECT_EQ(told.find(".tq-"), std::string::npos) << told;
    EXPECT_EQ(summary.error().kind(), c.kind) << told;
    EXPECT_EQ(ReadWhole(modDir_ + "/first.dll"), first_);
    if (std::filesystem::is_directory(victimPath_))
      EXPECT_EQ(ReadWhole(victimPath_ + "/keep.txt"), "kept");
    else
      EXPECT_EQ(ReadWhole(victimPath_), "old victim");
    EXPECT_EQ(ReadWhole(modDir_ + "/last.dll"), "old last");
    EXPECT_EQ(Leftovers(modDir_), std::vector<std::string>{});

    c.beforeSave(disk);
    const Status saved = SaveConfig(settingsPath_, newSettings_);
    EXPECT_EQ(saved.has_value(), c.saveError.empty());
    if (!saved) {
      EXPECT_TRUE(saved.error().message().starts_with(c.saveError)) << saved.error().message();
      EXPECT_EQ(saved.error().kind(), c.kind) << saved.error().message();
    }
    auto loaded = LoadConfig(settingsPath_);
    EXPECT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded.value_or(DefaultConfig()), saved ? newSettings_ : oldSettings_);
  }
  if (!skipped.empty()) GTEST_SKIP() << "not staged here" << skipped;
}

// A whole stream is decoded in place into a mapping of the staged file: on a disk without
// room for the file that must fail when the space is reserved, before a byte is written
// through the mapping (which would end the program), and fall back to the plain file.
// (An update checks the free space before its first request; this is the disk filling
// up after that check.)
TEST_F(DiskFaultTest, AFileDecodedInPlaceMeetsAFullDiskBeforeItWrites) {
  std::filesystem::remove_all(dir_.path() + "/game");
  ScratchDisk disk(mods_);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  Write(victimPath_, "old victim");
  Manifest release = Release();
  ManifestFile& victim = release.Files[1];
  victim.Size = static_cast<int64_t>(victim_.size());
  victim.Zstd = {.URL = server_.Url("/victim.dll.zst"),
                 .Size = static_cast<int64_t>(victimStream_.size())};

  auto ctx = CancelContext::WithTimeout(30s);
  auto client = NewHttpClient({.timeout = 30s, .caFile = {}});
  const Status summary = downloadAndVerify(ctx, *client, victimPath_, victim.SHA256, 1, 3, victim,
                                           [](ProgressEvent) {});
  ASSERT_FALSE(summary);
  EXPECT_EQ(streamAsked_, 1);
  // The plain file, fetched next, finds no room either.
  EXPECT_TRUE(summary.error().message().starts_with("write " + victimTemp_ + ": "))
      << summary.error().message();
  EXPECT_EQ(summary.error().kind(), ErrorKind::DiskFull);
  EXPECT_EQ(ReadWhole(victimPath_), "old victim");
  EXPECT_EQ(Leftovers(modDir_), std::vector<std::string>{});
}

// A release that does not fit, or a mod folder that takes no new file, is told before
// the first request for a file: the old files stay as they were and nothing is left.
TEST_F(DiskFaultTest, ARunThatCannotFitOrWriteEndsBeforeTheFirstRequest) {
  struct Case {
    std::string name;
    std::function<std::string(std::optional<ScratchDisk>& disk)> fault;
    std::string error;  // The whole text, or its start up to the system's words.
    bool whole;
    ErrorKind kind;
  };
  const Case cases[] = {
      // 1 MiB holds the old files, not the new victim's 2 MiB.
      {.name = "too little space",
       .fault = [](auto&) { return std::string(); },
       .error = "not enough free space in " + modDir_ + ": needs 2.1 MB, 1.0 MB free",
       .whole = true,
       .kind = ErrorKind::NotEnoughSpace},
      {.name = "read-only mod folder",
       .fault = [&](auto& disk) -> std::string {
         if (disk) return disk->RemountReadOnly() ? "" : "cannot remount the tmpfs read-only";
         std::filesystem::permissions(
             modDir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
         return "";
       },
       .error = "cannot write to " + modDir_ + ": ",
       .whole = false,
       .kind = ErrorKind::PermissionDenied},
  };
  Manifest release = Release();
  for (ManifestFile& file : release.Files)
    file.Size = static_cast<int64_t>(file.Path == "first.dll"         ? first_.size()
                                     : file.Path == "mods/victim.dll" ? victim_.size()
                                                                      : last_.size());

  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::permissions(modDir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_.path() + "/game");
    // Without root the folder is an ordinary one, made read-only by the case.
    std::optional<ScratchDisk> disk;
    disk.emplace(modDir_);
    if (!disk->error().empty()) {
      if (c.whole) {
        skipped += "; " + c.name + ": " + disk->error();
        continue;
      }
      disk.reset();
    }
    Write(modDir_ + "/first.dll", "old first");
    Write(victimPath_, "old victim");
    if (const std::string why = c.fault(disk); !why.empty()) {
      skipped += "; " + c.name + ": " + why;
      continue;
    }
    requests_ = 0;
    std::vector<ProgressEvent> events;
    auto ctx = CancelContext::WithTimeout(30s);
    auto summary = SyncFiles(ctx, nullptr, modDir_, &release,
                             [&](ProgressEvent e) { events.push_back(std::move(e)); });
    ASSERT_FALSE(summary);
    const std::string& error = summary.error().message();
    if (c.whole)
      EXPECT_EQ(error, c.error);
    else
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
    EXPECT_EQ(error.find(".tq-"), std::string::npos) << error;
    EXPECT_EQ(summary.error().kind(), c.kind) << error;
    EXPECT_EQ(requests_, 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Stage, "error");
    EXPECT_EQ(events[0].Message, error);
    EXPECT_EQ(ReadWhole(modDir_ + "/first.dll"), "old first");
    EXPECT_EQ(ReadWhole(victimPath_), "old victim");
    EXPECT_FALSE(std::filesystem::exists(modDir_ + "/last.dll"));
    EXPECT_EQ(Leftovers(modDir_), std::vector<std::string>{});
  }
  if (!skipped.empty()) GTEST_SKIP() << "not staged here" << skipped;
}

// The update lock is the first file a run makes: in a read-only mod folder it fails as
// the run's own check does, naming the folder.
TEST_F(DiskFaultTest, TheUpdateLockInAReadOnlyFolderNamesTheFolder) {
  ScratchDisk disk(modDir_);
  if (disk.error().empty()) {
    if (!disk.RemountReadOnly()) GTEST_SKIP() << "cannot remount the tmpfs read-only";
  } else {
    std::filesystem::permissions(
        modDir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  auto lock = LockModFolder(modDir_, 0ms);
  std::error_code ec;  // The tmpfs goes anyway; a plain folder is made removable again.
  std::filesystem::permissions(modDir_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  ASSERT_FALSE(lock);
  const std::string& told = lock.error().message();
  EXPECT_TRUE(told.starts_with("cannot write to " + modDir_ + ": ")) << told;
  EXPECT_EQ(told.find("launcher-update.lock"), std::string::npos) << told;
  EXPECT_EQ(lock.error().kind(), ErrorKind::PermissionDenied) << told;
}

}  // namespace
}  // namespace tq
