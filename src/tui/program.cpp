#include "tui/program.h"

namespace korvel::tui {

Cmd Quit() {
  return [] { return std::optional<Msg>(QuitMsg{}); };
}

Cmd Exec(std::function<void()> run, std::function<std::optional<Msg>()> then) {
  return [run = std::move(run), then = std::move(then)] {
    return std::optional<Msg>(ExecMsg{run, then});
  };
}

}  // namespace korvel::tui
