// One running copy of a program per user session: the first start claims the
// program's name and hears of every later start, which learns that it should end.
// Linux: a socket in the abstract namespace, named after the user's runtime folder
// (so nothing is written to disk) and answering only the same user; Windows: a named
// mutex and a named event in the session.
//
//   auto instance = SingleInstance::Claim("tarnquill-launcher", [&] { BringForward(); });
//   if (instance && !*instance) return 0;  // The running copy comes forward instead.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tq {

class SingleInstance {
 public:
  /// Claims `name`. Null when another process of this user holds it: that process has
  /// been told, and its `onAnotherStart` runs there. While the returned object lives,
  /// `onAnotherStart` runs, on a thread of its own, for every later start. An error
  /// when the name can be neither claimed nor reached; the caller then runs alone.
  static Result<std::unique_ptr<SingleInstance>> Claim(const std::string& name,
                                                       std::function<void()> onAnotherStart);

  /// Gives the name up; no `onAnotherStart` runs any more once this returns.
  virtual ~SingleInstance() = default;
};

}  // namespace tq
