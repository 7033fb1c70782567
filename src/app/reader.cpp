#include "app/reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/launch.h"
#include "app/layout.h"
#include "app/model.h"
#include "history/record.h"
#include "platform/clock.h"

namespace korvel::app {

namespace {

using history::EntryKind;
using history::TranscriptState;

constexpr int kMessageIndent = 2;  // message text, under its label
constexpr int kToolIndent = 2;     // tool calls and results
constexpr int kResultIndent = 4;   // lines of an unfolded result

// Month-day hour:minute in the local zone.
std::string localStamp(const history::Instant& t) {
  // Empty rather than a placeholder: recordRows then leaves the time off the message's label.
  if (t.isZero()) return {};
  platform::CivilTime c = platform::localTime(t.sec);
  return fmt::format("{:02}-{:02} {:02}:{:02}", c.month, c.day, c.hour, c.minute);
}

// With the year, and "-" for a zero time, so the header's "start ~ end" has something on both
// sides.
std::string fullStamp(const history::Instant& t) {
  if (t.isZero()) return "-";
  platform::CivilTime c = platform::localTime(t.sec);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

// MB is the largest unit. 1023 gives "1023 B", 1536 gives "1.5 KB", and 3 GB gives "3072.0 MB".
std::string sizeText(std::size_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024 * 1024));
}

// A line of text from the file as it may be shown: tabs as blanks, escape
// sequences and control characters gone.
std::string cleanLine(std::string_view line) {
  std::string expanded;
  expanded.reserve(line.size());
  for (char c : line) {
    // Four blanks per tab whatever column it stands in; there are no tab stops.
    if (c == '\t')
      expanded += "    ";
    else
      expanded += c;
  }
  return printable(expanded);
}

// `line` broken into pieces of at most `w` cells, at the last blank of a
// piece where there is one, else at any character. Blanks at a break are
// left out. Never empty: an empty line is one empty piece.
std::vector<std::string> wrapWords(std::string_view line, int w) {
  // With w = 9, "one two three" fits up to the "t" of "three"; the last blank seen is at 7, so the
  // pieces are "one two" and "three".
  std::vector<std::string> out;
  w = std::max(1, w);
  std::size_t start = 0;
  while (start < line.size()) {
    int cells = 0;
    std::size_t i = start, lastBlank = std::string_view::npos;
    while (i < line.size()) {
      std::size_t at = i;
      int cw = tui::widthAt(line, at);
      // widthAt also moves `at` past the character, so `i` stays on character boundaries and a cut
      // never splits one.
      if (cells + cw > w) break;
      if (line[i] == ' ') lastBlank = i;
      cells += cw;
      i = at;
    }
    if (i >= line.size()) {
      out.emplace_back(line.substr(start));
      break;
    }
    std::size_t cut = i;
    // A blank at `start` itself is no place to cut: the piece would be empty and the loop would
    // not advance.
    if (lastBlank != std::string_view::npos && lastBlank > start) cut = lastBlank;
    if (cut == start) {
      // Not even one character fits: take it anyway, so the loop moves on.
      std::size_t at = start;
      tui::widthAt(line, at);
      cut = at;
    }
    out.emplace_back(line.substr(start, cut - start));
    // The blanks at the break are skipped here; if nothing else is left, the loop ends without an
    // extra empty piece.
    start = cut;
    while (start < line.size() && line[start] == ' ') ++start;
  }
  // addText relies on this: an empty line inside a message still gets its own row.
  if (out.empty()) out.emplace_back();
  return out;
}

// `text` without the blank lines (and the blanks) at its start and end;
// the first line's own indentation is kept.
std::string_view trimBlankLines(std::string_view text) {
  // For "\n\n  a\n" the last visible character is at 4 and the newline before its line at 1, so
  // the result is "  a" with its two blanks.
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos) return {};
  text = text.substr(0, last + 1);
  // Cannot fail: the search above has already found a visible character.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const std::size_t lineStart = text.rfind('\n', first);
  return text.substr(lineStart == std::string_view::npos ? 0 : lineStart + 1);
}

// Rows of the other kinds get no match ranges and never count as hits, so a search passes over the
// header, the message labels and the folded result lines.
bool searchable(ReaderRowKind k) {
  switch (k) {
    case ReaderRowKind::Text:
    case ReaderRowKind::Code:
    case ReaderRowKind::Tool:
    case ReaderRowKind::ResultText:
    case ReaderRowKind::Divider:
      return true;
    default:
      return false;
  }
}

// Appends rows to a vector owned by the caller, cut to the reader's width and matched against its
// query. It holds references only, so the state and the vector must outlive it.
class RowBuilder {
 public:
  RowBuilder(const ReaderState& r, std::vector<ReaderRow>& out) : r_(r), out_(out) {}

