/*
 * Checks the text helpers on literal inputs, mostly at the edges of their rules: stray bytes,
 * empty text, embedded NULs and rounding limits. Non-ASCII input is largely spelled as raw UTF-8
 * bytes, so a case can also hold invalid sequences. The tests share no state and can run in any
 * order.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceFromBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  /g  ", "/g"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"},  // U+0085, U+00A0, U+3000
      {"\xE2\x80\xA8x\xE2\x80\x8A", "x"},      // U+2028, U+200A
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // U+200B is not white space
      {"a b", "a b"},
      {"   ", ""},
      {"\xA0x\xA0", "\xA0x\xA0"},  // stray bytes are not blanks
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share one assertion.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.out);
  }
}

TEST(TrimBlanks, RemovesOnlyBlanksAndLineEndsAndSplitsAtThem) {
  EXPECT_EQ(TrimBlanks(" \t\r\nkey\n \t"), "key");
  EXPECT_EQ(TrimBlanks("\vkey\xC2\xA0"), "\vkey\xC2\xA0");  // Nothing but " \t\r\n".
  EXPECT_EQ(TrimBlanks(" \r\n"), "");
  // Neighbouring separators count as one gap, so "\r\n\n" yields no empty words between "bc" and
  // "d".
  EXPECT_EQ(SplitAtBlanks(" a\tbc\r\n\nd "), (std::vector<std::string_view>{"a", "bc", "d"}));
  EXPECT_EQ(SplitAtBlanks("a\vb"), (std::vector<std::string_view>{"a\vb"}));
  EXPECT_TRUE(SplitAtBlanks(" \t\n").empty());
}

// Folding can change the length: the Kelvin sign (three bytes) and long s (two) become the two
// bytes "ks", so offsets into the input do not carry over to the result.
TEST(SimpleCaseFold, FoldsWhatACaseBlindFileSystemTakesForOneName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Data/ARMOR.txt", "data/armor.txt"},
      {"CAF\xC3\x89", "caf\xC3\xA9"},                            // É
      {"\xCE\xA3\xCF\x82", "\xCF\x83\xCF\x83"},                  // Σ and final ς fold to σ
      {"\xE2\x84\xAA\xC5\xBF", "ks"},                            // Kelvin sign, long s
      {"\xD0\x96\xF0\x90\x90\x80", "\xD0\xB6\xF0\x90\x90\xA8"},  // Cyrillic, Deseret
      {"stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e"},                         // ß has no simple folding.
      {"\xC4\xB0", "\xC4\xB0"},      // Nor has the dotted capital I.
      {"a\xFF\xC3Z", "a\xFF\xC3z"},  // Stray bytes stay.
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SimpleCaseFold(c.in), c.out);
  }
}

TEST(EscapeControls, LeavesNothingForATerminalToObey) {
  EXPECT_EQ(EscapeControls("\x1b]0;owned\x07 data/x.dll"), "\\x1b]0;owned\\x07 data/x.dll");
  EXPECT_EQ(EscapeControls("a\tb\r\n\x7f"), "a\\x09b\\x0d\\x0a\\x7f");
  // The literal is split because a hex escape takes every hex digit after it: unsplit, \x9b would
  // swallow the "31".
  EXPECT_EQ(EscapeControls("csi \xc2\x9b"
                           "31m"),
            "csi \\u009b31m");
  // The explicit length keeps the trailing NUL, at which a plain C string would end.
  EXPECT_EQ(EscapeControls(std::string("nul\0", 4)), "nul\\x00");
  // U+00A0 lies just past the last C1 control, U+009F, and so stays.
  EXPECT_EQ(EscapeControls("données ✓ \\ \xc2\xa0"), "données ✓ \\ \xc2\xa0");
  // HasControls tells exactly the texts that would change.
  for (const std::string& text :
       std::initializer_list<std::string>{"data/x.dll", "a\tb", "\x7f", "end \xc2", "\xc2\x9f",
                                          "\xc2\xa0", "données ✓", "", std::string("\0", 1)}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(HasControls(text), EscapeControls(text) != text);
  }
}

TEST(Quote, EscapesLikeTheErrorMessagesNeed) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"../x.dll", R"("../x.dll")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {" \t\n", R"(" \t\n")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\xFF", R"("\xff")"},
      {"\xC3\xBC", "\"\xC3\xBC\""},
      {"\xC2\xA0\xE2\x80\xA8", R"("\u00a0\u2028")"},
  };
  for (const auto& c : cases) {
    // Traces the quoted form, because some inputs hold a NUL or a stray byte.
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

// The page's transfer line has the same table (web/transfer.test.mjs): both write sizes by
// one rule.
TEST(FormatByteSize, ChoosesDecimalUnitsBySize) {
  // Rows sit on both sides of each rounding step. 9949 is 9.949 kB and gives "9.9 kB", while 9950
  // rounds to 10.0 and loses its decimal. 999500 rounds to 1000 kB and so moves up to "1.0 MB"; TB
  // has no next unit, hence "1000 TB". With INT64_MAX, adding half a unit before dividing would
  // overflow.
  struct Case {
    int64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1049, "1.0 kB"},
      {1050, "1.1 kB"},
      {9949, "9.9 kB"},
      {9950, "10 kB"},
      {999499, "999 kB"},
      {999500, "1.0 MB"},
      {5'800'000, "5.8 MB"},
      {82'000'000, "82 MB"},
      {241'499'999, "241 MB"},
      {1'500'000'000, "1.5 GB"},
      {int64_t{4} << 30, "4.3 GB"},
      {999'500'000'000'000, "1000 TB"},
      {INT64_MAX, "9223372 TB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatByteSize(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace tq
