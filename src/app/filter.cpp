// The filter keeps one folded text per session (`SessionFilter::folded`),
// made when a scan lands, so a key in the query line only compares bytes:
// parse the query, test each session's text, rebuild the per-project lists.
#include "app/filter.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/layout.h"
#include "app/navigation.h"
#include "app/render.h"
#include "platform/utf8.h"
#include "style/palette.h"

namespace korvel::app {

using namespace korvel::style;

namespace {

// Whether the folded texts line up with the projects, once those a scan
// had folded on a worker are taken (waited for, if need be). When they do
// not (files read again by the watch, a test or a caller that replaced the
// list without a scan message), foldAll makes them.
bool foldedMatchesProjects(Model& m) {
  auto& f = m.history.filter;
  if (f.coming.valid()) {
    const std::shared_ptr<const SearchTexts> texts = f.coming.get();
    f.coming = {};
    if (texts && texts->fits(m.history.Projects)) f.folded = *texts;
  }
  return f.folded.fits(m.history.Projects);
}

void foldAll(Model& m) {
  auto& f = m.history.filter;
  f.starred.clear();
  f.folded.build(m.history.Projects, &f.previous);
  f.previous.clear();
}

// `starred` was made for these favourites and these projects.
bool starredMatches(const Model& m) {
  const auto& f = m.history.filter;
  const auto& projects = m.history.Projects;
  if (f.starred.size() != projects.size() || !m.history.Favorites ||
      f.favoritesOf != *m.history.Favorites)
    return false;
  for (std::size_t p = 0; p < projects.size(); ++p) {
    if (f.starred[p].size() != projects[p]->Sessions.size()) return false;
  }
  return true;
}

void markStarred(Model& m) {
  auto& f = m.history.filter;
  const auto& favs = *m.history.Favorites;
  f.favoritesOf = favs;
  f.starred.assign(m.history.Projects.size(), {});
  for (std::size_t p = 0; p < m.history.Projects.size(); ++p) {
    const auto& sessions = m.history.Projects[p]->Sessions;
    auto& marks = f.starred[p];
    marks.resize(sessions.size());
    for (std::size_t j = 0; j < sessions.size(); ++j) marks[j] = favs.count(sessions[j]->ID) > 0;
  }
}

// Code points of `s` that are not white space (ASCII white space suffices:
// the query's words were split at white space already).
std::size_t visibleChars(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = utf8::decode(s, i);
    if (i == start) ++i;
    if (cp != ' ' && cp != '\t' && cp != '\n' && cp != '\r' && cp != 0x3000) ++n;
  }
  return n;
}

// A key that types text: one code point that is not a control character,
// or "space". Key names ("up", "ctrl+a", "f5") are several code points.
std::optional<std::string> typedText(const std::string& key) {
  if (key == "space") return std::string(" ");
  if (key.empty()) return std::nullopt;
  std::size_t i = 0;
  const char32_t cp = utf8::decode(key, i);
  if (i != key.size() || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0))
    return std::nullopt;
  return key;
}

void popCodePoint(std::string& s) {
  if (s.empty()) return;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.erase(i);
}

// ctrl+w: the white space before the cursor, then the word before it.
void popWord(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  while (!s.empty() && s.back() != ' ' && s.back() != '\t') s.pop_back();
}

// The query changed: what an older query found in the conversations no
// longer applies, and a search for it stops.
void queryEdited(Model& m) {
  auto& f = m.history.filter;
  const CursorAnchor anchor = cursorAnchor(m);  // on the rows as they show now
  stopContentSearch(m);
  f.content.clear();
  ++f.contentGen;
  f.progress = {};
  f.words = history::parseQuery(f.query);
  applyFilter(m, anchor);
}

void clearFilter(Model& m) {
  auto& f = m.history.filter;
  f.query.clear();
  f.editing = false;
  queryEdited(m);
}

}  // namespace

CursorAnchor cursorAnchor(const Model& m) {
  CursorAnchor a;
  const auto row = currentDirRow(m);
  if (!row) return a;
  a.kind = row->kind;
  if (row->kind == DirRowKind::Project) a.dir = m.history.Projects[row->project]->Dir;
  const SessionList list(m, row);
  if (!list.empty()) {
    const auto i = std::clamp<std::int64_t>(m.history.SessCursor, 0, list.size() - 1);
    a.sessionID = list.at(i)->ID;
    a.session = reinterpret_cast<std::uintptr_t>(list.at(i).get());
  }
  return a;
}

void rebuildSearchTexts(Model& m, const std::optional<CursorAnchor>& anchor) {
  if (!m.history.filter.active()) return;  // folded when a filter is next set, if not already
  if (!foldedMatchesProjects(m)) foldAll(m);
  applyFilter(m, anchor ? *anchor : cursorAnchor(m));
}

void refreshSearchText(Model& m, const history::Session& s) {
  const auto& projects = m.history.Projects;
  if (!foldedMatchesProjects(m)) return;  // made whole when next needed
  for (std::size_t p = 0; p < projects.size(); ++p) {
    const auto& sessions = projects[p]->Sessions;
    for (std::size_t j = 0; j < sessions.size(); ++j) {
      if (sessions[j].get() != &s) continue;
      m.history.filter.folded.replace(p, j, sessionSearchText(s));
      if (m.history.filter.active()) applyFilter(m);
      return;
    }
  }
}

