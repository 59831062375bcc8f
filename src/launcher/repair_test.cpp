// Repair, and the channels a release offers: what a repair removes (only what the
// launcher installed, unchanged, inside the mod folder), that leaving a channel
// repairs, and that only a signed release's offers are ever followed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/json.h"
#include "base/paths.h"
#include "launcher/config.h"
#include "launcher/update_answer.h"
#include "launcher/update_request.h"
#include "platform/fs.h"
#include "platform/signature.h"
#include "tests/support/file_contents.h"
#include "tests/support/game_folder.h"
#include "tests/support/route_server.h"
#include "tests/support/temp_dir.h"
#include "update/mod_state.h"

namespace tq {
namespace {

using Files = std::map<std::string, std::string>;  // Path in the release, content.

class RepairTest : public ::testing::Test {
 protected:
  RepairTest() { MakeGameFolder(game_); }

  /// Serves a release of `files` at `path` on `channel`, offering `offers`, signed with
  /// the test's key when `signedWith` is set.
  void Publish(const std::string& path, const Files& files, const std::string& channel = "",
               std::vector<OfferedChannel> offers = {}, bool sign = false) {
    Manifest m;
    m.Version = "1." + std::to_string(++releases_);
    m.Channel = channel;
    m.Channels = std::move(offers);
    if (sign) {
      m.Serial = releases_;
      m.Expires = "2099-01-01T00:00:00Z";
    }
    for (const auto& [file, content] : files) {
      const std::string at = "/files/" + std::to_string(releases_) + "/" + file;
      server_.Route(at, content);
      m.Files.push_back(
          {file, server_.Url(at), Digest(content), static_cast<int64_t>(content.size())});
    }
    const std::string text = ToJson(m, JsonStyle::Indented) + "\n";
    server_.Route(path, text);
    if (sign)
      server_.Route(path + ".sig",
                    FormatSignature(SignMessage(key_, {text.data(), text.size()}).value()) + "\n");
  }

  /// The run the settings ask for, as the window makes it: a repair or an update.
  ActionResult Run(bool repair, Config settings, UpdateOptions options = {}) {
    settings.D2Dir = game_;
    options.repair = repair;
    auto request = UpdateRequestFor(settings, options);
    if (!request) return UpdateFailure(request.error());
    outcome_ = UpdateRun(stop_, client_, *request, nullptr);
    const bool playable = StillPlayable(game_);
    return repair ? RepairAnswer(outcome_, playable) : UpdateAnswer(outcome_, playable);
  }
  ActionResult RunAt(bool repair, const std::string& path, std::string channel = "") {
    Config settings;
    settings.ManifestURL = server_.Url(path);
    settings.Channel = std::move(channel);
    return Run(repair, settings);
  }

