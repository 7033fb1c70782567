#pragma once
// Finding sessions in the history tab: the query line ("/"), the filter it
// sets on every directory row, and the search through the conversations
// that Enter starts. The filter's state is `m.history.filter`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/messages.h"
#include "app/model.h"
#include "app/navigation.h"
#include "history/session.h"
#include "tui/program.h"

namespace korvel::app {

// A content search starts from Enter on a query of at least this many
// characters (code points, white space not counted).
inline constexpr std::size_t kMinSearchChars = 2;
// How long a report of a running search gathers hits once the list has
// some (see searchNewsCmd).
inline constexpr std::chrono::milliseconds kSearchGather{150};

// Where the cursors stand, by identity: taken before the rows change so
// applyFilter can put them back on the same row and session.
struct CursorAnchor {
  std::optional<DirRowKind> kind;  // none: the cursor stood outside the rows
  std::string dir;                 // Project: its Dir
  std::string sessionID;           // empty: the row had no sessions
  // The session's address, to find it fast. Kept as a number: the session
  // may be freed by the time it is looked for.
  std::uintptr_t session = 0;
};
CursorAnchor cursorAnchor(const Model& m);

// After a scan replaced the projects (and `folded` with the texts the scan
// made, if any): with a filter set, folds what the scan did not and applies
// the filter to the new list, the cursors following `anchor` (taken before
// the projects were replaced).
void rebuildSearchTexts(Model& m, const std::optional<CursorAnchor>& anchor = std::nullopt);
// Folds the one session again (its summary changed) and applies the filter.
void refreshSearchText(Model& m, const history::Session& s);

// Recomputes which sessions pass the query and the content matches. The
// directory cursor stays on the same row and the session cursor on the same
// session where they still show; otherwise they are clamped to the rows.
void applyFilter(Model& m);
void applyFilter(Model& m, const CursorAnchor& anchor);

// "/" in the history tab: opens the query line on the current query.
void openQueryLine(Model& m);
// A key while the query line is open: text edits the query (the filter
// follows each edit); backspace, ctrl+u (clear), ctrl+w (last word); enter
// closes the line, keeps the filter and starts a content search; esc
// clears the filter. Any edit stops a running content search.
tui::Cmd handleQueryKey(Model& m, const std::string& key);
// Pasted text while the query line is open, on one line.
void pasteIntoQuery(Model& m, const std::string& text);
// Esc with the query line closed: stops a running content search, else
// clears the filter. False when there was neither (the key is not used).
bool escapeFilter(Model& m);

// Starts a content search over every session for the current query, when
// it is long enough; replaces (and stops) one already running.
tui::Cmd startContentSearch(Model& m);
// Stores a search's report and waits for the next while it runs.
tui::Cmd handleSearchNews(Model& m, const SearchNewsMsg& msg);
// Stops the running content search, if any, without waiting for its
// workers (they end on their own).
void stopContentSearch(Model& m);

// After every Update: the snippet of the content match under the session
// cursor, when it was not asked for yet and no other is being made (only
// the detail panel of that session shows one). No command otherwise.
tui::Cmd requestSnippet(Model& m);
// Stores a snippet's answer in its match; one for matches that are gone
// (another query, another search) is dropped.
void handleSnippet(Model& m, const SnippetMsg& msg);

// Brings the content search's index up to date with the sessions of the
// list, in the background, so that the next search reads the index rather
// than the session files; replaces one already running. Not while a content
// search runs: that brings the index up to date itself.
// Returns the command that brings its facts to the model (IndexFactsMsg).
tui::Cmd refreshSearchIndex(Model& m);
// Stops the index's refresh, if one runs, without waiting for its worker.
void stopIndexRefresh(Model& m);

// The filter's part of the status area: the open query line with its
// cursor, or the progress of a running search; empty otherwise.
std::string filterStatusText(const Model& m);
// The sessions panel's title: the filter's query, when one is set.
std::string sessionsPanelTitle(const Model& m);

}  // namespace korvel::app
