// The history tab: directories on the left, the sessions of the highlighted
// directory in the middle, the current session's detail on the right.
//
// The session list can hold tens of thousands of sessions, so the session
// column never lays out the whole list: it walks outwards from the cursor's
// block only as far as the visible window can reach, measuring titles there,
// and wraps and styles only the blocks it draws.
#include <algorithm>

#include <fmt/format.h>

#include "app/deletion.h"
#include "app/filter.h"
#include "app/layout.h"
#include "app/navigation.h"
#include "app/render.h"
#include "app/schedule.h"
#include "app/usage_view.h"
#include "history/favorites.h"
#include "platform/clock.h"
#include "style/palette.h"

namespace korvel::app {

using namespace korvel::style;

std::string listTime(const history::Instant& t, int currentYear) {
  platform::CivilTime c = platform::localTime(t.sec);
  // An unset time keeps the short form: there is no year to tell.
  if (c.year != currentYear && !t.isZero())
    return fmt::format("{:04}-{:02}-{:02} ", c.year, c.month, c.day);
  return fmt::format("{:02}-{:02} {:02}:{:02}", c.month, c.day, c.hour, c.minute);
}

namespace {

std::string fit(std::string_view s, int w) { return fitWidth(s, std::max(0, w)); }

int thisYear() {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  platform::nowUnix(sec, nsec);
  return platform::localTime(sec).year;
}

std::string timeText(const history::Instant& t) { return listTime(t, thisYear()); }

// The detail's form: the date in full when it is not of this year.
std::string detailTime(const history::Instant& t) {
  platform::CivilTime c = platform::localTime(t.sec);
  if (c.year == thisYear() || t.isZero()) return listTime(t, c.year);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string clockText(const history::Instant& t) {
  platform::CivilTime c = platform::localTime(t.sec);
  return fmt::format("{:02}:{:02}", c.hour, c.minute);
}

bool isFavorite(const Model& m, const history::Session& s) {
  return m.history.Favorites && m.history.Favorites->count(s.ID) > 0;
}

std::string separator(int w) {
  return Style().Foreground(BgPanel).Render(fit(repeatText("─", std::max(0, w)), w));
}

// A session's title split into the pieces of its block. The first piece
// follows the 16-cell prefix; later pieces follow 17 blanks, so they are one
// cell narrower, and fitting the line to the column never drops a character.
struct TitleLayout {
  int firstW;
  int restW;
};

TitleLayout titleLayout(int w) {
  int first = std::max(8, w - 16);
  return {first, std::max(1, first - 1)};
}

std::vector<std::string> titlePieces(const std::string& title, TitleLayout tl) {
  std::string head = truncateByWidth(title, tl.firstW);
  std::vector<std::string> pieces{head};
  if (head.size() < title.size()) {
    for (auto& p : wrapByWidth(std::string_view(title).substr(head.size()), tl.restW)) {
      pieces.push_back(std::move(p));
    }
  }
  return pieces;
}

// The title as the list shows it: a session found in the conversations is
// marked with its number of hits.
std::string listTitle(const Model& m, const history::Session& s) {
  // A session claude deleted, read from korvel's copy, says so.
  const std::string title = (s.KeptOnly ? "(kept) " : "") + printable(s.DisplayTitle());
  const auto& content = m.history.filter.content;
  if (!content.empty()) {
    if (auto it = content.find(s.ID); it != content.end()) {
      return fmt::format("»{} {}", it->second.hits, title);
    }
  }
  return title;
}

std::int64_t blockHeight(const Model& m, const history::Session& s, TitleLayout tl) {
  const std::string title = listTitle(m, s);
  std::string head = truncateByWidth(title, tl.firstW);
  if (head.size() == title.size()) return 1;
  return 1 + static_cast<std::int64_t>(
                 wrappedLineCount(std::string_view(title).substr(head.size()), tl.restW));
}

// `byLast`: the list is ordered by the last activity (最近), and shows it
// in place of the start.
std::vector<std::string> blockLines(const Model& m, const history::Session& s, bool isCur, int w,
                                    TitleLayout tl, bool byLast) {
  const Style& st = isCur && m.history.FocusPanel == HistoryFocus::Sessions ? SelStyle : NormStyle;
  auto pieces = titlePieces(listTitle(m, s), tl);
  std::vector<std::string> out;
  out.reserve(pieces.size());
  // A "~" in the left margin marks the session being summarised, a "●" one
  // that is live.
  const bool summarising = !m.summaries.current.empty() && s.ID == m.summaries.current;
  const char* margin = summarising ? "~" : isLive(m, s) ? "●" : " ";
  out.push_back(st.Render(fit(fmt::format("{}{}{}{} {}", margin,
                                          isCur ? "▸ " : "  ", timeText(byLast ? s.LastActivity() : s.StartTime),
                                          isFavorite(m, s) ? "★" : s.Kept ? "◆" : " ", pieces[0]),
                              w)));
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    out.push_back(st.Render(fit(std::string(17, ' ') + pieces[k], w)));
  }
  return out;
}

// The count behind "★ 收藏" needs the ID of every session, and reading tens
// of thousands of them on each frame would cost more than the rest of the
// frame together. It is kept per thread until the scan's project list or the
// favourites change. Projects are compared by identity through weak
// references, so a freed list can never be mistaken for a new one.
std::size_t favoriteCount(const Model& m) {
  if (!m.history.Favorites || m.history.Favorites->empty()) return 0;
  struct Memo {
    std::vector<std::weak_ptr<history::ProjectDir>> projects;
    std::vector<std::size_t> sizes;
    history::FavoriteSet favs;
    std::size_t count = 0;
  };
  thread_local Memo memo;
  const auto& projects = m.history.Projects;
  const auto& favs = *m.history.Favorites;
  bool same = memo.projects.size() == projects.size() && memo.favs == favs;
  for (std::size_t i = 0; same && i < projects.size(); ++i) {
    same = memo.projects[i].lock() == projects[i] && memo.sizes[i] == projects[i]->Sessions.size();
  }
  if (same) return memo.count;
  memo.projects.assign(projects.begin(), projects.end());
  memo.sizes.clear();
  for (const auto& pd : projects) memo.sizes.push_back(pd->Sessions.size());
  memo.favs = favs;
  memo.count = history::countFavorites(projects, favs);
  return memo.count;
}

// The snippet of a content match over up to three lines of `w` cells, each
// indented by two, with the query's words highlighted.
std::vector<std::string> snippetLines(const history::Snippet& match, int w) {
  constexpr int kMaxLines = 3;
  const Style hl = Style().Bold().Foreground(Warning);
  const std::string_view text = match.text;
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size() && static_cast<int>(out.size()) < kMaxLines) {
    std::string piece = truncateByWidth(text.substr(pos), std::max(1, w - 2));
    if (piece.empty()) break;  // a character wider than the column
    const std::size_t end = pos + piece.size();
    std::string line = "  ";
    std::size_t at = pos;
    for (const auto& r : match.highlights) {
      const std::size_t b = std::max(r.begin, at), e = std::min(r.end, end);
      if (b >= e) continue;
      line += NormStyle.Render(std::string(text.substr(at, b - at)));
      line += hl.Render(std::string(text.substr(b, e - b)));
      at = e;
    }
    line += NormStyle.Render(std::string(text.substr(at, end - at)));
    const int used = 2 + stringWidth(piece);
    if (used < w) line += NormStyle.Render(std::string(static_cast<std::size_t>(w - used), ' '));
    out.push_back(std::move(line));
    pos = end;
  }
  return out;
}

}  // namespace

