#include "history/record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "history/rfc3339.h"
#include "history/scanner.h"

namespace korvel::history {
namespace {

namespace fs = std::filesystem;

// An entry as "<kind>[tool]:text" (sizes of results as "#size"), for
// comparing whole decodings in one line.
std::string show(const DecodedLine& d) {
  std::string out;
  for (const Entry& e : d.entries) {
    if (!out.empty()) out += " | ";
    switch (e.kind) {
      case EntryKind::User:
        out += "U:" + e.text;
        break;
      case EntryKind::Assistant:
        out += "A:" + e.text;
        break;
      case EntryKind::ToolCall:
        out += "T[" + e.tool + "]:" + e.text;
        break;
      case EntryKind::ToolResult:
        out += "R#" + std::to_string(e.size) + ":" + e.text;
        break;
      case EntryKind::Divider:
        out += "D:" + e.text;
        break;
    }
  }
  return out;
}

const char* statusName(LineStatus s) {
  switch (s) {
    case LineStatus::Entries:
      return "entries";
    case LineStatus::LeftOut:
      return "left out";
    case LineStatus::Unreadable:
      return "unreadable";
  }
  return "?";
}

TEST(DecodeLine, RecordKinds) {
  struct Case {
    const char* line;
    LineStatus status;
    std::string shown;
  } cases[] = {
      // user messages: plain string, text blocks, escapes undone
      {R"({"type":"user","message":{"role":"user","content":"fix the \"login\"\n\\o/ bug"}})",
       LineStatus::Entries, "U:fix the \"login\"\n\\o/ bug"},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"one"},{"type":"image","source":{}},{"type":"text","text":"two \u00e9"}]}})",
       LineStatus::Entries, "U:one | U:two \xC3\xA9"},
      // what the scanner does not count as said by the user
      {R"({"type":"user","isMeta":true,"message":{"content":"Caveat: the messages below"}})",
       LineStatus::LeftOut, ""},
      {R"({"type":"user","message":{"content":"<command-name>/clear</command-name>"}})",
       LineStatus::LeftOut, ""},
      {R"({"type":"user","message":{"content":"[Request interrupted by user]"}})",
       LineStatus::LeftOut, ""},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"Base directory for this skill: /x"},{"type":"text","text":"go"}]}})",
       LineStatus::Entries, "U:go"},
      {R"({"type":"user","message":{"content":""}})", LineStatus::LeftOut, ""},
      // tool results: string or text blocks, with their size in bytes
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok\n"}]}})",
       LineStatus::Entries, "R#3:ok\n"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"tool_reference","tool_name":"X"},{"type":"text","text":"bc"}]}]}})",
       LineStatus::Entries, "R#4:a\nbc"},
      // replies: text and tool calls in order, thinking left out
      {R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Let me look."},{"type":"tool_use","name":"Bash","input":{"description":"list","command":"ls -la"}},{"type":"tool_use","name":"Read","input":{"file_path":"/a/b.c","limit":3}}]}})",
       LineStatus::Entries, "A:Let me look. | T[Bash]:ls -la | T[Read]:/a/b.c"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"TaskList","input":{}}]}})",
       LineStatus::Entries, "T[TaskList]:"},
      {R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"only this"}]}})",
       LineStatus::LeftOut, ""},
      // summaries and compaction as dividers
      {R"({"type":"summary","summary":"Release with just","leafUuid":"x"})", LineStatus::Entries,
       "D:Release with just"},
      {R"({"type":"system","subtype":"compact_boundary","content":"Conversation compacted"})",
       LineStatus::Entries, "D:Conversation compacted"},
      {R"({"type":"user","isCompactSummary":true,"message":{"content":"This session is being continued"}})",
       LineStatus::Entries, "D:This session is being continued"},
      {R"({"type":"system","subtype":"away_summary","content":"Worked on X"})", LineStatus::Entries,
       "D:Worked on X"},
      // known kinds that are not shown
      {R"({"type":"system","subtype":"turn_duration","durationMs":5})", LineStatus::LeftOut, ""},
      {R"({"type":"progress","data":{}})", LineStatus::LeftOut, ""},
      {R"({"type":"file-history-snapshot","snapshot":{}})", LineStatus::LeftOut, ""},
      {R"({"type":"custom-title","customTitle":"t"})", LineStatus::LeftOut, ""},
  };
  for (const auto& c : cases) {
    const DecodedLine d = decodeLine(c.line);
    EXPECT_EQ(statusName(d.status), std::string(statusName(c.status))) << c.line;
    EXPECT_EQ(show(d), c.shown) << c.line;
  }
}

