// Sets an environment variable for the life of a test and restores it afterwards.
#pragma once

#include <optional>
#include <string>

#include "platform/env.h"

namespace tq {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), old_(GetEnv(name_)) {
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value)
      SetEnv(name_, *value);
    else
      UnsetEnv(name_);
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tq