  void add(ReaderRowKind kind, std::string text, std::optional<int> entry) {
    ReaderRow row;
    row.kind = kind;
    // Cut before matching: the hit ranges are byte offsets into the text as shown, and a word lost
    // to the cut does not count.
    row.text = truncateByWidth(text, r_.width);
    row.entry = entry;
    if (!r_.query.empty() && searchable(kind)) {
      row.hits = history::matchRanges(row.text, r_.query);
      // The ranges mark single words for highlighting; `hit` asks for all of them. A row with one
      // of two words is highlighted, but the search does not stop there.
      row.hit = !row.hits.empty() && history::matchesFolded(history::foldCase(row.text), r_.query);
    }
    out_.push_back(std::move(row));
  }

  // Each line of `text` wrapped after `indent` blanks; lines inside ```
  // fences (and the fences) as code when `code` is asked for.
  void addText(ReaderRowKind kind, std::string_view text, int indent, int entry, bool code) {
    // The pad goes before every wrapped piece, and the wrapping width is smaller by the same
    // amount, so padded pieces still fit the width.
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    bool inCode = false;
    std::size_t at = 0;
    for (;;) {
      std::size_t nl = text.find('\n', at);
      std::string_view raw = text.substr(at, nl == std::string_view::npos ? text.npos : nl - at);
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      const std::string line = cleanLine(raw);
      // Tested on the cleaned line, so an indented fence counts, as does one with a language after
      // it. A fence that is never closed leaves the rest of the text as code.
      bool fence = code && line.find_first_not_of(' ') != std::string::npos &&
                   std::string_view(line).substr(line.find_first_not_of(' ')).starts_with("```");
      ReaderRowKind k = (inCode || fence) ? ReaderRowKind::Code : kind;
      for (auto& piece : wrapWords(line, r_.width - indent)) add(k, pad + piece, entry);
      // Switched only after the fence's own rows are added. The opening fence is code through
      // `fence`, the closing one through `inCode` as well.
      if (fence) inCode = !inCode;
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
  }

 private:
  const ReaderState& r_;
  std::vector<ReaderRow>& out_;
};

// Always gives rows, whatever the file holds. Walks over the conversation count on that: lastRow
// has a row to return even when no record is shown. The rows carry no entry, since they belong to
// no record.
std::vector<ReaderRow> headerRows(const ReaderState& r) {
  std::vector<ReaderRow> out;
  RowBuilder b(r, out);
  const history::Session& s = *r.session;
  b.add(ReaderRowKind::Title, " " + printable(s.DisplayTitle()), std::nullopt);
  b.add(ReaderRowKind::Field, "  dir    " + printable(s.Cwd), std::nullopt);
  b.add(ReaderRowKind::Field,
        "  time   " + fullStamp(s.StartTime) + " ~ " + fullStamp(s.LastActivity()), std::nullopt);
  std::string counts = fmt::format("  msgs   {}", s.MsgCount);
  // Three cases: no answer yet, a count to show, and zero, which adds nothing to the line.
  if (!r.unreadable) {
    counts += " · counting unreadable lines...";
  } else if (*r.unreadable == 1) {
    counts += " · 1 line unreadable";
  } else if (*r.unreadable > 1) {
    counts += fmt::format(" · {} lines unreadable", *r.unreadable);
  }
  b.add(ReaderRowKind::Field, counts, std::nullopt);
  if (r.usage) {
    const history::TokenCounts& t = r.usage->tokens;
    std::string tokens = fmt::format("  tokens in {} · out {} · cache write {} · cache read {} · cost {} API-equivalent",
                                     groupedCount(t.input), groupedCount(t.output), groupedCount(t.cacheWrite()),
                                     groupedCount(t.cacheRead), costText(*r.usage));
    if (r.usage->uncounted) tokens += " · some records could not be counted";
    b.add(ReaderRowKind::Field, tokens, std::nullopt);
  }
  b.add(ReaderRowKind::Field, "  [Enter]resume", std::nullopt);
  b.add(ReaderRowKind::Rule, repeatText("─", r.width), std::nullopt);
  return out;
}

// `line` counts from 0 in the file, so its item is `line + 1`. An empty result is normal and means
// the record is not shown; nextRow and prevRow step over such items.
std::vector<ReaderRow> recordRows(ReaderState& r, std::size_t line) {
  std::vector<ReaderRow> out;
  RowBuilder b(r, out);
  std::string text;
  if (!r.file->readLine(line, text)) {
    // Only a line over the length limit in a file that is still readable gets a placeholder row.
    // Any other failed read gives no rows.
    if (r.file->state() == TranscriptState::Readable &&
        r.file->lineBytes(line) > history::Transcript::kMaxLineBytes) {
      b.add(ReaderRowKind::Skipped,
            fmt::format("  · a record of {} left out: too long to show",
                        sizeText(static_cast<std::size_t>(r.file->lineBytes(line)))),
            std::nullopt);
    }
    return out;
  }
  const history::DecodedLine d = history::decodeLine(text);
  if (d.status != history::LineStatus::Entries) return out;
  const std::string when = localStamp(d.time);
  for (std::size_t k = 0; k < d.entries.size(); ++k) {
    const history::Entry& e = d.entries[k];
    // The entry's index in its record goes with every row; toggleFold uses it to tell apart
    // several results in one record.
    const int entry = static_cast<int>(k);
    switch (e.kind) {
      case EntryKind::User:
      case EntryKind::Assistant: {
        const std::string_view body = trimBlankLines(e.text);
        if (body.empty()) break;  // claude's replies sometimes start with an empty block
        const bool user = e.kind == EntryKind::User;
        b.add(ReaderRowKind::Blank, "", entry);
        std::string label = user ? "▍you" : "▍claude";
        if (!when.empty()) label += "  " + when;
        b.add(user ? ReaderRowKind::UserLabel : ReaderRowKind::AssistantLabel, label, entry);
        b.addText(ReaderRowKind::Text, body, kMessageIndent, entry, true);
        break;
      }
      case EntryKind::ToolCall: {
        // A call takes a single row: a long argument is cut at the width by add, not wrapped.
        std::string arg = printable(history::cleanText(e.text));
        b.add(ReaderRowKind::Tool,
              std::string(kToolIndent, ' ') + "⚙ " + printable(e.tool) +
                  (arg.empty() ? "" : "  " + arg),
              entry);
        break;
      }
      case EntryKind::ToolResult: {
        // The key is (item, entry), hence `line + 1`; toggleFold builds the same pair from the
        // cursor's item.
        const bool open = r.unfolded.count({line + 1, entry}) > 0;
        b.add(ReaderRowKind::Result,
              fmt::format("{}{} result · {}", std::string(kToolIndent, ' '), open ? "▾" : "▸",
                          sizeText(e.size)),
              entry);
        // No code fences here: every line stays ResultText, the kind by which toggleFold knows a
        // row of an open result.
        if (open)
          b.addText(ReaderRowKind::ResultText, trimBlankLines(e.text), kResultIndent, entry, false);
        break;
      }
      case EntryKind::Divider: {
        b.add(ReaderRowKind::Blank, "", entry);
        const std::string head = "──── ✦ summary ";
        b.add(ReaderRowKind::Divider,
              head + repeatText("─", r.width - tui::stringWidth(head)), entry);
        b.addText(ReaderRowKind::Divider, trimBlankLines(e.text), kMessageIndent, entry, false);
        break;
      }
    }
  }
  return out;
}

// Drops laid-out items far from the screen and the cursor once there are
// more than kReaderKeptItems, keeping `keep` too.
void trimRows(ReaderState& r, std::size_t keep) {
  // Below the limit nothing is dropped, so most calls end here.
  if (r.rows.size() < kReaderKeptItems) return;
  const std::size_t lo = std::min(r.top.item, r.cursor.item);
  const std::size_t hi = std::max(r.top.item, r.cursor.item) + static_cast<std::size_t>(r.height);
  // With 512 items kept the margin is 128. For top 1000, cursor 1005 and height 40, items 872 to
  // 1173 stay.
  const std::size_t margin = kReaderKeptItems / 4;
  for (auto it = r.rows.begin(); it != r.rows.end();) {
    const std::size_t i = it->first;
    // The margin is added to `i` rather than taken from `lo`: the numbers are unsigned and would
    // wrap near the start. The header and the items of the last screen stay too, as moves come
    // back to them.
    const bool near =
        (i + margin >= lo && i <= hi + margin) || i == 0 || i == keep || (r.tailFrom && i >= *r.tailFrom);
    it = near ? std::next(it) : r.rows.erase(it);
  }
}

// `p` moved back `n` rows, as far as the first.
ReaderPos backRows(ReaderState& r, ReaderPos p, int n) {
  for (int k = 0; k < n && prevRow(r, p); ++k) {
  }
  return p;
}

// The counterpart of backRows towards the end; it stops at the last row when there are fewer than
// `n`.
ReaderPos forwardRows(ReaderState& r, ReaderPos p, int n) {
  for (int k = 0; k < n && nextRow(r, p); ++k) {
  }
  return p;
}

// The first row of the last screen; its items are kept laid out from now on.
ReaderPos lastTop(ReaderState& r) {
  // One less than the height because the last row takes a line itself: with 20 lines, 19 rows
  // back. A shorter conversation gives its first row.
  ReaderPos p = backRows(r, lastRow(r), r.height - 1);
  r.tailFrom = p.item;
  return p;
}

// The cursor on screen: the screen moves as little as it must.
void follow(ReaderState& r) {
  if (r.cursor < r.top) {
    r.top = r.cursor;
    return;
  }
  // Walks down from the top to the screen's bottom line. Meeting the cursor, or the end of the
  // conversation, means there is nothing to move.
  ReaderPos p = r.top;
  for (int k = 0; k < r.height - 1; ++k) {
    if (p == r.cursor) return;
    if (!nextRow(r, p)) return;
  }
  // The cursor is below the screen and becomes its bottom line.
  if (p < r.cursor) r.top = backRows(r, r.cursor, r.height - 1);
}

// The cursor to `p`, the screen moved only when `p` is off it, then with a
// third of a screen above `p`.
void reveal(ReaderState& r, ReaderPos p) {
  r.cursor = p;
  bool onScreen = false;
  if (!(p < r.top)) {
    ReaderPos q = r.top;
    for (int k = 0; k < r.height; ++k) {
      if (q == p) {
        onScreen = true;
        break;
      }
      if (!nextRow(r, q)) break;
    }
  }
  if (onScreen) return;
  // With a height of 21, seven rows stay above `p`. Near the end this could leave empty lines at
  // the bottom, so the top is then held at the last full screen.
  r.top = backRows(r, p, r.height / 3);
  ReaderPos limit = lastTop(r);
  if (limit < r.top) r.top = limit;
}

// `p` must be an existing row: the index is not checked.
bool hasHit(ReaderState& r, const ReaderPos& p) { return itemRows(r, p.item)[p.row].hit; }

using ItemHits = ReaderState::ItemHits;

bool knownWithoutHits(const ReaderState& r, std::size_t item) {
  return item < r.itemHits.size() && r.itemHits[item] == ItemHits::None;
}

void noteHits(ReaderState& r, std::size_t item, const std::vector<ReaderRow>& rows) {
  if (r.query.empty()) return;
  if (r.itemHits.size() <= item)
    r.itemHits.resize(std::max(item + 1, itemCount(r)), ItemHits::Unknown);
  const bool any =
      std::any_of(rows.begin(), rows.end(), [](const ReaderRow& row) { return row.hit; });
  r.itemHits[item] = any ? ItemHits::Some : ItemHits::None;
}

// The count forgets the items from `item` on: it counts them again.
void recountFrom(ReaderState& r, std::size_t item) {
  if (r.itemHits.size() > item) r.itemHits.resize(item);
  if (r.countedItems <= item) return;
  r.hitRows.erase(std::lower_bound(r.hitRows.begin(), r.hitRows.end(), ReaderPos{item, 0}),
                  r.hitRows.end());
  r.countedItems = item;
}

// The rows of `item`, without keeping them: those laid out already, or
// `scratch` laid out now.
const std::vector<ReaderRow>& rowsOnce(ReaderState& r, std::size_t item,
                                       std::vector<ReaderRow>& scratch) {
  if (auto it = r.rows.find(item); it != r.rows.end()) return it->second;
  scratch = item == 0 ? headerRows(r) : recordRows(r, item - 1);
  noteHits(r, item, scratch);
  return scratch;
}

void layoutAgain(ReaderState& r) {
  r.rows.clear();
  r.tailFrom.reset();
  // Every hit is counted again, from the top.
  r.hitRows.clear();
  r.countedItems = 0;
  r.itemHits.clear();
  // Positions keep their rows where they can; a row past an item's end
  // goes to the item's last row.
  for (ReaderPos* p : {&r.top, &r.cursor}) {
    if (p->item >= itemCount(r)) *p = lastRow(r);
    const auto& rows = itemRows(r, p->item);
    if (rows.empty()) {
      if (!nextRow(r, *p) && !prevRow(r, *p)) *p = {};
    } else if (p->row >= rows.size()) {
      p->row = rows.size() - 1;
    }
  }
  follow(r);
}

}  // namespace

