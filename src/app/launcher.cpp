#include "app/launcher.h"

#include <atomic>
#include <random>

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "workspace/workspace.h"

namespace korvel::app {
namespace {

// -1: detect; otherwise a LaunchMode.
std::atomic<int> gForcedMode{-1};

std::uint64_t random64() {
  std::uint64_t r = 0;
  if (platform::randomBytes(&r, sizeof r)) return r;
  // The source behind std::random_device when the OS's cannot serve.
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

std::string randomTabColor() {
  const auto r = randRange(80, 255);
  const auto g = randRange(80, 255);
  const auto b = randRange(80, 255);
  return fmt::format("#{:02X}{:02X}{:02X}", r, g, b);
}

void logLaunchFail(const Error& err) { platform::logf("[korvel] launch fail: {}", err.message()); }

// tmux expands formats ("#{...}", "#(command)") in a window's name and
// starting directory; "##" is a literal "#".
std::string tmuxLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '#') out += '#';
    out += c;
  }
  return out;
}

}  // namespace

std::string wtLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ';') out += '\\';
    out += c;
  }
  return out;
}

std::string encodePSCommand(std::string_view script) {
  std::string utf16;
  utf16.reserve(script.size() * 2);
  auto put = [&](char32_t unit) {
    utf16 += static_cast<char>(unit & 0xFF);
    utf16 += static_cast<char>((unit >> 8) & 0xFF);
  };
  for (std::size_t i = 0; i < script.size();) {
    const char32_t cp = utf8::decode(script, i);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(cp);
    }
  }
  return platform::base64Encode(utf16);
}

std::int64_t randRange(std::int64_t min, std::int64_t max) {
  if (max <= min) return min;
  const std::uint64_t span = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
  // Draws below 2^64 mod span would make the low results more likely than
  // the others; they are drawn again.
  const std::uint64_t reject = (0 - span) % span;
  std::uint64_t r = random64();
  while (r < reject) r = random64();
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(min) + r % span);
}

void launchInWtWithTitle(const std::string& dir, const std::string& tabTitle,
                         const std::string& script) {
  const std::string encoded = encodePSCommand(script);
  const std::string color = randomTabColor();
  // The directory and the title come from the configuration or a session
  // file; escaped, so that neither can end the new-tab command and add one
  // of its own.
  std::vector<std::string> args{"-w", "0", "-d", wtLiteral(dir), "--tabColor", color};
  if (!tabTitle.empty()) {
    args.push_back("--title");
    args.push_back(wtLiteral(tabTitle));
  }
  for (const char* a : {"pwsh", "-NoExit", "-EncodedCommand"}) args.push_back(a);
  args.push_back(encoded);
  if (Error err = platform::startDetached({"wt.exe", std::move(args), {}})) logLaunchFail(err);
}

LaunchMode launchMode() {
  const int forced = gForcedMode.load();
  if (forced >= 0) return static_cast<LaunchMode>(forced);
  if (workspace::isWindows) return LaunchMode::WindowsTerminal;
  const auto tmux = platform::getEnv("TMUX");
  return tmux && !tmux->empty() ? LaunchMode::Tmux : LaunchMode::HandOver;
}

namespace {
std::function<bool(const std::string&)>& dirCheck() {
  static std::function<bool(const std::string&)> check;
  return check;
}
}  // namespace

bool launchDirExists(const std::string& dir) {
  const auto& check = dirCheck();
  return check ? check(dir) : platform::isDirectory(dir);
}

void setLaunchDirCheckForTesting(std::function<bool(const std::string&)> exists) {
  dirCheck() = std::move(exists);
}

void setLaunchModeForTesting(std::optional<LaunchMode> mode) {
  gForcedMode.store(mode ? static_cast<int>(*mode) : -1);
}

