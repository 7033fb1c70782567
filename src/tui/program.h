#pragma once
// A small Elm-style terminal program runtime. A `Model` is driven by three
// calls: `Init` once, `Update` for every message, `View` after each update.
// Commands run on worker threads and return at most one message, which the
// loop hands to `Update` on the loop thread; only the loop touches the model.
#include <any>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace korvel::tui {

// Any value can be a message; the model tells them apart by type.
using Msg = std::any;

// A unit of background work. An empty std::function means "no command".
using Cmd = std::function<std::optional<Msg>()>;

// A key press, as its key string: typed text as itself ("q", "1", "工"),
// otherwise the key name with modifier prefixes in the order ctrl, alt,
// shift, meta, hyper, super ("ctrl+c", "shift+tab", "enter", "f5", "space").
struct KeyMsg {
  std::string key;
};

enum class MouseAction { Press, Release, Motion, WheelUp, WheelDown, WheelLeft, WheelRight };

struct MouseMsg {
  int x = 0;  // 0-based cell column
  int y = 0;  // 0-based cell row
  // 0 none (motion), 1 left, 2 middle, 3 right, 4-7 wheel up/down/left/right,
  // 8-11 extra buttons.
  int button = 0;
  MouseAction action = MouseAction::Press;
  bool shift = false, alt = false, ctrl = false;
};

// A bracketed paste, delivered whole.
struct PasteMsg {
  std::string text;
};

struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// Returned by the command made by `Quit()`; ends the loop.
struct QuitMsg {};

// Hands the terminal to `run` (called on the loop thread with the terminal
// restored to its normal state), then takes it back and redraws; the message
// `then` returns, if any, goes to `Update`.
struct ExecMsg {
  std::function<void()> run;
  std::function<std::optional<Msg>()> then;
};

// Returned by the command made by `Batch`: each command is started on a
// worker of its own, and each one's message goes to `Update` when it comes.
struct BatchMsg {
  std::vector<Cmd> cmds;
};

Cmd Quit();
// The commands of `cmds` that are not empty, run side by side: none when
// none is left, the one itself when one is.
Cmd Batch(std::vector<Cmd> cmds);
Cmd Exec(std::function<void()> run, std::function<std::optional<Msg>()> then = {});

enum class MouseMode { None, CellMotion, AllMotion };

struct View {
  std::string content;
  bool altScreen = false;
  MouseMode mouse = MouseMode::None;
  std::string windowTitle;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual tui::View View() = 0;
};

// Runs the program until it quits. Returns an error when the terminal cannot
// be set up (for example standard input is not a terminal) or the loop fails
// (input closed, an exception out of the model or a command); the terminal is
// restored on every way out. Commands still running at the end are not
// awaited; their messages are dropped.
Error Run(Model& model);

}  // namespace korvel::tui
