// What every tqctl command writes: its answer on standard output, and notes, warnings
// and errors on standard error, each line from "tqctl: ".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "tools/tqctl_args.h"

namespace tq::cli {

inline void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

inline void Err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

/// "tqctl: <what>" on standard error, its control characters escaped; the exit status of
/// a failure.
inline int Failed(const std::string& what) {
  Err("tqctl: " + EscapeControls(what) + "\n");
  return kExitFailed;
}

/// "tqctl: warning: <what>" on standard error.
inline void Warn(const std::string& what) { Err("tqctl: warning: " + EscapeControls(what) + "\n"); }

}  // namespace tq::cli
