#include "tui/program.h"

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/terminal.h"
#ifdef KORVEL_HAVE_TERMKEY
#include "tui/input.h"
#endif
#include "tui/records.h"
#include "tui/renderer.h"

namespace korvel::tui {
namespace {

// A command threw instead of returning its message.
struct CommandFailedMsg {
  std::string what;
};

// Messages from the worker threads. Workers hold it by shared_ptr, so one
// still running after the loop has ended never touches freed state; its
// late message is simply never read.
struct Inbox {
  std::mutex mu;
  std::deque<Msg> msgs;
  std::shared_ptr<platform::Waker> waker;

  void post(Msg m) {
    {
      std::lock_guard lock(mu);
      msgs.push_back(std::move(m));
    }
    waker->wake();
  }
  std::deque<Msg> take() {
    std::lock_guard lock(mu);
    return std::exchange(msgs, {});
  }
};

class Loop {
 public:
  Loop(Model& model, platform::Terminal& term, bool holdLogs)
      : model_(model), term_(term), holdLogs_(holdLogs), inbox_(std::make_shared<Inbox>()) {
    inbox_->waker = term.waker();
  }

  Error run() {
    if (Error e = takeScreen()) return e;
    start(model_.Init());
    size_ = term_.size();
    draw();
    handle(WindowSizeMsg{size_.width, size_.height});
    while (!quit_ && !err_) {
      const platform::TermEvents ev = term_.wait(pendingWaitMs());
      std::vector<Msg> msgs;
      bool resized = ev.resized;
      if (ev.input) {
        Error e = term_.read(in_);
        if (e) return e;
        if (in_.closed) return Error("terminal input closed");
#ifdef KORVEL_HAVE_TERMKEY
        if (!in_.bytes.empty()) msgs = bytes_.feed(in_.bytes);
#endif
        for (Msg& m : records_.feed(in_.records)) {
          // The console's new buffer size is not always the window's: the
          // size is read again below, as for a terminal's resize signal.
          if (m.type() == typeid(WindowSizeMsg)) {
            resized = true;
          } else {
            msgs.push_back(std::move(m));
          }
        }
      } else if (!ev.resized && !ev.woken) {
        // Nothing followed in time: a lone ESC is the esc key, a lone
        // surrogate half U+FFFD.
#ifdef KORVEL_HAVE_TERMKEY
        if (bytes_.pending()) msgs = bytes_.flush();
#endif
        if (records_.pending()) {
          for (Msg& m : records_.flush()) msgs.push_back(std::move(m));
        }
      }
      if (resized) {
        platform::TermSize s = term_.size();
        if (s != size_) {
          size_ = s;
          renderer_.invalidate();
          msgs.emplace_back(WindowSizeMsg{s.width, s.height});
        }
      }
      if (ev.woken) {
        for (Msg& m : inbox_->take()) msgs.push_back(std::move(m));
      }
      for (Msg& m : msgs) {
        if (quit_ || err_) break;
        handle(std::move(m));
      }
    }
    return err_;
  }

 private:
  void handle(Msg msg) {
    if (msg.type() == typeid(QuitMsg)) {
      quit_ = true;
    } else if (auto* ex = std::any_cast<ExecMsg>(&msg)) {
      exec(*ex);
    } else if (auto* batch = std::any_cast<BatchMsg>(&msg)) {
      for (Cmd& c : batch->cmds) start(std::move(c));
    } else if (auto* failed = std::any_cast<CommandFailedMsg>(&msg)) {
      err_ = Error("command failed: " + failed->what);
    } else {
      start(model_.Update(msg));
      draw();
    }
  }

  void start(Cmd cmd) {
    if (!cmd) return;
    std::thread([inbox = inbox_, cmd = std::move(cmd)] {
      try {
        if (std::optional<Msg> m = cmd()) inbox->post(std::move(*m));
      } catch (const std::exception& e) {
        inbox->post(CommandFailedMsg{e.what()});
      } catch (...) {
        inbox->post(CommandFailedMsg{"unknown exception"});
      }
    }).detach();
  }

  // How long to wait for the rest of a key that may be cut off; none when
  // none is.
  std::optional<int> pendingWaitMs() const {
#ifdef KORVEL_HAVE_TERMKEY
    if (bytes_.pending()) return bytes_.waitMs();
#endif
    if (records_.pending()) return records_.waitMs();
    return std::nullopt;
  }

  void draw() {
    tui::View view = model_.View();
    // The console reports every mouse event; the view says which it wants.
    records_.setMouseMode(view.mouse);
    std::string out = renderer_.render(view, size_.width, size_.height);
    // Known before the frame goes out, so that a signal arriving while it
    // is written already undoes it.
    term_.setRestoreSequence(renderer_.restoreSequence());
    if (!out.empty()) term_.write(out);
  }

  Error takeScreen() {
    if (Error e = term_.makeRaw()) return e;
    // Log lines written to this terminal now would draw over the frame.
    if (holdLogs_) platform::setLogHold(true);
    return {};
  }

  void releaseScreen() {
    term_.restore();
    term_.setRestoreSequence("");
    renderer_.reset();
    if (holdLogs_) platform::setLogHold(false);
  }

  void exec(const ExecMsg& ex) {
    releaseScreen();
    if (ex.run) ex.run();
    if (Error e = takeScreen()) {
      err_ = e;
      return;
    }
    platform::TermSize s = term_.size();
    const bool resized = s != size_;
    size_ = s;
    draw();  // a full frame: the renderer starts afresh
    if (resized) handle(WindowSizeMsg{s.width, s.height});
    if (ex.then) {
      if (std::optional<Msg> m = ex.then()) handle(std::move(*m));
    }
  }

  Model& model_;
  platform::Terminal& term_;
  const bool holdLogs_;
  std::shared_ptr<Inbox> inbox_;
  platform::TermInput in_;
#ifdef KORVEL_HAVE_TERMKEY
  InputDecoder bytes_;
#endif
  RecordDecoder records_;
  Renderer renderer_;
  platform::TermSize size_;
  bool quit_ = false;
  Error err_;
};

}  // namespace

Cmd Quit() {
  return [] { return std::optional<Msg>(QuitMsg{}); };
}

Cmd Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return std::move(cmds.front());
  return [cmds = std::move(cmds)] { return std::optional<Msg>(BatchMsg{cmds}); };
}

Cmd Exec(std::function<void()> run, std::function<std::optional<Msg>()> then) {
  return [run = std::move(run), then = std::move(then)] {
    return std::optional<Msg>(ExecMsg{run, then});
  };
}

Error Run(Model& model) {
  Error err;
  std::unique_ptr<platform::Terminal> term = platform::Terminal::open(err);
  if (!term) return err;
  const bool holdLogs = term->stderrIsTerminal();
  try {
    Loop loop(model, *term, holdLogs);
    err = loop.run();
  } catch (const std::exception& e) {
    err = Error(std::string("uncaught exception: ") + e.what());
  } catch (...) {
    err = Error("uncaught exception");
  }
  term->restore();
  if (holdLogs) platform::setLogHold(false);
  return err;
}

}  // namespace korvel::tui
