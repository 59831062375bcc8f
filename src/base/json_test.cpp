#include "base/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tq {
namespace {

// A record of every kind of field, standing in for the layers' records.
struct Sample {
  std::string Name;
  bool Flag = false;
  int64_t Count = 0;
  std::string Note;

  bool operator==(const Sample&) const = default;
};

template <FieldsOf<Sample> R, class V>
void Fields(R& r, V&& v) {
  v("name", r.Name);
  v("flag", r.Flag);
  v("count", r.Count);
  v("note", r.Note, Omit::WhenEmpty);
}

TEST(JsonWriter, EscapesTextByteForByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain C:\\Games\\Diablo II", R"("plain C:\\Games\\Diablo II")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xB2 \xEF\xBF\xBD",
       "\"caf\xC3\xA9 \xF0\x9F\x8E\xB2 \xEF\xBF\xBD\""},
      {"a\xFFz", R"("a\ufffdz")"},                    // a stray byte
      {"\xC0\x80", R"("\ufffd\ufffd")"},              // an overlong form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},    // an encoded surrogate
      {"\xE2\x82", R"("\ufffd\ufffd")"},              // a cut sequence
      {"\x93quoted\x94", R"("\ufffdquoted\ufffd")"},  // Windows-1252 quotes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// A record holding a list of records, as a manifest holds its files.
struct Shelf {
  std::string Title;
  std::vector<Sample> Items;

  bool operator==(const Shelf&) const = default;
};

template <FieldsOf<Shelf> R, class V>
void Fields(R& r, V&& v) {
  v("title", r.Title);
  v("items", r.Items);
}

TEST(JsonWriter, LinesGiveEachTopLevelMemberAndEachOfItsElementsALine) {
  const Shelf shelf{"t", {{"a", true, 1, ""}, {"b", false, 2, "n"}}};
  const std::string text = ToJson(shelf, JsonStyle::Lines);
  EXPECT_EQ(text,
            "{\n\"title\":\"t\",\n\"items\":[\n"
            "{\"name\":\"a\",\"flag\":true,\"count\":1},\n"
            "{\"name\":\"b\",\"flag\":false,\"count\":2,\"note\":\"n\"}\n]\n}");
  Shelf back;
  ASSERT_TRUE(DecodeJson(text, &back));
  EXPECT_EQ(back, shelf);
}

TEST(JsonReader, TypeErrorsNameTheKey) {
  Sample c;
  const Status s = DecodeJson(R"({"flag": "yes"})", &c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), R"(cannot read a string as "flag" (expected true or false))");
}

TEST(JsonReader, RefusesNestingDeeperThanTenThousandLevels) {
  const auto nested = [](int arrays) {
    return R"({"x": )" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  Sample c;
  EXPECT_TRUE(DecodeJson(nested(9999), &c));  // 10,000 levels with the object.
  const Status deep = DecodeJson(nested(10000), &c);
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("depth"), std::string::npos);
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_FALSE(DecodeJson(std::string(1'000'000, '['), &c));
}

