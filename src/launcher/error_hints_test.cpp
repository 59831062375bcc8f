/*
 * Holds the player's texts to their exact wording. The first test compares ErrorHint with a table
 * of kinds and lines, and checks that no two kinds share a line. The second feeds one of those
 * lines, or an empty one, to the two functions that build on it and compares the whole result.
 * Neither needs a disk, a server or a fixture, as the functions depend on their arguments alone.
 */
#include "launcher/error_hints.h"

#include <gtest/gtest.h>

#include <set>

#include "base/build_config.h"

namespace tq {
namespace {

TEST(ErrorHint, GivesEachKindAPlayerCanActOnItsOwnLine) {
  struct Case {
    ErrorKind kind;
    std::string line;
  };
  // The lines are spelled out again here, so a reworded hint must be changed in both places. Where
  // the literals are split does not matter, since adjacent ones are joined before the comparison.
  // The web address comes from the same constant as in the code, so a new address needs no change
  // here. A new kind is covered only once it has a row.
  const Case cases[] = {
      {ErrorKind::NameLookup,
       "The update server's name could not be found. Check your internet connection, then try "
       "again."},
      {ErrorKind::Connect,
       "No connection to the update server. Check your internet connection or firewall, then "
       "try again."},
      {ErrorKind::Tls,
       "The secure connection to the update server failed. Check that your computer's date and "
       "time are right, then try again."},
      {ErrorKind::HttpStatus, "The update server answered with an error. Try again later."},
      {ErrorKind::Timeout, "The update server stopped answering. Try again later."},
      {ErrorKind::Integrity,
       "A download did not match the release's digest or signature, so it was not installed. "
       "Try again; if it keeps happening, tell the mod team."},
      {ErrorKind::UnknownKey,
       "The release is signed with a key this launcher does not know. Get the newest launcher "
       "from " +
           std::string(kWebsiteURL) +
           ", then try again; if it keeps happening, tell the mod team."},
      {ErrorKind::Refused,
       "The launcher refused this release (out of date, not for this launcher, or unsafe). "
       "Tell the mod team."},
      {ErrorKind::DiskFull,
       "The disk is full. Free some space on the game folder's drive, then try again."},
      {ErrorKind::NotEnoughSpace,
       "The game folder's drive has too little free space for this update. Free some space "
       "there, then try again."},
      {ErrorKind::PermissionDenied,
       "The launcher may not write in the game folder. Make the folder writable for your user, "
       "then try again."},
      {ErrorKind::Unreadable,
       "The launcher's record of the installed release is damaged. Remove the file named under "
       "Details, then try again."},
      {ErrorKind::Canceled,
       "Update cancelled. What was fetched so far is kept, and the next update goes on from "
       "there."},
      {ErrorKind::NotFound, ""},
      {ErrorKind::Other, ""},
  };
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ErrorHint(c.kind), c.line);
    // Empty lines stay out of the set because NotFound and Other both have one. For the others,
    // `insert` gives false in `second` when the text is already there, so two kinds with the same
    // wording fail even if each matches its own row.
    if (!c.line.empty()) {
      EXPECT_TRUE(seen.insert(c.line).second) << "shared by two kinds";
    }
  }
}

TEST(ErrorHint, TellsWhatTheLauncherDidInsteadOnlyWhereItIsTrue) {
  // The expected texts below are built from this value, so rewording the hint does not break this
  // test.
  const std::string line = ErrorHint(ErrorKind::NotEnoughSpace);
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The calls run while the table is built, before the first comparison. `{}` leaves `known` true
  // with an empty version, which means nothing is installed; the row with `known` false has the
  // same empty version and must still get the other sentence, which pins the order of the checks.
  const Case cases[] = {
      {"update check, a release installed", UpdateFailedHint(line, true),
       line + " You can still play the installed version."},
      {"update check, nothing to play", UpdateFailedHint(line, false), line},
      {"update check, no line for the kind", UpdateFailedHint("", true), ""},
      {"started, a release installed", StartedAfterFailedUpdateHint(line, {.version = "1.1.0"}),
       "The update failed, so the installed version v1.1.0 was started. " + line},
      {"started, nothing installed", StartedAfterFailedUpdateHint(line, {}),
       "The update failed and no version of the mod is installed, so the game was started "
       "without it. " +
           line},
      {"started, a record that does not read",
       StartedAfterFailedUpdateHint(line, {.version = "", .known = false}),
       "The update failed, so the game was started with the mod's files as they are. " + line},
      {"started, no line for the kind", StartedAfterFailedUpdateHint("", {.version = "2.0"}),
       "The update failed, so the installed version v2.0 was started. Details tells why."},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run names each row that is wrong.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace tq
