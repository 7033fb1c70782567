#pragma once
// Shared pieces of the model, key and scheduling tests: a small workspace
// catalogue, session builders, and recording stand-ins for the services
// behind the background commands.
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "app/messages.h"
#include "app/model.h"
#include "history/session.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "tui/program.h"
#include "workspace/workspace.h"

namespace korvel::app {

// Shown by a failed expectation.
inline void PrintTo(const StatusMessage& s, std::ostream* os) {
  *os << (s.kind == StatusMessage::Kind::Failed ? "failed" : "done") << " \"" << s.text << '"';
}

}  // namespace korvel::app

namespace korvel::app::testing {

using korvel::testing::readFile;
using korvel::testing::TempHome;
using korvel::testing::writeFile;

// Installs a catalogue for the object's lifetime:
//   LAB   (group 0): #30 alpha, #31 beta, #35 gamma  (Index 0..2)
//   OPS   (group 1): #7 delta, #8 eps                (Index 3..4)
//   EMPTY (group 2): no workspaces
// so G = 3 and the tabs column has rows 0..3 (3 = the history entry).
class TestCatalogue {
 public:
  TestCatalogue()
      : groups_(workspace::Groups),
        all_(workspace::AllWorkspaces),
        byNum_(workspace::wsByNum),
        noConfig_(workspace::NoConfig) {
    workspace::Groups = {{"LAB", "lab"}, {"OPS", "ops"}, {"EMPTY", ""}};
    workspace::AllWorkspaces = {
        {0, 30, "alpha", "p-alpha", "", "", "/w/alpha", "LAB"},
        {1, 31, "beta", "p-beta", "", "", "/w/beta", "LAB"},
        {2, 35, "gamma", "p-gamma", "", "", "/w/gamma", "LAB"},
        {3, 7, "delta", "p-delta", "", "", "/w/delta", "OPS"},
        {4, 8, "eps", "p-eps", "", "", "/w/eps", "OPS"},
    };
    workspace::wsByNum.clear();
    for (std::size_t i = 0; i < workspace::AllWorkspaces.size(); ++i)
      workspace::wsByNum[workspace::AllWorkspaces[i].N] = i;
    workspace::NoConfig = false;
  }
  ~TestCatalogue() {
    workspace::Groups = groups_;
    workspace::AllWorkspaces = all_;
    workspace::wsByNum = byNum_;
    workspace::NoConfig = noConfig_;
  }
  TestCatalogue(const TestCatalogue&) = delete;
  TestCatalogue& operator=(const TestCatalogue&) = delete;

  static constexpr std::int64_t G = 3;

 private:
  std::vector<workspace::Group> groups_;
  std::vector<workspace::Workspace> all_;
  std::unordered_map<std::int64_t, std::size_t> byNum_;
  bool noConfig_;
};

// Unsets TMUX for the object's lifetime, so a launch in a test never opens a
// window in the tmux that may be running the tests.
class NoTmux {
 public:
  NoTmux() : old_(korvel::testing::envVar("TMUX")) {
    korvel::testing::setEnvVar("TMUX", std::nullopt);
  }
  ~NoTmux() { korvel::testing::setEnvVar("TMUX", old_); }
  NoTmux(const NoTmux&) = delete;
  NoTmux& operator=(const NoTmux&) = delete;

 private:
  std::optional<std::string> old_;
};

// A session to build: SessionDraft("a1").first("").summary("done").
struct SessionDraft {
  std::string id;
  std::string firstMsg = "hello";
  std::string aiSummary;
  std::vector<std::string> completedList;
  std::vector<std::string> pendingList;
  std::string filePath = "auto";  // "auto": /store/<id>.jsonl
  std::string customTitle;
  std::string cwdDir;