std::size_t itemCount(const ReaderState& r) { return r.file ? r.file->lineCount() + 1 : 1; }

const std::vector<ReaderRow>& itemRows(ReaderState& r, std::size_t item) {
  if (auto it = r.rows.find(item); it != r.rows.end()) return it->second;
  trimRows(r, item);
  auto rows = item == 0 ? headerRows(r) : recordRows(r, item - 1);
  noteHits(r, item, rows);
  return r.rows.emplace(item, std::move(rows)).first->second;
}

bool nextRow(ReaderState& r, ReaderPos& p) {
  if (p.row + 1 < itemRows(r, p.item).size()) {
    ++p.row;
    return true;
  }
  // Runs over items without rows, laying out each one on the way; a long stretch of hidden records
  // is read in one call.
  for (std::size_t i = p.item + 1; i < itemCount(r); ++i) {
    if (!itemRows(r, i).empty()) {
      p = {i, 0};
      return true;
    }
  }
  return false;
}

bool prevRow(ReaderState& r, ReaderPos& p) {
  if (p.row > 0) {
    --p.row;
    return true;
  }
  // Tests before it decrements: the body sees p.item - 1 down to 0, and the unsigned index is
  // never used below zero.
  for (std::size_t i = p.item; i-- > 0;) {
    const auto& rows = itemRows(r, i);
    if (!rows.empty()) {
      p = {i, rows.size() - 1};
      return true;
    }
  }
  return false;
}

