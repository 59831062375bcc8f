// What a player can do about a failed update: one plain line for each kind of error,
// shown beside the error's own text (which stays in the support log and behind the
// page's details toggle).
#pragma once

#include <string>

#include "base/error.h"

namespace tq {

/// Whether the player still has a game to start while the update failed.
enum class Playable { No, Yes };

/// The plain line for an error of `kind`, or an empty text for kinds a player cannot act
/// on. With Playable::Yes the line ends by telling the player that the installed
/// version still plays.
std::string ErrorHint(ErrorKind kind, Playable playable = Playable::No);

}  // namespace tq
