// The history tab: directories on the left, the sessions of the highlighted
// directory in the middle, the current session's detail on the right.
//
// The session list can hold tens of thousands of sessions, so the session
// column never lays out the whole list: it walks outwards from the cursor's
// block only as far as the visible window can reach, measuring titles there,
// and wraps and styles only the blocks it draws.
#include <algorithm>

#include <fmt/format.h>

#include "app/layout.h"
#include "app/navigation.h"
#include "app/render.h"
#include "history/favorites.h"
#include "platform/clock.h"
#include "style/palette.h"

namespace korvel::app {

using namespace korvel::style;

namespace {

std::string fit(std::string_view s, int w) { return fitWidth(s, std::max(0, w)); }

// Month-day hour:minute in the local zone, 11 cells.
std::string timeText(const history::Instant& t) {
  platform::CivilTime c = platform::localTime(t.sec);
  return fmt::format("{:02}-{:02} {:02}:{:02}", c.month, c.day, c.hour, c.minute);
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

std::int64_t blockHeight(const history::Session& s, TitleLayout tl) {
  const std::string title = printable(s.DisplayTitle());
  std::string head = truncateByWidth(title, tl.firstW);
  if (head.size() == title.size()) return 1;
  return 1 + static_cast<std::int64_t>(
                 wrappedLineCount(std::string_view(title).substr(head.size()), tl.restW));
}

std::vector<std::string> blockLines(const Model& m, const history::Session& s, bool isCur, int w,
                                    TitleLayout tl) {
  const Style& st = isCur && m.history.FocusPanel == 1 ? SelStyle : NormStyle;
  auto pieces = titlePieces(printable(s.DisplayTitle()), tl);
  std::vector<std::string> out;
  out.reserve(pieces.size());
  out.push_back(st.Render(fit(fmt::format(" {}{}{} {}", isCur ? "▸ " : "  ", timeText(s.StartTime),
                                          isFavorite(m, s) ? "★" : " ", pieces[0]),
                              w)));
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    out.push_back(st.Render(fit(std::string(17, ' ') + pieces[k], w)));
  }
  return out;
}

// The rows of the session list, by the same rule as `currentSessions`, but
// without copying the list: on "全部" a frame must not touch every one of
// tens of thousands of sessions just to draw the few on screen.
class SessionRows {
 public:
  explicit SessionRows(const Model& m) {
    const auto& projects = m.history.Projects;
    const std::int64_t dir = m.history.DirCursor;
    const auto p = static_cast<std::int64_t>(projects.size());
    if (dir == 0) {
      projects_ = &projects;
      starts_.reserve(projects.size());
      for (const auto& pd : projects) {
        starts_.push_back(size_);
        size_ += static_cast<std::int64_t>(pd->Sessions.size());
      }
    } else if (dir >= 2 && dir - 2 < p) {
      list_ = &projects[static_cast<std::size_t>(dir - 2)]->Sessions;
      size_ = static_cast<std::int64_t>(list_->size());
    } else if (dir == 1) {
      owned_ = currentSessions(m);
      list_ = &owned_;
      size_ = static_cast<std::int64_t>(owned_.size());
    }
  }

  std::int64_t size() const { return size_; }

  const history::Session& at(std::int64_t i) const {
    if (list_) return *(*list_)[static_cast<std::size_t>(i)];
    // The last project whose first row is at or before `i` (empty projects
    // share their first row with the next one).
    auto it = std::upper_bound(starts_.begin(), starts_.end(), i) - 1;
    std::size_t p = static_cast<std::size_t>(it - starts_.begin());
    return *(*projects_)[p]->Sessions[static_cast<std::size_t>(i - *it)];
  }

