/*
 * Sorts the channels a manifest lists into those that can be offered and those that cannot, with a
 * reason for each of the latter. ValidChannelOffers walks the list in order and hands an entry
 * whose name is not yet taken to CheckOfferedChannel, which tests name, title and address in turn
 * and stops at the first failure. That failure's message goes into the refused list, so one bad
 * entry does not cost the others. No state is kept between calls.
 */
#include "release/channel.h"

#include <algorithm>

#include "base/strings.h"

namespace tq {
namespace {

/// Whether `url` starts as a whole http(s) address does: the scheme, "//" and a host.
bool IsWebAddress(std::string_view url) {
  const std::string lower = AsciiLower(url.substr(0, 8));
  const size_t rest = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
  if (rest == 0 || rest >= url.size()) return false;
  const char first = url[rest];
  return first != '/' && first != '?' && first != '#' && first != ':' && first != '@' &&
         std::none_of(url.begin(), url.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

/// The characters of UTF-8 text: every byte but the continuing ones of a sequence.
size_t CountCodePoints(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

Status CheckChannelName(std::string_view name) {
  constexpr size_t kLongest = 32;
  constexpr std::string_view kFirst = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The test for an empty name must stay first, since name[0] is read after it.
  const bool fits =
      !name.empty() && name.size() <= kLongest && kFirst.find(name[0]) != std::string_view::npos &&
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") == std::string_view::npos;
  if (fits) return {};
  return Fail("channel " + Quote(name) +
                  " is no channel name (1 to 32 lower-case letters, digits, \"-\", \"_\" and "
                  "\".\", starting with a letter or a digit)",
              ErrorKind::Refused);
}

Status CheckOfferedChannel(const OfferedChannel& offer) {
  TQ_TRY(CheckChannelName(offer.Name));
  const std::string channel = "channel " + Quote(offer.Name);
  if (offer.Name == kLiveChannel)
    return Fail(channel + " is offered always, at the launcher's own addresses",
                ErrorKind::Refused);
  // Trimming serves the emptiness test alone: the length below counts the title as given, outer
  // spaces included.
  const std::string_view title = TrimSpace(offer.Title);
  if (title.empty()) return Fail(channel + " has no title", ErrorKind::Refused);
  if (CountCodePoints(offer.Title) > kLongestChannelTitle)
    return Fail(channel + ": its title is longer than " + std::to_string(kLongestChannelTitle) +
                    " characters",
                ErrorKind::Refused);
  // Without the cast, bytes of multi-byte UTF-8 characters could be negative where char is signed,
  // and would pass for control characters.
  if (std::any_of(offer.Title.begin(), offer.Title.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return Fail(channel + ": its title holds a control character", ErrorKind::Refused);
  if (!IsWebAddress(offer.ManifestURL))
    return Fail(channel + ": its manifest address " + Quote(offer.ManifestURL) +
                    " is no http(s) address with a host",
                ErrorKind::Refused);
  return {};
}

ChannelOffers ValidChannelOffers(const Manifest& manifest) {
  ChannelOffers offers;
  for (const OfferedChannel& offer : manifest.Channels) {
    // Only accepted offers take a name: if the first "beta" is refused for its title, a later
    // valid "beta" still gets in.
    const bool seen = std::any_of(offers.offered.begin(), offers.offered.end(),
                                  [&](const OfferedChannel& o) { return o.Name == offer.Name; });
    if (seen) {
      offers.refused.push_back("channel " + Quote(offer.Name) + " is offered twice");
    } else if (auto checked = CheckOfferedChannel(offer); !checked) {
      offers.refused.push_back(checked.error().message());
    } else {
      offers.offered.push_back(offer);
    }
  }
  return offers;
}

}  // namespace tq
