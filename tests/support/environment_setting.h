// Sets (or, with null, removes) one environment variable of the test process, as a host would
// before it makes its clients; the previous state comes back at the end of the scope.
#pragma once

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace halvic::test {

class EnvironmentSetting {
 public:
  EnvironmentSetting(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      previous_ = old;
      had_ = true;
    }
    Set(value);
  }
  ~EnvironmentSetting() { Set(had_ ? previous_.c_str() : nullptr); }
  EnvironmentSetting(const EnvironmentSetting&) = delete;
  EnvironmentSetting& operator=(const EnvironmentSetting&) = delete;

 private:
  void Set(const char* value) {
#ifdef _WIN32
    // The C runtime's copy first: an empty value removes the variable there, and from the
    // process's own block too, which the library reads and which then gets the value.
    _putenv_s(name_.c_str(), value != nullptr ? value : "");
    if (value != nullptr) SetEnvironmentVariableA(name_.c_str(), value);
#else
    if (value != nullptr) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }

  std::string name_;
  std::string previous_;
  bool had_ = false;
};

}  // namespace halvic::test