  SessionDraft(const char* i) : id(i) {}  // NOLINT: implicit, for brace lists
  SessionDraft& first(std::string v) {
    firstMsg = std::move(v);
    return *this;
  }
  SessionDraft& summary(std::string v) {
    aiSummary = std::move(v);
    return *this;
  }
  SessionDraft& completed(std::vector<std::string> v) {
    completedList = std::move(v);
    return *this;
  }
  SessionDraft& pending(std::vector<std::string> v) {
    pendingList = std::move(v);
    return *this;
  }
  SessionDraft& file(std::string v) {
    filePath = std::move(v);
    return *this;
  }
  SessionDraft& title(std::string v) {
    customTitle = std::move(v);
    return *this;
  }
  SessionDraft& cwd(std::string v) {
    cwdDir = std::move(v);
    return *this;
  }
};

inline history::SessionPtr makeSession(const SessionDraft& draft) {
  auto s = std::make_shared<history::Session>();
  s->ID = draft.id;
  s->FirstMsg = draft.firstMsg;
  s->AISummary = draft.aiSummary;
  s->Completed = draft.completedList;
  s->Pending = draft.pendingList;
  s->FilePath = draft.filePath == "auto" ? "/store/" + draft.id + ".jsonl" : draft.filePath;
  s->CustomTitle = draft.customTitle;
  s->Cwd = draft.cwdDir;
  return s;
}

inline history::ProjectPtr makeProject(const std::string& dir, std::vector<SessionDraft> drafts) {
  auto p = std::make_shared<history::ProjectDir>();
  p->Dir = dir;
  p->DirShort = dir.substr(dir.find_last_of('/') + 1);
  for (auto& draft : drafts) {
    if (draft.cwdDir.empty()) draft.cwdDir = dir;
    p->Sessions.push_back(makeSession(draft));
  }
  return p;
}

// Two projects with five plain sessions (all needing a summary):
//   /w/a: a1 a2 a3    /w/b: b1 b2
// Directory rows: 0 全部, 1 最近, 2 ★ 收藏, 3 /w/a, 4 /w/b, 5 工作空间.
inline std::vector<history::ProjectPtr> twoProjects() {
  return {makeProject("/w/a", {"a1", "a2", "a3"}), makeProject("/w/b", {"b1", "b2"})};
}

// Recording stand-ins for the command services. Commands made while a
// FakeServices is installed call these when run.
struct FakeServices {
  // Update check.
  std::optional<update::Offer> offer;
  int checks = 0;
  // Self-update.
  Error selfUpdateResult;
  std::vector<std::vector<std::string>> selfUpdates;  // {url, sha, version, size}
  // Scan: each run calls `duringScan` (when set) with its progress counter,
  // then returns `scan`.
  history::ScanResult scan;
  std::function<void(history::ScanProgress&)> duringScan;
  int scans = 0;  // counted on the scan's thread, read after its result
  // Summaries: the answer for a file path (empty result when absent).
  std::unordered_map<std::string, history::SummaryResult> answers;
  std::vector<std::string> summarised;  // file paths, in order
  // Sessions whose summary run failed on their file as it is now.
  std::unordered_set<std::string> failedSummaries;
  std::vector<std::string> models;      // the model asked for, by run
  // Cache writes: the queue the model feeds, every summary the writer
  // stored, in order, and the size of each batch it wrote.
  struct Saved {
    std::string id, summary;
    std::vector<std::string> completed, pending;
  };
  std::shared_ptr<history::SummaryWriteQueue> queue =
      std::make_shared<history::SummaryWriteQueue>();
  std::vector<Saved> saved;
  std::vector<std::size_t> batches;

  CommandSeams seams() {
    CommandSeams s;
    s.checkForUpdate = [this] {
      ++checks;
      return offer;
    };
    s.selfUpdate = [this](const std::string& url, const std::string& sha, const std::string& v,
                          std::int64_t size) {
      selfUpdates.push_back({url, sha, v, std::to_string(size)});
      return selfUpdateResult;
    };
    s.scanAllProjects = [this](history::ScanProgress& progress) {
      ++scans;
      if (duringScan) duringScan(progress);
      return scan;
    };
    s.generateAISummary = [this](const std::string& path, const std::string& model) {
      summarised.push_back(path);
      models.push_back(model);
      auto it = answers.find(path);
      return it == answers.end() ? history::SummaryResult{} : it->second;
    };
    s.failedSummaries = [this](const std::vector<history::ProjectPtr>&) { return failedSummaries; };
    s.summaryQueue = queue;
    s.saveSummariesToCache = [this](const std::vector<history::StoredSummary>& batch) {
      batches.push_back(batch.size());
      for (const auto& w : batch) saved.push_back({w.sessionID, w.summary, w.completed, w.pending});
    };
    return s;
  }
};

// What a command turned out to be, by the message it returned when run.
enum class CmdKind { None, NoMessage, Quit, Scan, SelfUpdate, Summary, UpdateCheck, Exec, Other };

inline const char* kindName(CmdKind k) {
  switch (k) {
    case CmdKind::None:
      return "none";
    case CmdKind::NoMessage:
      return "no-message";
    case CmdKind::Quit:
      return "quit";
    case CmdKind::Scan:
      return "scan";
    case CmdKind::SelfUpdate:
      return "self-update";
    case CmdKind::Summary:
      return "summary";
    case CmdKind::UpdateCheck:
      return "update-check";
    case CmdKind::Exec:
      return "exec";
    case CmdKind::Other:
      return "other";
  }
  return "?";
}

inline CmdKind kindOf(const std::optional<tui::Msg>& msg) {
  if (!msg) return CmdKind::NoMessage;
  if (std::any_cast<tui::QuitMsg>(&*msg)) return CmdKind::Quit;
  if (std::any_cast<ScanCompleteMsg>(&*msg)) return CmdKind::Scan;
  if (std::any_cast<UpdateCompleteMsg>(&*msg) || std::any_cast<UpdateErrorMsg>(&*msg))
    return CmdKind::SelfUpdate;
  if (std::any_cast<SummaryResultMsg>(&*msg)) return CmdKind::Summary;
  if (std::any_cast<UpdateAvailableMsg>(&*msg)) return CmdKind::UpdateCheck;
  if (std::any_cast<tui::ExecMsg>(&*msg)) return CmdKind::Exec;
  return CmdKind::Other;
}

// Runs `cmd` here (as a worker would) and returns its message. The run part
// of a terminal hand-over is never called.
inline std::optional<tui::Msg> runCmd(const tui::Cmd& cmd) {
  if (!cmd) return std::nullopt;
  return cmd();
}

inline CmdKind runKind(const tui::Cmd& cmd) { return cmd ? kindOf(cmd()) : CmdKind::None; }

}  // namespace korvel::app::testing