TEST(DecodeLine, BadInputIsUnreadableWithNothingKept) {
  const std::string cases[] = {
      "",
      "   ",
      "not json",
      "null",
      "[1,2,3]",
      R"("just a string")",
      R"({})",
      R"({"type":5})",
      R"({"type":"brand-new-kind","timestamp":"2025-01-01T00:00:00Z"})",
      R"({"type":"user","timestamp":"2025-01-01T00:00:00Z"})",
      R"({"type":"user","message":{"content":7}})",
      R"({"type":"assistant","message":"text"})",
      R"({"type":"user","message":{"content":"cut off)",
      R"({"type":"user","message":{"content":"x"}} trailing)",
      // Not JSON for other reasons, with a lone surrogate or a bad byte.
      R"({"type":"user","message":{"content":"\ud83d cut off)",
      "{\"type\":\"user\",\"message\":{\"content\":\"a\xFF\"}",
      std::string(100000, '['),
  };
  for (const auto& line : cases) {
    const DecodedLine d = decodeLine(line);
    EXPECT_EQ(d.status, LineStatus::Unreadable) << line.substr(0, 80);
    EXPECT_TRUE(d.entries.empty()) << line.substr(0, 80);
    EXPECT_TRUE(d.time.isZero()) << line.substr(0, 80);
  }
}

// A lone surrogate escape and every invalid UTF-8 byte read as U+FFFD: the
// record is kept, its other text untouched.
TEST(DecodeLine, TextThatIsNotValidUnicode) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string content, want;
  } cases[] = {
      {R"(cut \ud83d)", "cut " + R},
      {R"(\ude00 low first, \ud83d\ud83d\ude00 high twice)", R + " low first, " + R + "\xF0\x9F\x98\x80 high twice"},
      {R"(\ud83dA \ufffd kept)", R + "A " + R + " kept"},
      {"bad \xFF\xC3( \xED\xA0\x80 bytes", "bad " + R + R + "( " + R + R + R + " bytes"},
      {R"(not an escape: \\ud83d)", "not an escape: \\ud83d"},
  };
  for (const auto& c : cases) {
    const std::string line = R"({"type":"user","timestamp":"2025-01-01T00:00:00Z","message":{"content":[{"type":"text","text":")" +
                             c.content + R"("}]}})";
    const DecodedLine d = decodeLine(line);
    ASSERT_EQ(d.status, LineStatus::Entries) << line;
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].text, c.want) << line;
    EXPECT_FALSE(d.time.isZero());
  }
}

TEST(DecodeLine, TimeOfTheRecord) {
  DecodedLine d = decodeLine(
      R"({"type":"assistant","timestamp":"2025-06-01T10:20:30.5+02:00","message":{"content":"hi"}})");
  ASSERT_EQ(d.status, LineStatus::Entries);
  EXPECT_EQ(formatRFC3339(d.time), "2025-06-01T10:20:30.5+02:00");
  d = decodeLine(R"({"type":"assistant","timestamp":"yesterday","message":{"content":"hi"}})");
  EXPECT_EQ(d.status, LineStatus::Entries);
  EXPECT_TRUE(d.time.isZero());
}

std::vector<std::string> linesOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Every line of every real session decodes; a user message the scanner
// takes as a first message is the first user entry of its line; the
// fixtures' mix of kinds comes out as counted by hand from the files.
TEST(DecodeLine, RealSessionFiles) {
  const fs::path dir = fs::path(KORVEL_FIXTURES_DIR) / "real-sessions";
  ASSERT_TRUE(fs::is_directory(dir));
  std::map<EntryKind, int> kinds;
  int files = 0, lines = 0, leftOut = 0;
  for (const auto& f : fs::directory_iterator(dir)) {
    if (f.path().extension() != ".jsonl") continue;
    ++files;
    for (const std::string& line : linesOf(f.path())) {
      ++lines;
      const DecodedLine d = decodeLine(line);
      ASSERT_NE(d.status, LineStatus::Unreadable)
          << f.path().filename() << ": " << line.substr(0, 200);
      EXPECT_EQ(d.status == LineStatus::Entries, !d.entries.empty());
      if (d.status == LineStatus::LeftOut) ++leftOut;
      for (const Entry& e : d.entries) ++kinds[e.kind];
      // (a progress record may hold a user record of a subagent inside)
      if (line.find(",\"type\":\"progress\"") == std::string::npos && matchType(line, "user") &&
          line.find("\"isMeta\":true") == std::string::npos &&
          line.find("\"tool_use_id\"") == std::string::npos &&
          line.find("\"isCompactSummary\":true") == std::string::npos) {
        const std::string msg = extractUserMsg(line);
        if (msg.empty()) continue;
        auto it = std::find_if(d.entries.begin(), d.entries.end(),
                               [](const Entry& e) { return e.kind == EntryKind::User; });
        ASSERT_NE(it, d.entries.end()) << line.substr(0, 200);
        EXPECT_EQ(it->text, msg);
      }
    }
  }
  EXPECT_EQ(files, 27);
  EXPECT_GT(lines, 4000);
  // Counted from the files: 912 tool calls, each with its result; 482
  // reply texts; 26 summary records, 1 compaction boundary with its
  // continued-session message, 3 away summaries.
  EXPECT_EQ(kinds[EntryKind::ToolCall], 912);
  EXPECT_EQ(kinds[EntryKind::ToolResult], 912);
  EXPECT_EQ(kinds[EntryKind::Assistant], 482);
  EXPECT_EQ(kinds[EntryKind::Divider], 26 + 1 + 1 + 3);
  EXPECT_GT(kinds[EntryKind::User], 0);
  EXPECT_GT(leftOut, 1359);  // at least every progress record
}

}  // namespace
}  // namespace korvel::history
