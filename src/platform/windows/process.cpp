#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cmdline.h"
#include "platform/internal.h"
#include "platform/windows/wide.h"

namespace korvel::platform {
namespace {

// --- text and handles ------------------------------------------------------

std::wstring widen(std::string_view s) { return win::toWide(s); }
std::string systemMessage(DWORD code) { return win::errorText(code); }

Error execError(const SpawnRequest& req, const std::string& why) {
  return Error("exec: \"" + req.program + "\": " + why);
}

// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Gives the handle up without closing it.
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The NUL device, inheritable, for a child's standard streams.
HANDLE openNul(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// --- finding the program ---------------------------------------------------

std::wstring envVar(const wchar_t* name) {
  std::wstring v(256, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, v.data(), static_cast<DWORD>(v.size()));
    if (n == 0) return {};
    if (n < v.size()) {
      v.resize(n);
      return v;
    }
    v.resize(n);
  }
}

std::vector<std::wstring> splitList(const std::wstring& s) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t semi = s.find(L';', start);
    std::wstring part = s.substr(start, semi == std::wstring::npos ? semi : semi - start);
    // PATH entries may be quoted when they hold a ';'; the quotes are not
    // part of the name.
    if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"') {
      part = part.substr(1, part.size() - 2);
    }
    if (!part.empty()) out.push_back(part);
    if (semi == std::wstring::npos) return out;
    start = semi + 1;
  }
}

std::wstring lower(std::wstring s) {
  for (auto& c : s) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return s;
}

bool isFile(const std::wstring& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring extensionOf(const std::wstring& name) {
  const std::size_t dot = name.rfind(L'.');
  const std::size_t sep = name.find_last_of(L"\\/");
  if (dot == std::wstring::npos || (sep != std::wstring::npos && dot < sep)) return {};
  return lower(name.substr(dot));
}

bool isBatch(const std::wstring& path) {
  const std::wstring ext = extensionOf(path);
  return ext == L".bat" || ext == L".cmd";
}

// The file to run for `req.program`. A name with a path separator is used
// as it is. A bare name is looked for in each PATH directory in turn (never
// in the current directory), as given when its extension is one of PATHEXT,
// else with each PATHEXT extension added: the first match is the one the
// command prompt would run, a batch file (such as npm's "claude.cmd") too.
Error findProgram(const SpawnRequest& req, std::wstring& path) {
  const std::wstring name = widen(req.program);
  if (name.empty()) return execError(req, "empty program name");
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    path = name;
    return {};
  }
  std::wstring pathext = envVar(L"PATHEXT");
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  std::vector<std::wstring> exts;
  for (auto& e : splitList(pathext)) exts.push_back(lower(e));
  const std::wstring ext = extensionOf(name);
  bool known = false;
  for (const auto& e : exts) known = known || e == ext;
  std::vector<std::wstring> candidates;
  if (known) {
    candidates.push_back(name);
  } else {
    for (const auto& e : exts) candidates.push_back(name + e);
  }
  for (auto dir : splitList(envVar(L"PATH"))) {
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    for (const auto& c : candidates) {
      const std::wstring full = dir + c;
      if (!isFile(full)) continue;
      path = full;
      return {};
    }
  }
  return execError(req, "executable file not found in %PATH%");
}

