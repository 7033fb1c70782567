#pragma once
// The session reader: one session's conversation on the whole screen, opened
// from the history tab ("v") and closed back to it (q, esc) with the tab's
// cursors, focus and scroll as they were, since the tab's state is not
// touched while the reader is open.
//
// The conversation is a sequence of items: item 0 is the header, item i + 1
// is line i of the session file. An item is drawn as rows (a record left out
// of the conversation, or one that cannot be read, as none). Rows are laid
// out only for the items the screen, a move or a search reaches, and only a
// bounded number of items keep theirs, so a session of hundreds of
// megabytes costs its line index and a few screens of rows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/usage_view.h"
#include "history/match.h"
#include "history/session.h"
#include "history/transcript.h"
#include "tui/program.h"

namespace korvel::app {

class Model;

// What a row shows; the view picks its style by this.
enum class ReaderRowKind {
  Title,           // header: the session's title
  Field,           // header: directory, times, counts
  Rule,            // the line under the header
  Blank,           // space before a message or a divider
  UserLabel,       // "you" and the message's local time
  AssistantLabel,  // "claude" and the reply's local time
  Text,            // a line of a message
  Code,            // a line of a code block in a message (fences included)
  Tool,            // a tool call: the tool and its main argument
  Result,          // a tool result's folded line, with its size
  ResultText,      // a line of an unfolded tool result
  Divider,         // a summary or compaction record
  Skipped,         // a record too long to show
};

struct ReaderRow {
  ReaderRowKind kind = ReaderRowKind::Text;
  std::string text;  // printable, at most the reader's width in cells
  std::vector<history::MatchRange> hits;  // byte ranges of the query's words in `text`
  bool hit = false;                       // every word of the query is in `text`
  std::optional<int> entry;               // the decoded entry it belongs to, if any
};

// A row of the conversation: the item, and the row among the item's rows.
struct ReaderPos {
  std::size_t item = 0;
  std::size_t row = 0;
  friend auto operator<=>(const ReaderPos&, const ReaderPos&) = default;
};

struct ReaderState {
  history::SessionPtr session;
  // What the session's replies used, as its header shows it: none until the
  // index refresh has counted it.
  std::optional<UsageTotals> usage;
  std::shared_ptr<history::Transcript> file;  // shared: the model is copied by value
  int width = 80;   // columns of the conversation
  int height = 20;  // rows of the conversation

  ReaderPos top;     // the first row on screen
  ReaderPos cursor;  // the row Enter acts on

  // Tool results unfolded, as (item, entry).
  std::set<std::pair<std::size_t, int>> unfolded;

  // The search in force (highlighted, stepped through with n and N) and the
  // query line while "/" is being typed.
  std::string queryText;
  history::Query query;
  bool typing = false;
  std::string typed;
  // The query line opened on the search in force: its text is offered,
  // selected; a character typed replaces it, Backspace edits it.
  bool offered = false;

  // Every row with a hit in the items before `countedItems`, in order, for
  // the header's "hit 3/17". The count goes through the items in pieces
  // (see `finding`) from the first one on, whenever the rows are laid out
  // anew (a new query or width); it is over once it reaches the last item.
  std::vector<ReaderPos> hitRows;
  std::size_t countedItems = 0;
  // What each item's rows at `width` for `query` hold, learnt wherever an
  // item is laid out (the screen, the search, the count): the search and
  // the count pass over an item known to hold no hit without laying it out
  // again. Indexed by item; items past its end are not known yet.
  enum class ItemHits : std::uint8_t { Unknown, None, Some };
  std::vector<ItemHits> itemHits;

  // One line for the status area (the outcome of the last key); empty: the keys' help.
  std::string message;

  // Lines that are not JSON or are records of an unknown kind, counted over
  // the whole file on a worker; unknown until its answer arrives.
  std::optional<std::int64_t> unreadable;
  std::shared_ptr<std::atomic<bool>> stopCount;  // set when the reader closes
  std::uint64_t serial = 0;                      // tells this reader's count from an older one's

  // A search for the query under way (setQuery, stepHit): it goes through
  // the rows in pieces of a few milliseconds, each its own turn of the
  // loop, so that a key never waits for the whole file. The count of hits
  // goes on in the same pieces once no search is under way.
  struct Find {
    int dir = +1;
    bool first = false;    // setQuery's: the cursor's own row counts, then from the top
    bool checkAt = false;  // `at` itself is yet to be looked at
    bool wrapped = false;  // gone around the end
    ReaderPos at;          // where it has got to
    ReaderPos from;        // the cursor when it began
  };
  std::optional<Find> finding;
  std::chrono::microseconds findSlice{2000};  // the time one piece may take (a test's: 0, one row)
  // The piece of work asked for (ReaderFindMsg) and not come yet: 0 when
  // none is. A piece of another serial is a late one and does nothing.
  std::uint64_t pieceSerial = 0;

