/*
 * Checks the rounding of sizes and the announcement built on it. The announcement cases share one
 * mod folder, written once with two files and a state file, and vary only the manifest held
 * against it. A last check uses a folder that was never written, where neither a version nor a
 * file can match.
 */
#include "launcher/update_notice.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "tests/support/game_folder.h"
#include "tests/support/temp_dir.h"
#include "update/mod_state.h"

namespace tq {
namespace {

TEST(SizeText, RoundsToTheUnitAPlayerReads) {
  struct Case {
    int64_t bytes;
    const char* text;
  };
  // The values sit on both sides of each limit. 241'499'999 plus half a unit is 241'999'999, which
  // divides down to 241; one byte more would read 242. 1.25 is exact in binary, so printf settles
  // the tie on the even digit, 1.2.
  const Case cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {999'499, "999 KB"},
      {999'500, "1 MB"},
      {241'000'000, "241 MB"},
      {241'499'999, "241 MB"},
      {999'500'000, "1.0 GB"},
      {1'250'000'000, "1.2 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(SizeText(c.bytes), c.text);
  }
}

TEST(UpdateAnnouncement, CountsWhatIsMissingOrOfAnotherSizeOnly) {
  TempDir dir;
  const std::string mod = JoinPath({dir.path(), "TarnquillD2"});
  WriteTestFile(JoinPath({mod, "same.mpq"}), std::string(100, 's'));
  // Ten bytes on disk against 20'000'000 listed: the whole listed size counts, not the part that
  // is lacking.
  WriteTestFile(JoinPath({mod, "data", "grown.dll"}), std::string(10, 'g'));
  ModState installed;
  installed.Version = "1.1.0";
  // Without a saved state every case would differ by version, and those that expect an empty line
  // would fail.
  ASSERT_TRUE(SaveModState(mod, installed));
  const ManifestFile same{"same.mpq", "http://127.0.0.1/same", std::string(64, 'a'), 100};
  const ManifestFile grown{"data/grown.dll", "http://127.0.0.1/g", std::string(64, 'b'),
                           20'000'000};
  const ManifestFile added{"new.mpq", "http://127.0.0.1/n", std::string(64, 'c'), 221'000'000};
  const ManifestFile unlisted{"same.mpq", "http://127.0.0.1/same", std::string(64, 'a'),
                              std::nullopt};
  // Were this path counted, its case would announce "v1.1.0 (7 bytes)" instead of nothing.
  const ManifestFile outside{"../escape.mpq", "http://127.0.0.1/e", std::string(64, 'd'), 7};
  struct Case {
    const char* name;
    std::string version;
    std::vector<ManifestFile> files;
    std::string line;
  };
  const Case cases[] = {
      {"the installed release", "1.1.0", {same}, ""},
      {"a file present without a listed size", "1.1.0", {unlisted}, ""},
      {"a new version with the same files", "1.2.0", {same}, "Update available: v1.2.0"},
      {"a file of another size and a new one",
       "1.2.0",
       {same, grown, added},
       "Update available: v1.2.0 (241 MB)"},
      {"the same version with a file missing",
       "1.1.0",
       {same, added},
       "Update available: v1.1.0 (221 MB)"},
      {"a path the update refuses", "1.1.0", {same, outside}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.Version = c.version;
    m.Files = c.files;
    // Where both files differ, 20'000'000 + 221'000'000 gives the 241 MB; the unchanged 100 bytes
    // stay out of the sum.
    EXPECT_EQ(UpdateAnnouncement(m, mod), c.line);
  }

  // Nothing installed yet: every listed file is to come.
  Manifest first;
  first.Version = "1.0.0";
  first.Files = {grown, added};
  EXPECT_EQ(UpdateAnnouncement(first, JoinPath({dir.path(), "empty", "TarnquillD2"})),
            "Update available: v1.0.0 (241 MB)");
}

}  // namespace
}  // namespace tq
