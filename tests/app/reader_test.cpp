// The session reader: what a session file looks like in it (two real files
// against their expected text, and a table of bad input), moving, searching,
// folding, a file that changes while open, and the way back to the history
// tab exactly as it was.
#include "app/launcher.h"
#include "app/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/model.h"
#include "app/render.h"
#include "history/scan.h"
#include "history/transcript.h"
#include "model_fixture.h"
#include "tui/width.h"
#include "view_fixture.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using testing::makeProject;
using testing::NoTmux;
using testing::SessionDraft;
using testing::TempHome;
using testing::TestCatalogue;
using testing::writeFile;
using viewtest::plainLines;
using viewtest::Zone;

const std::string kReal = KORVEL_FIXTURES_DIR "/real-sessions/";
const std::string kExpected = KORVEL_SOURCE_DIR "/tests/app/reader_expected/";

std::string userLine(const std::string& text, const std::string& time = "2026-03-01T10:00:00Z") {
  return R"({"type":"user","timestamp":")" + time + R"(","message":{"role":"user","content":")" +
         text + "\"}}\n";
}

std::string replyLine(const std::string& text, const std::string& time = "2026-03-01T10:01:00Z") {
  return R"({"type":"assistant","timestamp":")" + time +
         R"(","message":{"role":"assistant","content":[{"type":"text","text":")" + text +
         "\"}]}}\n";
}

std::string toolLines(const std::string& command, const std::string& output) {
  return R"({"type":"assistant","timestamp":"2026-03-01T10:02:00Z","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":")" +
         command + R"("}}]}})" + "\n" +
         R"({"type":"user","timestamp":"2026-03-01T10:02:01Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":")" +
         output + "\"}]}}\n";
}

// korvel on the history tab with one project whose sessions are the given
// files, the terminal `w` x `h`, times in UTC.
class Rig {
 public:
  Rig(int w, int h) : zone_("UTC") {
    m_.tab = Tab::History;
    m_.history.Loaded = true;
    m_.Update(tui::WindowSizeMsg{w, h});
  }

  // A session file in the temporary home; the list gets a session for it.
  history::SessionPtr addFile(const std::string& name, const std::string& content) {
    const std::string path = home_.at(name);
    writeFile(path, content);
    return addSession(path);
  }

  history::SessionPtr addSession(const std::string& path) {
    if (m_.history.Projects.empty()) m_.history.Projects.push_back(makeProject("/w/p", {}));
    auto s = testing::makeSession(SessionDraft(fs::path(path).stem().string().c_str())
                                      .file(path)
                                      .cwd("/w/p")
                                      .first("the first message"));
    m_.history.Projects[0]->Sessions.push_back(s);
    return s;
  }

  // "v" on the current session, and the count of unreadable lines answered.
  // With a filter query the reader may still be looking for its first hit
  // after the key (a slow machine): the count comes with the search's next
  // piece, in a batch, and the search is run to its end here.
  void view() {
    tui::Cmd cmd = m_.Update(tui::KeyMsg{"v"});
    ASSERT_TRUE(m_.reader) << m_.launched.text;
    ASSERT_TRUE(cmd);
    auto msg = cmd();
    ASSERT_TRUE(msg.has_value());
    std::vector<tui::Cmd> cmds;
    if (auto* batch = std::any_cast<tui::BatchMsg>(&*msg)) {
      cmds = batch->cmds;
    } else {
      m_.Update(*msg);
    }
    for (tui::Cmd& c : cmds) {
      auto m = c();
      ASSERT_TRUE(m.has_value());
      finishFind(m_.Update(*m));
    }
  }

  // A key; a search it starts, and the count of hits, are run to their
  // end, piece by piece, as the loop would.
  tui::Cmd key(const std::string& k) { return finishFind(m_.Update(tui::KeyMsg{k})); }
  tui::Cmd finishFind(tui::Cmd cmd) {
    while (cmd && m_.reader && (m_.reader->finding || !hitsCounted(*m_.reader))) {
      auto msg = cmd();
      if (!msg || !std::any_cast<ReaderFindMsg>(&*msg)) return {};
      cmd = m_.Update(*msg);
    }
    return cmd;
  }
  void keys(std::initializer_list<const char*> ks) {
    for (const char* k : ks) key(k);
  }
  void type(const std::string& text) {
    for (char c : text) key(c == ' ' ? "space" : std::string(1, c));
  }

  ReaderState& r() { return *m_.reader; }
  Model& m() { return m_; }
  const TempHome& home() const { return home_; }

  // The frame's plain lines.
  std::vector<std::string> screen() { return plainLines(render(m_)); }
  // The conversation area of the frame, right blanks cut.
  std::vector<std::string> body() {
    auto lines = screen();
    std::vector<std::string> out(lines.begin() + 1, lines.end() - 1);
    for (auto& l : out) l.erase(l.find_last_not_of(' ') + 1);
    return out;
  }
  std::string rowText(const ReaderPos& p) { return itemRows(r(), p.item)[p.row].text; }
  std::string cursorText() { return rowText(r().cursor); }

 private:
  TempHome home_;
  Zone zone_;
  TestCatalogue catalogue_;
  Model m_;
};

