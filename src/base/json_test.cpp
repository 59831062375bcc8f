#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tq {
namespace {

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

TEST(JsonWriter, WritesTheSettingsFormIndented) {
  Config c;
  c.SkipToBNet = true;
  EXPECT_EQ(ToJson(c, JsonStyle::Indented),
            "{\n"
            "  \"d2Dir\": \"\",\n"
            "  \"skipToBNet\": true,\n"
            "  \"windowed\": false,\n"
            "  \"noSound\": false,\n"
            "  \"localServer\": false\n"
            "}");
  c.ManifestURL = "https://x/m.json?a=1&b=2";
  EXPECT_EQ(ToJson(c),
            R"({"d2Dir":"","skipToBNet":true,"windowed":false,"noSound":false,"localServer":false,)"
            R"("manifestUrl":"https://x/m.json?a=1\u0026b=2"})");
}

TEST(JsonWriter, OmitsEmptyFieldsAndWritesNeverFilledListsAsNull) {
  LauncherState s;
  s.Validation.Valid = true;
  s.Validation.Dir = "/g";
  s.Status = {true, "127.0.0.1", 6112, 3, ""};
  s.Version = "0.1.0";
  EXPECT_EQ(ToJson(s),
            R"({"config":{"d2Dir":"","skipToBNet":false,"windowed":false,"noSound":false,)"
            R"("localServer":false},"validation":{"valid":true,"dir":"/g","missing":null},)"
            R"("status":{"online":true,"host":"127.0.0.1","port":6112,"latencyMs":3},)"
            R"("version":"0.1.0"})");

  s.News = {{"d", "t", "s"}};
  s.Status.Error = "dial tcp: refused";
  const std::string withNews = ToJson(s);
  EXPECT_NE(withNews.find(R"("news":[{"date":"d","title":"t","summary":"s"}])"), std::string::npos);
  EXPECT_NE(withNews.find(R"("latencyMs":3,"error":"dial tcp: refused")"), std::string::npos);

  EXPECT_EQ(ToJson(ActionResult{}), R"({"ok":false})");
  ValidationResult missing{false, "", {"d2data.mpq", "d2exp.mpq"}};
  EXPECT_EQ(ToJson(missing, JsonStyle::Indented),
            "{\n  \"valid\": false,\n  \"dir\": \"\",\n  \"missing\": [\n    \"d2data.mpq\",\n"
            "    \"d2exp.mpq\"\n  ]\n}");
}

// The settings as the reader leaves them, or nothing when it must refuse the text.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<Config> want;
};

Config Defaults() {
  Config c;
  c.SkipToBNet = true;
  return c;
}

Config With(auto change) {
  Config c = Defaults();
  change(c);
  return c;
}

TEST(JsonReader, ReadsSettingsByTheRules) {
  const ReadCase cases[] = {
      {"one key", R"({"windowed": true})", With([](Config& c) { c.Windowed = true; })},
      {"switch off", R"({"skipToBNet": false})", With([](Config& c) { c.SkipToBNet = false; })},
      {"letter case ignored", R"({"D2DIR": "x", "WINDOWED": true, "SkipToBnet": false})",
       With([](Config& c) {
         c.D2Dir = "x";
         c.Windowed = true;
         c.SkipToBNet = false;
       })},
      {"kelvin sign and long s fold", "{\"\xC5\xBFkipToBNet\": false, \"localServer\": true}",
       With([](Config& c) {
         c.SkipToBNet = false;
         c.LocalServer = true;
       })},
      {"unknown keys of every type", R"({"x": {"a": [1, {"b": null}], "c": "d"}, "y": [true],
          "z": 1.5, "w": "s", "v": null, "u": false, "noSound": true})",
       With([](Config& c) { c.NoSound = true; })},
      {"null keeps", R"({"skipToBNet": null, "d2Dir": null})", Defaults()},
      {"last occurrence wins",
       R"({"d2Dir": "a", "D2Dir": "b", "windowed": true, "Windowed": false})",
       With([](Config& c) { c.D2Dir = "b"; })},
      {"escaped key", R"({"\u0064\u0032Dir": "C:\\Games"})",
       With([](Config& c) { c.D2Dir = "C:\\Games"; })},
      {"blanks kept", R"({"d2Dir": "  /g  ", "manifestUrl": " u "})", With([](Config& c) {
         c.D2Dir = "  /g  ";
         c.ManifestURL = " u ";
       })},
      {"invalid UTF-8 reads as U+FFFD", "{\"d2Dir\": \"a\x93z\xC3\"}",
       With([](Config& c) { c.D2Dir = "a\xEF\xBF\xBDz\xEF\xBF\xBD"; })},
      {"top-level null", "null", Defaults()},
      {"surrounding blanks", " \r\n\t{} \n", Defaults()},
      {"text for a switch", R"({"windowed": "true"})", std::nullopt},
      {"number for a switch", R"({"windowed": 1})", std::nullopt},
      {"number for a folder", R"({"d2Dir": 5})", std::nullopt},
      {"object for a folder", R"({"d2Dir": {}})", std::nullopt},
      {"list for a switch", R"({"noSound": []})", std::nullopt},
      {"syntax error after a good key", R"({"d2Dir": "x", })", std::nullopt},
      {"top-level array", "[]", std::nullopt},
      {"top-level text", R"("x")", std::nullopt},
      {"top-level number", "1", std::nullopt},
      {"top-level boolean", "true", std::nullopt},
      {"empty text", "", std::nullopt},
      {"blanks only", "  \n", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"comment", "{} // c", std::nullopt},
      {"block comment", "/* c */ {}", std::nullopt},
      {"trailing comma", R"({"windowed": true,})", std::nullopt},
      {"trailing content", R"({} {})", std::nullopt},
      {"trailing letter", R"({}x)", std::nullopt},
      {"cut short", R"({"d2Dir": "x")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = Defaults();
    const Status s = DecodeJson(c.text, &got);
    if (c.want) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(got, *c.want);
    } else {
      ASSERT_FALSE(s);
      EXPECT_FALSE(s.error().message().empty());
    }
  }
}

