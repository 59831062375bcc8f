// `tqctl publish`: the next release of a channel written into the team's site folder
// (release/site_publish.h), then, with --upload, put on each host with rclone in the order
// that keeps every launcher whole (tools/site_upload.h) and checked there as `tqctl
// verify` checks it; a rollback publishes the release before the live one again.
#pragma once

#include <chrono>
#include <string>

#include "tools/tqctl_args.h"

namespace tq::cli {

/// The expiry `publish` gives unless told otherwise.
inline constexpr std::string_view kDefaultExpiresIn = "90d";

/// Runs `tqctl publish`; returns the exit status.
int RunPublish(const Invocation& inv);

/// The warning for an expiry `left` from now that a team may not mean, or "": under a
/// week leaves no time to renew, over two years keeps a copy installable for that long.
std::string ExpiryConcern(std::chrono::seconds left);

}  // namespace tq::cli