// Every row of the conversation, from the first to the last, as text.
std::string wholeText(ReaderState& r) {
  std::string out;
  ReaderPos p;
  do {
    std::string t = itemRows(r, p.item)[p.row].text;
    t.erase(t.find_last_not_of(' ') + 1);
    out += t + "\n";
  } while (nextRow(r, p));
  return out;
}

std::string readText(const std::string& path) { return korvel::testing::readFile(path); }

// Two real sessions: messages in order with their roles and times, tool
// calls on one line, results folded, left-out records absent. The session
// comes from a real scan of a store holding the file.
TEST(ReaderTranscript, RealSessionsAsExpected) {
  for (const char* name : {"short", "3680252d-d4e3-4416-bddd-8f5b5b4fdb7f"}) {
    SCOPED_TRACE(name);
    Rig rig(80, 24);
    const std::string store = rig.home().at(".claude/projects/-p/");
    fs::create_directories(store);
    fs::copy_file(kReal + name + ".jsonl", store + name + ".jsonl");
    // The copy is written now; dated years back, the header's end is the
    // last record's time rather than the copy's.
    const fs::path copy = store + name + ".jsonl";
    fs::last_write_time(copy, fs::last_write_time(copy) - std::chrono::hours(24 * 365 * 10));
    auto scan = history::scanProjects(rig.home().path());
    ASSERT_EQ(scan.projects.size(), 1u);
    rig.m().history.Projects = scan.projects;
    rig.view();
    const std::string got = wholeText(rig.r());
    const std::string want = readText(kExpected + name + ".txt");
    EXPECT_EQ(got, want) << "--- got ---\n" << got;
  }
}

// Bad input: each file's rows hold what can be shown, in order, and the
// header counts what could not be read.
TEST(ReaderTranscript, BadInput) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> rows;  // every row after the header's
    std::string count;              // the header's count line
  };
  const std::string hugeText(history::Transcript::kMaxLineBytes, 'h');
  const Case cases[] = {
      {"lines that are not JSON",
       "{\"type\":\"user\",\n" + userLine("one") + "not json at all\n\x01\x02\n" + replyLine("two"),
       {"", "▍you  03-01 10:00", "  one", "", "▍claude  03-01 10:01", "  two"},
       "  msgs   0 · 3 lines unreadable"},
      {"records of unknown kinds",
       R"({"type":"hologram","message":{"content":"x"}})" "\n" + userLine("one") +
           R"({"no":"type"})" "\n",
       {"", "▍you  03-01 10:00", "  one"},
       "  msgs   0 · 2 lines unreadable"},
      {"left-out records are neither shown nor counted",
       R"({"type":"file-history-snapshot","snapshot":{}})" "\n" + userLine("one") +
           R"({"type":"system","content":"x","timestamp":"2026-03-01T10:00:00Z"})" "\n",
       {"", "▍you  03-01 10:00", "  one"},
       "  msgs   0"},
      {"a huge single line",
       userLine("one") + userLine(hugeText) + replyLine("two"),
       {"", "▍you  03-01 10:00", "  one", "  · a record of 16.0 MB left out: too long to show", "",
        "▍claude  03-01 10:01", "  two"},
       "  msgs   0"},
      {"a lone surrogate and invalid bytes read as U+FFFD",
       userLine(R"(cut \ud83d)") + replyLine("bad \xFF\xC3 bytes"),
       {"", "▍you  03-01 10:00", "  cut \xEF\xBF\xBD", "", "▍claude  03-01 10:01",
        "  bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
       "  msgs   0"},
      {"escape sequences in a message",
       userLine(R"(red \u001b[31mtext\u001b[0m\u0007 title \u001b]0;pwned\u0007 end\u009b2J)") +
           toolLines(R"(printf '\u001b[2J')", R"(\u001b[1mbold\u001b[0m)"),
       {"", "▍you  03-01 10:00", "  red text title  end", "  ⚙ Bash  printf ''",
        "  ▸ result · 12 B"},
       "  msgs   0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(80, 24);
    rig.addFile("s.jsonl", c.content);
    rig.view();
    auto& r = rig.r();
    std::vector<std::string> rows;
    ReaderPos p{1, 0};
    if (itemRows(r, 1).empty() && !nextRow(r, p)) p = {};
    for (bool more = p.item > 0; more; more = nextRow(r, p)) rows.push_back(rig.rowText(p));
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(itemRows(r, 0)[3].text, c.count);
    // Nothing from the file reaches the screen as a control sequence: the
    // only escapes in the frame are the colours korvel sets.
    const std::string frame = render(rig.m());
    for (std::size_t i = 0; (i = frame.find('\x1b', i)) != std::string::npos; ++i)
      ASSERT_EQ(frame.compare(i, 2, "\x1b["), 0) << "an escape that is no colour at " << i;
    for (const char* bad : {"\x1b[31m", "\x1b[2J", "\x07", "pwned\x07", "\xc2\x9b"})
      EXPECT_EQ(frame.find(bad), std::string::npos) << "raw sequence on screen";
  }
}

// A file cut short or removed while the reader is open: the next key or
// frame shows why the text is gone, never the old text.
TEST(ReaderFile, ChangedWhileOpenShowsAMessage) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    const char* notice;
  };
  const Case cases[] = {
      {"shrunk", [](const std::string& p) { fs::resize_file(fs::u8path(p), 10); },
       "the session file changed under the reader"},
      {"removed", [](const std::string& p) { fs::remove(fs::u8path(p)); },
       "the session file is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Windows keeps the name of a removed file until its last handle is
    // closed, and the reader's own handle keeps the whole file readable.
    if (workspace::isWindows && std::string_view(c.name) == "removed") continue;
    Rig rig(80, 12);
    std::string content;
    for (int i = 0; i < 40; ++i) content += userLine("message number " + std::to_string(i));
    auto s = rig.addFile("s.jsonl", content);
    rig.view();
    std::string before;
    for (const auto& l : rig.body()) before += l + "\n";
    ASSERT_NE(before.find("message number 0"), std::string::npos) << before;
    c.change(s->FilePath);
    rig.key("j");
    std::string after;
    for (const auto& l : rig.body()) after += l + "\n";
    EXPECT_NE(after.find(c.notice), std::string::npos) << after;
    EXPECT_EQ(after.find("message number"), std::string::npos) << after;
    rig.key("G");  // moves do nothing more
    rig.key("q");
    EXPECT_FALSE(rig.m().reader);
  }
}

