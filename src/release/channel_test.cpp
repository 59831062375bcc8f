/*
 * Checks the channel rules through their public functions, without files or network. The first
 * test runs a table of single offers through CheckOfferedChannel and matches part of each
 * refusal's text. The second gives ValidChannelOffers a whole manifest and checks both of its
 * lists, order included.
 */
#include "release/channel.h"

#include <gtest/gtest.h>

#include <string>

namespace tq {
namespace {

TEST(CheckOfferedChannel, TakesANamedTitledChannelAtAWebAddressOnly) {
  const std::string address = "https://tarnquill.example/beta/manifest.json";
  // Each refused row breaks one rule and is otherwise valid, so the expected text shows which
  // check answered. The 48 and 49 character titles sit on either side of the limit.
  struct Case {
    OfferedChannel offer;
    std::string refusal;  // Empty: taken.
  } cases[] = {
      {{"beta", "Public beta", address}, ""},
      {{"ptr-2", "Test realm \u2014 season 2", "http://127.0.0.1:8080/ptr/m.json"}, ""},
      {{"Beta", "Beta", address}, "channel \"Beta\" is no channel name"},
      {{"live", "Live", address}, "channel \"live\" is offered always"},
      {{"beta", "  ", address}, "channel \"beta\" has no title"},
      {{"beta", std::string(49, 'x'), address}, "its title is longer than 48 characters"},
      {{"beta", std::string(48, 'x'), address}, ""},
      {{"beta", std::string(16, 'x') + "\u00e9\u00e9\u00e9", address}, ""},
      {{"beta", "Beta\nline", address}, "its title holds a control character"},
      {{"beta", "Beta", "ftp://tarnquill.example/m.json"}, "is no http(s) address with a host"},
      {{"beta", "Beta", "http:///m.json"}, "is no http(s) address with a host"},
      {{"beta", "Beta", "https://"}, "is no http(s) address with a host"},
      {{"beta", "Beta", "beta/manifest.json"}, "is no http(s) address with a host"},
      {{"beta", "Beta", "https://host/a b.json"}, "is no http(s) address with a host"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure's output, as all rows share the same assertions.
    SCOPED_TRACE(c.offer.Name + " / " + c.offer.Title + " / " + c.offer.ManifestURL);
    const Status checked = CheckOfferedChannel(c.offer);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      // Must be an ASSERT: error() is read next, which needs a failed status. It leaves the whole
      // test, so later rows do not run.
      ASSERT_FALSE(checked);
      // A part of the message is enough, so a row need not repeat the channel's name or the quoted
      // address.
      EXPECT_NE(checked.error().message().find(c.refusal), std::string::npos)
          << checked.error().message();
      EXPECT_EQ(checked.error().kind(), ErrorKind::Refused);
    }
  }
}

TEST(ValidChannelOffers, KeepsTheFirstOfEachNameAndSaysWhyOthersWentOut) {
  Manifest manifest;
  // The two "beta" entries differ in title and address, so the comparison below can tell which one
  // was kept.
  manifest.Channels = {{"beta", "Beta", "https://h/beta.json"},
                       {"live", "Live", "https://h/live.json"},
                       {"beta", "Beta again", "https://h/beta2.json"},
                       {"ptr", "Test realm", "https://h/ptr.json"}};
  const ChannelOffers offers = ValidChannelOffers(manifest);
  EXPECT_EQ(offers.offered,
            (std::vector<OfferedChannel>{{"beta", "Beta", "https://h/beta.json"},
                                         {"ptr", "Test realm", "https://h/ptr.json"}}));
  // Stops here on a wrong count, before refused[0] and refused[1] are read. Reasons follow
  // manifest order: "live" comes before the second "beta".
  ASSERT_EQ(offers.refused.size(), 2u);
  EXPECT_NE(offers.refused[0].find("\"live\""), std::string::npos);
  EXPECT_EQ(offers.refused[1], "channel \"beta\" is offered twice");
}

}  // namespace
}  // namespace tq
