/*
 * Holds the text form to account from both sides: one test reads and writes it, the other feeds
 * near misses that must give nothing.
 */
#include "base/utc_time.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

using namespace std::chrono;

TEST(UtcTime, ReadsAndWritesTheOneForm) {
  const auto t = ParseUtcTime("2027-06-30T12:34:56Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, sys_days(2027y / June / 30) + 12h + 34min + 56s);
  EXPECT_EQ(FormatUtcTime(*t), "2027-06-30T12:34:56Z");
  EXPECT_EQ(ParseUtcTime("1970-01-01T00:00:00Z"), sys_seconds(0s));
  // 86399 is 24 * 3600 - 1, the last second of a leap day.
  EXPECT_EQ(ParseUtcTime("2028-02-29T23:59:59Z"), sys_days(2028y / February / 29) + 86399s);
}

// The near misses fail at different checks: "+027" has the right length and separators and is
// stopped only at its first character.
TEST(UtcTime, RefusesEveryOtherForm) {
  for (const char* text :
       {"", "2027-06-30", "2027-06-30T00:00:00", "2027-06-30T00:00:00z", "2027-06-30t00:00:00Z",
        "2027-06-30 00:00:00Z", "2027-06-30T00:00:00+00:00", "2027-06-30T00:00:00.5Z",
        "2027-13-01T00:00:00Z", "2027-02-29T00:00:00Z", "2027-06-31T00:00:00Z",
        "2027-06-00T00:00:00Z", "2027-06-30T24:00:00Z", "2027-06-30T00:60:00Z",
        "2027-06-30T00:00:60Z", "+027-06-30T00:00:00Z", "2027-06-30T0a:00:00Z",
        " 2027-06-30T00:00:00Z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseUtcTime(text));
  }
}

}  // namespace
}  // namespace tq