ReaderPos lastRow(ReaderState& r) {
  for (std::size_t i = itemCount(r); i-- > 0;) {
    const auto& rows = itemRows(r, i);
    if (!rows.empty()) return {i, rows.size() - 1};
  }
  return {};
}

// The rows are copied, since nextRow may drop an item from the cache while the list is being
// built.
std::vector<std::pair<ReaderPos, ReaderRow>> screenRows(ReaderState& r) {
  std::vector<std::pair<ReaderPos, ReaderRow>> out;
  ReaderPos p = r.top;
  for (int k = 0; k < r.height; ++k) {
    const auto& rows = itemRows(r, p.item);
    if (p.row >= rows.size()) break;
    out.emplace_back(p, rows[p.row]);
    if (!nextRow(r, p)) break;
  }
  return out;
}

void resizeReader(ReaderState& r, int termWidth, int termHeight) {
  const int w = std::max(10, termWidth);
  const int h = std::max(1, termHeight - 2);
  if (w == r.width && h == r.height) return;
  // Wrapping depends on the width alone. A new height keeps the rows and only brings the cursor
  // back on screen.
  const bool relayout = w != r.width;
  r.width = w;
  r.height = h;
  if (relayout) {
    if (r.finding) {  // its place is in rows that are no more
      r.finding.reset();
      r.message.clear();
    }
    layoutAgain(r);
  } else {
    follow(r);
  }
}