// A file grown while open (the session goes on): its new lines are read.
TEST(ReaderFile, GrownWhileOpenShowsTheNewLines) {
  Rig rig(80, 24);
  auto s = rig.addFile("s.jsonl", userLine("first"));
  rig.view();
  {
    std::ofstream f(fs::u8path(s->FilePath), std::ios::binary | std::ios::app);
    f << replyLine("a later answer");
  }
  rig.key("G");
  EXPECT_EQ(rig.cursorText(), "  a later answer");
}

std::string longConversation() {
  std::string content;
  for (int i = 0; i < 30; ++i) {
    content += userLine("question " + std::to_string(i));
    content += replyLine("answer " + std::to_string(i) + " line a\\nline b\\nline c");
  }
  return content;
}

TEST(ReaderMoves, TheEndsAndScreens) {
  Rig rig(80, 12);  // ten rows of conversation
  rig.addFile("s.jsonl", longConversation());
  rig.view();
  auto& r = rig.r();
  EXPECT_EQ(r.height, 10);
  EXPECT_EQ(r.cursor, (ReaderPos{0, 0}));

  rig.key("k");  // nothing above the first row
  EXPECT_EQ(r.cursor, (ReaderPos{0, 0}));
  EXPECT_EQ(r.top, (ReaderPos{0, 0}));

  rig.key("G");  // the last row, on a full last screen
  EXPECT_EQ(r.cursor, lastRow(r));
  auto body = rig.body();
  EXPECT_EQ(body, (std::vector<std::string>{"  line b", "  line c", "", "▍you  03-01 10:00",
                                            "  question 29", "", "▍claude  03-01 10:01",
                                            "  answer 29 line a", "  line b", "  line c"}));
  rig.key("j");  // nothing below the last row
  EXPECT_EQ(r.cursor, lastRow(r));
  EXPECT_EQ(rig.body(), body);

  rig.key("pgdown");  // at the end: the screen stays full
  EXPECT_EQ(rig.body(), body);

  rig.key("g");
  EXPECT_EQ(r.cursor, (ReaderPos{0, 0}));
  EXPECT_EQ(rig.body().front(), " the first message");

  // A screen down starts where the first ended; up again gives it back.
  std::vector<std::string> all;
  {
    const std::string text = wholeText(r);
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      all.push_back(text.substr(at, nl - at));
  }
  auto first = rig.body();
  EXPECT_EQ(first, std::vector<std::string>(all.begin(), all.begin() + 10));
  rig.key("pgdown");
  EXPECT_EQ(rig.body(), std::vector<std::string>(all.begin() + 10, all.begin() + 20));
  rig.key("pgup");
  EXPECT_EQ(rig.body(), first);

  // The cursor walks down off the screen: the screen follows one row at a time.
  for (int i = 0; i < 10; ++i) rig.key("j");
  EXPECT_EQ(rig.body().back(), rig.cursorText());
  EXPECT_EQ(rig.body().front(), first[1]);
}

TEST(ReaderMoves, BetweenYourMessages) {
  Rig rig(80, 12);
  rig.addFile("s.jsonl", longConversation());
  rig.view();
  rig.key("]");
  EXPECT_EQ(rig.cursorText(), "▍you  03-01 10:00");
  EXPECT_EQ(rig.body().front(), "▍you  03-01 10:00");
  rig.key("right");
  rig.key("j");
  EXPECT_EQ(rig.cursorText(), "  question 1");
  rig.key("[");  // back to this message's own label, then the one before
  EXPECT_EQ(rig.cursorText(), "▍you  03-01 10:00");
  rig.key("left");
  rig.key("j");
  EXPECT_EQ(rig.cursorText(), "  question 0");
  rig.key("[");
  rig.key("[");
  EXPECT_EQ(rig.r().message, "no earlier message of yours");
  rig.key("G");
  rig.key("]");
  EXPECT_EQ(rig.r().message, "no later message of yours");
  EXPECT_EQ(rig.cursorText(), "  line c");
}