// A number beyond a double's range is refused only where a field would take it.
TEST(JsonReader, SkipsNumbersTooLargeForADoubleWhereNoFieldTakesThem) {
  const std::string huge = "1" + std::string(400, '0');
  struct Case {
    std::string text;
    std::optional<Sample> want;  // Nothing when the document is refused.
  } cases[] = {
      {R"({"x": 1e400, "name": "a"})", Sample{"a", false, 0, ""}},
      {R"({"x": -1e400, "name": "a"})", Sample{"a", false, 0, ""}},
      {R"({"x": [1e400], "name": "a"})", Sample{"a", false, 0, ""}},
      // Exponents at and beyond the end of int64_t, both ways.
      {R"({"x": 1e9223372036854775807, "name": "a"})", Sample{"a", false, 0, ""}},
      {R"({"x": 10e99999999999999999999, "name": "a"})", Sample{"a", false, 0, ""}},
      {R"({"x": 1e-99999999999999999999, "name": "a"})", Sample{"a", false, 0, ""}},
      {R"({"x": {"y": [1E+400, -9e999, {"z": 2e308}]}, "count": 7})", Sample{"", false, 7, ""}},
      {R"({"x": )" + huge + R"(, "flag": true})", Sample{"", true, 0, ""}},
      {R"({"x": 1e-400, "name": "tiny"})", Sample{"tiny", false, 0, ""}},
      {R"({"name": "1e400 \"2e999\" \\", "x": 3e500})", Sample{"1e400 \"2e999\" \\", false, 0, ""}},
      {R"({"count": 1e400})", std::nullopt},
      {R"({"count": -1e400})", std::nullopt},
      {R"({"count": )" + huge + "}", std::nullopt},
      {R"({"name": 1e400})", std::nullopt},
      {R"({"x": 1e400)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    Sample got;
    const Status read = DecodeJson(c.text, &got);
    // The stream reader, fed in small pieces that cut the numbers, reads alike.
    Sample streamed;
    size_t at = 0;
    const ByteSource source = [&]() -> Result<std::string_view> {
      const std::string_view piece = std::string_view(c.text).substr(at, 3);
      at += piece.size();
      return piece;
    };
    const Status readStreamed = DecodeFirstValue(source, &streamed);
    if (c.want) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(got, *c.want);
      ASSERT_TRUE(readStreamed) << readStreamed.error().message();
      EXPECT_EQ(streamed, *c.want);
    } else {
      EXPECT_FALSE(read);
      EXPECT_FALSE(readStreamed);
    }
  }
  // In a field it is the wrong type, as any number with an exponent is.
  Sample s;
  EXPECT_EQ(DecodeJson(R"({"count": 1e400})", &s).error().message(),
            R"(cannot read a number with a fraction or an exponent as "count" (expected a whole )"
            R"(number))");
}

// A source that hands out fixed chunks and records how many were pulled.
struct Chunks {
  explicit Chunks(std::vector<std::string> p, std::optional<Error> fail = std::nullopt)
      : parts(std::move(p)), failAtEnd(std::move(fail)) {}

  std::vector<std::string> parts;
  std::optional<Error> failAtEnd;
  size_t pulled = 0;

  ByteSource Source() {
    return [this]() -> Result<std::string_view> {
      if (pulled < parts.size()) return std::string_view(parts[pulled++]);
      ++pulled;
      if (failAtEnd) return Fail(*failAtEnd);
      return std::string_view();
    };
  }
};