ColumnLines dirColumn(const Model& m, int w, int listH) {
  const auto& projects = m.history.Projects;
  const std::vector<DirRow> rows = dirRows(m);
  const std::int64_t cur = m.history.DirCursor;
  const bool focused = m.history.FocusPanel == HistoryFocus::Dirs;

  ColumnLines col;
  Window win = viewport(cur, static_cast<std::int64_t>(rows.size()), listH);
  for (std::int64_t r = win.start; r < win.end; ++r) {
    const DirRow& row = rows[static_cast<std::size_t>(r)];
    std::string name;
    std::size_t count = 0;
    switch (row.kind) {
      case DirRowKind::Workspace:
        // A separator line, then the entry itself as the last line.
        renderNavEntry(col.lines, std::max(0, w), "工作空间", Accent, r == cur, focused);
        col.rows.resize(col.lines.size());
        col.rows.back() = r;
        continue;
      case DirRowKind::All:
        name = "全部";
        for (std::size_t p = 0; p < projects.size(); ++p) count += shownCount(m, p);
        break;
      case DirRowKind::Recent:
        name = "最近";
        count = static_cast<std::size_t>(SessionList(m, row).size());
        break;
      case DirRowKind::Favorites:
        name = "★ 收藏";
        count = m.history.filter.active()
                    ? static_cast<std::size_t>(SessionList(m, row).size())
                    : favoriteCount(m);
        break;
      case DirRowKind::Project:
        name = printable(projects[row.project]->DirShort);
        count = shownCount(m, row.project);
        break;
    }
    const std::string countText = fmt::format("({})", count);
    const int nameW = std::max(2, w - 3 - stringWidth(countText));
    std::string line = fmt::format(" {} {}{}", r == cur ? "▸" : " ",
                                   padRightByWidth(truncateByWidth(name, nameW), nameW), countText);
    line = fit(line, w);
    col.add(r == cur && focused ? SelStyle.Render(line) : NormStyle.Render(line), r);
  }
  return col;
}

