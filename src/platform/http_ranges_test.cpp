/*
 * Checks the range helpers on tables of good and bad text, and the multipart reader on bodies
 * built in memory. PiecedBody deals such a body out in small pieces, and ReadParts() runs the
 * reader over it and flattens ranges and bytes into one string, so a whole read compares in one
 * line and the first failure comes back as the error. The validator test alone goes through a
 * local HTTP server and the real client, since it needs a response with headers.
 */
#include "platform/http_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "tests/support/test_server.h"

namespace tq {
namespace {

using test::RawHttpServer;
using test::ServerConn;
using test::ServerRequest;

TEST(ByteRange, AsksForAStretchOrTheRest) {
  // Both ends are inclusive, so this asks for 100 bytes.
  EXPECT_EQ((ByteRange{.first = 0, .last = 99}).HeaderValue(), "bytes=0-99");
  EXPECT_EQ((ByteRange{.first = 1048576}).HeaderValue(), "bytes=1048576-");
}

TEST(ByteRange, SeveralAreAskedForInOneHeader) {
  // The range without an end keeps its trailing dash in the joined value.
  const ByteRange ranges[] = {{.first = 0, .last = 9}, {.first = 50, .last = 59}, {.first = 90}};
  EXPECT_EQ(RangesHeaderValue(ranges), "bytes=0-9,50-59,90-");
}

// The accepted cases cover letter case, a parameter ahead of the boundary, and quotes, which are
// stripped while the space inside them stays. A quote that never closes or sits inside the value
// is refused.
TEST(ByteRangesBoundary, ReadsTheBoundaryOfAMultipartAnswerOnly) {
  struct Case {
    const char* type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/byteranges; boundary=00000000001", "00000000001"},
      {"Multipart/ByteRanges;charset=x; BOUNDARY=\"a b\"", "a b"},
      {"multipart/byteranges", std::nullopt},
      {"multipart/byteranges; boundary=", std::nullopt},
      {"multipart/byteranges; boundary=\"open", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"application/octet-stream", std::nullopt},
      {"multipart/byteranges; boundary=\"a\"b\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(ByteRangesBoundary(c.type), c.boundary);
  }
  // 71 characters, one more than a boundary may have.
  EXPECT_EQ(ByteRangesBoundary("multipart/byteranges; boundary=" + std::string(71, 'b')),
            std::nullopt);
}

/// A body handed over a few bytes at a time.
class PiecedBody final : public HttpResponse {
 public:
  // The piece must be at least 1: with 0, Read() would give nothing and never reach the end, and
  // the reader would ask forever.
  PiecedBody(std::string text, size_t piece) : text_(std::move(text)), piece_(piece) {}
  int StatusCode() const override { return 206; }
  int64_t ContentLength() const override { return static_cast<int64_t>(text_.size()); }
  const std::vector<HttpHeader>& Headers() const override { return headers_; }
  Result<BodyRead> Read(std::span<char> buf) override {
    const size_t n = std::min({buf.size(), piece_, text_.size() - at_});
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    // The end comes with the last bytes rather than in an empty read after them, so the reader has
    // to use bytes that arrive along with it.
    return BodyRead{n, at_ == text_.size()};
  }
  void Close() override {}

 private:
  std::string text_;
  size_t piece_;
  size_t at_ = 0;
  std::vector<HttpHeader> headers_;
};

/// Each part's range and bytes, read to the end of the body, or the first failure.
Result<std::string> ReadParts(const std::string& body, size_t piece, size_t parts) {
  PiecedBody pieced(body, piece);
  // The reader keeps a reference to the body, so the body is declared first and outlives it. The
  // boundary is given without its leading dashes, which the reader adds.
  ByteRangesBody reader(pieced, "B");
  std::string out;
  // Asks for exactly this many parts, so a count above what the body holds brings out the error
  // for a missing part.
  for (size_t i = 0; i < parts; ++i) {
    const ContentRange range = TQ_TRY(reader.NextPart());
    out += std::to_string(range.first) + "-" + std::to_string(range.last) + ":";
    // Smaller than the parts, so that one part takes several reads: "hello" comes as "hel" and
    // "lo" at best.
    char buf[3];
    for (;;) {
      const BodyRead read = TQ_TRY(reader.Read(buf));
      out.append(buf, read.size);
      if (read.end) break;
    }
    out += ";";
  }
  return out;
}

TEST(ByteRangesBody, GivesEachPartAsABodyOfItsOwn) {
  const std::string part1 = "--B\r\nContent-Type: x\r\nContent-Range: bytes 0-4/20\r\n\r\nhello";
  // The part's four bytes are CRLF, "-" and "B", much like the start of a delimiter; they must
  // come through as data because the range 10-13 counts them. The header is in lower case with no
  // space after its colon.
  const std::string part2 = "\r\n--B\r\ncontent-range:bytes 10-13/20\r\n\r\n\r\n-B";
  const std::string end = "\r\n--B--\r\n";
  // One byte at a time splits every CRLF and delimiter across reads; 1000 is more than the whole
  // body.
  for (size_t piece : {1, 2, 5, 1000}) {
    SCOPED_TRACE(piece);
    // The first delimiter may open the body or follow an empty line.
    for (const std::string& preamble : {std::string(), std::string("\r\n")}) {
      auto read = ReadParts(preamble + part1 + part2 + end, piece, 2);
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, "0-4:hello;10-13:\r\n-B;");
    }
    // A part left unread is skipped.
    PiecedBody pieced(part1 + part2 + end, piece);
    ByteRangesBody reader(pieced, "B");
    ASSERT_TRUE(reader.NextPart());
    // Nothing was read of the first part, so this call has to skip all five bytes of "hello"
    // before it looks for the delimiter.
    const auto second = reader.NextPart();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->first, 10);
  }
}

TEST(ByteRangesBody, RefusesABodyFramedOtherwise) {
  // Declares five bytes, so a body that goes on with only "hel" is cut off inside the part.
  const std::string head = "--B\r\nContent-Range: bytes 0-4/20\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
    size_t parts;
    const char* error;
  } cases[] = {
      {"another boundary", "--C\r\nContent-Range: bytes 0-4/20\r\n\r\nhello", 1,
       "multipart answer without its boundary"},
      {"no Content-Range", "--B\r\nContent-Type: x\r\n\r\nhello", 1,
       "multipart answer's part without a Content-Range"},
      {"a Content-Range that does not read", "--B\r\nContent-Range: bytes 4-0/20\r\n\r\nhello", 1,
       "multipart answer's part without a Content-Range"},
      {"cut off in a part", head + "hel", 1, "multipart answer cut off"},
      {"cut off in the headers", "--B\r\nContent-Ra", 1, "multipart answer cut off"},
      {"fewer parts than asked for", head + "hello\r\n--B--\r\n", 2,
       "multipart answer ended before the part asked for"},
      {"part headers without end", "--B\r\n" + std::string(5000, 'h'), 1,
       "multipart answer with a line too long"},
      {"too many part headers",
       "--B\r\n" +
           [] {
             std::string many;
             // Each line is 19 bytes with its CRLF, so the total passes 4096 after 216 lines
             // (4104), well before the 300 run out. No single line is too long, which leaves the
             // limit on the total to refuse them.
             for (int i = 0; i < 300; ++i) many += "X-Pad: 0123456789\r\n";
             return many;
           }(),
       1, "multipart answer with part headers too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of 7 bytes make the errors show up across several reads, not just in a body that is
    // buffered whole.
    const auto read = ReadParts(c.body, 7, c.parts);
    ASSERT_FALSE(read) << *read;
    EXPECT_EQ(read.error().message(), c.error);
  }
}

TEST(ContentRange, ReadsOnlyWellFormedValues) {
  struct Case {
    const char* value;
    bool ok;
    int64_t first, last, total;
  };
  // Among the refused values are a total equal to LAST, signs on either number, a trailing space,
  // and a number of 20 digits, which overflows int64_t.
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
    // A refused value has no range to look into.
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
    // Kept apart because they differ for a weak or empty ETag: strong is then nothing, while the
    // validator falls back to the date.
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
  // One server answers for all the cases, its handler reading the headers to send through this
  // pointer. It is atomic because the handler may run on another thread than the loop that sets
  // it.
  std::atomic<const Case*> current = nullptr;
  RawHttpServer server([&](const ServerRequest&, ServerConn& conn) {
    conn.Respond(200, "", current.load()->headers);
  });
  auto client = NewHttpClient({});
  CancelContext ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the request goes out, since the handler dereferences it and it starts out null.
    current = &c;
    auto response = client->Get(ctx, NewGetRequest(server.Url("/f")).value());
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(StrongETag(**response), c.strong);
    EXPECT_EQ(RangeValidator(**response), c.validator);
  }
}

}  // namespace
}  // namespace tq