// The members no field takes, as the reader would match keys, written back as this
// code writes JSON; nothing for what is no object or does not read.
TEST(JsonReader, FindsTheMembersNoFieldTakes) {
  const Sample record;
  struct Case {
    const char* name;
    std::string text;
    std::vector<JsonMember> want;
  };
  const Case cases[] = {
      {"known keys in any case", R"({"NAME": "a", "Count": 1, "flag": true})", {}},
      {"values of every kind, in order",
       R"({"b": [1, -2, 3.5e1, null], "name": "x", "a": {"k": "<&>"}, "c": false})",
       {{"b", "[1,-2,35.0,null]"}, {"a", R"({"k":"\u003c\u0026\u003e"})"}, {"c", "false"}}},
      {"the last of one key", R"({"z": 1, "z": 2})", {{"z", "2"}}},
      {"bytes that are not UTF-8", "{\"t\": \"a\xff\"}", {{"t", "\"a\uFFFD\""}}},
      {"a list", "[1]", {}},
      {"a syntax error", R"({"z": 1,})", {}},
      {"a byte-order mark", "\xEF\xBB\xBF{\"z\": 1}", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(UnknownMembersOf(c.text, record), c.want) << c.name;
}

TEST(JsonWriter, WritesTheMembersNoFieldTakesAfterTheFields) {
  const Sample record{"a", true, 2, ""};
  const std::vector<JsonMember> others = {{"x", "[1,{\"k\":null}]"}, {"y<", "\"z\""}};
  EXPECT_EQ(ToJsonWith(record, others),
            R"({"name":"a","flag":true,"count":2,"x":[1,{"k":null}],"y\u003c":"z"})");
  EXPECT_EQ(ToJsonWith(record, others, JsonStyle::Indented),
            "{\n  \"name\": \"a\",\n  \"flag\": true,\n  \"count\": 2,\n"
            "  \"x\": [1,{\"k\":null}],\n  \"y\\u003c\": \"z\"\n}");
  EXPECT_EQ(ToJsonWith(record, {}, JsonStyle::Indented), ToJson(record, JsonStyle::Indented));
  // What is written reads back as it was.
  const std::string text = ToJsonWith(record, others, JsonStyle::Indented);
  Sample back;
  ASSERT_TRUE(DecodeJson(text, &back));
  EXPECT_EQ(back, record);
  EXPECT_EQ(UnknownMembersOf(text, back), others);
}

TEST(JsonStreamReader, ReadsOnlyTheFirstValue) {
  Chunks chunks{{R"({"name": "1"})", R"( {"name": "2"} garbage)"}};
  Sample m;
  ASSERT_TRUE(DecodeFirstValue(chunks.Source(), &m));
  EXPECT_EQ(m.Name, "1");
  EXPECT_EQ(chunks.pulled, 1u);  // What follows was never pulled.
}

TEST(JsonStreamReader, RepairsBytesAcrossChunkBoundaries) {
  // "é" split over two chunks stays one character; a stray byte at a chunk's end and
  // a cut sequence at the very end become U+FFFD.
  Chunks chunks{{"{\"name\": \"caf\xC3", "\xA9\x93", "\", \"note\": \"x\xE2\x82", "\"}"}};
  Sample m;
  ASSERT_TRUE(DecodeFirstValue(chunks.Source(), &m));
  EXPECT_EQ(m.Name, "caf\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(m.Note, "x\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonStreamReader, ReportsTheSourcesErrorAndRefusesIncompleteInput) {
  Chunks failing({R"({"name": "1)"}, Error("connection reset"));
  Sample m;
  const Status s = DecodeFirstValue(failing.Source(), &m);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "connection reset");

  Chunks cut{{R"({"name": "1")"}};
  EXPECT_FALSE(DecodeFirstValue(cut.Source(), &m));
  Chunks bom{{"\xEF\xBB", "\xBF{}"}};
  EXPECT_FALSE(DecodeFirstValue(bom.Source(), &m));
  Chunks empty({});
  EXPECT_FALSE(DecodeFirstValue(empty.Source(), &m));
  Chunks null{{"null"}};
  Sample n;
  n.Name = "kept";
  EXPECT_TRUE(DecodeFirstValue(null.Source(), &n));
  EXPECT_EQ(n.Name, "kept");
}

TEST(JsonStreamReader, FindsTheEndOfAnObjectOrListInAnyPieces) {
  const struct {
    std::string document;
    std::optional<size_t> end;  // Of the first value, in bytes of `document`.
  } cases[] = {
      {R"(  {"a": [1, {"b": "}]\"{"}], "c": null}  {"more": 1})", 39},
      {R"([["]"], "\\"] tail)", 13},
      {R"({"open": "never closed)", std::nullopt},
      {"null {}", std::nullopt},  // Not an object or list: the parser finds its end.
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    for (size_t piece = 1; piece <= c.document.size(); ++piece) {
      SCOPED_TRACE(c.document + " in pieces of " + std::to_string(piece));
      JsonValueEnd end;
      std::optional<size_t> found;
      for (size_t at = 0; at < c.document.size() && !found; at += piece)
        if (auto in = end.Feed(std::string_view(c.document).substr(at, piece))) found = at + *in;
      EXPECT_EQ(found, c.end);
    }
  }
}