// Long texts wrap at the screen's width by the program's width function:
// no row is wider than the screen, words are not cut where a blank allows,
// and the rows give the text back.
TEST(ReaderLayout, WrapsAtTheWidth) {
  const std::string text =
      "宽字符和 emoji 😀 也要对齐 the quick brown fox jumps over the lazy dog again and again "
      "while a_very_long_identifier_without_any_blank_in_it_that_must_be_cut_somewhere_anyway_"
      "because_it_is_longer_than_any_screen_row_here ends";
  for (int w : {80, 120}) {
    SCOPED_TRACE(w);
    Rig rig(w, 30);
    rig.addFile("s.jsonl", userLine(text));
    rig.view();
    auto& r = rig.r();
    auto noBlanks = [](std::string s) {
      std::erase(s, ' ');
      return s;
    };
    std::string joined;
    std::vector<std::string> rows;
    for (const auto& row : itemRows(r, 1)) {
      if (row.kind != ReaderRowKind::Text) continue;
      EXPECT_LE(tui::stringWidth(row.text), w) << row.text;
      ASSERT_TRUE(row.text.starts_with("  ")) << row.text;
      rows.push_back(row.text.substr(2));
      joined += rows.back();
    }
    // Nothing lost or added but the blanks at the breaks.
    EXPECT_EQ(noBlanks(joined), noBlanks(text));
    // A row that could have taken the next row's first word would have.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
      const std::string next = rows[i + 1].substr(0, rows[i + 1].find(' '));
      if (next.find('_') != std::string::npos) continue;  // the identifier, cut anywhere
      EXPECT_GT(tui::stringWidth(rows[i]) + 1 + tui::stringWidth(next), w - 2)
          << "row " << i << " broke early: " << rows[i];
    }
    EXPECT_EQ(rows.size(), w == 80 ? 4u : 3u);
    // The frame itself: every line exactly the width.
    for (const auto& line : rig.screen()) EXPECT_LE(tui::stringWidth(line), w) << line;
  }
}

TEST(ReaderFold, EnterFoldsAndUnfoldsAResult) {
  Rig rig(80, 24);
  rig.addFile("s.jsonl", userLine("list it") + toolLines("ls", "a.txt\\nb.txt\\nc.txt"));
  rig.view();
  auto& r = rig.r();
  while (rig.cursorText().find("result") == std::string::npos) {
    const ReaderPos before = r.cursor;
    rig.key("j");
    ASSERT_NE(r.cursor, before) << "no result row";
  }
  EXPECT_EQ(rig.cursorText(), "  ▸ result · 17 B");
  const std::size_t lines = rig.body().size();
  auto rowsAfter = [&] {
    std::vector<std::string> out;
    ReaderPos p = r.cursor;
    while (nextRow(r, p)) out.push_back(rig.rowText(p));
    return out;
  };
  EXPECT_TRUE(rowsAfter().empty());
  rig.key("enter");
  EXPECT_EQ(rig.cursorText(), "  ▾ result · 17 B");
  EXPECT_EQ(rowsAfter(), (std::vector<std::string>{"    a.txt", "    b.txt", "    c.txt"}));
  rig.key("enter");
  EXPECT_EQ(rig.cursorText(), "  ▸ result · 17 B");
  EXPECT_TRUE(rowsAfter().empty());
  EXPECT_EQ(rig.body().size(), lines);
  EXPECT_TRUE(rig.m().reader) << "Enter on a result does not close or resume";
  EXPECT_TRUE(rig.m().launched.empty());
}

TEST(ReaderLayout, CodeBlocksAreSetApart) {
  Rig rig(80, 24);
  rig.addFile("s.jsonl", replyLine("run this:\\n```sh\\nmake test\\n```\\ndone"));
  rig.view();
  std::vector<std::pair<ReaderRowKind, std::string>> got;
  for (const auto& row : itemRows(rig.r(), 1)) got.emplace_back(row.kind, row.text);
  using K = ReaderRowKind;
  EXPECT_EQ(got, (std::vector<std::pair<K, std::string>>{{K::Blank, ""},
                                                         {K::AssistantLabel, "▍claude  03-01 10:01"},
                                                         {K::Text, "  run this:"},
                                                         {K::Code, "  ```sh"},
                                                         {K::Code, "  make test"},
                                                         {K::Code, "  ```"},
                                                         {K::Text, "  done"}}));
}

