#pragma once
// Keeping sessions from the history tab: `a` keeps the current session (a
// compressed copy under ~/.korvel/kept, history/kept.h) and `a` again lets
// it go. A session whose own file is gone lives only in its copy: letting
// go of it is asked about on the status line first, and its copy goes to
// the trash. Resuming such a session first puts its file back where claude
// looks for it.
#include <string>

#include "history/session.h"
#include "tui/program.h"

namespace korvel::app {

class Model;

struct KeepState {
  history::SessionPtr asking;  // the session whose letting go is asked about
  std::string question;
  bool running = false;  // a copy is being made or let go of
};

// A keep or a letting go has ended.
struct KeepDoneMsg {
  std::string id;
  std::string title;
  bool kept = false;      // true: now kept; false: let go
  std::string failure;    // why it could not be done; empty when it was
};

// A kept session's file is back in claude's store (or could not be put
// back): the resume goes on.
struct KeptPutBackMsg {
  std::string id;
  std::string cwd;
  std::string title;
  std::string failure;
};

// `a`: keeps the current session, or lets it go (asking first when its
// file is gone).
tui::Cmd toggleKeep(Model& m);
// The key after the question: `y` lets go, any other key keeps it.
tui::Cmd answerLetGo(Model& m, const std::string& key);
tui::Cmd handleKeepDone(Model& m, const KeepDoneMsg& msg);

// Resuming a kept session whose file is gone: puts its file back on a
// worker, then resumes it (handleKeptPutBack).
tui::Cmd putBackAndResumeCmd(const history::Session& s);
tui::Cmd handleKeptPutBack(Model& m, const KeptPutBackMsg& msg);

// Keeps `s` on a worker: KeepDoneMsg.
tui::Cmd keepSessionCmd(history::SessionPtr s);
// Lets go of kept session `s` on a worker: KeepDoneMsg.
tui::Cmd letGoSessionCmd(history::SessionPtr s);

}  // namespace korvel::app
