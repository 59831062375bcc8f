// Renewing a release: the same manifest with a new serial and expiry time, to be
// signed again, made from the manifest alone (the release folder may be long gone).
//
//   auto renewed = RenewManifest(text, 15, "2027-12-31T00:00:00Z");  // Then sign it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tq::cli {

/// The manifest that `text` holds (one JSON document, as `tqctl manifest` writes it)
/// with `serial` and `expires` in its place and its channel named (live when it named
/// none), written as `tqctl manifest` writes one. Refuses a `serial` that is not above
/// the manifest's own, and a manifest that would not come out the same apart from those
/// three: one holding a key this program does not know (written by a newer tqctl) would
/// lose it.
[[nodiscard]] Result<std::string> RenewManifest(std::string_view text, int64_t serial,
                                                std::string_view expires);

}  // namespace tq::cli
