// What a manifest must be to be taken.
#include "release/manifest_rules.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

// Noon UTC. The cases at 12:00:01 and 12:00:00 on this day pin both sides of the expiry boundary.
const auto kNow = std::chrono::sys_days(std::chrono::year(2027) / 1 / 1) + 12h;

// The fields not set here keep their defaults; neither check under test reads the version.
Manifest Release(int64_t serial, std::string expires) {
  Manifest m;
  m.Version = "2.0";
  m.Serial = serial;
  m.Expires = std::move(expires);
  return m;
}

TEST(ReleaseFreshness, NeedsASerialAndAnExpiryTimeAndRefusesStaleOrOlderReleases) {
  struct Case {
    Manifest manifest;
    const char* error;  // Empty: accepted.
  } cases[] = {
      {Release(5, "2027-01-01T12:00:01Z"), ""},
      {Release(6, "2030-01-01T00:00:00Z"), ""},
      // Far beyond 2262, where a count of nanoseconds since 1970 ends.
      {Release(6, "2300-01-01T00:00:00Z"), ""},
      {Release(6, "9999-12-31T23:59:59Z"), ""},
      {Release(4, "2030-01-01T00:00:00Z"),
       "manifest serial 4 is older than the installed serial 5"},
      {Release(6, "2027-01-01T12:00:00Z"), "manifest expired at 2027-01-01T12:00:00Z"},
      {Release(6, "2026-06-30T00:00:00Z"), "manifest expired at 2026-06-30T00:00:00Z"},
      {Release(0, "2030-01-01T00:00:00Z"), "signed manifest has no serial"},
      {Release(-2, "2030-01-01T00:00:00Z"), "signed manifest serial -2 is below 1"},
      {Release(6, ""), "signed manifest has no expiry time"},
      {Release(6, "2030-01-01"),
       "signed manifest expiry time \"2030-01-01\" is not of the form YYYY-MM-DDTHH:MM:SSZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToJson(c.manifest));
    Status checked = CheckReleaseFreshness(c.manifest, kNow);
    // The serial is compared only once freshness has passed, so a case reports its first failure
    // alone. Against an accepted serial of 5, the case with 5 passes as equal and the one with 4
    // fails.
    if (checked) checked = CheckReleaseSerial(c.manifest, 5);
    if (*c.error == '\0') {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
      EXPECT_EQ(checked.error().kind(), ErrorKind::Refused);
    }
  }
  // Here the clock lies past 2262 as well, so both sides of the comparison are beyond what 64-bit
  // nanoseconds can hold. An expiry a year earlier must still count as past, and one a year later
  // as ahead.
  const auto later = std::chrono::sys_days(std::chrono::year(2831) / 1 / 1);
  EXPECT_FALSE(CheckReleaseFreshness(Release(6, "2830-01-01T00:00:00Z"), later));
  EXPECT_TRUE(CheckReleaseFreshness(Release(6, "2832-01-01T00:00:00Z"), later));
}

}  // namespace
}  // namespace tq
