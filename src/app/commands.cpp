#include "app/commands.h"

#include <utility>

#include "app/messages.h"

namespace korvel::app {

CommandSeams realCommandSeams() {
  CommandSeams s;
  s.checkForUpdate = [] { return update::checkForUpdate(); };
  s.selfUpdate = [](const std::string& url, const std::string& sha, const std::string& version) {
    return update::selfUpdate(url, sha, version);
  };
  s.scanAllProjects = [] { return history::scanAllProjects(); };
  s.generateAISummary = [](const std::string& path) { return history::generateAISummary(path); };
  s.summaryQueue = history::pendingSummaries();
  s.saveSummariesToCache = [](const std::vector<history::StoredSummary>& batch) {
    history::saveSummariesToCache(batch);
  };
  return s;
}

CommandSeams& commandSeams() {
  static CommandSeams seams = realCommandSeams();
  return seams;
}

ScopedCommandSeams::ScopedCommandSeams(CommandSeams seams) : old_(std::move(commandSeams())) {
  commandSeams() = std::move(seams);
}

ScopedCommandSeams::~ScopedCommandSeams() { commandSeams() = std::move(old_); }

// Every command copies its service out of the table when it is made, so a
// worker never reads the table the loop (or a test) may be replacing.

tui::Cmd CheckUpdateCmd() {
  return [check = commandSeams().checkForUpdate]() -> std::optional<tui::Msg> {
    std::optional<update::Offer> offer = check();
    if (!offer) return std::nullopt;
    return tui::Msg(UpdateAvailableMsg{offer->NewVersion, offer->Changelog, offer->DownloadURL,
                                       offer->SHA256, offer->FileSize});
  };
}

tui::Cmd SelfUpdateCmd(const std::string& url, const std::string& sha256,
                       const std::string& version) {
  return [run = commandSeams().selfUpdate, url, sha256, version]() -> std::optional<tui::Msg> {
    if (Error err = run(url, sha256, version)) return tui::Msg(UpdateErrorMsg{err});
    return tui::Msg(UpdateCompleteMsg{version});
  };
}

tui::Cmd ScanSessionsCmd() {
  return [scan = commandSeams().scanAllProjects]() -> std::optional<tui::Msg> {
    history::ScanResult r = scan();
    return tui::Msg(ScanCompleteMsg{std::move(r.projects), std::move(r.updatedIDs)});
  };
}

tui::Cmd generateSummaryCmd(const std::string& filePath, const std::string& sessionID) {
  return
      [gen = commandSeams().generateAISummary, filePath, sessionID]() -> std::optional<tui::Msg> {
        history::SummaryResult r = gen(filePath);
        return tui::Msg(SummaryResultMsg{sessionID, std::move(r.summary), std::move(r.completed),
                                         std::move(r.pending)});
      };
}

}  // namespace korvel::app