// The sign of `n` picks the loop that runs; either one stops early at the end of the conversation.
void moveLines(ReaderState& r, int n) {
  for (; n > 0 && nextRow(r, r.cursor); --n) {
  }
  for (; n < 0 && prevRow(r, r.cursor); ++n) {
  }
  follow(r);
}

void movePages(ReaderState& r, int n) {
  if (n > 0) {
    // Top and cursor move by the same number of rows, so the cursor keeps its line on the screen.
    // Near the end only the top is held back and the cursor can go on to the last row.
    r.top = forwardRows(r, r.top, n * r.height);
    r.cursor = forwardRows(r, r.cursor, n * r.height);
    ReaderPos limit = lastTop(r);
    if (limit < r.top) r.top = limit;
  } else if (n < 0) {
    r.top = backRows(r, r.top, -n * r.height);
    r.cursor = backRows(r, r.cursor, -n * r.height);
  }
  follow(r);
}

void moveHome(ReaderState& r) {
  r.top = r.cursor = {};
}

void moveEnd(ReaderState& r) {
  r.cursor = lastRow(r);
  r.top = lastTop(r);
}

void moveToUserMessage(ReaderState& r, int dir) {
  ReaderPos p = r.cursor;
  // Steps before it looks, so a label under the cursor does not count. Going back from inside one
  // of the user's messages lands on that message's own label.
  while (dir > 0 ? nextRow(r, p) : prevRow(r, p)) {
    if (itemRows(r, p.item)[p.row].kind == ReaderRowKind::UserLabel) {
      r.cursor = p;
      r.top = p;
      ReaderPos limit = lastTop(r);
      if (limit < r.top) r.top = limit;
      return;
    }
  }
  r.message = dir > 0 ? "no later message of yours" : "no earlier message of yours";
}

