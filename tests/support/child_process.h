// A test's child program: started with its standard input on the null device and its
// standard output and error collected, stopped or killed on demand, waited for.
//
//   test::ChildRun run = test::RunChild(TQCTL_PATH, {"validate", dir});
//   EXPECT_EQ(run.exitCode, 0) << run.err;
//
// One implementation per platform (child_process_posix.cpp, child_process_windows.cpp).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tq::test {

struct ChildOptions {
  /// Variables set (a value) or removed (nothing) for the child; the rest is inherited.
  std::map<std::string, std::optional<std::string>> env = {};
  /// Standard output goes into this file (created or truncated), as a shell's
  /// "> file" sends it, instead of being collected.
  std::string stdoutFile = {};
};

struct ChildRun {
  /// The exit status; 128 plus the signal's number when a POSIX signal ended the child.
  int exitCode = -1;
  std::string out;
  std::string err;
};

class Child {
 public:
  /// Starts `program` with `args` (the program's own name is added in front). Throws
  /// std::runtime_error when it cannot be started.
  Child(const std::string& program, const std::vector<std::string>& args,
        const ChildOptions& options = {});
  /// Kills the child if it still runs and waits for it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// True until the child has ended.
  bool Running();
  /// Asks the child to stop the way a terminal's Ctrl-C does (SIGINT). POSIX only.
  void Interrupt();
  /// Asks the child to stop the way a service manager does (SIGTERM). POSIX only.
  void Terminate();
  /// Ends the child at once, with no chance to clean up.
  void Kill();
  /// Waits for the end of the child and of its output.
  ChildRun Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Starts the program and waits for it.
inline ChildRun RunChild(const std::string& program, const std::vector<std::string>& args,
                         const ChildOptions& options = {}) {
  return Child(program, args, options).Wait();
}

}  // namespace tq::test
