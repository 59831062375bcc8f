/*
 * Decides whether a text may serve as a channel name, by its length, its first character and its
 * alphabet.
 */
#include "release/channel.h"

#include "base/strings.h"

namespace tq {

Status CheckChannelName(std::string_view name) {
  constexpr size_t kLongest = 32;
  constexpr std::string_view kFirst = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The emptiness test must come first, since `name[0]` may not be read from an empty view.
  // "-beta" passes the alphabet but fails on its first character.
  const bool fits =
      !name.empty() && name.size() <= kLongest && kFirst.find(name[0]) != std::string_view::npos &&
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") == std::string_view::npos;
  if (fits) return {};
  return Fail("channel " + Quote(name) +
                  " is no channel name (1 to 32 lower-case letters, digits, \"-\", \"_\" and "
                  "\".\", starting with a letter or a digit)",
              ErrorKind::Refused);
}

}  // namespace tq