namespace {

// One counter for all readers, so a message left over from an earlier search or a closed reader
// matches no later one. Numbering starts at 1, so 0 belongs to no search.
std::uint64_t nextFindSerial() {
  static std::atomic<std::uint64_t> serials{0};
  return ++serials;
}

void startFind(ReaderState& r, int dir, bool first) {
  ReaderState::Find f;
  f.dir = dir;
  f.first = first;
  f.checkAt = first;
  f.at = f.from = r.cursor;
  r.finding = f;
  r.pieceSerial = 0;  // the pieces asked for before are late ones now
}

// The row after (dir +1) or before (-1) `p`, as nextRow and prevRow, but
// passing over the items known to hold no hit: false at the end.
bool stepTowardHits(ReaderState& r, ReaderPos& p, int dir) {
  if (dir > 0) {
    if (p.row + 1 < itemRows(r, p.item).size()) {
      ++p.row;
      return true;
    }
    for (std::size_t i = p.item + 1; i < itemCount(r); ++i) {
      if (knownWithoutHits(r, i)) continue;
      if (!itemRows(r, i).empty()) {
        p = {i, 0};
        return true;
      }
    }
    return false;
  }
  if (p.row > 0) {
    --p.row;
    return true;
  }
  for (std::size_t i = p.item; i-- > 0;) {
    if (knownWithoutHits(r, i)) continue;
    const auto& rows = itemRows(r, i);
    if (!rows.empty()) {
      p = {i, rows.size() - 1};
      return true;
    }
  }
  return false;
}

// The search under way, up to `until`: true when it is over (found, or
// known to be nowhere). Row by row as the whole search would go, so the
// pieces add up to it exactly, but for the items already known to hold no
// hit, passed over whole. (Passing over the cursor's own on the way back
// round the end leads to the end again, through items found without hits.)
bool findUntil(ReaderState& r, std::chrono::steady_clock::time_point until) {
  ReaderState::Find& f = *r.finding;
  const auto step = [&](ReaderPos& p) { return stepTowardHits(r, p, f.dir); };
  const auto found = [&](ReaderPos p) {
    reveal(r, p);
    return true;
  };
  const auto nowhere = [&] {
    r.message = "not found: " + printable(r.queryText);
    return true;
  };
  for (bool firstTurn = true;; firstTurn = false) {
    if (!firstTurn && std::chrono::steady_clock::now() >= until) return false;
    if (!f.wrapped) {
      if (f.checkAt) {
        f.checkAt = false;
        if (hasHit(r, f.at)) return found(f.at);
        continue;
      }
      if (step(f.at)) {
        if (hasHit(r, f.at)) return found(f.at);
        continue;
      }
      // At the end: on from the other one.
      f.wrapped = true;
      f.at = f.dir > 0 || f.first ? ReaderPos{} : lastRow(r);
      continue;
    }
    if (f.first) {  // from the top up to where it began
      if (!(f.at < f.from)) return nowhere();
      if (hasHit(r, f.at)) return found(f.at);
      if (!step(f.at)) return nowhere();
      continue;
    }
    // Around the end, up to the cursor itself.
    if (hasHit(r, f.at)) {
      if (f.at == f.from) {
        r.message = "the only hit: " + r.queryText;
      } else {
        r.message = f.dir > 0 ? "past the last hit: back at the first"
                              : "before the first hit: on at the last";
      }
      return found(f.at);
    }
    if (f.at == f.from || !step(f.at)) return nowhere();
  }
}

// The count of hits, up to `until` (with `once`, at least one item laid
// out whatever the time): true when it is over. Items laid out for it are
// not kept, so that the screen's stay.
bool countUntil(ReaderState& r, std::chrono::steady_clock::time_point until, bool once) {
  std::vector<ReaderRow> scratch;
  for (unsigned passed = 0; !hitsCounted(r);) {
    const std::size_t item = r.countedItems;
    if (knownWithoutHits(r, item)) {
      ++r.countedItems;
      if (++passed % 256 == 0 && std::chrono::steady_clock::now() >= until) return false;
      continue;
    }
    if (!once && std::chrono::steady_clock::now() >= until) return false;
    once = false;
    const std::vector<ReaderRow>& rows = rowsOnce(r, item, scratch);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (rows[k].hit) r.hitRows.push_back({item, k});
    }
    ++r.countedItems;
  }
  return true;
}

// A piece of the reader's work within one slice: the search under way,
// then the count of hits with the time left (a whole piece for the count
// alone goes at least one item on). True while there is work left.
bool runPiece(ReaderState& r) {
  const auto until = std::chrono::steady_clock::now() + r.findSlice;
  const bool searched = r.finding.has_value();
  if (r.finding) {
    r.message.clear();
    if (findUntil(r, until)) {
      r.finding.reset();
    } else {
      r.message = "searching: " + r.queryText + " …";
    }
  }
  if (!r.finding && !hitsCounted(r)) countUntil(r, until, !searched);
  return r.finding || !hitsCounted(r);
}

}  // namespace

bool setQuery(ReaderState& r, const std::string& query) {
  r.finding.reset();
  r.queryText = query;
  r.query = history::parseQuery(query);
  layoutAgain(r);
  if (r.query.empty()) return false;
  startFind(r, +1, true);
  runPiece(r);
  return r.finding.has_value();
}

