// The news file a mod team publishes with a release, read strictly: a mistake in it
// (a misspelt key, a number for a date) is an error when the manifest is made, not a
// blank line on every player's page.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/manifest.h"

namespace tq {

/// A JSON list of objects, each with exactly the members "date", "title" and
/// "summary", all texts. An error names the item (counted from 1) and the key.
Result<std::vector<NewsItem>> ParseNewsFile(std::string_view text);

}  // namespace tq
