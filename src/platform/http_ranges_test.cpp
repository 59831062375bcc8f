#include "platform/http_ranges.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/test_server.h"

namespace tq {
namespace {

using test::RawHttpServer;
using test::ServerConn;
using test::ServerRequest;

TEST(ByteRange, AsksForAStretchOrTheRest) {
  EXPECT_EQ((ByteRange{.first = 0, .last = 99}).HeaderValue(), "bytes=0-99");
  EXPECT_EQ((ByteRange{.first = 1048576}).HeaderValue(), "bytes=1048576-");
}

TEST(ContentRange, ReadsOnlyWellFormedValues) {
  struct Case {
    const char* value;
    bool ok;
    int64_t first, last, total;
  };
  const Case cases[] = {
      {"bytes 0-99/200", true, 0, 99, 200},
      {"bytes 100-199/*", true, 100, 199, -1},
      {"bytes 5-5/6", true, 5, 5, 6},
      {"bytes 5-4/6", false, 0, 0, 0},
      {"bytes 0-199/199", false, 0, 0, 0},
      {"bytes */200", false, 0, 0, 0},
      {"bytes -1-5/9", false, 0, 0, 0},
      {"bytes 0--5/9", false, 0, 0, 0},
      {"bytes +0-5/9", false, 0, 0, 0},
      {"bytes 0-5/9 ", false, 0, 0, 0},
      {"bytes 0-99999999999999999999/*", false, 0, 0, 0},
      {"items 0-5/9", false, 0, 0, 0},
      {"bytes 0-99", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto range = ParseContentRange(c.value);
    ASSERT_EQ(range.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(range->first, c.first);
    EXPECT_EQ(range->last, c.last);
    EXPECT_EQ(range->total, c.total);
  }
}

TEST(RangeValidator, OnlyAStrongETagOrADateTiesRangesTogether) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> strong, validator;
  };
  const std::string date = "Tue, 01 Oct 2024 10:00:00 GMT";
  const Case cases[] = {
      {"strong ETag", {{"ETag", "\"v1\""}, {"Last-Modified", date}}, "\"v1\"", "\"v1\""},
      {"weak ETag", {{"ETag", "W/\"v1\""}, {"Last-Modified", date}}, std::nullopt, date},
      {"empty ETag", {{"ETag", ""}, {"Last-Modified", date}}, std::nullopt, date},
      {"date only", {{"Last-Modified", date}}, std::nullopt, date},
      {"weak ETag, empty date",
       {{"ETag", "W/\"v1\""}, {"Last-Modified", ""}},
       std::nullopt,
       std::nullopt},
      {"neither", {}, std::nullopt, std::nullopt},
  };
  std::atomic<const Case*> current = nullptr;
  RawHttpServer server([&](const ServerRequest&, ServerConn& conn) {
    conn.Respond(200, "", current.load()->headers);
  });
  auto client = NewHttpClient({});
  CancelContext ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    auto response = client->Get(ctx, NewGetRequest(server.Url("/f")).value());
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(StrongETag(**response), c.strong);
    EXPECT_EQ(RangeValidator(**response), c.validator);
  }
}

}  // namespace
}  // namespace tq
