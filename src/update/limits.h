// How long the network parts of an update may take.
#pragma once

#include <chrono>

namespace tq {

/// The limit of each single request of an update run.
inline constexpr std::chrono::seconds kUpdateRequestLimit{120};
/// The limit of a whole update run (and of each request of a synchronisation that is
/// given no client of its own).
inline constexpr std::chrono::seconds kUpdateDeadline{300};
/// The limit of the manifest request when the fetch is given no client of its own.
inline constexpr std::chrono::seconds kManifestRequestLimit{15};

}  // namespace tq