std::vector<std::string> dirColumnLines(const Model& m, int w, int listH) {
  return dirColumn(m, w, listH).lines;
}

ColumnLines sessColumn(const Model& m, int w, int listH) {
  const std::optional<DirRow> row = currentDirRow(m);
  const SessionList sessions(m, row);
  const bool byLast = row && row->kind == DirRowKind::Recent;
  ColumnLines col;
  if (sessions.size() == 0) {
    col.add(SubtitleStyle.Render(fit("  no sessions", w)), std::nullopt);
    return col;
  }

  const std::int64_t n = sessions.size();
  const std::int64_t cursor = m.history.SessCursor;
  const TitleLayout tl = titleLayout(w);
  auto height = [&](std::int64_t i) { return blockHeight(m, *sessions.at(i), tl); };

  // The cursor's line is the first line of its block; a cursor beyond the
  // list (a rescan shortened it) stands after the last block and marks none.
  const std::int64_t anchor = std::clamp<std::int64_t>(cursor, 0, n);
  const std::int64_t rows = listH;

  // Lines from the cursor's line down, and above it, each only as far as a
  // window of `rows` lines could reach.
  std::int64_t after = 0, last = anchor;
  while (last < n && after < rows) after += height(last++);
  std::int64_t before = 0, first = anchor;
  while (first > 0 && before < rows) before += height(--first);
  const bool atEnd = last == n;
  const bool atTop = first == 0;

  // The window in lines relative to the cursor's line, as `viewport` of the
  // cursor's line, the total and `rows` would give it.
  std::int64_t from = -before, to = after;
  if (!(atTop && atEnd && before + after <= rows)) {
    const std::int64_t cursorLine = atTop ? before : rows;  // exact, or known to be >= rows
    from = -std::min(rows / 2, cursorLine);
    to = from + rows;
    if (atEnd && to > after) {
      to = after;
      from = std::max(after - rows, -cursorLine);
    }
  }

  std::int64_t pos = -before;  // first line of block `i`, relative to the cursor's line
  for (std::int64_t i = first; i < last && pos < to; ++i) {
    const std::int64_t h = height(i);
    if (pos + h > from) {
      auto block = blockLines(m, *sessions.at(i), i == cursor, w, tl, byLast);
      for (std::int64_t k = 0; k < h; ++k) {
        if (pos + k >= from && pos + k < to) col.add(std::move(block[k]), i);
      }
    }
    pos += h;
  }
  return col;
}

std::vector<std::string> sessColumnLines(const Model& m, int w, int listH) {
  return sessColumn(m, w, listH).lines;
}

