/*
 * Checks FileLock::TryAcquire on real files in a temporary folder. The result has two layers,
 * which the tests take apart: an error means the attempt itself failed, while a null pointer
 * inside a good result means that somebody else holds the lock.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.h"
#include "tests/support/temp_dir.h"

namespace tq {
namespace {

TEST(FileLock, OneHolderAtATimeAndFreeAgainOnceReleased) {
  TempDir dir;
  const std::string path = JoinPath({dir.path(), "x.lock"});
  auto first = FileLock::TryAcquire(path);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first) << "nobody held it";
  EXPECT_TRUE(std::filesystem::is_regular_file(path));

  auto second = FileLock::TryAcquire(path);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second) << "the first still holds it";

  // Destroying the lock object is what releases the lock; the file is left in place.
  first->reset();
  auto third = FileLock::TryAcquire(path);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(*third);
  EXPECT_TRUE(std::filesystem::exists(path)) << "the file stays for the next run";
}

TEST(FileLock, NeverOpensThroughALinkOrInAMissingFolder) {
  TempDir dir;
  EXPECT_FALSE(FileLock::TryAcquire(JoinPath({dir.path(), "missing", "x.lock"})));

  const std::string outside = JoinPath({dir.path(), "outside.lock"});
  const std::string link = JoinPath({dir.path(), "x.lock"});
  std::error_code ec;
  std::filesystem::create_symlink(outside, link, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  // The link's target does not exist, so an open that followed the link would create it.
  auto lock = FileLock::TryAcquire(link);
  EXPECT_FALSE(lock && *lock);
  EXPECT_FALSE(std::filesystem::exists(outside));
}

}  // namespace
}  // namespace tq
