/*
 * Feeds JSON texts to ParseNewsFile and compares either the parsed items or the start of the error
 * message. The good inputs pin down what is accepted, and a table of bad ones holds one mistake
 * per row.
 */
#include "tools/news_file.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(ParseNewsFile, TakesExactlyTheThreeTextsOfEachItem) {
  // The second item has its keys in another order and an empty date; both pass, since members are
  // found by name and only their type is checked.
  auto news = ParseNewsFile(
      R"([{"date": "2026-05-01", "title": "Season <2>", "summary": "新しい ✓"},
          {"summary": "s", "title": "t", "date": ""}])");
  ASSERT_TRUE(news) << news.error().message();
  EXPECT_EQ(*news,
            (std::vector<NewsItem>{{"2026-05-01", "Season <2>", "新しい ✓"}, {"", "t", "s"}}));
  EXPECT_EQ(ParseNewsFile(" [] ").value(), std::vector<NewsItem>{});
}

TEST(ParseNewsFile, NamesTheItemAndTheKeyOfEachMistake) {
  struct Case {
    const char* text;
    const char* error;  // The start of the error text.
  } cases[] = {
      {R"([{"date": "d", "titel": "t", "summary": "s"}])", "news item 1: unknown key \"titel\""},
      {R"([{"date": "d", "title": "t", "summary": "s"}, {"date": "d", "Title": "t",
           "summary": "s"}])",
       "news item 2: unknown key \"Title\""},
      {R"([{"date": "d", "title": "t"}])", "news item 1: \"summary\" is missing"},
      {R"([{"date": 20260501, "title": "t", "summary": "s"}])",
       "news item 1: \"date\" must be a text"},
      {R"([{"date": "d", "title": null, "summary": "s"}])",
       "news item 1: \"title\" must be a text"},
      {R"(["just a line"])", "news item 1 is not an object"},
      {R"({"date": "d", "title": "t", "summary": "s"})", "a news file holds a list of news items"},
      {R"([{"date": "d", "title": "t", "summary": "s"},])", "invalid JSON: "},
      {"[{\"date\": \"\xff\", \"title\": \"t\", \"summary\": \"s\"}]", "invalid JSON: "},
      {"", "invalid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto news = ParseNewsFile(c.text);
    // Stops here on a success, because the next line reads the error.
    ASSERT_FALSE(news);
    // Only the start is compared: after "invalid JSON: " comes the JSON library's own wording.
    EXPECT_TRUE(news.error().message().starts_with(c.error)) << news.error().message();
  }
}

}  // namespace
}  // namespace tq
