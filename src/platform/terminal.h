// The console around a command-line program: whether a standard stream is a
// terminal, and turning the user's request to stop (Ctrl-C, a termination request)
// into the cancellation of a running job.
#pragma once

#include "base/context.h"

namespace tq {

enum class StdStream { Out, Err };

/// True when the stream is connected to an interactive terminal.
bool IsTerminal(StdStream stream);

/// From now on, the first request to stop cancels `job` (which must stay alive until
/// `StopCancelling` is called) instead of ending the process; a second request ends
/// the process as usual. One job at a time.
void CancelOnStopRequest(CancelContext& job);
/// Restores the usual reaction to a stop request.
void StopCancelling();

}  // namespace tq
