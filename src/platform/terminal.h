// The console around a command-line program: whether a standard stream is a
// terminal and how wide it is, which file standard output writes into, and turning the user's
// request to stop (Ctrl-C, a termination request) into the cancellation of a running job.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/fs.h"

namespace tq {

enum class StdStream { Out, Err };

/// The arguments after the program's name, in UTF-8. On Windows they are read from
/// the wide command line, since `argv` holds them in the ANSI code page there.
std::vector<std::string> ProgramArguments(int argc, char** argv);

/// Makes standard output and error carry the program's UTF-8 bytes unchanged: no
/// line-end translation, and a console that shows them as UTF-8. Nothing to do on
/// POSIX systems.
void UseUtf8StandardStreams();

/// True when the stream is connected to an interactive terminal.
bool IsTerminal(StdStream stream);

/// The width in columns of the terminal the stream is connected to, read anew on
/// every call (windows change size); 0 when it is no terminal or does not say.
size_t TerminalColumns(StdStream stream);

/// The file that standard output writes into, when it is a regular file (a shell's
/// "> file"), so that a program can avoid reading its own output.
std::optional<fs::FileId> StandardOutputFile();

/// From now on, the first request to stop cancels `job` (which must stay alive until
/// `StopCancelling` is called) instead of ending the process; a second request ends
/// the process as usual. One job at a time.
void CancelOnStopRequest(CancelContext& job);
/// Restores the usual reaction to a stop request.
void StopCancelling();

}  // namespace tq