TEST(JsonSplitReader, ReadsEveryDocumentAsTheWholeReaderDoes) {
  // The list shared out over three threads from its first element on, against the
  // reader of one value: the same record, or the same error. Where the layout is plain
  // (`shared`), the list was indeed shared out; elsewhere the whole reader read it.
  const std::string items = R"([{"name": "a ]}\" [{"}, {"NAME": "b", "count": 2}, {"name": "c"}])";
  const struct {
    std::string text;
    bool shared;
  } cases[] = {
      {R"({"title": "t", "items": )" + items + "}", true},
      {R"( {"items": )" + items + R"(, "title": "after"} {"title": "second document"})", true},
      {R"({"ITEMS": )" + items + "}", true},                                // another case
      {R"({"items": [{"name": "first"}], "items": )" + items + "}", true},  // the last wins
      {R"({"items": )" + items + R"(, "items": [{"name": "last"}]})", true},
      {R"({"items": [{"name": 1}], "items": )" + items + "}", false},  // an earlier bad one
      {R"({"it\u0065ms": )" + items + "}", false},                     // an escaped key
      {R"({"items": [{"name": "x"}, {"count": "two"}, {"name": "y"}]})", false},
      {R"({"items": [{"name": "x"}, {"name": "y"}, {"name": "z"],})", false},
      {R"({"title": 5, "items": )" + items + "}", false},  // bad outside the list
      {"{\"items\": [{\"name\": \"caf\xC3\xA9 \xFF\"}, {}, {\"big\": 1e999}], \"x\": [[]]}", true},
      {"{\"title\": \"\xE2\x82 caf\xC3\xA9\", \"big\": -1e999, \"items\": " + items + "}", true},
      {R"({"items": null, "title": "none"})", false},
      {R"({"items": [], "title": "empty"})", false},
      {R"({"items": )" + items, false},                   // cut off
      {"\xEF\xBB\xBF{\"items\": " + items + "}", false},  // a byte-order mark
      {"[{}]", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Shelf whole, split;
    Chunks chunks{{c.text}};
    const Status expected = DecodeFirstValue(chunks.Source(), &whole);
    const Status got = DecodeFirstValueSplit(c.text, &split, "items", split.Items,
                                             {.fromElements = 1, .shares = 3});
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!expected)
      EXPECT_EQ(got.error().message(), expected.error().message());
    else
      EXPECT_EQ(split, whole);

    Shelf shelf;
    std::vector<std::vector<Sample>> shares(3);
    const auto shared = json_internal::DecodeFirstValueShared(
        c.text, &shelf, "items", {.fromElements = 1, .shares = 3},
        [&](size_t i, size_t, size_t) { return JsonTarget(&shares[i]); });
    EXPECT_EQ(shared.value_or(false), c.shared);
  }
}

TEST(JsonArguments, DecodesEachElementIntoItsRecord) {
  Sample c;
  const JsonTarget one[] = {&c};
  ASSERT_TRUE(DecodeArguments(R"([{"NAME": "/g", "flag": true, "other": 1}])", one));
  EXPECT_EQ(c, (Sample{"/g", true, 0, ""}));

  Sample z;
  const JsonTarget zero[] = {&z};
  EXPECT_TRUE(DecodeArguments("[null]", zero));
  EXPECT_EQ(z, Sample{});
  EXPECT_TRUE(DecodeArguments("[]", {}));

  for (const char* bad : {"[]", R"([{}, {}])", R"(["x"])", R"([[]])", "{}", "null", "1",
                          R"([{"flag": "no"}])", "[", R"([{}] x)"}) {
    SCOPED_TRACE(bad);
    Sample d;
    const JsonTarget t[] = {&d};
    EXPECT_FALSE(DecodeArguments(bad, t));
  }
  EXPECT_FALSE(DecodeArguments("[1]", {}));

  Sample d;
  const JsonTarget t[] = {&d};
  EXPECT_EQ(DecodeArguments("[]", t).error().message(), "expected 1 argument(s), got 0");
  EXPECT_EQ(DecodeArguments("[{}, {}]", t).error().message(), "expected 1 argument(s), got more");
}

}  // namespace
}  // namespace tq