 private:
  const std::vector<history::ProjectPtr>* projects_ = nullptr;
  std::vector<std::int64_t> starts_;
  const std::vector<history::SessionPtr>* list_ = nullptr;
  std::vector<history::SessionPtr> owned_;
  std::int64_t size_ = 0;
};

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

}  // namespace

ColumnLines dirColumn(const Model& m, int w, int listH) {
  const auto& projects = m.history.Projects;
  const auto p = static_cast<std::int64_t>(projects.size());
  const std::int64_t cur = m.history.DirCursor;
  const bool focused = m.history.FocusPanel == 0;

  ColumnLines col;
  Window win = viewport(cur, p + 3, listH);
  for (std::int64_t r = win.start; r < win.end; ++r) {
    if (r == p + 2) {
      // A separator line, then the entry itself as the last line.
      renderNavEntry(col.lines, std::max(0, w), "工作空间", Accent, cur == p + 2, focused);
      col.rows.resize(col.lines.size());
      col.rows.back() = r;
      continue;
    }
    std::string name;
    std::size_t count = 0;
    if (r == 0) {
      name = "全部";
      for (const auto& pd : projects) count += pd->Sessions.size();
    } else if (r == 1) {
      name = "★ 收藏";
      count = favoriteCount(m);
    } else {
      const auto& pd = projects[static_cast<std::size_t>(r - 2)];
      name = printable(pd->DirShort);
      count = pd->Sessions.size();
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
  const SessionRows sessions(m);
  ColumnLines col;
  if (sessions.size() == 0) {
    col.add(SubtitleStyle.Render(fit("  no sessions", w)), std::nullopt);
    return col;
  }

  const std::int64_t n = sessions.size();
  const std::int64_t cursor = m.history.SessCursor;
  const TitleLayout tl = titleLayout(w);
  auto height = [&](std::int64_t i) { return blockHeight(sessions.at(i), tl); };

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
      auto block = blockLines(m, sessions.at(i), i == cursor, w, tl);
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

std::vector<std::string> detailColumnLines(Model& m, int w, int listH) {
  history::SessionPtr s = currentSession(m);
  if (!s) return {Style().Foreground(Dim).Render(fit(" ← select to view", w))};

  const bool fav = isFavorite(m, *s);
  const std::string sep = separator(w);
  std::vector<std::string> lines;
  lines.push_back(DetailTitle.Render(fit((fav ? "★ " : " ") + printable(s->DisplayTitle()), w)));
  lines.push_back(sep);
  const std::pair<const char*, std::string> rows[] = {
      {"dir", printable(s->Cwd)},
      {"time", timeText(s->StartTime) + " ~ " + clockText(s->EndTime)},
      {"msgs", fmt::format("{}", s->MsgCount)},
      {"fav", fav ? "★" : "-"},
  };
  for (const auto& [key, value] : rows) {
    lines.push_back(NormStyle.Render(fit(fmt::format("  {:<4} {}", key, value), w)));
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
  lines.push_back(Style().Foreground(Dim).Render(fit("  [Enter]resume  [v]view", w)));
  if (static_cast<int>(lines.size()) > listH)
    lines.resize(static_cast<std::size_t>(std::max(0, listH)));
  return lines;
}

std::optional<Body> historyBody(Model& m) {
  const HistoryState& h = m.history;
  if ((!h.Loaded && !h.Scanning) || h.Projects.empty()) return std::nullopt;

  const BodyLayout layout = historyLayout(m.width, m.height);
  const auto& [dirBox, sessBox, detailBox] = layout.boxes;
  const int listH = layout.listH;
  ColumnLines dirs = dirColumn(m, dirBox.contentWidth(), listH);
  ColumnLines sess = sessColumn(m, sessBox.contentWidth(), listH);
  ColumnLines detail;  // after the session column: it clamps the session cursor
  for (auto& line : detailColumnLines(m, detailBox.contentWidth(), listH))
    detail.add(std::move(line), std::nullopt);

  Body body;
  body.panels = {
      BodyPanel{dirBox, "dirs", std::move(dirs), BgPanel, ListColumn::Dirs},
      BodyPanel{sessBox, "sessions", std::move(sess), BgPanel, ListColumn::Sessions},
      BodyPanel{detailBox, "detail", std::move(detail), BgPanel, std::nullopt},
  };
  body.maxRows = bodyMaxRows(body.panels, listH);
  return body;
}

std::string renderHistory(Model& m) {
  const HistoryState& h = m.history;
  if (!h.Loaded && !h.Scanning) return ScanningStyle.Render("  press Tab to load sessions...");
  if (h.Projects.empty()) {
    return h.Scanning ? ScanningStyle.Render("  scanning sessions...")
                      : SubtitleStyle.Render("  no sessions found");
  }
  // The focus shows only in the rows: every border is drawn in BgPanel.
  return drawBody(*historyBody(m));
}

}  // namespace korvel::app
