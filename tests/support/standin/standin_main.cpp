// The stand-in `claude` of the Windows tests (ClaudeStandIn copies it as
// claude.exe into a directory of its own). It does what standin.cfg next to
// it says, then records the run as the POSIX stand-in script does: one file
// per run in the calls directory holding the start and end times (ns since
// the epoch), the working directory and each argument, NUL-separated.
//
// standin.cfg holds NUL-separated key/value pairs:
//   calls           directory for the records
//   sleep_ms        wait this long first
//   stdin_file      copy standard input to this file
//   answer_file     write this file's bytes to standard output
//   error_file      then this file's bytes to standard error
//   print_env       then write this environment variable's value
//   child_pid_file  start a copy of this program that hangs; write its pid here
//   closed_ms       after recording, close standard output and wait this long
//   hang            "1": then wait until killed
//   kill            "1": then end as a crashed program does (fail-fast status)
//   exit            exit code
#include <windows.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kHangChild[] = L"--korvel-standin-hang-child";

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

bool readAll(const std::wstring& path, std::string& out) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  ::CloseHandle(h);
  return true;
}

bool writeAll(HANDLE h, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(data.size() - done < 65536 ? data.size() - done : 65536);
    if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr)) return false;
    done += n;
  }
  return true;
}

bool writeFile(const std::wstring& path, const std::string& data) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = writeAll(h, data);
  ::CloseHandle(h);
  return ok;
}

std::wstring selfPath() {
  std::wstring p(32768, L'\0');
  p.resize(::GetModuleFileNameW(nullptr, p.data(), static_cast<DWORD>(p.size())));
  return p;
}

std::map<std::string, std::string> readConfig(const std::wstring& self) {
  std::map<std::string, std::string> cfg;
  std::string raw;
  if (!readAll(self.substr(0, self.find_last_of(L'\\') + 1) + L"standin.cfg", raw)) return cfg;
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t nul = raw.find('\0', pos);
    if (nul == std::string::npos) break;
    fields.push_back(raw.substr(pos, nul - pos));
    pos = nul + 1;
  }
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) cfg[fields[i]] = fields[i + 1];
  return cfg;
}

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A copy of this program that hangs, holding the same standard streams.
DWORD startHangingChild(const std::wstring& self) {
  std::wstring cmd = L"\"" + self + L"\" " + kHangChild;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return 0;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wstring(argv[1]) == kHangChild) {
    ::Sleep(INFINITE);
    return 0;
  }
  const long long start = nowNs();
  const std::wstring self = selfPath();
  auto cfg = readConfig(self);
  auto num = [&](const char* key) { return cfg.count(key) ? std::stoll(cfg[key]) : 0LL; };

  if (num("sleep_ms") > 0) ::Sleep(static_cast<DWORD>(num("sleep_ms")));
  if (cfg.count("stdin_file")) {
    std::string input;
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0)
      input.append(buf, n);
    writeFile(widen(cfg["stdin_file"]), input);
  }
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (cfg.count("answer_file")) {
    std::string answer;
    if (readAll(widen(cfg["answer_file"]), answer)) writeAll(out, answer);
  }
  if (cfg.count("error_file")) {
    std::string complaint;
    if (readAll(widen(cfg["error_file"]), complaint))
      writeAll(::GetStdHandle(STD_ERROR_HANDLE), complaint);
  }
  if (cfg.count("print_env")) {
    const std::wstring name = widen(cfg["print_env"]);
    std::wstring v(32768, L'\0');
    v.resize(::GetEnvironmentVariableW(name.c_str(), v.data(), static_cast<DWORD>(v.size())));
    writeAll(out, narrow(v));
  }
  if (cfg.count("child_pid_file")) {
    writeFile(widen(cfg["child_pid_file"]), std::to_string(startHangingChild(self)));
  }

  if (cfg.count("calls")) {
    std::wstring cwd(32768, L'\0');
    cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
    std::string rec =
        std::to_string(start) + '\0' + std::to_string(nowNs()) + '\0' + narrow(cwd) + '\0';
    for (int i = 1; i < argc; ++i) rec += narrow(argv[i]) + '\0';
    // Written under a temporary name and renamed, so a reader never sees
    // half of it.
    const std::wstring f = widen(cfg["calls"]) + L"\\" + std::to_wstring(start) + L"-" +
                           std::to_wstring(::GetCurrentProcessId());
    if (writeFile(f + L".tmp", rec))
      ::MoveFileExW((f + L".tmp").c_str(), f.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  if (num("closed_ms") > 0) {
    ::CloseHandle(out);
    ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    ::Sleep(static_cast<DWORD>(num("closed_ms")));
  }
  if (cfg.count("hang") && cfg["hang"] == "1") ::Sleep(INFINITE);
  if (cfg.count("kill") && cfg["kill"] == "1")
    ::TerminateProcess(::GetCurrentProcess(), 0xC0000409);
  return static_cast<int>(num("exit"));
}
