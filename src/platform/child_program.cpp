/*
 * Runs a program to its end under a time limit and returns its exit status with its output, or
 * kills it and reports a timeout.
 */
#include "platform/child_program.h"

namespace tq {

Result<ProgramAnswer> AskProgram(const std::string& executable,
                                 const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds limit) {
  std::unique_ptr<ChildProgram> child =
      TQ_TRY(ChildProgram::Start(executable, arguments, "", ChildProgram::Output::Collect));
  const std::optional<int> status = child->Wait(limit);
  if (!status) {
    child->Kill();
    // The cast cuts off fractions: a limit of 1500 ms is reported as 1 s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return Fail(executable + " did not answer within " + std::to_string(seconds) + " s",
                ErrorKind::Timeout);
  }
  return ProgramAnswer{.exitCode = *status, .out = child->Collected()};
}

}  // namespace tq
