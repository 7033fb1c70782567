#pragma once
// Sets (or unsets) one environment variable for the object's lifetime.
#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace korvel::testing {

// Sets `name` to `value` (UTF-8), or removes it when there is none. On
// Windows both the C runtime's copy and the process's block are changed, so
// that getenv, GetEnvironmentVariableW and started programs all see it.
inline void setEnvVar(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  auto wide = [](const std::string& s) {
    std::wstring w(static_cast<std::size_t>(MultiByteToWideChar(
                       CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0)),
                   L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                        static_cast<int>(w.size()));
    return w;
  };
  // An empty value removes the variable from the C runtime's copy.
  _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
  SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
#else
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
#endif
}

// The variable's value, nullopt when unset.
inline std::optional<std::string> envVar(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(envVar(name_)) {
    setEnvVar(name_, value);
  }
  ~ScopedEnv() { setEnvVar(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace korvel::testing
