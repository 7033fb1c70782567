// Scaffolding: the frame is being written; until then only the loading text.
#include "app/render.h"

namespace korvel::app {

std::string render(Model& m) {
  if (m.width == 0) return "loading...";
  return "korvel";
}

}  // namespace korvel::app