TEST(JsonReader, TypeErrorsNameTheKey) {
  Config c;
  const Status s = DecodeJson(R"({"windowed": "yes"})", &c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), R"(cannot read a string as "windowed" (expected true or false))");
}

TEST(JsonReader, RefusesNestingDeeperThanTenThousandLevels) {
  const auto nested = [](int arrays) {
    return R"({"x": )" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  Config c;
  EXPECT_TRUE(DecodeJson(nested(9999), &c));  // 10,000 levels with the object.
  const Status deep = DecodeJson(nested(10000), &c);
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("depth"), std::string::npos);
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_FALSE(DecodeJson(std::string(1'000'000, '['), &c));
}

TEST(JsonReader, ReadsManifestSizesAsStrictWholeNumbers) {
  struct Case {
    std::string size;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"1234", 1234},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"12\"", std::nullopt},
      {"true", std::nullopt},
      {"null", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Manifest m;
    const Status s = DecodeJson(R"({"files": [{"path": "a", "size": )" + c.size + "}]}", &m);
    if (c.want) {
      ASSERT_TRUE(s) << s.error().message();
      ASSERT_EQ(m.Files.size(), 1u);
      EXPECT_EQ(m.Files[0].Size, *c.want);
    } else {
      EXPECT_FALSE(s);
    }
  }
}

TEST(JsonReader, ReadsWholeManifests) {
  Manifest m;
  ASSERT_TRUE(DecodeJson(R"({"Version": "1.2", "publishedAt": "today", "extra": [1],
      "news": [{"date": "d", "TITLE": "t"}, null],
      "files": [{"path": "a/b.dll", "url": "https://x/a", "sha256": "AB", "size": 3,
                 "comment": "ignored", "md5": "x"}]})",
                         &m));
  EXPECT_EQ(m.Version, "1.2");
  EXPECT_EQ(m.PublishedAt, "today");
  ASSERT_EQ(m.News.size(), 2u);
  EXPECT_EQ(m.News[0], (NewsItem{"d", "t", ""}));
  EXPECT_EQ(m.News[1], NewsItem{});
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_EQ(m.Files[0], (ManifestFile{"a/b.dll", "https://x/a", "AB", 3}));

  for (const char* bad :
       {R"({"files": {}})", R"({"news": [1]})", R"({"files": [[]]})", R"({"version": 1})"}) {
    SCOPED_TRACE(bad);
    Manifest n;
    EXPECT_FALSE(DecodeJson(bad, &n));
  }
}