// "/" a query: the first hit at or after the cursor; n and N step through
// the hits, wrapping past either end with a message; every hit on screen
// is highlighted.
TEST(ReaderSearch, StepsThroughHits) {
  Rig rig(80, 12);
  std::string content;
  for (int i = 0; i < 20; ++i)
    content += userLine(i % 5 == 2 ? "the Needle " + std::to_string(i) : "hay " + std::to_string(i));
  rig.addFile("s.jsonl", content);
  rig.view();
  auto& r = rig.r();
  rig.key("/");
  EXPECT_TRUE(r.typing);
  rig.type("needl");
  rig.key("backspace");
  rig.type("le");
  EXPECT_TRUE(rig.screen().back().starts_with(" / needle▏")) << rig.screen().back();
  rig.key("enter");
  EXPECT_FALSE(r.typing);
  EXPECT_EQ(rig.cursorText(), "  the Needle 2");
  const auto& hitRow = itemRows(r, r.cursor.item)[r.cursor.row];
  ASSERT_EQ(hitRow.hits.size(), 1u);
  EXPECT_EQ(hitRow.text.substr(hitRow.hits[0].begin, hitRow.hits[0].end - hitRow.hits[0].begin),
            "Needle");
  // Highlighted on screen: the hit in its own colours, apart from the row's.
  const std::string frame = render(rig.m());
  EXPECT_NE(frame.find("Needle\x1b[0m"), std::string::npos);

  for (const char* want : {"  the Needle 7", "  the Needle 12", "  the Needle 17"}) {
    rig.key("n");
    EXPECT_EQ(rig.cursorText(), want);
    EXPECT_EQ(r.message, "");
  }
  rig.key("n");  // past the last hit
  EXPECT_EQ(rig.cursorText(), "  the Needle 2");
  EXPECT_EQ(r.message, "past the last hit: back at the first");
  rig.key("N");  // before the first
  EXPECT_EQ(rig.cursorText(), "  the Needle 17");
  EXPECT_EQ(r.message, "before the first hit: on at the last");
  rig.key("N");
  EXPECT_EQ(rig.cursorText(), "  the Needle 12");
  // The hit on screen, wherever it is.
  auto body = rig.body();
  EXPECT_NE(std::find(body.begin(), body.end(), "  the Needle 12"), body.end());
}

// A search through a long file goes in pieces, each a turn of the loop:
// the key comes back at once with the search under way, the pieces end
// where the whole search would, and any key ends a search under way (its
// late pieces are ignored).
TEST(ReaderSearch, GoesThroughTheFileInPieces) {
  Rig rig(80, 12);
  std::string content;
  for (int i = 0; i < 300; ++i) {
    const bool hit = i == 40 || i == 250;
    content += userLine((hit ? "a needle " : "hay ") + std::to_string(i));
  }
  rig.addFile("s.jsonl", content);
  rig.view();
  auto& r = rig.r();
  r.findSlice = std::chrono::microseconds(0);  // one row per piece
  const ReaderPos start = r.cursor;
  rig.key("/");
  rig.type("needle");
  tui::Cmd next = rig.m().Update(tui::KeyMsg{"enter"});
  ASSERT_TRUE(next) << "the search goes on in the next turn";
  ASSERT_TRUE(r.finding);
  EXPECT_EQ(r.cursor, start) << "nothing moves before the hit is found";
  EXPECT_EQ(r.message, "searching: needle …");
  int pieces = 1;
  while (next) {
    auto msg = next();
    ASSERT_TRUE(msg && std::any_cast<ReaderFindMsg>(&*msg));
    next = rig.m().Update(*msg);
    ++pieces;
  }
  EXPECT_GT(pieces, 40);
  EXPECT_FALSE(r.finding);
  EXPECT_EQ(rig.cursorText(), "  a needle 40");
  EXPECT_EQ(r.message, "");

  // n, then a key before it is done: the search ends there, and a piece
  // that comes after is ignored.
  next = rig.m().Update(tui::KeyMsg{"n"});
  ASSERT_TRUE(next);
  auto late = next();
  ASSERT_TRUE(late.has_value());
  const ReaderPos before = r.cursor;
  rig.m().Update(tui::KeyMsg{"j"});
  EXPECT_FALSE(r.finding);
  const ReaderPos afterKey = r.cursor;
  EXPECT_NE(afterKey, before);
  EXPECT_FALSE(rig.m().Update(*late));
  EXPECT_EQ(r.cursor, afterKey);

  // Run whole (as fast pieces do), n goes on to the same hit it would
  // have reached in pieces, and round the end back to the first.
  r.findSlice = std::chrono::microseconds(0);
  rig.key("n");
  EXPECT_EQ(rig.cursorText(), "  a needle 250");
  rig.key("n");
  EXPECT_EQ(rig.cursorText(), "  a needle 40");
  EXPECT_EQ(r.message, "past the last hit: back at the first");
  rig.key("N");
  EXPECT_EQ(rig.cursorText(), "  a needle 250");
  // A word found nowhere, in pieces: said once the whole file is done.
  rig.key("/");
  rig.key("ctrl+u");
  rig.type("zebra");
  rig.key("enter");
  EXPECT_EQ(r.message, "not found: zebra");
  EXPECT_EQ(rig.cursorText(), "  a needle 250");
}

// Every row of the conversation that holds a hit, laid out one by one.
std::vector<ReaderPos> everyHit(ReaderState& r) {
  std::vector<ReaderPos> out;
  ReaderPos p;
  do {
    if (itemRows(r, p.item)[p.row].hit) out.push_back(p);
  } while (nextRow(r, p));
  return out;
}

// 300 messages, every 30th from the 8th holding "needle"; a message with
// the word at both ends of a line that wraps below 80 columns; a tool
// result with the word in it, folded.
std::string countedConversation() {
  std::string content;
  for (int i = 0; i < 300; ++i) {
    content += userLine((i % 30 == 7 ? "a needle " : "hay ") + std::to_string(i));
    if (i == 100)
      content +=
          replyLine("needle at the start of a line long enough to wrap below eighty, needle");
    if (i == 200) content += toolLines("grep needle", "one needle\\ntwo needles");
  }
  return content;
}