void applyFilter(Model& m) { applyFilter(m, cursorAnchor(m)); }

void applyFilter(Model& m, const CursorAnchor& anchor) {
  auto& f = m.history.filter;
  const auto& projects = m.history.Projects;
  f.favorites.clear();
  f.recent.clear();
  if (!f.active()) {
    f.shown.clear();
  } else {
    if (!foldedMatchesProjects(m)) foldAll(m);
    const auto* favs = m.history.Favorites && !m.history.Favorites->empty()
                           ? &*m.history.Favorites
                           : nullptr;
    if (favs && !starredMatches(m)) markStarred(m);
    const bool withContent = !f.content.empty();
    f.shown.resize(projects.size());
    for (std::size_t p = 0; p < projects.size(); ++p) {
      const auto& sessions = projects[p]->Sessions;
      auto& shown = f.shown[p];
      shown.clear();
      for (std::size_t j = 0; j < sessions.size(); ++j) {
        if (history::matchesFolded(f.folded.text(p, j), f.words) ||
            (withContent && f.content.count(sessions[j]->ID) > 0))
          shown.push_back(static_cast<std::uint32_t>(j));
      }
      if (!favs) continue;
      for (const std::uint32_t j : shown) {
        if (f.starred[p][j]) f.favorites.push_back(sessions[j]);
      }
    }
    if (!favs) f.favoritesOf.clear();
    // 最近 lists those that pass in its own order.
    std::unordered_set<const history::Session*> passing;
    for (std::size_t p = 0; p < projects.size(); ++p) {
      for (const std::uint32_t j : f.shown[p]) passing.insert(projects[p]->Sessions[j].get());
    }
    for (const auto& s : recentOrder(m)) {
      if (passing.count(s.get())) f.recent.push_back(s);
    }
  }

  // The directory row by identity, else the cursor's index clamped.
  const std::vector<DirRow> rows = dirRows(m);
  auto& h = m.history;
  const auto n = static_cast<std::int64_t>(rows.size());
  bool found = false;
  if (anchor.kind) {
    for (std::int64_t r = 0; r < n && !found; ++r) {
      const DirRow& row = rows[static_cast<std::size_t>(r)];
      if (row.kind != *anchor.kind) continue;
      if (row.kind == DirRowKind::Project && projects[row.project]->Dir != anchor.dir) continue;
      h.DirCursor = r;
      found = true;
    }
  }
  if (!found) h.DirCursor = n == 0 ? 0 : std::clamp<std::int64_t>(h.DirCursor, 0, n - 1);

  // The session by ID, else the cursor clamped.
  const SessionList list(m, currentDirRow(m));
  if (!anchor.sessionID.empty()) {
    if (const std::optional<std::int64_t> i = list.indexOf(anchor.sessionID, anchor.session)) {
      h.SessCursor = *i;
      return;
    }
  }
  h.SessCursor = list.empty() ? 0 : std::clamp<std::int64_t>(h.SessCursor, 0, list.size() - 1);
}

void openQueryLine(Model& m) { m.history.filter.editing = true; }

tui::Cmd handleQueryKey(Model& m, const std::string& key) {
  auto& f = m.history.filter;
  if (key == "enter") {
    f.editing = false;
    return startContentSearch(m);
  }
  if (key == "esc") {
    clearFilter(m);
    return {};
  }
  const std::string before = f.query;
  if (key == "backspace") {
    popCodePoint(f.query);
  } else if (key == "ctrl+u") {
    f.query.clear();
  } else if (key == "ctrl+w") {
    popWord(f.query);
  } else if (auto text = typedText(key)) {
    f.query += *text;
  }
  if (f.query != before) queryEdited(m);
  return {};
}

void pasteIntoQuery(Model& m, const std::string& text) {
  auto& f = m.history.filter;
  // On one line: the query line has no second line, and a line break is
  // white space between words anyway.
  std::string line = history::cleanText(text);
  if (line.empty()) return;
  f.query += line;
  queryEdited(m);
}

bool escapeFilter(Model& m) {
  auto& f = m.history.filter;
  if (f.searching()) {
    stopContentSearch(m);
    return true;
  }
  if (f.query.empty() && !f.active()) return false;
  clearFilter(m);
  return true;
}

namespace {

// Every session file of the list, as the content search takes them: made
// once for the sessions of the list (a session's ID and file are set when
// it is made), so that Enter copies none of them.
history::SearchTargets searchTargets(Model& m) {
  auto& f = m.history.filter;
  bool same = f.targets != nullptr;
  std::size_t k = 0;
  for (const auto& p : m.history.Projects) {
    if (!same) break;
    for (const auto& s : p->Sessions) {
      if (k == f.targetsOf.size() || f.targetsOf[k] != s) {
        same = false;
        break;
      }
      ++k;
    }
  }
  if (same && k == f.targetsOf.size()) return f.targets;
  auto targets = std::make_shared<std::vector<history::SearchTarget>>();
  f.targetsOf.clear();
  for (const auto& p : m.history.Projects) {
    for (const auto& s : p->Sessions) {
      f.targetsOf.push_back(s);
      if (!s->FilePath.empty()) targets->push_back({s->ID, s->FilePath});
    }
  }
  f.targets = std::move(targets);
  return f.targets;
}

}  // namespace

