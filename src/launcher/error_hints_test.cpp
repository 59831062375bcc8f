/*
 * Runs one table of error kinds through ErrorHint, with and without a playable game, and compares
 * the whole text each time.
 */
#include "launcher/error_hints.h"

#include <gtest/gtest.h>

#include <set>

namespace tq {
namespace {

TEST(ErrorHint, GivesEachKindAPlayerCanActOnItsOwnLine) {
  struct Case {
    ErrorKind kind;
    const char* line;
  };
  // The texts are spelled out here in full, so a change of wording in LineFor fails until its row
  // is changed too. A new kind is covered only once it has a row.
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
      {ErrorKind::Refused,
       "The launcher refused this release (out of date, not for this launcher, or unsafe). "
       "Tell the mod team."},
      {ErrorKind::DiskFull,
       "The disk is full. Free some space on the game folder's drive, then try again."},
      {ErrorKind::PermissionDenied,
       "The launcher may not write in the game folder. Make the folder writable for your user, "
       "then try again."},
      {ErrorKind::Canceled,
       "Update cancelled. What was fetched so far is kept, and the next update goes on from "
       "there."},
      {ErrorKind::NotFound, ""},
      {ErrorKind::Other, ""},
  };
  // Holds the non-empty lines of the rows already checked, to catch two kinds sharing one.
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Leaving out the second argument also checks that it defaults to Playable::No.
    const std::string line = ErrorHint(c.kind);
    EXPECT_EQ(line, c.line);
    const std::string playable = ErrorHint(c.kind, Playable::Yes);
    // Rows without a line stay out of the set: NotFound and Other both give "", so the second
    // would count as a repeat.
    if (line.empty()) {
      EXPECT_EQ(playable, "");
    } else {
      // The insert's second value is false when an earlier row gave the same line.
      EXPECT_TRUE(seen.insert(line).second) << "shared by two kinds";
      EXPECT_EQ(playable, line + " You can still play the installed version.");
    }
  }
}

}  // namespace
}  // namespace tq