namespace {

// The detail of a directory row: what the sessions it shows (under the
// filter, when one is set) used, their dearest models, and the cost of each
// of the last 30 days.
std::vector<std::string> dirUsageLines(const Model& m, const DirRow& row, int w) {
  const SessionList sessions(m, row);
  std::int64_t nowSec = 0;
  std::int32_t nowNsec = 0;
  platform::nowUnix(nowSec, nowNsec);
  UsageSum sum(*m.prices, nowSec, kChartDays);
  for (std::int64_t i = 0; i < sessions.size(); ++i) sum.add(*sessions.at(i));
  const UsageTotals t = sum.finish();

  std::string name;
  if (row.kind == DirRowKind::All) name = "全部";
  if (row.kind == DirRowKind::Favorites) name = "★ 收藏";
  if (row.kind == DirRowKind::Project) name = printable(m.history.Projects[row.project]->DirShort);
  const std::string sep = separator(w);
  std::vector<std::string> lines;
  const std::string count = sessions.size() == 1 ? "1 session" : fmt::format("{} sessions", sessions.size());
  lines.push_back(DetailTitle.Render(fit(" " + name + (name.empty() ? "" : " · ") + count, w)));
  if (m.history.filter.active()) {
    lines.push_back(Style().Foreground(Dim).Render(fit("  matching /" + printable(m.history.filter.query), w)));
  }
  lines.push_back(sep);
  if (t.sessions == 0) {
    lines.push_back(Style().Foreground(Dim).Render(fit("  tokens not counted yet", w)));
    return lines;
  }
  for (const std::string& r : usageRows(t, w)) lines.push_back(NormStyle.Render(fit(r, w)));
  const std::vector<std::string> models = modelRows(t, w, 3);
  if (!models.empty()) {
    lines.push_back(sep);
    lines.push_back(Style().Bold().Foreground(Accent).Render(fit(" models", w)));
    for (const std::string& r : models) lines.push_back(NormStyle.Render(fit(r, w)));
  }
  lines.push_back(sep);
  lines.push_back(Style().Bold().Foreground(Accent).Render(fit(" cost a day, last 30 days", w)));
  for (const std::string& r : costChart(t.daily, w, 4)) lines.push_back(Style().Foreground(Success).Render(fit(r, w)));
  return lines;
}

}  // namespace