  std::string In(const std::string& path) const { return JoinPath({mod_, path}); }
  std::vector<std::string> InstalledPaths() {
    std::vector<std::string> paths;
    const ModState state = LoadModState(mod_).value();
    for (const InstalledFile& file : state.Installed) paths.push_back(file.Path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  TempDir dir_;
  const std::string game_ = JoinPath({dir_.path(), "game"});
  const std::string mod_ = ModDir(game_);
  test::RouteServer server_;
  std::shared_ptr<HttpClient> client_ = NewUpdateClient();
  CancelContext stop_;
  const PrivateKey key_ = GeneratePrivateKey().value();
  UpdateOutcome outcome_;
  int releases_ = 0;
};

TEST_F(RepairTest, ARunThatChangesNothingLeavesTheStateFileAsItWas) {
  Publish("/m.json", {{"a.txt", "one"}, {"b.txt", "two"}});
  ASSERT_TRUE(RunAt(false, "/m.json").OK);
  // The same state in another form: a run that rewrote the file would give it back indented.
  const std::string path = In("launcher-state.json");
  const std::string compact = ToJson(LoadModState(mod_).value()) + "\n";
  ASSERT_NE(compact, ReadWhole(path));
  Write(path, compact);
  ASSERT_EQ(RunAt(false, "/m.json").Message, "Up to date (v1.1).");
  EXPECT_EQ(ReadWhole(path), compact);
  // A file fixed to what the state records changes nothing either; a new release does.
  Write(In("b.txt"), "damaged");
  ASSERT_TRUE(RunAt(false, "/m.json").OK);
  EXPECT_EQ(ReadWhole(path), compact);
  Publish("/m.json", {{"a.txt", "one"}, {"b.txt", "two"}});
  ASSERT_EQ(RunAt(false, "/m.json").Message, "Up to date (v1.2).");
  EXPECT_EQ(LoadModState(mod_).value().Version, "1.2");
}

TEST_F(RepairTest, RemovesWhatTheLauncherInstalledAndTheReleaseNoLongerListsAndNothingElse) {
  Publish("/m.json", {{"a.txt", "a one"},
                      {"beta-notes.txt", "beta only"},
                      {"changed.txt", "as shipped"},
                      {"data/old/only.txt", "old"}});
  ASSERT_TRUE(RunAt(false, "/m.json").OK);
  // What is the player's: a file of their own, and one they changed since.
  Write(In("my-notes.txt"), "mine");
  Write(In("changed.txt"), "as the player wants it");
  // What lies outside the mod folder, under names a tampered state file might give.
  const std::string outside = JoinPath({dir_.path(), "outside.txt"});
  Write(outside, "not the mod's");
  ModState state = LoadModState(mod_).value();
  state.Installed.push_back({"../../outside.txt", Digest("not the mod's")});
  std::error_code linked;
  std::filesystem::create_directory_symlink(dir_.path(), In("linked"), linked);
  if (!linked) state.Installed.push_back({"linked/outside.txt", Digest("not the mod's")});
  ASSERT_TRUE(SaveModState(mod_, state));

  // The next release lists only a.txt: an update keeps what it does not retire.
  Publish("/m.json", {{"a.txt", "a two"}});
  ActionResult updated = RunAt(false, "/m.json");
  ASSERT_TRUE(updated.OK) << updated.Error;
  EXPECT_TRUE(fs::Exists(In("beta-notes.txt")));
  EXPECT_EQ(updated.Removed, std::vector<std::string>{});

  // A damaged file and the leftovers: the repair fixes the one and removes the others.
  Write(In("a.txt"), "damaged");
  const ActionResult repaired = RunAt(true, "/m.json");
  ASSERT_TRUE(repaired.OK) << repaired.Error;
  EXPECT_EQ(repaired.Message, "Repaired v1.2: 1 file(s) fixed, 2 removed.");
  EXPECT_EQ(repaired.Fixed, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(repaired.Removed, (std::vector<std::string>{"beta-notes.txt", "data/old/only.txt"}));
  EXPECT_EQ(ReadWhole(In("a.txt")), "a two");
  EXPECT_FALSE(fs::Exists(In("beta-notes.txt")));
  EXPECT_FALSE(fs::Exists(In("data/old"))) << "a folder that only held a stray goes with it";
  EXPECT_EQ(ReadWhole(In("my-notes.txt")), "mine");
  EXPECT_EQ(ReadWhole(In("changed.txt")), "as the player wants it");
  EXPECT_EQ(ReadWhole(outside), "not the mod's");
  // What stays is the player's from now on: the state knows only the release's files.
  EXPECT_EQ(InstalledPaths(), std::vector<std::string>{"a.txt"});

  const ActionResult again = RunAt(true, "/m.json");
  ASSERT_TRUE(again.OK) << again.Error;
  EXPECT_EQ(again.Message, "Nothing to repair: every file of v1.2 is as it should be.");
  EXPECT_EQ(again.Fixed, std::vector<std::string>{});
  EXPECT_EQ(ReadWhole(In("changed.txt")), "as the player wants it");
}

TEST_F(RepairTest, AFailedRunStillRecordsTheFilesItInstalled) {
  Publish("/m.json", {{"a.txt", "a"}, {"b.txt", "b"}});
  server_.Route("/files/1/b.txt", "not what the release lists");
  EXPECT_FALSE(RunAt(false, "/m.json").OK);
  EXPECT_EQ(ReadWhole(In("a.txt")), "a");
  EXPECT_EQ(InstalledPaths(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(LoadModState(mod_).value().Version, "") << "the release is not recorded as installed";
}

TEST_F(RepairTest, LeavingAChannelRemovesTheFilesOnlyItHad) {
  Publish("/beta.json", {{"a.txt", "a"}, {"beta-notes.txt", "beta"}}, "beta");
  ASSERT_TRUE(RunAt(false, "/beta.json", "beta").OK);
  EXPECT_EQ(LoadModState(mod_).value().InstalledChannel, "beta");
  Write(In("mine.txt"), "the player's");

  Publish("/live.json", {{"a.txt", "a"}});
  const ActionResult back = RunAt(false, "/live.json");
  ASSERT_TRUE(back.OK) << back.Error;
  EXPECT_EQ(back.Message, "Up to date (v1.2). Removed 1 old file(s).");
  EXPECT_TRUE(outcome_.repaired);
  EXPECT_FALSE(fs::Exists(In("beta-notes.txt")));
  EXPECT_EQ(ReadWhole(In("mine.txt")), "the player's");
  EXPECT_EQ(LoadModState(mod_).value().InstalledChannel, "live");

  // Staying on a channel removes nothing it does not retire.
  Publish("/live.json", {{"b.txt", "b"}});
  ASSERT_TRUE(RunAt(false, "/live.json").OK);
  EXPECT_FALSE(outcome_.repaired);
  EXPECT_TRUE(fs::Exists(In("a.txt")));
}

TEST_F(RepairTest, OnlyASignedReleaseOffersChannelsAndOnlyTheirAddressesAreFollowed) {
  const std::vector<PublicKey> keys = {key_.publicKey};
  const OfferedChannel beta{"beta", "Public beta", server_.Url("/beta.json")};
  const OfferedChannel broken{"ptr", "Test realm", "ftp://elsewhere/ptr.json"};

  // Unsigned, the offers are not taken.
  Publish("/live.json", {{"a.txt", "a"}}, "", {beta});
  Config live;
  live.ManifestURL = server_.Url("/live.json");
  ASSERT_TRUE(Run(false, live).OK);
  EXPECT_EQ(outcome_.offered, std::nullopt);
  EXPECT_EQ(LoadModState(mod_).value().OfferedChannels, std::vector<OfferedChannel>{});

  // Signed, the valid ones are, and recorded for later runs.
  Publish("/live.json", {{"a.txt", "a"}}, "", {beta, broken}, /*sign=*/true);
  ASSERT_TRUE(Run(false, live, {.releaseKeys = keys}).OK);
  EXPECT_EQ(outcome_.offered, std::vector<OfferedChannel>{beta});
  EXPECT_EQ(LoadModState(mod_).value().OfferedChannels, std::vector<OfferedChannel>{beta});

  // A chosen channel is fetched where the signed release offered it, and nowhere else.
  Config chosen;
  chosen.Channel = "beta";
  chosen.D2Dir = game_;
  EXPECT_EQ(UpdateRequestFor(chosen).value().manifest.urls,
            std::vector<std::string>{server_.Url("/beta.json")});
  Config plain;
  plain.D2Dir = game_;
  chosen.Channel = "ptr";
  EXPECT_EQ(UpdateRequestFor(chosen).value().manifest.urls,
            UpdateRequestFor(plain).value().manifest.urls)
      << "a channel no signed release offers is looked for at the launcher's own addresses";

  Publish("/beta.json", {{"a.txt", "a"}, {"beta-notes.txt", "b"}}, "beta", {}, true);
  chosen.Channel = "beta";
  ASSERT_TRUE(Run(false, chosen, {.releaseKeys = keys}).OK);
  EXPECT_TRUE(fs::Exists(In("beta-notes.txt")));
  // A channel's release without offers of its own leaves the list as it was.
  EXPECT_EQ(outcome_.offered, std::nullopt);
  EXPECT_EQ(LoadModState(mod_).value().OfferedChannels, std::vector<OfferedChannel>{beta});

  // A live release that offers nothing any more takes the offers away.
  Publish("/live.json", {{"a.txt", "a"}}, "", {}, true);
  ASSERT_TRUE(Run(false, live, {.releaseKeys = keys}).OK);
  EXPECT_EQ(outcome_.offered, std::vector<OfferedChannel>{});
  EXPECT_EQ(LoadModState(mod_).value().OfferedChannels, std::vector<OfferedChannel>{});
  EXPECT_FALSE(fs::Exists(In("beta-notes.txt"))) << "leaving the channel repaired";
}

}  // namespace
}  // namespace tq
