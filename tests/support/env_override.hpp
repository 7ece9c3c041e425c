#pragma once
// Sets or unsets one environment variable for the life of the object, then restores it.
// The environment is process-wide: use it only in tests that run on one thread.
#include <cstdlib>
#include <optional>
#include <string>

namespace pelorn::test {

class EnvOverride {
 public:
  // nullptr unsets the variable.
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  EnvOverride(const char* name, const std::string& value) : EnvOverride(name, value.c_str()) {}
  ~EnvOverride() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace pelorn::test
