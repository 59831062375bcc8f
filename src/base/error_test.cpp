/*
 * Runs the two TRY macros through a short chain of helpers that fail on demand, then checks that a
 * file error can still be found after further wrapping. Install calls Named before Checked, so its
 * two flags choose which step fails, and a shared counter shows whether a wrap's context was
 * built.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace tq {
namespace {

Result<std::string> Named(bool ok) {
  if (!ok) return Fail("no name", ErrorKind::Refused);
  return std::string("d2.exe");
}

Status Checked(bool ok) {
  if (!ok) return Fail("disk full", ErrorKind::DiskFull);
  return {};
}

// Counts how often the context of a wrap is built.
int contextsBuilt = 0;
std::string Context(const std::string& name) {
  ++contextsBuilt;
  return "installing " + name;
}

Result<size_t> Install(bool named, bool checked) {
  const std::string name = TQ_TRY(Named(named));
  TQ_TRY_WRAP(Context(name), Checked(checked));
  return name.size();
}

TEST(Try, GivesTheValueOrPassesTheFailureUpWithItsKind) {
  // The counter outlives a test run, so it starts from zero here.
  contextsBuilt = 0;
  // The name "d2.exe" has 6 characters, and Install returns that size.
  EXPECT_EQ(Install(true, true).value(), 6u);
  EXPECT_EQ(contextsBuilt, 0);  // Built only for a failure.

  const auto unnamed = Install(false, true);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "no name");
  EXPECT_EQ(unnamed.error().kind(), ErrorKind::Refused);

  const auto full = Install(true, false);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "installing d2.exe: disk full");
  EXPECT_EQ(full.error().kind(), ErrorKind::DiskFull);
  ASSERT_NE(full.error().cause(), nullptr);
  EXPECT_EQ(full.error().root().message(), "disk full");
  // Three calls of Install built one context: the unnamed one returned before it reached the wrap.
  EXPECT_EQ(contextsBuilt, 1);
}

TEST(AtFile, KeepsTheFileAndTheSystemsWordsApartThroughWraps) {
  const Error at = Error::AtFile("open /m/a.dll", "/m/a.dll",
                                 Error("permission denied", ErrorKind::PermissionDenied));
  EXPECT_EQ(at.message(), "open /m/a.dll: permission denied");
  EXPECT_EQ(at.kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(at.path(), "/m/a.dll");

  const Error wrapped = Error::Wrap("installing a.dll", at);
  // A plain wrap has no path of its own; AtFileError() walks inwards to the error that has one.
  EXPECT_EQ(wrapped.path(), "");
  ASSERT_NE(wrapped.AtFileError(), nullptr);
  EXPECT_EQ(wrapped.AtFileError()->path(), "/m/a.dll");
  EXPECT_EQ(wrapped.AtFileError()->cause()->message(), "permission denied");
  EXPECT_EQ(Error("disk full").AtFileError(), nullptr);
}

}  // namespace
}  // namespace tq