std::vector<std::string> detailColumnLines(Model& m, int w, int listH) {
  if (m.history.FocusPanel == HistoryFocus::Dirs) {
    if (const auto row = currentDirRow(m); row && row->kind != DirRowKind::Workspace) {
      std::vector<std::string> lines;
      // On 全部: what claude's own retention will take soon, above the totals.
      if (row->kind == DirRowKind::All && m.history.retention && m.history.deletedSoon > 0) {
        lines.push_back(Style().Bold().Foreground(Warning).Render(
            fit(fmt::format(" claude deletes {} in the next 7 days",
                            m.history.deletedSoon == 1
                                ? std::string("1 session")
                                : fmt::format("{} sessions", m.history.deletedSoon)),
                w)));
        lines.push_back(Style().Foreground(Dim).Render(
            fit(fmt::format(" (cleanupPeriodDays {})", m.history.retention->days), w)));
        lines.push_back(separator(w));
      }
      for (std::string& l : dirUsageLines(m, *row, w)) lines.push_back(std::move(l));
      if (static_cast<int>(lines.size()) > listH) lines.resize(static_cast<std::size_t>(std::max(0, listH)));
      return lines;
    }
  }
  history::SessionPtr s = currentSession(m);
  if (!s) return {Style().Foreground(Dim).Render(fit(" ← select to view", w))};

  const bool fav = isFavorite(m, *s);
  const std::string sep = separator(w);
  std::vector<std::string> lines;
  lines.push_back(DetailTitle.Render(fit((fav ? "★ " : " ") + printable(s->DisplayTitle()), w)));
  lines.push_back(sep);
  const std::pair<const char*, std::string> rows[] = {
      {"dir", printable(s->Cwd)},
      {"time", detailTime(s->StartTime) + " ~ " + clockText(s->LastActivity())},
      {"msgs", fmt::format("{}", s->MsgCount)},
      {"fav", fav ? "★" : "-"},
  };
  for (const auto& [key, value] : rows) {
    lines.push_back(NormStyle.Render(fit(fmt::format("  {:<4} {}", key, value), w)));
  }
  if (s->Kept) {
    lines.push_back(NormStyle.Render(
        fit(s->KeptOnly ? "  kept ◆ only korvel's copy is left" : "  kept ◆ a copy in ~/.korvel/kept", w)));
  }
  std::int64_t nowSec = 0;
  std::int32_t nowNsec = 0;
  platform::nowUnix(nowSec, nowNsec);
  if (std::string soon = m.history.retention ? retentionNotice(*s, *m.history.retention, nowSec)
                                             : std::string();
      !soon.empty())
    lines.push_back(Style().Bold().Foreground(Warning).Render(fit("  ⚠ " + soon, w)));
  if (isLive(m, *s)) {
    const std::int64_t ago = std::max<std::int64_t>(0, m.history.now - s->ModTime.sec);
    lines.push_back(Style().Bold().Foreground(Success).Render(
        fit(fmt::format("  ● live: written {} s ago, probably open in another tab", ago), w)));
  }
  if (s->Usage) {
    lines.push_back(sep);
    if (!s->Usage->partOf.empty()) {
      lines.push_back(Style().Foreground(Dim).Render(
          fit("  a sub-agent of " + printable(s->Usage->partOf.substr(0, 8)) + ", counted there too", w)));
    }
    for (const std::string& r : usageRows(sessionTotals(*s, m.history.Projects, *m.prices), w)) {
      lines.push_back(NormStyle.Render(fit(r, w)));
    }
  }
  const std::string summary = printable(s->DisplaySummary());
  if (!summary.empty()) {
    lines.push_back(sep);
    lines.push_back(SessionSummaryStyle.Render(fit("  " + summary, w)));
  }
  auto list = [&](const std::vector<std::string>& items, std::string_view heading,
                  std::string_view colour) {
    if (items.empty()) return;
    lines.push_back(sep);
    lines.push_back(Style().Bold().Foreground(colour).Render(fit(heading, w)));
    for (const auto& item : items) {
      lines.push_back(NormStyle.Render(fit("   · " + printable(history::cleanText(item)), w)));
    }
  };
  list(s->Completed, " ✓ 已完成", Success);
  list(s->Pending, " ○ 待办", Warning);
  const auto& content = m.history.filter.content;
  if (auto it = content.find(s->ID); it != content.end()) {
    lines.push_back(sep);
    lines.push_back(Style().Bold().Foreground(Cyan).Render(
        fit(fmt::format(" » {} in the conversation", it->second.hits == 1
                                                        ? std::string("1 message")
                                                        : fmt::format("{} messages",
                                                                      it->second.hits)),
            w)));
    if (it->second.snippet) {
      for (auto& line : snippetLines(*it->second.snippet, w)) lines.push_back(std::move(line));
    }
  }
  lines.push_back(Style().Foreground(Dim).Render(fit("  [Enter]resume  [v]view", w)));
  if (static_cast<int>(lines.size()) > listH)
    lines.resize(static_cast<std::size_t>(std::max(0, listH)));
  return lines;
}

// The clean-up view in place of the session list: the count and size of
// what Enter would move to the trash, then the sessions, each with its size.
ColumnLines cleanupColumn(const Model& m, int w, int listH) {
  const CleanupView& v = m.history.deletion.cleanup;
  ColumnLines col;
  const std::string head =
      v.measured ? fmt::format(" {} · {}",
                               v.matches.size() == 1 ? std::string("1 session")
                                                     : fmt::format("{} sessions", v.matches.size()),
                               sizeText(cleanupBytes(m)))
                 : fmt::format(" {} sessions · measuring...", v.matches.size());
  col.add(Style().Bold().Foreground(Warning).Render(fit(head, w)), std::nullopt);
  col.add(separator(w), std::nullopt);
  if (v.matches.empty()) {
    col.add(SubtitleStyle.Render(fit("  nothing to clean up", w)), std::nullopt);
    return col;
  }
  const std::int64_t rows = std::max(1, listH - 2);
  const Window win = viewport(v.cursor, std::ssize(v.matches), rows);
  for (std::int64_t i = win.start; i < win.end; ++i) {
    const history::Session& s = *v.matches[static_cast<std::size_t>(i)];
    auto it = v.sizes.find(s.ID);
    const std::string size = it == v.sizes.end() ? std::string("?") : sizeText(it->second);
    const std::string line = fmt::format("{}{} {:>8}  {}", i == v.cursor ? "▸" : " ",
                                         timeText(s.LastActivity()), size,
                                         printable(s.DisplayTitle()));
    col.add(i == v.cursor ? SelStyle.Render(fit(line, w)) : NormStyle.Render(fit(line, w)),
            std::nullopt);
  }
  return col;
}