bool stepHit(ReaderState& r, int dir) {
  r.finding.reset();
  if (r.query.empty()) {
    r.message = "no search: / to search";
    return false;
  }
  startFind(r, dir, false);
  runPiece(r);
  return r.finding.has_value();
}

bool continueFind(ReaderState& r) { return (r.finding || !hitsCounted(r)) && runPiece(r); }

bool hitsCounted(const ReaderState& r) {
  return r.query.empty() || r.countedItems >= itemCount(r) || !r.file ||
         r.file->state() != TranscriptState::Readable;
}

tui::Cmd readerFindCmd(ReaderState& r) {
  if (r.pieceSerial != 0 || (!r.finding && hitsCounted(r))) return {};
  r.pieceSerial = nextFindSerial();
  return [serial = r.pieceSerial]() -> std::optional<tui::Msg> { return ReaderFindMsg{serial}; };
}

void handleReaderFind(Model& m, const ReaderFindMsg& msg) {
  if (!m.reader || m.reader->pieceSerial != msg.serial) return;
  ReaderState& r = *m.reader;
  r.pieceSerial = 0;
  if (checkFile(r) != TranscriptState::Readable) {
    if (r.finding) {
      r.finding.reset();
      r.message.clear();
    }
    return;
  }
  continueFind(r);
}

bool toggleFold(ReaderState& r) {
  const auto& rows = itemRows(r, r.cursor.item);
  if (r.cursor.row >= rows.size()) return false;
  const ReaderRowKind kind = rows[r.cursor.row].kind;
  if (kind != ReaderRowKind::Result && kind != ReaderRowKind::ResultText) return false;
  if (!rows[r.cursor.row].entry) return false;
  const int entry = *rows[r.cursor.row].entry;
  // On a line of an open result: the cursor goes to the result's own line.
  while (r.cursor.row > 0 && rows[r.cursor.row].kind != ReaderRowKind::Result) --r.cursor.row;
  const std::pair<std::size_t, int> key{r.cursor.item, entry};
  if (r.unfolded.erase(key) == 0) r.unfolded.insert(key);
  const std::size_t item = r.cursor.item;
  r.rows.erase(item);
  if (!r.query.empty() && item < r.itemHits.size()) r.itemHits[item] = ItemHits::Unknown;
  if (r.countedItems > item) {
    // The count keeps its place: this item's hits, at its new rows.
    const auto from = std::lower_bound(r.hitRows.begin(), r.hitRows.end(), ReaderPos{item, 0});
    const auto to = std::lower_bound(from, r.hitRows.end(), ReaderPos{item + 1, 0});
    std::vector<ReaderPos> now;
    const auto& newRows = itemRows(r, item);
    for (std::size_t k = 0; k < newRows.size(); ++k) {
      if (newRows[k].hit) now.push_back({item, k});
    }
    r.hitRows.insert(r.hitRows.erase(from, to), now.begin(), now.end());
  }
  follow(r);
  return true;
}

ReaderPos lastScreenTop(ReaderState& r) { return lastTop(r); }

HitPlace hitPlace(ReaderState& r) {
  if (r.query.empty()) return {};
  HitPlace out;
  out.counting = !hitsCounted(r);
  out.total = r.hitRows.size();
  const auto it = std::lower_bound(r.hitRows.begin(), r.hitRows.end(), r.cursor);
  if (it != r.hitRows.end() && *it == r.cursor) {
    out.index = static_cast<std::size_t>(it - r.hitRows.begin()) + 1;
  } else if (out.counting && r.cursor.item >= r.countedItems) {
    const auto& rows = itemRows(r, r.cursor.item);
    if (r.cursor.row < rows.size() && rows[r.cursor.row].hit) {
      out.onHit = true;
      ++out.total;  // a hit the count has not reached yet
    }
  }
  return out;
}

TranscriptState checkFile(ReaderState& r) {
  if (!r.file) return TranscriptState::Gone;
  const TranscriptState before = r.file->state();
  const std::size_t lines = r.file->lineCount();
  const std::uint64_t bytes = r.file->indexedBytes();
  const TranscriptState now = r.file->refresh();
  // Grown: the last line may have been completed, and the last screen is
  // elsewhere.
  if (now == TranscriptState::Readable && r.file->indexedBytes() != bytes) {
    r.rows.erase(lines);
    r.tailFrom.reset();
    recountFrom(r, lines);  // that line and the new ones after it
  }
  if (before == TranscriptState::Readable && now != TranscriptState::Readable) {
    r.rows.clear();
    r.hitRows.clear();
  }
  return now;
}