// cmd.exe takes these literally in an unquoted argument of a batch file.
bool batchLiteral(std::string_view arg) {
  if (arg.empty()) return false;
  for (unsigned char c : arg) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_./:=+,@\\").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The command line that has cmd.exe run the batch file `path` with `args`:
// /d skips AutoRun commands, /v:off keeps '!' literal, /s /c runs what is
// between the outer quotes. Only a path without '%' or '"' (which cmd.exe
// would expand or end the quotes at) and literal arguments are accepted.
Error batchCommandLine(const SpawnRequest& req, const std::wstring& path, std::wstring& app,
                       std::wstring& cmd) {
  if (path.find_first_of(L"%\"") != std::wstring::npos) {
    return execError(req, "the batch file's path holds characters cmd.exe would interpret");
  }
  for (wchar_t c : path) {
    if (c < 0x20) return execError(req, "the batch file's path holds control characters");
  }
  std::wstring line = L"\"\"" + path + L"\"";
  for (const auto& a : req.args) {
    if (!batchLiteral(a)) {
      return execError(req,
                       "an argument holds characters cmd.exe would interpret; a batch file "
                       "gets only plain words");
    }
    line += L" " + widen(a);
  }
  line += L"\"";
  wchar_t sys[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return execError(req, "cannot find cmd.exe");
  app = std::wstring(sys, n) + L"\\cmd.exe";
  cmd = L"cmd.exe /d /e:on /v:off /s /c " + line;
  return {};
}

// --- starting ---------------------------------------------------------------

// Handles are made inheritable and given to a child only under this lock,
// so a child started at the same time by another thread never gets a copy
// of someone else's pipe (which would keep that pipe from ever closing).
std::mutex gCreateMu;

struct StartOptions {
  DWORD flags = 0;
  // Standard streams for the child; all null: none are set.
  HANDLE in = nullptr, out = nullptr, err = nullptr;
};

// CreateProcessW for `req` with the environment passed on. Only the given
// standard handles are inherited. On success `pi` holds the process and
// thread handles, which the caller closes.
Error createProcess(const SpawnRequest& req, const StartOptions& opt, PROCESS_INFORMATION& pi) {
  std::wstring app;
  if (Error e = findProgram(req, app)) return e;
  std::wstring cmd;
  if (isBatch(app)) {
    std::wstring batch = app;
    if (Error e = batchCommandLine(req, batch, app, cmd)) return e;
  } else {
    cmd = widen(windowsCommandLine(req.program, req.args));
  }
  if (cmd.size() >= 32767) return execError(req, "the command line is too long for Windows");
  const std::wstring dir = widen(req.workDir);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  std::vector<HANDLE> inherit;
  if (opt.in != nullptr || opt.out != nullptr || opt.err != nullptr) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = opt.in;
    si.StartupInfo.hStdOutput = opt.out;
    si.StartupInfo.hStdError = opt.err;
    for (HANDLE h : {opt.in, opt.out, opt.err}) {
      bool seen = false;
      for (HANDLE k : inherit) seen = seen || k == h;
      if (h != nullptr && !seen) inherit.push_back(h);
    }
  }
  // An attribute list naming the handles to inherit, so that no other
  // inheritable handle of korvel's leaks into the child.
  std::vector<unsigned char> attrBuf;
  DWORD extFlag = 0;
  if (!inherit.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrBuf.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
        ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                    inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      si.lpAttributeList = list;
      extFlag = EXTENDED_STARTUPINFO_PRESENT;
    }
  }
  BOOL ok =
      ::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                       opt.flags | CREATE_UNICODE_ENVIRONMENT | extFlag, nullptr,
                       dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD code = ok ? 0 : ::GetLastError();
  if (!ok && code == ERROR_ACCESS_DENIED && (opt.flags & CREATE_BREAKAWAY_FROM_JOB) != 0) {
    // korvel itself runs in a job that does not allow leaving it.
    ok = ::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                          (opt.flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB)) |
                              CREATE_UNICODE_ENVIRONMENT | extFlag,
                          nullptr, dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    code = ok ? 0 : ::GetLastError();
  }
  if (si.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return execError(req, systemMessage(code));
  return {};
}

}  // namespace