  // Rows of the items laid out at `width` for `query`.
  std::map<std::size_t, std::vector<ReaderRow>> rows;
  // The first item of the last screen, once known: the items from there on
  // stay laid out, since every move down measures against them.
  std::optional<std::size_t> tailFrom;
};

// The next piece of the reader's work: its search (ReaderState::finding),
// then the count of its hits.
struct ReaderFindMsg {
  std::uint64_t serial = 0;
};

// The answer of the count of unreadable lines.
struct ReaderCountMsg {
  std::uint64_t serial = 0;
  std::int64_t unreadable = 0;
};

// Items kept laid out at most (the screen's own are never dropped).
inline constexpr std::size_t kReaderKeptItems = 512;

// ---- opening and closing --------------------------------------------------

// Opens `session` (its file) in the model's reader, sized for the model's
// terminal, at the first row, with `query` (may be empty) in force: with
// hits, the reader opens at the first. Returns the count of unreadable lines
// as a command. A file that cannot be opened opens nothing: the message goes
// to the history tab's status line.
tui::Cmd openReader(Model& m, const history::SessionPtr& session, const std::string& query = {});
// Closes the reader (stopping its count); the history tab shows again.
void closeReader(Model& m);

// ---- the reader's state ---------------------------------------------------

// The terminal's size; the conversation takes all but the top and bottom rows.
void resizeReader(ReaderState& r, int termWidth, int termHeight);
std::size_t itemCount(const ReaderState& r);
// The rows of `item` at the reader's width, laid out when needed.
const std::vector<ReaderRow>& itemRows(ReaderState& r, std::size_t item);
// The row after / before `p` (false at the ends, `p` unchanged).
bool nextRow(ReaderState& r, ReaderPos& p);
bool prevRow(ReaderState& r, ReaderPos& p);
// The last row of the conversation.
ReaderPos lastRow(ReaderState& r);
// The top of the last screen: at or past it, the end is on screen.
ReaderPos lastScreenTop(ReaderState& r);
// The rows on screen, from `top`, at most `height`.
std::vector<std::pair<ReaderPos, ReaderRow>> screenRows(ReaderState& r);

// Moves: by rows (negative up), by screens, to the ends, to the previous or
// next user message. The cursor stays on screen and the screen stays full
// where the conversation is long enough.
void moveLines(ReaderState& r, int n);
void movePages(ReaderState& r, int n);
void moveHome(ReaderState& r);
void moveEnd(ReaderState& r);
void moveToUserMessage(ReaderState& r, int dir);

// Puts `query` in force and goes to its first hit at or after the cursor
// (then from the top). An empty query clears the search.
// The search goes as far as `r.findSlice` allows at once; where that is
// not the end, `r.finding` holds where it got to and the next pieces go on
// with it (true is returned). The count of hits starts again from the top.
bool setQuery(ReaderState& r, const std::string& query);
// The next (dir +1) or previous (-1) hit from the cursor, wrapping at the
// ends with a message; a message, and no move, when there is none. In
// pieces, as setQuery.
bool stepHit(ReaderState& r, int dir);
// One more piece of the reader's work, of at most `r.findSlice`: the search
// under way, then with what is left the count of hits. True while there is
// still work.
bool continueFind(ReaderState& r);
// Whether every hit of the query in force is counted (true with no query).
bool hitsCounted(const ReaderState& r);
// The command that brings the next piece (ReaderFindMsg), when there is
// work and no piece is asked for yet; none otherwise. The model asks for it
// after every message while the reader is open.
tui::Cmd readerFindCmd(ReaderState& r);
// The model's handling of ReaderFindMsg: the next piece, when it is the
// one asked for.
void handleReaderFind(Model& m, const ReaderFindMsg& msg);
// Which hit the cursor stands on (1-based; 0 when on none) and how many
// rows of the conversation hold one. While the count is not over, `total`
// is the hits counted so far (and the cursor's own, when it stands on a hit
// the count has not reached: `index` is then 0 and `onHit` true).
struct HitPlace {
  std::size_t index = 0;
  std::size_t total = 0;
  bool counting = false;
  bool onHit = false;
};
HitPlace hitPlace(ReaderState& r);
// Enter on a tool result: folds or unfolds it. False when the cursor is on no result.
bool toggleFold(ReaderState& r);

// The file compared with its index (see Transcript::refresh): the state
// after a key, so a file that went away shows its message.
history::TranscriptState checkFile(ReaderState& r);

// Every key while the reader is open.
tui::Cmd handleReaderKey(Model& m, const std::string& key);

// The mouse while the reader is open: the wheel moves three rows.
tui::Cmd handleReaderMouse(Model& m, const tui::MouseMsg& mouse);

// The count of unreadable lines of `r`'s file, on a worker.
tui::Cmd countUnreadableCmd(const ReaderState& r);

// ---- drawing (view_reader.cpp) -------------------------------------------

// The whole screen while the reader is open: a top bar (the session's title
// and how far in the screen is), the conversation, and the status line (the
// query being typed, the last key's message, or the keys). Lays out the
// items on screen when they are not yet.
std::string renderReader(Model& m);

}  // namespace korvel::app