// The loop for a test: the piece the last message asked for comes back as
// a message of its own, one at a time.
struct Pieces {
  Rig& rig;
  tui::Cmd next;
  // One piece: false when none was asked for.
  bool one() {
    if (!next) return false;
    auto msg = next();
    EXPECT_TRUE(msg && std::any_cast<ReaderFindMsg>(&*msg));
    if (!msg) return false;
    next = rig.m().Update(*msg);
    return true;
  }
  int until(const std::function<bool()>& done) {
    int n = 0;
    while (!done() && one()) ++n;
    return n;
  }
};

// The header's count of hits goes in pieces too, after the search: a
// frame never counts, the header shows the count as it grows, and once it
// is over it is every hit row of the conversation. n before the count is
// over goes to the same hit it would after; a piece that comes late, after
// a key started other work, does nothing.
TEST(ReaderSearch, CountsTheHitsInPieces) {
  Rig rig(80, 12);
  rig.addFile("s.jsonl", countedConversation());
  rig.view();
  auto& r = rig.r();
  r.findSlice = std::chrono::microseconds(0);  // one item a piece
  auto header = [&] { return rig.screen().front(); };
  rig.key("/");
  rig.type("needle");
  Pieces pieces{rig, rig.m().Update(tui::KeyMsg{"enter"})};
  pieces.until([&] { return !r.finding; });
  ASSERT_FALSE(r.finding);
  EXPECT_EQ(rig.cursorText(), "  a needle 7");
  ASSERT_FALSE(hitsCounted(r));
  const std::size_t counted = r.countedItems;
  EXPECT_NE(header().find("…"), std::string::npos) << header();
  render(rig.m());
  EXPECT_EQ(r.countedItems, counted) << "the frame counts nothing";

  // Part of the way: the hits so far, the cursor's place among them.
  pieces.until([&] { return r.countedItems > itemCount(r) / 2; });
  ASSERT_FALSE(hitsCounted(r));
  const std::string half = header();
  EXPECT_NE(half.find(" hit 1/"), std::string::npos) << half;
  EXPECT_NE(half.find("… "), std::string::npos) << half;

  EXPECT_GT(pieces.until([&] { return hitsCounted(r); }), 100);
  EXPECT_TRUE(hitsCounted(r));
  EXPECT_FALSE(pieces.next) << "no piece once the work is over";
  const std::vector<ReaderPos> all = everyHit(r);
  ASSERT_EQ(all.size(), 12u);  // ten messages, the long line, the tool call (the result is folded)
  EXPECT_EQ(r.hitRows, all);
  EXPECT_NE(header().find(" hit 1/12 "), std::string::npos) << header();
  EXPECT_EQ(header().find("…"), std::string::npos) << header();

  // n and N before the count is over: the hit the finished count says
  // comes next, and the place of it once counted.
  for (const char* k : {"n", "N"}) {
    SCOPED_TRACE(k);
    rig.key("/");
    // The same query, counted again from the top.
    pieces.next = rig.m().Update(tui::KeyMsg{"enter"});
    pieces.until([&] { return !r.finding; });
    ASSERT_FALSE(hitsCounted(r));
    rig.keys({"g", "j", "j"});
    const ReaderPos from = r.cursor;
    const ReaderPos want =
        std::string(k) == "n" ? *std::upper_bound(all.begin(), all.end(), from) : all.back();
    pieces.next = rig.m().Update(tui::KeyMsg{k});
    pieces.until([&] { return !r.finding; });
    EXPECT_EQ(r.cursor, want);
    EXPECT_FALSE(hitsCounted(r));
    pieces.until([&] { return hitsCounted(r); });
    EXPECT_EQ(r.cursor, want);
    EXPECT_EQ(r.hitRows, all);
  }

  // A late piece: n was pressed after it was asked for, and asked for its
  // own; the count is under way too.
  rig.key("/");
  rig.m().Update(tui::KeyMsg{"enter"});
  rig.key("g");
  pieces.next = rig.m().Update(tui::KeyMsg{"n"});
  ASSERT_TRUE(pieces.next);
  auto late = pieces.next();
  ASSERT_TRUE(late.has_value());
  tui::Cmd own = rig.m().Update(tui::KeyMsg{"n"});
  ASSERT_TRUE(own) << "a search started anew asks for a piece of its own";
  const ReaderPos at = r.cursor;
  const std::size_t countedNow = r.countedItems;
  ASSERT_FALSE(hitsCounted(r));
  ASSERT_TRUE(r.finding);
  const auto f = *r.finding;
  EXPECT_FALSE(rig.m().Update(*late));
  EXPECT_EQ(r.cursor, at);
  EXPECT_EQ(r.countedItems, countedNow);
  ASSERT_TRUE(r.finding);
  EXPECT_EQ(r.finding->at, f.at);
  pieces.next = std::move(own);
  pieces.until([&] { return !r.finding && hitsCounted(r); });
  EXPECT_EQ(r.hitRows, all);
}

