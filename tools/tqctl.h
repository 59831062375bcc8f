// The commands of tqctl, the launcher's command-line companion for the mod's
// maintainers, server admins and scripts: one table entry each (see tqctl_args.h).
// Standard output carries only the answer of a command (JSON, the one line of a key,
// the lines of a signature file, or the report of inspect and verify); progress, notes
// and errors go to standard error.
#pragma once

#include <span>
#include <string>

#include "tools/tqctl_args.h"

namespace tq::cli {

/// Every command, in the order the help text shows them.
std::span<const CommandSpec> Commands();

/// Runs the command line that follows the program name; returns the exit status.
int Main(std::span<const std::string> args);

}  // namespace tq::cli
