// Environment variables for the life of a test.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace swmail::test {

/// Sets an environment variable (or removes it, for nullopt) for the life of the object, then puts back what
/// was there before.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str()))
      saved_ = old;
    Apply(value);
  }
  ~ScopedEnvironment() { Apply(saved_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace swmail::test
