/*
 * Keeps sessions and lets them go in two halves: a key handler decides and sets `running`, the
 * returned command does the file work, and its message brings the result to a handler that updates
 * the model. The commands hold their own copies of what they need and do not touch the model.
 * Letting go of a session with no file left goes through `asking` first, and the next key settles
 * it. Putting a copy back takes the same route without `running` and ends in a resume and a new
 * scan.
 */
#include "app/keep.h"

#include <fmt/format.h>

#include "app/launch.h"
#include "app/model.h"
#include "app/navigation.h"
#include "app/schedule.h"
#include "history/kept.h"
#include "history/scan.h"
#include "platform/paths.h"

namespace korvel::app {
namespace {

std::string homeOrEmpty() {
  const std::optional<std::string> home = platform::homeDir();
  return home ? *home : std::string();
}

std::string shortTitle(const std::string& title) {
  return history::truncStr(history::cleanText(title), 40);
}

// The copy of `id`, as the kept folder holds it now.
std::optional<history::KeptCopy> copyOf(const std::string& home, const std::string& id) {
  auto kept = history::listKept(home);
  auto it = kept.find(id);
  if (it == kept.end()) return std::nullopt;
  return it->second;
}

}  // namespace

tui::Cmd keepSessionCmd(history::SessionPtr s) {
  return [s = std::move(s)]() -> std::optional<tui::Msg> {
    KeepDoneMsg msg{s->ID, s->DisplayTitle(), true, {}};
    if (Error err = history::keepSessionFile(homeOrEmpty(), history::storeFolderOf(s->FilePath),
                                             s->ID, s->FilePath)) {
      msg.failure = err.message();
    }
    return tui::Msg(std::move(msg));
  };
}

tui::Cmd letGoSessionCmd(history::SessionPtr s) {
  return [s = std::move(s)]() -> std::optional<tui::Msg> {
    KeepDoneMsg msg{s->ID, s->DisplayTitle(), false, {}};
    const std::string home = homeOrEmpty();
    // A copy that is already gone leaves `failure` empty, so the session is still reported as let
    // go.
    if (const auto c = copyOf(home, s->ID)) {
      if (Error err = history::letGoKept(home, *c)) msg.failure = err.message();
    }
    return tui::Msg(std::move(msg));
  };
}

tui::Cmd toggleKeep(Model& m) {
  auto& k = m.history.keep;
  // One copy job at a time: until KeepDoneMsg clears `running`, further presses do nothing.
  if (k.running) return {};
  history::SessionPtr s = currentSession(m);
  if (!s) return {};
  if (!s->Kept) {
    k.running = true;
    return keepSessionCmd(s);
  }
  if (s->KeptOnly) {
    // Its file is gone: the copy is all there is of it.
    k.asking = s;
    k.question = fmt::format("let go of {}? claude deleted its file: it goes to the trash y/n",
                             shortTitle(s->DisplayTitle()));
    return {};
  }
  k.running = true;
  return letGoSessionCmd(s);
}

tui::Cmd answerLetGo(Model& m, const std::string& key) {
  auto& k = m.history.keep;
  // The question is closed before the key is judged, so no key can leave it open or answer it
  // twice.
  history::SessionPtr s = std::move(k.asking);
  k.asking.reset();
  k.question.clear();
  if (key != "y" || !s) {
    m.launched = StatusMessage::done("still kept");
    return {};
  }
  k.running = true;
  return letGoSessionCmd(s);
}

tui::Cmd handleKeepDone(Model& m, const KeepDoneMsg& msg) {
  m.history.keep.running = false;
  const std::string title = shortTitle(msg.title);
  if (!msg.failure.empty()) {
    m.launched = StatusMessage::failed(
        fmt::format("{} {}: {}", msg.kept ? "not kept:" : "not let go:", title, msg.failure));
    return {};
  }
  bool gone = false;
  // Both loops run to the end: a session listed under more than one project gets its mark changed
  // in each.
  for (const auto& p : m.history.Projects) {
    for (const auto& s : p->Sessions) {
      if (s->ID != msg.id) continue;
      s->Kept = msg.kept;
      gone |= s->KeptOnly && !msg.kept;
    }
  }
  m.launched = StatusMessage::done(msg.kept ? "kept: " + title : "no longer kept: " + title);
  // A session that lived only in its copy leaves the lists.
  if (gone) return startScan(m);
  return {};
}

tui::Cmd putBackAndResumeCmd(const history::Session& s) {
  return [id = s.ID, cwd = s.Cwd, title = s.CustomTitle]() -> std::optional<tui::Msg> {
    KeptPutBackMsg msg{id, cwd, title, {}};
    const std::string home = homeOrEmpty();
    // Looked up when the command runs, so a copy let go since the key press ends as a failure
    // message, not a resume.
    const auto c = copyOf(home, id);
    bool restored = false;
    if (!c) {
      msg.failure = "its kept copy is gone";
    } else if (Error err =
                   history::putBackKept(history::sessionStorePath(home), *c, restored)) {
      msg.failure = err.message();
    }
    return tui::Msg(std::move(msg));
  };
}

tui::Cmd handleKeptPutBack(Model& m, const KeptPutBackMsg& msg) {
  if (!msg.failure.empty()) {
    m.launched = StatusMessage::failed("not resumed: " + msg.failure);
    return {};
  }
  // KeptOnly is not carried over: were it set, resumeSessionOf would put the file back again
  // instead of launching.
  history::Session s;
  s.ID = msg.id;
  s.Cwd = msg.cwd;
  s.CustomTitle = msg.title;
  tui::Cmd resume = resumeSessionOf(m, s);
  // The list then reads the session from its file again.
  return tui::Batch({std::move(resume), startScan(m)});
}

}  // namespace korvel::app
