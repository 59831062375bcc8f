/*
 * Parses the whole text first, then checks each item and copies its texts into the result. The
 * first mistake ends the work with Fail, so a caller gets the complete list or one error, not part
 * of a list.
 */
#include "tools/news_file.h"

#include <nlohmann/json.hpp>
#include <string>

namespace tq {

Result<std::vector<NewsItem>> ParseNewsFile(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
  if (!doc.is_array()) return Fail("a news file holds a list of news items");

  std::vector<NewsItem> news;
  for (size_t i = 0; i < doc.size(); ++i) {
    const nlohmann::json& item = doc[i];
    const std::string where = "news item " + std::to_string(i + 1);
    if (!item.is_object())
      return Fail(where + " is not an object of \"date\", \"title\" and \"summary\"");
    NewsItem parsed;
    // The pointers lead into this item's `parsed`, so the table is built anew for each item.
    const std::pair<const char*, std::string*> members[] = {
        {"date", &parsed.Date}, {"title", &parsed.Title}, {"summary", &parsed.Summary}};
    // Unknown keys come first, so a misspelt "titel" is named itself instead of "title" being
    // called missing.
    for (const auto& [key, value] : item.items()) {
      bool known = false;
      for (const auto& [name, field] : members) known = known || key == name;
      if (!known) return Fail(where + ": unknown key \"" + key + "\"");
    }
    for (const auto& [name, field] : members) {
      const auto found = item.find(name);
      if (found == item.end()) return Fail(where + ": \"" + name + "\" is missing");
      if (!found->is_string()) return Fail(where + ": \"" + name + "\" must be a text");
      *field = found->get<std::string>();
    }
    news.push_back(std::move(parsed));
  }
  return news;
}

}  // namespace tq
