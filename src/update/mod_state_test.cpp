/*
 * Pins down how the mod folder's state is saved, loaded and refused, mostly through real files in
 * a temporary folder. Valid states must read back equal and, where the layout matters, match the
 * file's text byte for byte. Damaged or contradictory texts must give an error instead of a
 * default state, which would forget the accepted serials.
 */
#include "update/mod_state.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/fs.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

namespace tq {
namespace {

TEST(ModState, AMissingFileIsAFreshFolderAndASavedOneReadsBack) {
  TempDir dir;
  // The folder itself does not exist yet, so the load meets a missing folder and the save has to
  // create it.
  const std::string mod = JoinPath({dir.path(), "TarnquillD2"});
  auto fresh = LoadModState(mod);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(*fresh, ModState{});

  const ModState state{7, "1.2.0", {{"2026-05-01", "<b>New</b>", "a & b"}}};
  ASSERT_TRUE(SaveModState(mod, state));
  auto back = LoadModState(mod);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, state);
  // The temporary file must be gone once it has been renamed over the state file.
  EXPECT_FALSE(fs::Exists(JoinPath({mod, "launcher-state.json.tmp"})));
  EXPECT_EQ(
      ReadWhole(JoinPath({mod, "launcher-state.json"})),
      "{\n  \"serial\": 7,\n  \"version\": \"1.2.0\",\n  \"news\": [\n    {\n"
      "      \"date\": \"2026-05-01\",\n      \"title\": \"\\u003cb\\u003eNew\\u003c/b\\u003e\",\n"
      "      \"summary\": \"a \\u0026 b\"\n    }\n  ]\n}\n");
}

TEST(ModState, KeepsOneSerialPerChannelAndReadsTheFirstFormAsTheLiveOne) {
  auto first = DecodeModState(R"({"serial": 9, "version": "1.0", "news": null})");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(AcceptedSerial(*first, "live"), 9);
  EXPECT_EQ(AcceptedSerial(*first, "staging"), 0);

  ModState state = *first;
  RecordSerial(state, "staging", 40);
  RecordSerial(state, "beta", 2);
  // The second serial for "staging" replaces 40 in place, so the list keeps one entry per channel
  // in the order they were first recorded: staging, then beta.
  RecordSerial(state, "staging", 41);
  RecordSerial(state, "live", 10);
  EXPECT_EQ(state, (ModState{10, "1.0", {}, {{"staging", 41}, {"beta", 2}}}));
  TempDir dir;
  ASSERT_TRUE(SaveModState(dir.path(), state));
  // The live serial stays where launchers of the first releases read it.
  EXPECT_EQ(
      ReadWhole(JoinPath({dir.path(), "launcher-state.json"})),
      "{\n  \"serial\": 10,\n  \"channels\": [\n    {\n      \"channel\": \"staging\",\n"
      "      \"serial\": 41\n    },\n    {\n      \"channel\": \"beta\",\n      \"serial\": 2\n"
      "    }\n  ],\n  \"version\": \"1.0\",\n  \"news\": null\n}\n");
  EXPECT_EQ(LoadModState(dir.path()).value(), state);
}

TEST(ModState, TheFilesOfALargeReleaseReadBackAndABrokenOneAmongThemIsAnError) {
  TempDir dir;
  ModState state{3, "2.0", {}};
  // The digests cycle through the letters a to f: entry 7 gets 64 times 'b', as 7 % 6 is 1.
  // Neighbouring entries thus differ, and a mix-up of their order or digests would show in the
  // comparison.
  for (int i = 0; i < 10'000; ++i)
    state.Installed.push_back({"data/f" + std::to_string(i), std::string(64, 'a' + i % 6)});
  ASSERT_TRUE(SaveModState(dir.path(), state));
  auto back = LoadModState(dir.path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, state);

  const std::string path = JoinPath({dir.path(), "launcher-state.json"});
  const std::string text = ReadWhole(path);
  std::string brokenEntry = text;
  // The 13 characters are the quoted path, 12 long, and the comma after it. The entry is left with
  // a number for its path and nothing separating it from the digest, deep inside the list.
  brokenEntry.replace(brokenEntry.find("\"data/f7000\""), 13, "7000");
  // The first two texts hold a complete document followed by something that may not be there: a
  // second value, and a form feed, which JSON does not count as whitespace.
  for (const std::string& broken : {text + "{}", text + "\f", brokenEntry}) {
    Write(path, broken);
    EXPECT_FALSE(LoadModState(dir.path()));
  }
}

TEST(ModState, ABrokenFileIsAnErrorAndNeverAFreshState) {
  struct Case {
    const char* text;
    const char* cause;
  } cases[] = {
      {"", "..."},
      {"{\"serial\": 5", "..."},
      {"{\"serial\": \"5\"}", "..."},
      {"{\"serial\": 5.5}", "..."},
      {"[]", "..."},
      {"\xEF\xBB\xBF{\"serial\": 5}", "..."},
      {"{\"serial\": -1}", "serial -1 is below 0"},
      {"{\"serial\": 5} {}", "..."},
      {R"({"channels": [{"channel": "beta", "serial": -3}]})",
       "channel \"beta\": serial -3 is below 0"},
      {R"({"channels": [{"channel": "live", "serial": 3}]})",
       "channel \"live\" is listed in \"channels\"; its serial is \"serial\""},
      {R"({"channels": [{"channel": "beta", "serial": 3}, {"channel": "beta", "serial": 1}]})",
       "channel \"beta\" is listed twice"},
      {R"({"channels": {"beta": 3}})", "..."},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = JoinPath({dir.path(), "launcher-state.json"});
    Write(path, c.text);
    auto state = LoadModState(dir.path());
    // Must stop the test here on failure, as the lines below read the error.
    ASSERT_FALSE(state);
    const std::string prefix =
        "mod folder state " + path +
        " is unreadable (remove it to forget which releases were accepted): ";
    EXPECT_TRUE(state.error().message().starts_with(prefix)) << state.error().message();
    // For a cause of "..." only the prefix is checked; the others must match the whole message, so
    // that the channel and serial at fault are named.
    if (std::string_view(c.cause) != "...") {
      EXPECT_EQ(state.error().message(), prefix + c.cause);
    }
  }
  // Keys as in the settings file: any letter case, unknown ones skipped, null keeps.
  auto loose = DecodeModState(R"({"SERIAL": 3, "comment": [1, {}], "version": null})");
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_EQ(loose->Serial, 3);
}

}  // namespace
}  // namespace tq
