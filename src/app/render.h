#pragma once
// Drawing: the whole model as the text of one screen.
#include <string>

#include "app/model.h"

namespace korvel::app {

// The frame. The only change it makes to the model: a shown `launched`
// message is emptied, and the session cursor may be clamped.
std::string render(Model& m);

}  // namespace korvel::app