tui::Cmd countUnreadableCmd(const ReaderState& r) {
  // Captures copies and a shared stop flag, never the state itself, so the count can outlive the
  // reader it was started for.
  return [path = r.file->path(), upTo = r.file->indexedBytes(), stop = r.stopCount,
          serial = r.serial]() -> std::optional<tui::Msg> {
    std::int64_t bad = 0;
    Error e = history::forEachLine(path, upTo, stop.get(), [&](std::string_view line, bool tooLong) {
      // Lines over the length limit are not counted as unreadable.
      if (!tooLong && history::decodeLine(line).status == history::LineStatus::Unreadable) ++bad;
    });
    if (e || stop->load()) return std::nullopt;
    return ReaderCountMsg{serial, bad};
  };
}

tui::Cmd openReader(Model& m, const history::SessionPtr& session, const std::string& query) {
  if (!session) return {};
  auto file = std::make_shared<history::Transcript>();
  if (Error e = file->open(session->FilePath)) {
    m.launched = StatusMessage::failed("cannot read the session: " + e.message());
    return {};
  }
  static std::uint64_t serials = 0;
  ReaderState r;
  r.session = session;
  if (session->Usage) r.usage = sessionTotals(*session, m.history.Projects, *m.prices);
  r.file = std::move(file);
  r.stopCount = std::make_shared<std::atomic<bool>>(false);
  r.serial = ++serials;
  r.width = 0;  // laid out by the resize below
  resizeReader(r, static_cast<int>(m.width), static_cast<int>(m.height));
  if (!query.empty()) setQuery(r, query);  // the model asks for the rest of the work in pieces
  tui::Cmd count = countUnreadableCmd(r);
  m.reader = std::move(r);
  return count;
}

void closeReader(Model& m) {
  // The flag is set before the state goes; the worker has its own share of it and can still read
  // it afterwards.
  if (m.reader && m.reader->stopCount) m.reader->stopCount->store(true);
  m.reader.reset();
}

tui::Cmd handleReaderKey(Model& m, const std::string& key) {
  ReaderState& r = *m.reader;
  r.message.clear();
  r.finding.reset();  // a key ends a search under way: it moves, or starts another
  if (r.typing) {
    // The offered query goes as soon as something else is typed; Backspace
    // and Enter take it as it is.
    const bool replace = r.offered && key != "enter" && key != "esc" && key != "backspace";
    if (replace) r.typed.clear();
    if (key != "esc") r.offered = false;
    if (key == "enter") {
      r.typing = false;
      setQuery(r, r.typed);
    } else if (key == "esc") {
      r.typing = false;
      r.offered = false;
    } else if (key == "backspace") {
      if (!r.typed.empty()) {
        std::size_t i = r.typed.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(r.typed[i]) & 0xC0) == 0x80) --i;
        r.typed.erase(i);
      }
    } else if (key == "ctrl+u") {
      r.typed.clear();
    } else if (key == "space") {
      r.typed += ' ';
    } else if (key.size() == 1 || static_cast<unsigned char>(key[0]) >= 0x80) {
      r.typed += printable(key);
    }
    return {};
  }
  if (key == "q" || key == "esc") {
    closeReader(m);
    return {};
  }
  if (checkFile(r) != TranscriptState::Readable) return {};
  if (key == "j" || key == "down") {
    moveLines(r, 1);
  } else if (key == "k" || key == "up") {
    moveLines(r, -1);
  } else if (key == "pgdown" || key == "space" || key == "ctrl+f") {
    movePages(r, 1);
  } else if (key == "pgup" || key == "ctrl+b") {
    movePages(r, -1);
  } else if (key == "home" || key == "g") {
    moveHome(r);
  } else if (key == "end" || key == "G") {
    moveEnd(r);
  } else if (key == "left" || key == "[") {
    moveToUserMessage(r, -1);
  } else if (key == "right" || key == "]") {
    moveToUserMessage(r, +1);
  } else if (key == "/") {
    // A new search: the one in force is offered, to be typed over or edited.
    r.typing = true;
    r.typed = r.queryText;
    r.offered = !r.typed.empty();
  } else if (key == "n") {
    stepHit(r, +1);
  } else if (key == "N") {
    stepHit(r, -1);
  } else if (key == "enter") {
    if (r.cursor.item == 0) return resumeAsking(m, *r.session);
    toggleFold(r);
  }
  return {};
}

tui::Cmd handleReaderMouse(Model& m, const tui::MouseMsg& mouse) {
  ReaderState& r = *m.reader;
  // The wheel moves the cursor, so the screen scrolls only once the cursor would leave it.
  if (mouse.action == tui::MouseAction::WheelUp) moveLines(r, -3);
  if (mouse.action == tui::MouseAction::WheelDown) moveLines(r, 3);
  return {};
}

}  // namespace korvel::app
