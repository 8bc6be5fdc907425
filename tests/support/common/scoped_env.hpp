// Sets an environment variable for a test's life and puts the old value back.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/environment.hpp"

namespace test_support {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value)
      : name_(std::move(name)), old_(platform::get_env(name_)) {
    platform::set_env(name_, value);
  }
  ~ScopedEnv() { platform::set_env(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace test_support