TEST(JsonReader, RecordsReadBackWhatWasWritten) {
  Config c{"C:\\A & B <x> \"q\"\n\xE2\x80\xA8", true, true, false, true, "https://m"};
  Config back;
  ASSERT_TRUE(DecodeJson(ToJson(c, JsonStyle::Indented), &back));
  EXPECT_EQ(back, c);

  Manifest m{"v1",
             "",
             {{"1", "<t>", "s&"}},
             {{"a b/ü.txt", "http://h/a%20b", "ab", -5},
              {"c", "http://h/c", "cd", 1, "http://h/i/c.chunks"}}};
  m.Removed = {{"old/gone.dll", "cd"}};
  Manifest mback;
  // A file without a chunk index is written exactly as before the field existed.
  EXPECT_NE(ToJson(m).find(R"("size":-5},{)"), std::string::npos) << ToJson(m);
  ASSERT_TRUE(DecodeJson(ToJson(m), &mback));
  EXPECT_EQ(mback, m);
  // Without retired files the manifest keeps the form it had before they existed.
  m.Removed.clear();
  EXPECT_EQ(ToJson(m).find("removed"), std::string::npos);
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

TEST(JsonStreamReader, ReadsOnlyTheFirstValue) {
  Chunks chunks{{R"({"version": "1"})", R"( {"version": "2"} garbage)"}};
  Manifest m;
  ASSERT_TRUE(DecodeFirstValue(chunks.Source(), &m));
  EXPECT_EQ(m.Version, "1");
  EXPECT_EQ(chunks.pulled, 1u);  // What follows was never pulled.
}

TEST(JsonStreamReader, RepairsBytesAcrossChunkBoundaries) {
  // "é" split over two chunks stays one character; a stray byte at a chunk's end and
  // a cut sequence at the very end become U+FFFD.
  Chunks chunks{{"{\"version\": \"caf\xC3", "\xA9\x93", "\", \"publishedAt\": \"x\xE2\x82", "\"}"}};
  Manifest m;
  ASSERT_TRUE(DecodeFirstValue(chunks.Source(), &m));
  EXPECT_EQ(m.Version, "caf\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(m.PublishedAt, "x\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonStreamReader, ReportsTheSourcesErrorAndRefusesIncompleteInput) {
  Chunks failing({R"({"version": "1)"}, Error("connection reset"));
  Manifest m;
  const Status s = DecodeFirstValue(failing.Source(), &m);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "connection reset");

  Chunks cut{{R"({"version": "1")"}};
  EXPECT_FALSE(DecodeFirstValue(cut.Source(), &m));
  Chunks bom{{"\xEF\xBB", "\xBF{}"}};
  EXPECT_FALSE(DecodeFirstValue(bom.Source(), &m));
  Chunks empty({});
  EXPECT_FALSE(DecodeFirstValue(empty.Source(), &m));
  Chunks null{{"null"}};
  Manifest n;
  n.Version = "kept";
  EXPECT_TRUE(DecodeFirstValue(null.Source(), &n));
  EXPECT_EQ(n.Version, "kept");
}

TEST(JsonArguments, DecodesEachElementIntoItsRecord) {
  Config c;
  const JsonTarget one[] = {&c};
  ASSERT_TRUE(DecodeArguments(R"([{"D2DIR": "/g", "windowed": true, "other": 1}])", one));
  EXPECT_EQ(c, (Config{"/g", false, true, false, false, ""}));

  Config z;
  const JsonTarget zero[] = {&z};
  EXPECT_TRUE(DecodeArguments("[null]", zero));
  EXPECT_EQ(z, Config{});
  EXPECT_TRUE(DecodeArguments("[]", {}));

  for (const char* bad : {"[]", R"([{}, {}])", R"(["x"])", R"([[]])", "{}", "null", "1",
                          R"([{"windowed": "no"}])", "[", R"([{}] x)"}) {
    SCOPED_TRACE(bad);
    Config d;
    const JsonTarget t[] = {&d};
    EXPECT_FALSE(DecodeArguments(bad, t));
  }
  EXPECT_FALSE(DecodeArguments("[1]", {}));

  Config d;
  const JsonTarget t[] = {&d};
  EXPECT_EQ(DecodeArguments("[]", t).error().message(), "expected 1 argument(s), got 0");
  EXPECT_EQ(DecodeArguments("[{}, {}]", t).error().message(), "expected 1 argument(s), got more");
}

}  // namespace
}  // namespace tq

namespace tq {
namespace {

TEST(JsonWriter, WritesSerialAndExpiryOnlyWhenSetAndRightAfterThePublicationDate) {
  Manifest m;
  m.Version = "1";
  EXPECT_EQ(ToJson(m), R"({"version":"1","publishedAt":"","news":null,"files":null})");
  m.Serial = 3;
  m.Expires = "2027-06-30T00:00:00Z";
  const std::string written = ToJson(m);
  EXPECT_EQ(written,
            R"({"version":"1","publishedAt":"","serial":3,"expires":"2027-06-30T00:00:00Z",)"
            R"("news":null,"files":null})");
  Manifest back;
  ASSERT_TRUE(DecodeJson(written, &back));
  EXPECT_EQ(back, m);
  // Like "size", the serial is a whole number.
  EXPECT_FALSE(DecodeJson(R"({"serial": "3"})", &back));
  EXPECT_FALSE(DecodeJson(R"({"serial": 3.5})", &back));
}

}  // namespace
}  // namespace tq
