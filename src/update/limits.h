// How long the network parts of an update may take.
#pragma once

#include <chrono>
#include <cstdint>

namespace tq {

/// The limit of each single request of an update run: of the whole exchange for the
/// manifest and the chunk indexes, of the wait for the response's headers for a file.
inline constexpr std::chrono::seconds kUpdateRequestLimit{120};
/// The limit of an update run's manifest retrieval (and of each request of a
/// synchronisation that is given no client of its own). A file's body is bounded by
/// its progress instead, so that a slow link that keeps moving can finish.
inline constexpr std::chrono::seconds kUpdateDeadline{300};
/// A file's body fails when fewer than this many bytes arrive in the window below.
inline constexpr int64_t kBodyStallBytes = 4096;
inline constexpr std::chrono::seconds kBodyStallWindow{30};
/// The limit of the manifest request when the fetch is given no client of its own.
inline constexpr std::chrono::seconds kManifestRequestLimit{15};
/// How many transfers (files fetched on their own, requests for packs) a synchronisation
/// has under way at once unless told otherwise, and the most it ever has: with one host,
/// its connections to it over HTTP/1.1, its streams over HTTP/2 (update/in_flight.h).
inline constexpr int kDefaultParallelDownloads = 16;
inline constexpr int kMostParallelDownloads = 16;
/// The bytes those transfers may be bringing at once: room for a few large files, or
/// for many small ones, which far away cost a round trip each.
inline constexpr int64_t kBytesInFlight = int64_t{32} * 1024 * 1024;

}  // namespace tq