Error internal::startDetachedNow(const SpawnRequest& req) {
  Handle in(openNul(false)), out(openNul(true));
  if (!in || !out) return execError(req, "cannot open NUL: " + systemMessage(::GetLastError()));
  StartOptions opt;
  // Its own process group (Ctrl+C in korvel's console does not reach it),
  // no console window, and out of korvel's job when there is one, so it
  // outlives korvel.
  opt.flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB;
  opt.in = in.get();
  opt.out = out.get();
  opt.err = out.get();
  PROCESS_INFORMATION pi{};
  std::lock_guard lock(gCreateMu);
  if (Error e = createProcess(req, opt, pi)) return e;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

namespace {

// --- captures ----------------------------------------------------------------

// A runCapture in progress: its job, and whether stopRunningCaptures ended it.
struct Capture {
  HANDLE job = nullptr;
  bool killed = false;
};

// Never destroyed: runCapture may still run on a detached thread while
// korvel ends.
struct RunningCaptures {
  std::mutex mu;
  std::set<Capture*> runs;
  bool stopped = false;
};
RunningCaptures& running() {
  static auto* r = new RunningCaptures;
  return *r;
}

// A job that ends every process in it when its last handle closes, and
// ends a crashing process instead of showing an error dialog.
HANDLE makeJob() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

std::atomic<unsigned> gPipeSerial{0};

// A pipe for the child's output: the read end overlapped (so one thread
// can wait on it, the child and the clock together), the write end
// inheritable.
Error makeOutputPipe(HANDLE& readEnd, HANDLE& writeEnd) {
  const std::wstring name = L"\\\\.\\pipe\\korvel-capture-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(gPipeSerial.fetch_add(1));
  readEnd = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, nullptr);
  if (readEnd == INVALID_HANDLE_VALUE) {
    readEnd = nullptr;
    return Error("pipe: " + systemMessage(::GetLastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  writeEnd = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr);
  if (writeEnd == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(readEnd);
    readEnd = writeEnd = nullptr;
    return Error("pipe: " + systemMessage(code));
  }
  return {};
}

}  // namespace

CaptureResult runCapture(const SpawnRequest& req, std::chrono::milliseconds timeout,
                         std::size_t maxOutput) {
  CaptureResult res;
  {
    std::lock_guard lock(running().mu);
    if (running().stopped) {
      res.error = execError(req, "korvel is ending");
      return res;
    }
  }
  Handle job(makeJob());
  if (!job) {
    res.error = Error("job object: " + systemMessage(::GetLastError()));
    return res;
  }
  Handle in, inputWrite;
  if (req.input.empty()) {
    in.reset(openNul(false));
  } else {
    // The child's end inheritable, korvel's end not.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (::CreatePipe(&r, &w, &sa, 0)) {
      ::SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
      in.reset(r);
      inputWrite.reset(w);
    }
  }
  Handle err(openNul(true));
  if (!in || !err) {
    res.error = Error("cannot open standard input or NUL: " + systemMessage(::GetLastError()));
    return res;
  }
  Handle readEnd;
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard lock(gCreateMu);
    HANDLE readRaw = nullptr, writeRaw = nullptr;
    if (Error e = makeOutputPipe(readRaw, writeRaw)) {
      res.error = e;
      return res;
    }
    readEnd.reset(readRaw);
    StartOptions opt;
    // Suspended until it is in the job, so everything it starts is in the
    // job too; no console of korvel's, so it cannot draw on the screen or
    // get korvel's Ctrl+C.
    opt.flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
    opt.in = in.get();
    opt.out = writeRaw;
    opt.err = err.get();
    Error e = createProcess(req, opt, pi);
    ::CloseHandle(writeRaw);  // the child holds the only write end now
    if (e) {
      res.error = e;
      return res;
    }
  }
  in.reset();  // the child holds its own copy
  Handle process(pi.hProcess), thread(pi.hThread);
  // Writes the input on a thread of its own, so a program that reads it
  // slowly while it writes its output never blocks korvel. Joined once the
  // program is gone: its end of the pipe is closed then, so a write still
  // waiting for it fails and the thread ends.
  // The thread closes its end when done: the end of input for the program.
  std::thread writer;
  if (inputWrite) {
    writer = std::thread([h = inputWrite.get(), &data = req.input] {
      std::size_t done = 0;
      while (done < data.size()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
        if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr) || n == 0) break;
        done += n;
      }
      ::CloseHandle(h);
    });
    inputWrite.release();
  }
  struct JoinWriter {
    std::thread& t;
    ~JoinWriter() {
      if (t.joinable()) t.join();
    }
  } joinWriter{writer};
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD code = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    res.error = execError(req, "job object: " + systemMessage(code));
    return res;
  }
  res.started = true;
  Capture self{job.get(), false};
  {
    std::lock_guard lock(running().mu);
    running().runs.insert(&self);
    // Stopped between the check above and now: it must not run at all.
    if (running().stopped) {
      self.killed = true;
      ::TerminateJobObject(job.get(), 1);
    }
  }
  ::ResumeThread(thread.get());
  thread.reset();

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  Handle readEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = readEvent.get();
  std::vector<char> buf(65536);
  bool reading = false;  // a read is pending
  bool eof = false;
  bool exited = false;
  auto take = [&](DWORD n) {
    const std::size_t room = maxOutput > res.out.size() ? maxOutput - res.out.size() : 0;
    const std::size_t keep = n < room ? n : room;
    res.out.append(buf.data(), keep);
    if (keep < n) res.truncated = true;
  };
  // Starts reads until one is pending; reads that finish at once are taken.
  auto startRead = [&] {
    while (!eof && !reading) {
      ::ResetEvent(ov.hEvent);
      DWORD n = 0;
      if (::ReadFile(readEnd.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, &ov)) {
        take(n);
        continue;
      }
      const DWORD code = ::GetLastError();
      if (code == ERROR_IO_PENDING) {
        reading = true;
      } else if (code == ERROR_MORE_DATA) {
        ::GetOverlappedResult(readEnd.get(), &ov, &n, FALSE);
        take(n);
      } else {
        eof = true;  // broken pipe: every write end is closed
      }
    }
  };
  // Once the program has exited we only wait a short while for the pipe to
  // close: a process it started that keeps the pipe open must not hold us.
  // A program that closed its output is waited for until the time-out.
  auto graceEnd = clock::time_point::max();
  startRead();
  while (!eof || !exited) {
    const auto now = clock::now();
    if (now >= deadline) {
      res.timedOut = !exited;
      break;
    }
    if (exited && now >= graceEnd) break;
    const auto until = graceEnd < deadline ? graceEnd : deadline;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    HANDLE waitOn[2];
    DWORD count = 0;
    if (!eof) waitOn[count++] = ov.hEvent;
    if (!exited) waitOn[count++] = process.get();
    const DWORD w = ::WaitForMultipleObjects(count, waitOn, FALSE, static_cast<DWORD>(left));
    if (w == WAIT_FAILED) break;
    if (w == WAIT_TIMEOUT) continue;
    HANDLE fired = waitOn[w - WAIT_OBJECT_0];
    if (fired == ov.hEvent) {
      DWORD n = 0;
      reading = false;
      if (::GetOverlappedResult(readEnd.get(), &ov, &n, FALSE) ||
          ::GetLastError() == ERROR_MORE_DATA) {
        take(n);
      } else {
        eof = true;
      }
      startRead();
    } else {
      exited = true;
      graceEnd = clock::now() + std::chrono::milliseconds(200);
    }
  }
  // Whatever is left of the job (the program on time-out, or anything it
  // started that outlived it) is ended, then the program is waited for.
  {
    std::lock_guard lock(running().mu);
    running().runs.erase(&self);
    res.stopped = self.killed;
  }
  ::TerminateJobObject(job.get(), 1);
  if (reading) {
    DWORD n = 0;
    ::CancelIoEx(readEnd.get(), &ov);
    ::GetOverlappedResult(readEnd.get(), &ov, &n, TRUE);
  }
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (exited && !res.timedOut && !self.killed && ::GetExitCodeProcess(process.get(), &code)) {
    res.exitStatus = static_cast<int>(code);
  }
  if (!res.timedOut && !exited) res.error = execError(req, "wait failed");
  return res;
}