// What changes the rows changes the count: a new query or width counts
// again from the top; unfolding a result, or lines added to the file (the
// last one, written halfway when the reader opened, completed), count
// again that much. A piece is asked for exactly while there is work.
TEST(ReaderSearch, TheCountFollowsTheRows) {
  const std::string kOpenTail = userLine("the last needle");
  struct Case {
    const char* name;
    std::function<tui::Cmd(Rig&, const std::string&)> change;
    bool fromTheTop;
  } cases[] = {
      {"a new query",
       [](Rig& rig, const std::string&) {
         rig.key("/");
         rig.key("ctrl+u");
         rig.type("needle 1");
         return rig.m().Update(tui::KeyMsg{"enter"});
       },
       true},
      {"a new width",
       [](Rig& rig, const std::string&) {
         return rig.m().Update(tui::WindowSizeMsg{60, 12});
       },
       true},
      {"a result unfolded",
       [](Rig& rig, const std::string&) {
         auto& r = rig.r();
         rig.key("G");
         while (rig.cursorText().find("result") == std::string::npos) {
           const ReaderPos before = r.cursor;
           rig.key("k");
           if (r.cursor == before) break;
         }
         return rig.m().Update(tui::KeyMsg{"enter"});
       },
       false},
      {"the last line completed, and lines added",
       [&kOpenTail](Rig& rig, const std::string& path) {
         std::ofstream f(fs::u8path(path), std::ios::binary | std::ios::app);
         f << kOpenTail.substr(kOpenTail.size() - 4) << userLine("a late needle")
           << replyLine("no hay here, needle");
         f.close();
         return rig.m().Update(tui::KeyMsg{"j"});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(80, 12);
    auto s =
        rig.addFile("s.jsonl", countedConversation() + kOpenTail.substr(0, kOpenTail.size() - 4));
    rig.view();
    auto& r = rig.r();
    rig.key("/");
    rig.type("needle");
    rig.key("enter");
    ASSERT_TRUE(hitsCounted(r));
    ASSERT_EQ(r.hitRows.size(), 12u);
    const std::size_t before = r.hitRows.size();
    r.findSlice = std::chrono::microseconds(0);
    Pieces pieces{rig, c.change(rig, s->FilePath)};
    if (c.fromTheTop) {
      EXPECT_LT(r.countedItems, itemCount(r) / 2);
    } else {
      EXPECT_GT(r.countedItems, itemCount(r) / 2) << "the count keeps its place";
    }
    render(rig.m());
    EXPECT_EQ(static_cast<bool>(pieces.next), r.finding || !hitsCounted(r));
    pieces.until([&] { return !r.finding && hitsCounted(r); });
    EXPECT_TRUE(hitsCounted(r));
    EXPECT_EQ(r.hitRows, everyHit(r));
    EXPECT_NE(r.hitRows.size(), before) << "the change is one that changes the count";
  }
}

// A second "/" starts a new query with the last one offered, selected:
// typing replaces it, backspace edits it. The header says which hit the
// cursor is on, and 100% once the end is on screen.
TEST(ReaderSearch, ANewQueryTheHitNumberAndTheEnd) {
  Rig rig(80, 12);
  std::string content;
  for (int i = 0; i < 20; ++i)
    content += userLine(i % 5 == 2 ? "the Needle " + std::to_string(i) : "hay " + std::to_string(i));
  rig.addFile("s.jsonl", content);
  rig.view();
  auto& r = rig.r();
  auto header = [&] { return rig.screen().front(); };
  EXPECT_NE(header().find("  0%"), std::string::npos) << header();
  rig.key("/");
  rig.type("needle");
  rig.key("enter");
  EXPECT_NE(header().find(" hit 1/4 "), std::string::npos) << header();
  rig.key("n");
  EXPECT_NE(header().find(" hit 2/4 "), std::string::npos) << header();
  // Off a hit: how many there are.
  rig.key("j");
  EXPECT_NE(header().find(" 4 hits "), std::string::npos) << header();

  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string query;
  } cases[] = {
      {"typed over", {"h", "a", "y"}, "hay"},
      {"edited", {"backspace", "s"}, "needls"},
      {"taken as it is", {}, "needle"},
      {"cleared", {"ctrl+u", "2"}, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.key("/");
    rig.type("needle");
    rig.key("enter");
    rig.key("/");
    EXPECT_TRUE(r.offered);
    EXPECT_EQ(r.typed, "needle");
    EXPECT_TRUE(rig.screen().back().starts_with(" / needle")) << rig.screen().back();
    for (const auto& k : c.keys) rig.key(k);
    EXPECT_EQ(r.typed, c.query);
    rig.key("enter");
    EXPECT_EQ(r.queryText, c.query);
  }

  rig.key("G");
  EXPECT_NE(header().find("100%"), std::string::npos) << header();
  rig.key("k");
  EXPECT_NE(header().find("100%"), std::string::npos) << "the end still on screen: " << header();
  rig.key("g");
  EXPECT_NE(header().find("  0%"), std::string::npos) << header();
}

TEST(ReaderSearch, AQueryNeverFound) {
  Rig rig(80, 12);
  rig.addFile("s.jsonl", longConversation());
  rig.view();
  auto& r = rig.r();
  rig.keys({"j", "j", "j"});
  const ReaderPos at = r.cursor;
  const auto body = rig.body();
  rig.key("/");
  rig.type("zebra");
  rig.key("enter");
  EXPECT_EQ(r.message, "not found: zebra");
  EXPECT_EQ(r.cursor, at);
  EXPECT_EQ(rig.body(), body);
  rig.key("n");
  EXPECT_EQ(r.message, "not found: zebra");
  EXPECT_EQ(r.cursor, at);
  // A single hit: n stays on it and says so.
  rig.key("/");
  rig.key("ctrl+u");
  rig.type("question 17");
  rig.key("enter");
  EXPECT_EQ(rig.cursorText(), "  question 17");
  rig.key("n");
  EXPECT_EQ(rig.cursorText(), "  question 17");
  EXPECT_EQ(r.message, "the only hit: question 17");
  // esc on the query line keeps the search in force.
  rig.key("/");
  rig.type("x");
  rig.key("esc");
  EXPECT_TRUE(rig.m().reader);
  EXPECT_EQ(r.queryText, "question 17");
}

// "v" and back: the history tab's cursors, focus and list as they were; a
// key on the reader never reaches the history tab.
TEST(ReaderOpen, BackToTheHistoryTabAsItWas) {
  for (const char* back : {"q", "esc"}) {
    SCOPED_TRACE(back);
    Rig rig(100, 30);
    rig.addFile("a.jsonl", userLine("alpha"));
    rig.addFile("b.jsonl", userLine("bravo"));
    rig.addFile("c.jsonl", longConversation());
    auto& h = rig.m().history;
    rig.keys({"l", "j", "j"});
    ASSERT_EQ(h.SessCursor, 2);
    const auto before = rig.screen();
    rig.view();
    EXPECT_NE(rig.screen(), before);
    EXPECT_NE(rig.screen()[0].find("the first message"), std::string::npos);
    rig.keys({"j", "pgdown", "f", "n", "r", "1", "h", "/", "x", "enter", "G"});
    EXPECT_TRUE(rig.m().reader);
    rig.key(back);
    EXPECT_FALSE(rig.m().reader);
    EXPECT_EQ(h.SessCursor, 2);
    EXPECT_EQ(h.DirCursor, 0);
    EXPECT_EQ(h.FocusPanel, HistoryFocus::Sessions);
    EXPECT_TRUE(rig.m().IsHistoryTab());
    EXPECT_FALSE(h.Favorites && !h.Favorites->empty());
    EXPECT_EQ(rig.screen(), before);
  }
}

// The history tab's filter goes with "v": its words are highlighted at
// once and the reader opens at the first row holding them all.
TEST(ReaderOpen, TheFilterQueryComesAlong) {
  Rig rig(80, 12);
  std::string content;
  for (int i = 0; i < 20; ++i) content += userLine("hay " + std::to_string(i));
  content += userLine("one message about hay");
  content += userLine("another Message");
  rig.addFile("s.jsonl", content);
  rig.key("/");
  rig.type("message");
  rig.key("enter");  // keeps the filter (the session's first message matches)
  ASSERT_EQ(rig.m().history.filter.query, "message");
  rig.view();
  auto& r = rig.r();
  EXPECT_EQ(r.queryText, "message");
  EXPECT_EQ(rig.cursorText(), "  one message about hay");
  auto body = rig.body();
  EXPECT_NE(std::find(body.begin(), body.end(), "  one message about hay"), body.end());
  rig.key("n");
  EXPECT_EQ(rig.cursorText(), "  another Message");
  // Back on the history tab the filter is as it was.
  rig.key("esc");
  EXPECT_FALSE(rig.m().reader);
  EXPECT_EQ(rig.m().history.filter.query, "message");
}

TEST(ReaderOpen, EnterOnTheHeaderResumes) {
  NoTmux noTmux;
  Rig rig(80, 24);
  // The session's directory (/w/p) is made up: taken to exist.
  setLaunchDirCheckForTesting([](const std::string&) { return true; });
  struct Reset {
    ~Reset() { setLaunchDirCheckForTesting({}); }
  } reset;
  auto s = rig.addFile("s.jsonl", userLine("hello"));
  rig.view();
  rig.key("G");
  rig.key("enter");  // not on the header: nothing
  EXPECT_TRUE(rig.m().pendingCmd.empty());
  rig.key("g");
  tui::Cmd cmd = rig.key("enter");
  // Windows starts the resume from the command; elsewhere the script is ready.
  if (!workspace::isWindows) {
    EXPECT_NE(rig.m().pendingCmd.find(s->ID), std::string::npos) << rig.m().pendingCmd;
  }
  EXPECT_EQ(rig.m().launched, StatusMessage::done("resume: "));
  EXPECT_EQ(testing::runKind(cmd), workspace::isWindows ? testing::CmdKind::NoMessage
                                                         : testing::CmdKind::Exec);
}

TEST(ReaderOpen, AFileThatCannotBeOpenedOpensNothing) {
  Rig rig(80, 24);
  rig.addSession(rig.home().at("missing.jsonl"));
  rig.key("v");
  EXPECT_FALSE(rig.m().reader);
  EXPECT_EQ(rig.m().launched.kind, StatusMessage::Kind::Failed);
  EXPECT_NE(rig.m().launched.text.find("cannot read the session"), std::string::npos);
}

}  // namespace
}  // namespace korvel::app