// The clean-up view's conditions, each with its keys.
std::vector<std::string> cleanupConditionLines(const Model& m, int w) {
  const CleanupConditions& c = m.history.deletion.cleanup.cond;
  auto row = [&](bool on, const std::string& text, std::string_view keys) {
    return (on ? NormStyle : Style().Foreground(Dim))
        .Render(fit(fmt::format(" [{}] {}  {}", on ? "x" : " ", text, keys), w));
  };
  std::vector<std::string> lines;
  lines.push_back(DetailTitle.Render(fit(" clean up", w)));
  lines.push_back(separator(w));
  lines.push_back(row(c.olderOn, fmt::format("older than {} days", c.olderDays), "o +/-"));
  lines.push_back(row(c.fewOn, fmt::format("at most {} messages", c.maxMessages), "m [/]"));
  lines.push_back(row(c.goneOn, "directory gone", "w"));
  const bool filterSet = m.history.filter.active();
  lines.push_back(row(c.filterOn && filterSet,
                      filterSet ? "within the filter" : "within the filter (none set)", "i"));
  lines.push_back(separator(w));
  lines.push_back(Style().Foreground(Dim).Render(fit(" never: starred, changed", w)));
  lines.push_back(Style().Foreground(Dim).Render(fit(" in the last 10 minutes", w)));
  lines.push_back(Style().Foreground(Dim).Render(fit(" [Enter]move to trash [esc]back", w)));
  return lines;
}

std::optional<Body> historyBody(Model& m) {
  const HistoryState& h = m.history;
  if ((!h.Loaded && !h.Scanning) || h.Projects.empty()) return std::nullopt;

  const BodyLayout layout = historyLayout(m.width, bodyRows(m));
  const auto& [dirBox, sessBox, detailBox] = layout.boxes;
  const int listH = layout.listH;
  ColumnLines dirs = dirColumn(m, dirBox.contentWidth(), listH);
  if (h.deletion.cleanup.open) {
    ColumnLines detail;
    for (auto& line : cleanupConditionLines(m, detailBox.contentWidth()))
      detail.add(std::move(line), std::nullopt);
    Body body;
    body.panels = {
        BodyPanel{dirBox, "dirs", std::move(dirs), BgPanel, ListColumn::Dirs},
        BodyPanel{sessBox, "clean up", cleanupColumn(m, sessBox.contentWidth(), listH), BgPanel,
                  std::nullopt},
        BodyPanel{detailBox, "conditions", std::move(detail), BgPanel, std::nullopt},
    };
    body.maxRows = bodyMaxRows(body.panels, listH);
    return body;
  }
  ColumnLines sess = sessColumn(m, sessBox.contentWidth(), listH);
  ColumnLines detail;  // after the session column: it clamps the session cursor
  for (auto& line : detailColumnLines(m, detailBox.contentWidth(), listH))
    detail.add(std::move(line), std::nullopt);

  Body body;
  body.panels = {
      BodyPanel{dirBox, "dirs", std::move(dirs), BgPanel, ListColumn::Dirs},
      BodyPanel{sessBox, sessionsPanelTitle(m), std::move(sess), BgPanel, ListColumn::Sessions},
      BodyPanel{detailBox, "detail", std::move(detail), BgPanel, std::nullopt},
  };
  body.maxRows = bodyMaxRows(body.panels, listH);
  return body;
}

std::string renderHistory(Model& m) {
  const HistoryState& h = m.history;
  if (!h.Loaded && !h.Scanning) return ScanningStyle.Render("  press Tab to load sessions...");
  if (h.Projects.empty()) {
    if (h.Scanning) return ScanningStyle.Render("  scanning sessions...");
    // Where it looked: the store may be elsewhere than the user thinks
    // ($CLAUDE_CONFIG_DIR).
    return SubtitleStyle.Render(h.storeDir.empty() ? "  no sessions found"
                                                   : "  no sessions found in " + h.storeDir);
  }
  // The focus shows only in the rows: every border is drawn in BgPanel.
  return drawBody(*historyBody(m));
}

}  // namespace korvel::app
