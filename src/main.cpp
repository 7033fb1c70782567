// korvel: a full-screen launcher and history browser for the `claude` CLI.
#include <cstdio>

#include "app/model.h"
#include "tui/program.h"
#include "workspace/workspace.h"

int main() {
  korvel::workspace::InitData();
  korvel::app::Model model = korvel::app::NewModel();
  if (korvel::Error err = korvel::tui::Run(model)) {
    std::fprintf(stderr, "启动失败: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