std::vector<std::string> tmuxWindowArgs(const std::string& dir, const std::string& title,
                                        const std::string& command) {
  std::vector<std::string> args{"new-window"};
  if (!dir.empty()) {
    args.push_back("-c");
    args.push_back(tmuxLiteral(dir));
  }
  if (!title.empty()) {
    args.push_back("-n");
    args.push_back(tmuxLiteral(title));
  }
  // With more than one word after "--" tmux runs them directly, without a
  // shell. The command line travels as bash's $1 and is never spliced into
  // another script; whatever becomes of it, the window goes on with an
  // interactive bash where the command line left off.
  for (const char* a : {"--", "bash", "-c", "eval \"$1\"; exec bash", "korvel-launch"}) {
    args.push_back(a);
  }
  args.push_back(command);
  return args;
}

void launchInTmuxWindow(const std::string& dir, const std::string& title,
                        const std::string& command) {
  if (Error err = platform::startDetached({"tmux", tmuxWindowArgs(dir, title, command), {}})) {
    logLaunchFail(err);
  }
}

void runHandOver(const std::vector<std::string>& commands) {
  for (const auto& cmd : commands) {
    Error err;
    platform::runForeground({"bash", {"-c", cmd}, {}}, err);
    if (err) logLaunchFail(err);
  }
}

namespace {

// Windows Terminal: a tab per request, running its PowerShell script. The
// workspace's directory is passed as configured, a session's with
// backslashes; only the new session names its tab (the others' scripts set
// the title). A resume starts from a task of its own, so that the key
// handler returns at once.
class WindowsTerminalLauncher final : public Launcher {
 public:
  ScriptShell shell() const override { return ScriptShell::PowerShell; }

  Launched launch(const std::vector<LaunchRequest>& reqs) const override {
    std::vector<LaunchRequest> later;
    for (LaunchRequest r : reqs) {
      if (fromSessionStore(r.action)) r.dir = toBackslashes(std::move(r.dir));
      if (r.action == LaunchAction::Resume) {
        later.push_back(std::move(r));
      } else {
        start(r);
      }
    }
    Launched out;
    if (!later.empty()) {
      // Gets copies and never touches the model.
      out.cmd = [later = std::move(later)]() -> std::optional<tui::Msg> {
        for (const auto& r : later) start(r);
        return std::nullopt;
      };
    }
    return out;
  }

 private:
  static void start(const LaunchRequest& r) {
    const std::string tabTitle = r.action == LaunchAction::NewSession ? r.title : "";
    launchInWtWithTitle(r.dir, tabTitle, launchScript(r, ScriptShell::PowerShell));
  }
};

// A new tmux window per request, named after it, running its bash command line.
class TmuxLauncher final : public Launcher {
 public:
  ScriptShell shell() const override { return ScriptShell::Bash; }

  Launched launch(const std::vector<LaunchRequest>& reqs) const override {
    Launched out;
    for (const auto& r : reqs) {
      out.commandLine = bashCommandLine(r);
      launchInTmuxWindow(r.dir, windowTitle(r), out.commandLine);
    }
    return out;
  }
};

// korvel's terminal handed over to bash, which runs the requests' command
// lines one after another.
class HandOverLauncher final : public Launcher {
 public:
  ScriptShell shell() const override { return ScriptShell::Bash; }

  Launched launch(const std::vector<LaunchRequest>& reqs) const override {
    std::vector<std::string> lines;
    for (const auto& r : reqs) lines.push_back(bashCommandLine(r));
    Launched out;
    if (lines.empty()) return out;
    out.commandLine = lines.back();
    out.cmd = tui::Exec([lines = std::move(lines)] { runHandOver(lines); });
    return out;
  }
};

}  // namespace

const Launcher& launcher() {
  static const WindowsTerminalLauncher windowsTerminal;
  static const TmuxLauncher tmux;
  static const HandOverLauncher handOver;
  switch (launchMode()) {
    case LaunchMode::WindowsTerminal:
      return windowsTerminal;
    case LaunchMode::Tmux:
      return tmux;
    case LaunchMode::HandOver:
      break;
  }
  return handOver;
}

}  // namespace korvel::app
