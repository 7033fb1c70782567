/*
 * Builds a throwaway `claude` program whose runs each leave a record file, and reads those records
 * back. The constructor turns the requested behaviour into a bash script, or on Windows into a
 * copied program with a configuration file beside it; the destructor removes the whole directory.
 * Records reach the test only through files: calls() parses them afresh each time, and
 * waitForCalls() polls calls(). The process check at the end needs only a process id.
 */
#include "support/claude_standin.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <stdlib.h>
#endif

#include <algorithm>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/temp_home.h"

namespace korvel::testing {

namespace fs = std::filesystem;

namespace {

// Goes through char8_t so that the bytes are read as UTF-8; on Windows a plain std::string would
// be read in the active code page.
fs::path toPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fromPath(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string makeRoot() {
#ifdef _WIN32
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    const fs::path p = fs::temp_directory_path() / fmt::format("korvel-claude-{:08x}", rd());
    // False means the name is already taken, so the loop draws another number; other errors throw.
    if (fs::create_directory(p)) return fromPath(p);
  }
  throw std::runtime_error("cannot make a temporary directory");
#else
  std::string tmpl = fs::temp_directory_path().string() + "/korvel-claude-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
#endif
}

#ifdef _WIN32
std::string milliseconds(double seconds) {
  return std::to_string(static_cast<long long>(seconds * 1000));
}
#else
// `s` as one bash word.
std::string shellQuote(const std::string& s) {
  // A quote inside the text closes the word, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}
#endif

}  // namespace

ClaudeStandIn::ClaudeStandIn(double sleepSeconds)
    : ClaudeStandIn(StandInBehaviour().sleeping(sleepSeconds)) {}

ClaudeStandIn::ClaudeStandIn(const StandInBehaviour& b) {
  root_ = makeRoot();
  fs::create_directories(toPath(root_ + "/calls"));
  fs::create_directories(toPath(binDir()));
  const std::string answerFile = root_ + "/answer";
  // The text goes into a file so that the script can cat it byte for byte, whatever quotes or line
  // feeds it holds.
  if (!b.answer.empty()) writeFile(answerFile, b.answer);
  const std::string complaintFile = root_ + "/complaint";
  if (!b.complaint.empty()) writeFile(complaintFile, b.complaint);
#ifdef _WIN32
  // The build names it by its Linux path when cross-built; Wine shows the
  // Linux root as drive Z:.
  std::string exe = KORVEL_STANDIN_EXE;
  if (!exe.empty() && exe[0] == '/') exe = "Z:" + exe;
  fs::copy_file(toPath(exe), toPath(program()));
  std::string cfg;
  // Each entry is key, NUL, value, NUL, so a value may hold spaces, quotes or line feeds.
  auto put = [&](const std::string& key, const std::string& value) {
    cfg += key + '\0' + value + '\0';
  };
  put("calls", fromPath(toPath(root_ + "/calls").make_preferred()));
  if (b.sleepSeconds > 0) put("sleep_ms", milliseconds(b.sleepSeconds));
  if (!b.stdinFile.empty()) put("stdin_file", b.stdinFile);
  if (!b.answer.empty()) put("answer_file", answerFile);
  if (!b.complaint.empty()) put("error_file", complaintFile);
  if (!b.printEnv.empty()) put("print_env", b.printEnv);
  if (!b.childPidFile.empty()) put("child_pid_file", b.childPidFile);
  if (b.closedOutputSeconds > 0) put("closed_ms", milliseconds(b.closedOutputSeconds));
  if (b.hang) put("hang", "1");
  if (b.killSelf) put("kill", "1");
  put("exit", std::to_string(b.exitCode));
  writeFile(binDir() + "/standin.cfg", cfg);
#else
  // The record is written under a temporary name and renamed, so a reader
  // never sees half of it.
  std::string script = "#!/bin/bash\nstart=$(date +%s%N)\n";
  if (b.sleepSeconds > 0) script += fmt::format("sleep {}\n", b.sleepSeconds);
  if (!b.stdinFile.empty()) script += "cat > " + shellQuote(b.stdinFile) + "\n";
  if (!b.answer.empty()) script += "cat " + shellQuote(answerFile) + "\n";
  if (!b.complaint.empty()) script += "cat " + shellQuote(complaintFile) + " >&2\n";
  if (!b.printEnv.empty()) script += "printf '%s' \"${" + b.printEnv + "}\"\n";
  if (!b.childPidFile.empty()) {
    // The child inherits standard output and keeps it open, so a reader waiting for end of file
    // goes on waiting after the script itself has exited.
    script += "sleep 600 & echo $! > " + shellQuote(b.childPidFile) + "\n";
  }
  // Every field ends in NUL: start, end, directory, then the arguments, so two arguments give five
  // fields. This comes before the steps that close the output, hang or kill, so such a run is on
  // record before it ends.
  script +=
      "end=$(date +%s%N)\n"
      "f=" +
      shellQuote(root_ + "/calls/") +
      "\"$start-$$\"\n"
      "printf '%s\\0' \"$start\" \"$end\" \"$PWD\" \"$@\" > \"$f.tmp\" && mv \"$f.tmp\" \"$f\"\n";
  if (b.closedOutputSeconds > 0)
    script += fmt::format("exec >&-; sleep {}\n", b.closedOutputSeconds);
  if (b.hang) script += "sleep 600\n";
  if (b.killSelf) script += "kill -9 $$\n";
  script += fmt::format("exit {}\n", b.exitCode);
  writeFile(program(), script, 0755);
#endif
}

ClaudeStandIn::~ClaudeStandIn() {
  std::error_code ec;
  fs::remove_all(toPath(root_), ec);
}

std::string ClaudeStandIn::program() const {
#ifdef _WIN32
  return binDir() + "/claude.exe";
#else
  return binDir() + "/claude";
#endif
}

std::vector<ClaudeCall> ClaudeStandIn::calls() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(toPath(root_ + "/calls"), ec)) {
    const std::string name = fromPath(e.path().filename());
    if (name.size() < 4 || name.substr(name.size() - 4) != ".tmp") names.push_back(name);
  }
  // Names begin with the start time, and times with the same number of digits sort as text just as
  // they do as numbers.
  std::sort(names.begin(), names.end());
  std::vector<ClaudeCall> out;
  for (const auto& name : names) {
    const std::string data = readFile(root_ + "/calls/" + name);
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (pos < data.size()) {
      const std::size_t nul = data.find('\0', pos);
      if (nul == std::string::npos) break;
      fields.push_back(data.substr(pos, nul - pos));
      pos = nul + 1;
    }
    // Start, end and directory are required; a run without arguments has exactly these three.
    if (fields.size() < 3) continue;
    ClaudeCall c;
    c.pid = std::stoll(name.substr(name.find('-') + 1));  // named <start>-<pid>
    c.startNs = std::stoll(fields[0]);
    c.endNs = std::stoll(fields[1]);
    c.cwd = fields[2];
    c.args.assign(fields.begin() + 3, fields.end());
    out.push_back(std::move(c));
  }
  return out;
}

bool ClaudeStandIn::waitForCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is checked before the clock, so runs already finished are seen even with a zero
  // time-out.
  while (calls().size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {
bool processRuns(std::int64_t pid) {
#ifdef _WIN32
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  // A process handle becomes signalled when the process ends, so a zero wait that times out means
  // it still runs.
  const bool runs = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return runs;
#else
  // Signal 0 delivers nothing and only tests the id. A child that has ended but has not been
  // reaped by its parent still counts as running.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}
}  // namespace

bool waitProcessGone(std::int64_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (processRuns(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace korvel::testing
