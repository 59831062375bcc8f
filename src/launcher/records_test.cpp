/*
 * Pins the exact JSON text that ToJson gives for the launcher's records and the rules by which
 * DecodeJson reads a Config back. The writing tests mostly compare whole strings, so key order,
 * left-out fields and escapes are part of what they fix. The reading test runs a table of texts
 * over a Config that already holds values, because keeping a value that the text does not name is
 * one of the rules. A last test sends one Config through both directions.
 */
#include "launcher/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "update/progress.h"

namespace tq {
namespace {

// An empty ManifestURL leaves its key out, while an empty D2Dir is still written as "". The
// switches are written even when false.
TEST(ConfigJson, WritesTheSettingsFormIndented) {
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

TEST(LauncherRecordsJson, OmitEmptyFieldsAndWriteNeverFilledListsAsNull) {
  LauncherState s;
  s.Validation.Valid = true;
  s.Validation.Dir = "/g";
  // The last field is the error text. Being empty, it must vanish from the output, so "latencyMs"
  // closes the status object.
  s.Status = {true, "127.0.0.1", 6112, 3, ""};
  s.Version = "0.1.0";
  EXPECT_EQ(ToJson(s),
            R"({"config":{"d2Dir":"","skipToBNet":false,"windowed":false,"noSound":false,)"
            R"("localServer":false},"validation":{"valid":true,"dir":"/g","missing":null},)"
            R"("status":{"online":true,"host":"127.0.0.1","port":6112,"latencyMs":3},)"
            R"("version":"0.1.0"})");

  s.News = {{"d", "t", "s"}};
  s.Status.Error = "dial tcp: refused";
  // Only fragments are searched for here, since the rest of the record is already pinned by the
  // full comparison above.
  const std::string withNews = ToJson(s);
  EXPECT_NE(withNews.find(R"("news":[{"date":"d","title":"t","summary":"s"}])"), std::string::npos);
  EXPECT_NE(withNews.find(R"("latencyMs":3,"error":"dial tcp: refused")"), std::string::npos);

  EXPECT_EQ(ToJson(ActionResult{}), R"({"ok":false})");
  ValidationResult missing{false, "", {"d2data.mpq", "d2exp.mpq"}};
  EXPECT_EQ(ToJson(missing, JsonStyle::Indented),
            "{\n  \"valid\": false,\n  \"dir\": \"\",\n  \"missing\": [\n    \"d2data.mpq\",\n"
            "    \"d2exp.mpq\"\n  ]\n}");
}

TEST(ProgressEventJson, CarriesTheRunsBytesOnlyWhenItKnowsThem) {
  // The numbers agree with each other: 5 of 10 bytes is 50 percent.
  ProgressEvent e{"downloading", "a.mpq", 5, 10, 50, "Downloading a.mpq (50%)..."};
  const std::string six =
      R"({"stage":"downloading","file":"a.mpq","downloaded":5,"total":10,"percent":50,)"
      R"("message":"Downloading a.mpq (50%)..."})";
  EXPECT_EQ(ToJson(e), six);
  e.BytesToFetch = 241'000'000;
  // Dropping the last character removes the closing brace, so the new key can be appended to the
  // six known ones. BytesDone is still 0 here and must stay out.
  EXPECT_EQ(ToJson(e), six.substr(0, six.size() - 1) + R"(,"bytesToFetch":241000000})");
  // Set after BytesToFetch but expected before it: the order of the keys belongs to the writer.
  e.BytesDone = 82'000'000;
  EXPECT_EQ(ToJson(e),
            six.substr(0, six.size() - 1) + R"(,"bytesDone":82000000,"bytesToFetch":241000000})");
}

// The settings as the reader leaves them, or nothing when it must refuse the text.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<Config> want;
};

// SkipToBNet starts out true, unlike in a plain Config, so a reader that reset unnamed switches to
// false would be caught.
Config Defaults() {
  Config c;
  c.SkipToBNet = true;
  return c;
}

// Works on a fresh copy of the defaults, so a row states just what its text should change.
Config With(auto change) {
  Config c = Defaults();
  change(c);
  return c;
}

TEST(ConfigJson, ReadsSettingsByTheRules) {
  // Keys that differ in letter case count as the same key. In the "last occurrence" row "windowed"
  // goes to true and then "Windowed" back to false, so only D2Dir differs from the defaults, with
  // "b" replacing "a".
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
         // The bytes C5 BF are U+017F, the long s, which must match a plain "s" in the key.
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
    // For a refused text the wording of the message is left open; it just may not be empty.
    if (c.want) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(got, *c.want);
    } else {
      ASSERT_FALSE(s);
      EXPECT_FALSE(s.error().message().empty());
    }
  }
}

TEST(ConfigJson, ReadsBackWhatWasWritten) {
  // The folder text gathers characters that JSON or the writer may escape: backslash, ampersand,
  // angle brackets, quotes, a newline and U+2028 (E2 80 A8).
  Config c{"C:\\A & B <x> \"q\"\n\xE2\x80\xA8", true, true, false, true, "https://m"};
  Config back;
  ASSERT_TRUE(DecodeJson(ToJson(c, JsonStyle::Indented), &back));
  EXPECT_EQ(back, c);
}

}  // namespace
}  // namespace tq
