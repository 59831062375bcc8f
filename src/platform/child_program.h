// Programs the launcher starts and then watches: a staged launcher asked for its
// version before it is swapped in, and the new launcher, until it has come up.
//
//   auto answer = AskProgram(staged, {"--version"}, std::chrono::seconds(10));
//   if (answer && answer->exitCode == 0) ... answer->out ...
//
// One implementation per platform (child_program_posix.cpp, child_program_windows.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tq {

/// A program started and not yet waited for. Going away does not end it.
class ChildProgram {
 public:
  /// What becomes of the child's standard output; its input and error are always the
  /// null device.
  enum class Output { Discard, Collect };

  /// Starts `executable` (a path, searched nowhere) with `arguments` in `workingDir`
  /// (empty: the current folder) and the launcher's environment. With Output::Collect
  /// the child and whatever it starts are ended together by Kill(), and its standard
  /// output is kept, up to kChildOutputLimit bytes. Fails with "fork/exec
  /// <executable>: <cause>".
  static Result<std::unique_ptr<ChildProgram>> Start(const std::string& executable,
                                                     const std::vector<std::string>& arguments,
                                                     const std::string& workingDir, Output output);

  virtual ~ChildProgram() = default;
  /// Waits up to `wait` for the child's end: its exit status then (128 plus the
  /// signal's number when a POSIX signal ended it), nothing while it still runs.
  virtual std::optional<int> Wait(std::chrono::milliseconds wait) = 0;
  /// Ends the child at once (with what it started, for Output::Collect) and waits
  /// for it, not for its output.
  virtual void Kill() = 0;
  /// What the child wrote to its standard output so far; all of it once Wait() has
  /// seen the end.
  virtual std::string Collected() = 0;
};

/// The most of a child's standard output that is kept.
inline constexpr size_t kChildOutputLimit = 64 * 1024;

/// How a program answered a question.
struct ProgramAnswer {
  int exitCode = -1;
  std::string out;  // Its standard output, up to kChildOutputLimit bytes.
};

/// Runs `executable` with `arguments` and waits at most `limit` for it to end. A
/// program still running then is ended, and that is an error: "<executable> did not
/// answer within <n> s".
Result<ProgramAnswer> AskProgram(const std::string& executable,
                                 const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds limit);

}  // namespace tq
