#include "app/model.h"

#include "app/commands.h"
#include "app/filter.h"
#include "app/keys.h"
#include "app/layout.h"
#include "app/mouse.h"
#include "app/navigation.h"
#include "app/render.h"
#include "app/schedule.h"
#include "workspace/workspace.h"

namespace korvel::app {

namespace {

// Ends the check that Init marks as running and takes over all the message's fields together, so
// they describe one version.
void onUpdateAvailable(UpdateState& u, const UpdateAvailableMsg& msg) {
  u.Checking = false;
  u.Available = true;
  u.NewVersion = msg.NewVersion;
  u.Changelog = msg.Changelog;
  u.DownloadURL = msg.DownloadURL;
  u.SHA256 = msg.SHA256;
  u.FileSize = msg.FileSize;
}

// The status line keeps showing the manifest's version, so the message's own
// version is not used.
void onUpdateComplete(UpdateState& u) {
  u.Updating = false;
  u.Done = true;
  // Goes off as Done comes on, unlike after a failure, where it stays set for another try.
  u.Available = false;
}

// Available stays set: "u" tries again, and the failure stays on show until
// that attempt ends.
void onUpdateError(UpdateState& u, const UpdateErrorMsg& msg) {
  u.Updating = false;
  u.Error = msg.Err;
  // Cleared along with Updating, since the message does not say whether a check or an update
  // failed.
  u.Checking = false;
}

}  // namespace

history::PriceTable pricesOf(const std::vector<config::PriceConfig>& configured) {
  history::PriceTable t = history::PriceTable::defaults();
  for (const config::PriceConfig& p : configured) {
    // priceOf takes the five prices by position, so their order here has to match its parameters.
    t.set(p.Model, history::priceOf(p.Input, p.Output, p.CacheWrite, p.CacheWrite1h, p.CacheRead));
  }
  return t;
}

Model NewModel() {
  Model m;
  m.tab = Tab::History;
  m.wsTabCur = tabsEntry(0);
  m.summaries.settings = workspace::Summaries;
  // Built once from workspace::Prices as it stands now, so the configuration has to be in place
  // before this call. Holders of the pointer can read the table but not change it.
  m.prices = std::make_shared<const history::PriceTable>(pricesOf(workspace::Prices));
  return m;
}

tui::Cmd Model::Init() {
  // Set before the command is handed out, so it is on by the time an UpdateAvailableMsg or
  // UpdateErrorMsg turns it off.
  update.Checking = true;
  // Opened on the history tab, the first screen lists the sessions: their
  // scan starts now rather than at the first key.
  tui::Cmd scan = onTabSwitch(*this);
  return tui::Batch({CheckUpdateCmd(), std::move(scan)});
}

tui::Cmd Model::Update(const tui::Msg& msg) {
  std::vector<tui::Cmd> cmds;
  if (tui::Cmd cmd = route(msg)) cmds.push_back(std::move(cmd));
  // The reader's search and its count of hits go on in pieces, each a turn
  // of the loop of its own: whatever the message started or left, the next
  // piece is asked for here.
  if (reader) {
    if (tui::Cmd piece = readerFindCmd(*reader)) cmds.push_back(std::move(piece));
  }
  // Whatever moved the cursor or brought hits: the snippet of the match
  // under it, if it is yet to be made.
  if (tui::Cmd snippet = requestSnippet(*this)) cmds.push_back(std::move(snippet));
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return std::move(cmds.front());
  return tui::Batch(std::move(cmds));
}

tui::Cmd Model::route(const tui::Msg& msg) {
  if (const auto* ws = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    width = ws->width;
    height = ws->height;
    if (reader) resizeReader(*reader, ws->width, ws->height);
    return {};
  }
  if (const auto* scan = std::any_cast<ScanCompleteMsg>(&msg))
    return handleScanComplete(*this, *scan);
  if (const auto* progress = std::any_cast<ScanProgressMsg>(&msg))
    return handleScanProgress(*this, *progress);
  if (std::any_cast<IndexRefreshDueMsg>(&msg)) return refreshSearchIndex(*this);
  if (const auto* avail = std::any_cast<UpdateAvailableMsg>(&msg)) {
    onUpdateAvailable(update, *avail);
    return {};
  }
  if (std::any_cast<UpdateCompleteMsg>(&msg)) {
    onUpdateComplete(update);
    return {};
  }
  if (const auto* err = std::any_cast<UpdateErrorMsg>(&msg)) {
    onUpdateError(update, *err);
    return {};
  }
  if (const auto* notice = std::any_cast<StoreNoticeMsg>(&msg)) {
    tellNotices(*this, notice->notices);
    return {};
  }
  if (const auto* sum = std::any_cast<SummaryResultMsg>(&msg))
    return handleSummaryResult(*this, *sum);
  if (const auto* news = std::any_cast<SearchNewsMsg>(&msg)) return handleSearchNews(*this, *news);
  if (const auto* snip = std::any_cast<SnippetMsg>(&msg)) {
    handleSnippet(*this, *snip);
    return {};
  }
  if (const auto* w = std::any_cast<WatchStartedMsg>(&msg)) return handleWatchStarted(*this, *w);
  if (const auto* c = std::any_cast<StoreChangedMsg>(&msg)) return handleStoreChanged(*this, *c);
  if (const auto* r = std::any_cast<FilesRescannedMsg>(&msg)) return handleFilesRescanned(*this, *r);
  if (std::any_cast<LiveTickMsg>(&msg)) return handleLiveTick(*this);
  if (const auto* facts = std::any_cast<IndexFactsMsg>(&msg)) return handleIndexFacts(*this, *facts);
  if (const auto* trash = std::any_cast<TrashProgressMsg>(&msg))
    return handleTrashProgress(*this, *trash);
  if (const auto* trash = std::any_cast<TrashDoneMsg>(&msg)) return handleTrashDone(*this, *trash);
  if (const auto* kept = std::any_cast<KeepDoneMsg>(&msg)) return handleKeepDone(*this, *kept);
  if (const auto* back = std::any_cast<KeptPutBackMsg>(&msg)) return handleKeptPutBack(*this, *back);
  if (const auto* measured = std::any_cast<CleanupMeasuredMsg>(&msg)) {
    handleCleanupMeasured(*this, *measured);
    return {};
  }
  if (const auto* paste = std::any_cast<tui::PasteMsg>(&msg)) {
    if (reader) {
      if (reader->typing) reader->typed += history::cleanText(printable(paste->text));
    } else if (IsHistoryTab() && history.filter.editing) {
      pasteIntoQuery(*this, paste->text);
    }
    return {};
  }
  if (const auto* key = std::any_cast<tui::KeyMsg>(&msg)) {
    // The status message lasts until the next key press, whatever else
    // redraws the screen meanwhile; the key may then set a new one.
    launched.clear();
    history.deletion.notice.clear();
    return handleKey(*this, key->key);
  }
  if (const auto* find = std::any_cast<ReaderFindMsg>(&msg)) {
    handleReaderFind(*this, *find);
    return {};
  }
  if (const auto* count = std::any_cast<ReaderCountMsg>(&msg)) {
    if (reader && reader->serial == count->serial) {
      reader->unreadable = count->unreadable;
      reader->rows.erase(0);
    }
    return {};
  }
  if (const auto* mouse = std::any_cast<tui::MouseMsg>(&msg)) {
    if (reader) return handleReaderMouse(*this, *mouse);
    return handleMouse(*this, *mouse);
  }
  return {};
}

tui::View Model::View() {
  tui::View v;
  v.content = render(*this);
  v.altScreen = true;
  v.mouse = tui::MouseMode::CellMotion;
  v.windowTitle = "KORVEL";
  return v;
}

bool Model::IsHistoryTab() const { return tab == Tab::History; }

void Model::resetCursor() {
  cursor = 0;
  // Cleared with the cursor, so input begun before the reset does not carry over.
  inputBuf.clear();
}

}  // namespace korvel::app