bool isBatchProgram(const std::string& program) {
  SpawnRequest req;
  req.program = program;
  std::wstring path;
  return !findProgram(req, path) && isBatch(path);
}

void stopRunningCaptures() {
  std::lock_guard lock(running().mu);
  running().stopped = true;
  for (Capture* c : running().runs) {
    c->killed = true;
    ::TerminateJobObject(c->job, 1);
  }
}

namespace {
// While a program has the console, Ctrl+C and Ctrl+Break go to it and
// korvel ignores them (the handler that says "handled" is called first).
BOOL WINAPI ignoreBreak(DWORD type) { return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT; }

// An inheritable copy of one of korvel's standard handles, or null.
HANDLE inheritableStd(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return dup;
}
}  // namespace

std::optional<int> runForeground(const SpawnRequest& req, Error& err) {
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard lock(gCreateMu);
    Handle in(inheritableStd(STD_INPUT_HANDLE)), out(inheritableStd(STD_OUTPUT_HANDLE)),
        errh(inheritableStd(STD_ERROR_HANDLE));
    StartOptions opt;
    opt.in = in.get();
    opt.out = out.get();
    opt.err = errh.get();
    if (Error e = createProcess(req, opt, pi)) {
      err = e;
      return std::nullopt;
    }
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  ::SetConsoleCtrlHandler(ignoreBreak, TRUE);
  ::WaitForSingleObject(process.get(), INFINITE);
  ::SetConsoleCtrlHandler(ignoreBreak, FALSE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return std::nullopt;
  return static_cast<int>(code);
}

int usableCores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return std::popcount(static_cast<unsigned long long>(process));
  }
  return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
}

}  // namespace korvel::platform
