// A small program on the terminal runtime, driven by the end-to-end tests in
// real tmux. It shows its size, the keys it got and what its commands did;
// "q" quits. Environment: DEMO_INLINE=1 draws on the main screen.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/process.h"
#include "tui/program.h"

namespace {

using namespace korvel::tui;

struct TickMsg {};
// Carries the child's exit status from the Exec command to Update; nullopt is shown as "no
// status".
struct ExecDoneMsg {
  std::optional<int> status;
};

// Turns each message into counters or text that View prints, so a test can read the program's
// state off the screen. Commands run outside Update and report back with a message of their own.
class Demo : public Model {
 public:
  // One tick shortly after the start shows that the first command ran and its message arrived:
  // "ticks" goes from 0 to 1.
  Cmd Init() override {
    return [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return std::optional<Msg>(TickMsg{});
    };
  }

  Cmd Update(const Msg& msg) override {
    // Counted before the type is looked at, so messages that match no branch below count too.
    ++updates_;
    if (auto* s = std::any_cast<WindowSizeMsg>(&msg)) {
      width_ = s->width;
      height_ = s->height;
      ++sizeMsgs_;
    } else if (std::any_cast<TickMsg>(&msg)) {
      ++ticks_;
    } else if (auto* m = std::any_cast<MouseMsg>(&msg)) {
      ++mice_;
      mouse_ = fmt::format("{},{} b{} a{}", m->x, m->y, m->button, static_cast<int>(m->action));
    } else if (auto* p = std::any_cast<PasteMsg>(&msg)) {
      paste_ = p->text;
    } else if (auto* e = std::any_cast<ExecDoneMsg>(&msg)) {
      exec_ = e->status ? fmt::format("status {}", *e->status) : "no status";
    } else if (auto* k = std::any_cast<KeyMsg>(&msg)) {
      return key(k->key);
    }
    return {};
  }

  korvel::tui::View View() override {
    korvel::tui::View v;
    // Only the presence of the variable matters; DEMO_INLINE=0 also draws on the main screen.
    v.altScreen = std::getenv("DEMO_INLINE") == nullptr;
    v.mouse = MouseMode::CellMotion;
    v.windowTitle = "TUI DEMO";
    if (fill_) {
      // Too much on purpose: five lines more than the height. Even lines take 123 columns (3 plus
      // 60 double-width characters), odd ones 203, with the colour reset at the far end. On a
      // smaller screen both wide characters and styled text meet the edge.
      for (int i = 0; i < height_ + 5; ++i) {
        if (i > 0) v.content += '\n';
        if (i % 2 == 0) {
          v.content += fmt::format("L{:02}", i);
          for (int k = 0; k < 60; ++k) v.content += "工";
        } else {
          v.content += fmt::format("\x1b[1;31mL{:02}{}\x1b[0m", i, std::string(200, 'x'));
        }
      }
      return v;
    }
    std::string keys;
    for (const auto& k : keys_) keys += "[" + k + "]";
    v.content = fmt::format(
        "demo pid {}\nsize {}x{} sizes {}\nkey {}\nkeys {}\nticks {}\nmouse {} {}\npaste [{}]\n"
        "exec {}\nupdates {}",
        ::getpid(), width_, height_, sizeMsgs_, keys_.empty() ? "-" : keys_.back(), keys, ticks_,
        mice_, mouse_, paste_, exec_, updates_);
    return v;
  }

 private:
  Cmd key(const std::string& k) {
    keys_.push_back(k);
    // Keeps the last 12 keys; the 13th pushes out the oldest.
    if (keys_.size() > 12) keys_.erase(keys_.begin());
    if (k == "q") return Quit();
    if (k == "c") {
      return [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::optional<Msg>(TickMsg{});
      };
    }
    if (k == "w") {  // still running when the program quits
      return [] {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        return std::optional<Msg>(TickMsg{});
      };
    }
    if (k == "e") {
      // The first function runs the child and leaves its status in execStatus_; the second turns
      // that into the message. Both use `this`, so the model must outlive the command.
      return Exec(
          [this] {
            // The child waits for a line on the terminal: "ok" ends it with status 0, anything
            // else with 1.
            korvel::Error err;
            execStatus_ = korvel::platform::runForeground(
                {"sh", {"-c", "printf 'CHILD READY\\n'; read line; test \"$line\" = ok"}, ""}, err);
          },
          [this] { return std::optional<Msg>(ExecDoneMsg{execStatus_}); });
    }
    if (k == "l") korvel::platform::logf("[korvel] demo log line {}", ++logs_);
    if (k == "f") fill_ = !fill_;
    // This one throws inside Update itself, whereas "b" returns a command that throws when it is
    // run.
    if (k == "!") throw std::runtime_error("boom in update");
    if (k == "b") {
      // The return type is spelled out because a body that only throws would be deduced as void.
      return []() -> std::optional<Msg> { throw std::runtime_error("boom in command"); };
    }
    return {};
  }

  int width_ = 0, height_ = 0, sizeMsgs_ = 0, ticks_ = 0, mice_ = 0, logs_ = 0, updates_ = 0;
  std::optional<int> execStatus_;
  bool fill_ = false;
  std::vector<std::string> keys_;
  std::string mouse_ = "-", paste_, exec_ = "-";
};

}  // namespace

int main() {
  Demo demo;
  // An Error that tests true is a failure: its message goes to standard error and the exit code is
  // 1.
  if (korvel::Error err = Run(demo)) {
    std::fprintf(stderr, "启动失败: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
