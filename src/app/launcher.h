#pragma once
// Carrying out launch requests (launch_request.h) in a new terminal tab:
// Windows Terminal running an encoded PowerShell script on Windows; elsewhere
// a new tmux window when korvel runs inside tmux, or else korvel's own
// terminal handed over to bash. The launch actions (launch.h) choose one
// Launcher per launch, through launcher(), and hand it their requests.
//
// None of these waits for the launched program or learns what became of it;
// a launch that cannot even start is logged ("[korvel] launch fail: ...").
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/launch_request.h"
#include "tui/program.h"

namespace korvel::app {

// What a Launcher did with the requests it was given.
struct Launched {
  // To run through the UI loop (the terminal hand-over, or a start on a task
  // of its own); empty when everything has been started already.
  tui::Cmd cmd;
  // The bash command line of the last request, where bash runs them; empty
  // in Windows Terminal.
  std::string commandLine;
};

// One of the three ways to carry out a launch.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // The shell the requests' scripts are written for.
  virtual ScriptShell shell() const = 0;
  // Starts `reqs`, in order, or returns the command that will.
  virtual Launched launch(const std::vector<LaunchRequest>& reqs) const = 0;
};

// The launcher for launchMode().
const Launcher& launcher();

// Starts "wt.exe" with a new tab in the open window: starting directory
// `dir`, a random tab colour, the title `tabTitle` when not empty, running
// `script` in pwsh. `dir` and `tabTitle` go through wtLiteral.
void launchInWtWithTitle(const std::string& dir, const std::string& tabTitle,
                         const std::string& script);

// `s` as one argument of wt.exe: Windows Terminal splits its own command
// line into sub-commands at every ';' that is not written "\;".
std::string wtLiteral(std::string_view s);

// The script as PowerShell's -EncodedCommand takes it: UTF-16LE, Base64.
std::string encodePSCommand(std::string_view script);

// An integer drawn uniformly from [min, max) from the cryptographic random
// source; `min` when the range is empty.
std::int64_t randRange(std::int64_t min, std::int64_t max);

// How launches are carried out on this run.
enum class LaunchMode {
  WindowsTerminal,  // a Windows Terminal tab (the PowerShell scripts)
  Tmux,             // a new window of the tmux korvel runs in
  HandOver,         // korvel's terminal handed to bash until the run ends
};

// Windows Terminal on Windows; elsewhere Tmux when TMUX is set, else HandOver.
LaunchMode launchMode();

// Seam for tests: forces a mode; nullopt goes back to detecting it.
void setLaunchModeForTesting(std::optional<LaunchMode> mode);

// Whether a directory to launch in exists: platform::isDirectory, unless a
// test put its own answer in (none: the real one again).
bool launchDirExists(const std::string& dir);
void setLaunchDirCheckForTesting(std::function<bool(const std::string&)> exists);

// Opens a new tmux window named `title` in `dir` that runs the bash command
// line `command` and then stays at an interactive bash in the directory the
// command left it in.
void launchInTmuxWindow(const std::string& dir, const std::string& title,
                        const std::string& command);

// The tmux argument list of `launchInTmuxWindow` (after the program name).
std::vector<std::string> tmuxWindowArgs(const std::string& dir, const std::string& title,
                                        const std::string& command);

// Runs each bash command line in the foreground with korvel's terminal, one
// after another. Call only while the terminal is handed over.
void runHandOver(const std::vector<std::string>& commands);

}  // namespace korvel::app