tui::Cmd refreshSearchIndex(Model& m) {
  const auto start = commandSeams().startIndexRefresh;
  if (!start || m.history.filter.searching()) return {};
  stopIndexRefresh(m);
  m.history.indexRefresh = start(searchTargets(m));
  if (!m.history.indexRefresh) return {};
  return indexFactsCmd(m.history.indexRefresh);
}

void stopIndexRefresh(Model& m) {
  if (!m.history.indexRefresh) return;
  m.history.indexRefresh->cancel();
  m.history.indexRefresh.reset();
}

tui::Cmd startContentSearch(Model& m) {
  auto& f = m.history.filter;
  stopContentSearch(m);
  f.content.clear();
  ++f.contentGen;
  f.progress = {};
  const auto start = commandSeams().startContentSearch;
  if (!f.active() || visibleChars(f.query) < kMinSearchChars || !start) {
    applyFilter(m);
    return {};
  }
  history::SearchTargets targets = searchTargets(m);
  f.progress.total = static_cast<std::int64_t>(targets->size());
  // The search makes what the refresh had yet to make, with every core.
  stopIndexRefresh(m);
  f.search = start(std::move(targets), f.words);
  ++f.searchGen;
  applyFilter(m);
  if (!f.search) return {};
  return searchNewsCmd(f.search, f.searchGen);
}

tui::Cmd handleSearchNews(Model& m, const SearchNewsMsg& msg) {
  auto& f = m.history.filter;
  // A report of a search already stopped or replaced.
  if (!f.search || msg.generation != f.searchGen) return {};
  for (const auto& hit : msg.hits) {
    ContentMatch& match = f.content[hit.sessionID];
    match.hits = hit.hits;
    match.first = hit.first;
  }
  f.progress = msg.progress;
  if (!msg.hits.empty()) applyFilter(m);
  if (msg.progress.done) {
    f.search.reset();
    return {};
  }
  // The first hits show at once; after them, a report gathers the hits of
  // a while, so that the list is not filtered again for every few of them.
  return searchNewsCmd(f.search, f.searchGen, std::chrono::milliseconds(200),
                       f.content.empty() ? std::chrono::milliseconds(0) : kSearchGather);
}

void stopContentSearch(Model& m) {
  auto& f = m.history.filter;
  if (!f.search) return;
  f.search->cancel();
  f.search.reset();
  f.progress.cancelled = true;
  ++f.searchGen;
}

tui::Cmd requestSnippet(Model& m) {
  auto& f = m.history.filter;
  if (f.content.empty() || !m.IsHistoryTab() || (!f.snippetPending.empty() && f.snippetGen == f.contentGen)) {
    return {};
  }
  const history::SessionPtr s = currentSession(m);
  if (!s) return {};
  const auto it = f.content.find(s->ID);
  if (it == f.content.end() || it->second.snippetAsked) return {};
  tui::Cmd cmd = snippetCmd(s->FilePath, it->second.first, f.words, f.contentGen, s->ID);
  if (!cmd) return {};
  it->second.snippetAsked = true;
  f.snippetPending = s->ID;
  f.snippetGen = f.contentGen;
  return cmd;
}

void handleSnippet(Model& m, const SnippetMsg& msg) {
  auto& f = m.history.filter;
  if (msg.generation == f.snippetGen && msg.sessionID == f.snippetPending) f.snippetPending.clear();
  if (msg.generation != f.contentGen) return;  // for the matches of another search
  const auto it = f.content.find(msg.sessionID);
  if (it != f.content.end()) it->second.snippet = msg.snippet;
}

std::string filterStatusText(const Model& m) {
  const auto& f = m.history.filter;
  if (!m.IsHistoryTab()) return {};
  if (f.editing) {
    return InputStyle.Render(" / " + printable(f.query)) +
           Style().Background(Fg).Render(" ") +
           Style().Foreground(Dim).Render("  [Enter]search every conversation [Esc]clear");
  }
  if (f.searching()) {
    return Style().Foreground(Warning).Render(
        fmt::format(" searching {} / {} …", groupThousands(f.progress.searched),
                    groupThousands(f.progress.total)));
  }
  if (f.active() && f.progress.done && !f.progress.cancelled) {
    return Style().Foreground(Dim).Render(
        fmt::format(" found in {} conversations", groupThousands(static_cast<std::int64_t>(
                                                       f.content.size()))));
  }
  return {};
}

std::string sessionsPanelTitle(const Model& m) {
  const auto& f = m.history.filter;
  if (!f.active()) return "sessions";
  return fmt::format("sessions [{}]", printable(history::cleanText(f.query)));
}

}  // namespace korvel::app
