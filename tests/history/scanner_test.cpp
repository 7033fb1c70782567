#include "history/scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "history/rfc3339.h"
#include "history/summary.h"
#include "support/temp_home.h"

namespace korvel::history {
namespace {

using korvel::testing::TempHome;
using korvel::testing::writeFile;

std::string fmt(const Instant& t) { return formatRFC3339(t); }

TEST(LineTests, TypeAndSubtypeMatchBothSpacings) {
  struct Case {
    std::string line;
    bool has, user, away;
  } cases[] = {
      {R"({"type":"user"})", true, true, false},
      {R"({"type": "user"})", true, true, false},
      {R"({"type":  "user"})", false, false, false},    // two spaces: no marker
      {R"({"type":"users"})", true, false, false},      // the closing quote belongs to the name
      {R"({"x":{"type":"user"}})", true, true, false},  // nested counts too
      {R"({"kind":"user"})", false, false, false},
      {R"({"type":"system","subtype":"away_summary"})", true, false, true},
      {R"({"type":"system","subtype": "away_summary"})", true, false, true},
      {R"(not json at all "type":"user" but bytes match)", true, true, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasType(c.line), c.has) << c.line;
    EXPECT_EQ(matchType(c.line, "user"), c.user) << c.line;
    EXPECT_EQ(matchSubtype(c.line, "away_summary"), c.away) << c.line;
  }
}

TEST(FindStringEnd, WalksEscapesByHand) {
  struct Case {
    std::string data;
    std::size_t want;
  } cases[] = {
      {R"("abc")", 5},
      {R"("a\"b" tail)", 6},
      {R"("a\\" tail)", 5},  // escaped backslash, then the closing quote
      {R"("abc)", 4},        // no closing quote: the length
      {R"("abc\")", 6},      // the last quote is escaped
      {"\"", 1},
      {"\"\"", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(findStringEnd(c.data), c.want) << c.data;
}

TEST(ExtractJSONString, DecodesOrLeavesOutAlone) {
  struct Case {
    std::string data;
    bool ok;
    std::string want;
  } cases[] = {
      {R"("plain" rest)", true, "plain"},
      {R"("tab\there\nnl \"q\" \\ \/")", true, "tab\there\nnl \"q\" \\ /"},
      {R"("\u00e9\u4e2d")", true, "é中"},
      {R"("\ud83d\ude00")", true, "\xF0\x9F\x98\x80"},  // surrogate pair
      {"\"raw 中文\"", true, "raw 中文"},
      {"\"\"", true, ""},
      // A lone surrogate escape and each invalid byte read as U+FFFD.
      {R"("\ud83d")", true, "\xEF\xBF\xBD"},
      {R"("\ud83d\u0041\ude00x")", true, "\xEF\xBF\xBD" "A\xEF\xBF\xBD" "x"},
      {R"("\x")", false, ""},      // malformed escape
      {R"("\u12")", false, ""},
      {R"("unterminated)", false, ""},
      {"\"bad \xff utf8\"", true, "bad \xEF\xBF\xBD utf8"},
      {"\"\xF0\x9F\x98\x80 \xC3\xA9 \x7F\"", true, "\xF0\x9F\x98\x80 \xC3\xA9 \x7F"},
      {"\"overlong \xC0\xAF\"", true, "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"surrogate \xED\xA0\x80\"", true, "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"past U+10FFFF \xF4\x90\x80\x80\"", true, "past U+10FFFF \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"cut \xE4\xB8\"", true, "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"stray \x80\"", true, "stray \xEF\xBF\xBD"},
      {"\"ctl \x01\"", false, ""},       // raw control byte
      {"x\"abc\"", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "old";
    EXPECT_EQ(extractJSONString(c.data, out), c.ok) << c.data;
    EXPECT_EQ(out, c.ok ? c.want : "old") << c.data;
  }
}

TEST(ExtractField, FirstOccurrenceOnlyAndOldValueKept) {
  std::string out = "keep";
  EXPECT_FALSE(extractField(R"({"cwd": "/spaced"})", "\"cwd\":\"", out));  // compact form only
  EXPECT_EQ(out, "keep");
  EXPECT_FALSE(extractField(R"({"cwd":"\q","cwd":"/second"})", "\"cwd\":\"", out));
  EXPECT_EQ(out, "keep");
  EXPECT_TRUE(extractField(R"({"cwd":"C:\\Users\\me"})", "\"cwd\":\"", out));
  EXPECT_EQ(out, "C:\\Users\\me");
}

// The one-pass classifier must find exactly what the byte searches find,
// also for keys that straddle the blocks it searches a line in.
void expectSameAsSearches(const std::string& line) {
  LineFacts f = classifyLine(line);
  auto pos = [&](std::string_view prefix) {
    std::size_t at = line.find(prefix);
    return at == std::string::npos ? LineFacts::npos : at + prefix.size() - 1;
  };
  EXPECT_EQ(f.hasType, hasType(line));
  EXPECT_EQ(f.queueOperation, matchType(line, "queue-operation"));
  EXPECT_EQ(f.customTitle, matchType(line, "custom-title"));
  EXPECT_EQ(f.user, matchType(line, "user"));
  EXPECT_EQ(f.assistant, matchType(line, "assistant"));
  EXPECT_EQ(f.awaySummary, matchSubtype(line, "away_summary"));
  EXPECT_EQ(f.meta, line.find("\"isMeta\":true") != std::string::npos);
  EXPECT_EQ(f.toolResult, line.find("\"tool_use_id\":") != std::string::npos);
  EXPECT_EQ(f.cwd, pos("\"cwd\":\""));
  EXPECT_EQ(f.timestamp, pos("\"timestamp\":\""));
  EXPECT_EQ(f.customTitleValue, pos("\"customTitle\":\""));
  EXPECT_EQ(f.content, pos("\"content\":\""));
}

TEST(ClassifyLine, AgreesWithTheByteSearches) {
  const std::string keys[] = {
      R"("type":"user")",
      R"("type": "assistant")",
      R"("subtype":"away_summary")",
      R"("cwd":"/x")",
      R"("timestamp":"t")",
      R"("isMeta":true)",
      R"("customTitle":"c")",
      R"("content":"m")",
      R"("type":"queue-operation")",
      R"("type":"custom-title")",
      R"(\"cwd\":\"x)",
      R"("type" :"user")",
      R"("tool_use_id":"t")",
      R"("tool_use_id" "t")",
  };
  for (const auto& key : keys) {
    // The key starts at every offset of the first blocks the line is
    // searched in, and the line ends at every offset after it.
    for (std::size_t at = 0; at < 140; ++at) {
      std::string line(at, 'x');
      line += key;
      SCOPED_TRACE(key + " at " + std::to_string(at));
      expectSameAsSearches(line);
      expectSameAsSearches(line + std::string(at % 70, 'y'));
    }
    expectSameAsSearches(key.substr(0, key.size() - 1));
  }
  expectSameAsSearches(std::string(10000, ':'));
  expectSameAsSearches(std::string(5000, '"') + std::string(5000, ':'));
  std::string pairs;
  for (int i = 0; i < 6000; ++i) pairs += "\":";
  expectSameAsSearches(pairs);
}

// Every ':' right after a '"', from index 2 on, found byte by byte.
std::vector<std::uint32_t> pairsByHand(std::string_view line) {
  std::vector<std::uint32_t> out;
  for (std::size_t c = 2; c < line.size(); ++c) {
    if (line[c] == ':' && line[c - 1] == '"') out.push_back(static_cast<std::uint32_t>(c));
  }
  return out;
}

std::vector<std::uint32_t> asVector(const QuoteColons& q) { return {q.begin(), q.end()}; }

// Lines dense in quotes, colons and the letters of keys, so pairs fall on
// every offset of the vector blocks and across their borders.
std::string noisyLine(std::mt19937& rng, std::size_t len) {
  static constexpr char kBytes[] = "\":::\"\"ab\\ type{}\r";
  std::string s(len, ' ');
  for (char& c : s) c = kBytes[rng() % (sizeof kBytes - 1)];
  return s;
}

TEST(QuoteColons, SameAsByHandAtEveryOffset) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 300; ++len) {
    std::string line = noisyLine(rng, len);
    ASSERT_EQ(asVector(quoteColonsOf(line)), pairsByHand(line)) << line;
  }
  EXPECT_TRUE(asVector(quoteColonsOf("\":")).empty());  // a colon at index 1 ends no pair
  EXPECT_EQ(asVector(quoteColonsOf("x\":")), std::vector<std::uint32_t>{2});
  // A line holding as many pairs as it can.
  std::string dense;
  for (int i = 0; i < 40000; ++i) dense += "\":";
  EXPECT_EQ(asVector(quoteColonsOf(dense)), pairsByHand(dense));
}

TEST(LineReader, PairsFoundWithTheLineEnds) {
  TempHome home;
  const std::string p = home.at("f");
  std::mt19937 rng(11);
  // Short and long lines (some across many reads), some
  // ending in "\r\n", the last one without a line end.
  std::vector<std::string> lines;
  std::string text;
  for (int i = 0; i < 400; ++i) {
    std::size_t len = i % 50 == 7 ? 70000 + rng() % 200000 : rng() % 400;
    std::string line = noisyLine(rng, len);
    std::erase(line, '\r');
    lines.push_back(line);
    text += line + (i % 3 == 0 ? "\r\n" : "\n");
  }
  text.pop_back();
  if (text.back() == '\r') text.pop_back();
  writeFile(p, text);

  platform::InputFile f;
  ASSERT_FALSE(f.open(p));
  LineReader r(f);
  QuoteColons pairs;
  std::string_view line;
  std::size_t k = 0;
  while (nextLine(r, line, pairs)) {
    ASSERT_LT(k, lines.size());
    ASSERT_EQ(line, lines[k]) << k;
    ASSERT_EQ(asVector(pairs), pairsByHand(line)) << k;
    // The facts from the pairs found while reading are the facts of the line.
    const LineFacts a = classifyLine(line, pairs), b = classifyLine(line);
    EXPECT_EQ(std::tie(a.hasType, a.user, a.cwd, a.timestamp, a.content),
              std::tie(b.hasType, b.user, b.cwd, b.timestamp, b.content));
    ++k;
  }
  EXPECT_EQ(k, lines.size());
  EXPECT_EQ(r.consumed(), text.size());
}

TEST(ExtractUserMsg, PlainTextThenTextParts) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"type":"user","message":{"content":"hello"}})", "hello"},
      {R"({"type":"user","message":{"content":"<command-name>/x</command-name>"}})", ""},
      {R"({"message":{"content":"<system-reminder>x"}})", ""},
      {R"({"message":{"content":"[Request interrupted by user]"}})", ""},
      {R"({"message":{"content":" <command> leading space defeats the test"}})",
       " <command> leading space defeats the test"},
      {R"({"message":{"content":[{"type":"text","text":"from parts"}]}})", "from parts"},
      // text key before its marker, within 200 bytes
      {R"({"message":{"content":[{"text":"key first","type":"text"}]}})", "key first"},
      {R"({"message":{"content":[{"type":"text","text":"Base directory for x"}]}})", ""},
      // a skipped plain text falls through to the parts
      {R"({"content":"<command-x>","parts":[{"type":"text","text":"second"}]})", "second"},
      {R"({"message":{"content":[{"type":"image","source":"x"}]}})", ""},
      {R"({"message":{"content":""}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractUserMsg(c.line), c.want) << c.line;

  // A text key more than 200 bytes before the marker is outside the region.
  std::string far =
      R"({"text":"too far",")" + std::string(250, 'x') + R"(":1,"type":"text","text":"near"})";
  EXPECT_EQ(extractUserMsg(far), "near");
  std::string farOnly = R"({"text":"too far",")" + std::string(250, 'x') + R"(":1,"type":"text"})";
  EXPECT_EQ(extractUserMsg(farOnly), "");
}

TEST(InputFile, RefusesWhatIsNotARegularFile) {
  TempHome home;
  platform::InputFile f;
  EXPECT_TRUE(static_cast<bool>(f.open(home.path())));  // a directory
  EXPECT_TRUE(static_cast<bool>(f.open(home.at("missing"))));
}

// Builds a session file from records.
struct FileBuilder {
  std::string text;
  FileBuilder& add(const std::string& line) {
    text += line + "\n";
    return *this;
  }
};

std::string userRec(const std::string& content, const std::string& ts) {
  return R"({"type":"user","cwd":"/p","message":{"role":"user","content":")" + content +
         R"("},"timestamp":")" + ts + R"("})";
}
std::string asstRec(const std::string& ts) {
  return R"({"type":"assistant","message":{"content":[{"type":"text","text":"ok"}]},"timestamp":")" +
         ts + R"("})";
}

std::optional<Session> scanText(const TempHome& home, const std::string& text) {
  const std::string p = home.at("s.jsonl");
  writeFile(p, text);
  return scanSessionFile(p, "sid");
}

TEST(ScanSessionFile, FillsTheSession) {
  TempHome home;
  FileBuilder b;
  b.add(R"({"type":"summary","summary":"x"})")
      .add("no type marker here, \"cwd\":\"/ignored\"")
      .add(
          R"({"type":"user","cwd":"C:\\work\\proj","message":{"content":"<command-name>/clear</command-name>"},"timestamp":"2025-01-02T10:00:00.500+08:00"})")
      .add(
          R"({"type":"user","cwd":"/later","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"r"}]},"timestamp":"2025-01-01T00:00:00Z"})")
      .add(
          R"({"type":"user","isMeta":true,"message":{"content":"meta"},"timestamp":"2025-01-03T00:00:00Z"})")
      .add(userRec("real question", "2025-01-02T03:00:00Z"))
      .add(asstRec("not a time"))
      .add(R"({"type":"custom-title","customTitle":"first title"})")
      .add(R"({"type":"custom-title","customTitle":"second title"})")
      .add(R"({"type":"system","subtype":"away_summary","content":"away one"})")
      .add(R"({"type":"system","subtype":"away_summary","content":"away two"})")
      .add(userRec("another", "2025-01-02T04:00:00Z"));
  auto s = scanText(home, b.text);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ID, "sid");
  EXPECT_EQ(s->FilePath, home.at("s.jsonl"));
  EXPECT_EQ(s->Cwd, "C:/work/proj");
  EXPECT_EQ(fmt(s->StartTime), "2025-01-01T00:00:00Z");  // from the tool-result record
  EXPECT_EQ(fmt(s->EndTime), "2025-01-03T00:00:00Z");    // from the meta record
  EXPECT_EQ(s->MsgCount, 4);                             // command + question + assistant + another
  EXPECT_EQ(s->FirstMsg, "real question");
  EXPECT_EQ(s->CustomTitle, "second title");
  EXPECT_EQ(s->AwaySummary, "away two");
}

TEST(ScanSessionFile, AwaySummaryIsTheLastThatDecodes) {
  TempHome home;
  auto away = [](const std::string& content) {
    return R"({"type":"system","subtype":"away_summary","content":")" + content + "\"}\n";
  };
  const std::string head = userRec("q", "2025-01-01T00:00:00Z") + "\n";
  auto s = scanText(home, head + away("one") + away("two \\u4e2d") + away("bad \\q"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->AwaySummary, "two 中");
  s = scanText(home, head + away("bad \\q"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->AwaySummary, "");

  // Many megabytes of them: the result is still the last that decodes,
  // whether it is among the newest or had to be decoded early on.
  const std::string big(900 * 1024, 'x');
  std::string text = head;
  for (int i = 0; i < 6; ++i) text += away(std::to_string(i) + big);
  s = scanText(home, text + away("bad \\q" + big) + away("bad \\q"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->AwaySummary, "5" + big);
  text = head + away("0" + big);
  for (int i = 0; i < 7; ++i) text += away("bad \\q" + big);
  s = scanText(home, text);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->AwaySummary, "0" + big);
}

// Lines as claude 2.x writes them: the working directory and the type
// before the message, the time after it.
std::string claudeRec(const std::string& type, const std::string& message, const std::string& ts) {
  return R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/w/p","sessionId":"s","version":"2.1.3","gitBranch":"","type":")" +
         type + R"(","message":)" + message + R"(,"uuid":"u","timestamp":")" + ts + "\"}\n";
}
std::string claudeUser(const std::string& content, const std::string& ts) {
  return claudeRec("user", R"({"role":"user","content":")" + content + "\"}", ts);
}
std::string claudeReply(const std::string& ts) {
  return claudeRec("assistant", R"({"role":"assistant","content":[{"type":"text","text":"ok"}]})", ts);
}
std::string queueOp(const std::string& op, const std::string& ts) {
  return R"({"type":"queue-operation","operation":")" + op + R"(","timestamp":")" + ts +
         R"(","sessionId":"s","content":"typed ahead"})" "\n";
}
// A user message of a text part, an image part of `imageBytes` of base64,
// and another text part.
std::string withImage(const std::string& before, std::size_t imageBytes, const std::string& ts) {
  return claudeRec("user",
                   R"({"role":"user","content":[{"type":"text","text":")" + before +
                       R"("},{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                       std::string(imageBytes, 'A') + R"("}},{"type":"text","text":"[Image #1]"}]})",
                   ts);
}

// Files as current claude versions write them, that the scanner once got
// wrong: queue operations, text that is not valid Unicode, lines over the
// line limit. Each is a session with what an independent reading gives; the
// summary's message extraction reads them alike.
TEST(ScanSessionFile, FilesOfCurrentClaudeVersions) {
  const std::size_t over = LineReader::kMaxLine + 1000;
  const std::string t1 = "2025-06-01T10:00:01Z", t2 = "2025-06-01T10:00:02Z",
                    t3 = "2025-06-01T10:00:03Z", t4 = "2025-06-01T10:00:04Z";
  struct Case {
    const char* name;
    std::string text;
    std::string title;
    int count;
    std::string start, end;
    std::string messages;  // extractMessagesForSummary
  } cases[] = {
      {"queue operations first", queueOp("enqueue", t1) + queueOp("dequeue", t1) + claudeUser("hi", t2) + claudeReply(t3),
       "hi", 2, t2, t3, "用户: hi"},
      {"queue operations typed ahead",
       claudeUser("one", t1) + queueOp("enqueue", t2) + claudeReply(t2) + queueOp("dequeue", t4) + claudeUser("two", t3),
       "one", 3, t1, t3, "用户: one\n用户: two"},
      {"lone surrogates", claudeUser("cut \\ud83d", t1) + claudeUser("x\\ud83d\\u0041\\ude00 \\ud83d\\ude00", t2),
       "cut \xEF\xBF\xBD", 2, t1, t2, "用户: cut \xEF\xBF\xBD\n用户: x\xEF\xBF\xBD" "A\xEF\xBF\xBD \xF0\x9F\x98\x80"},
      {"invalid UTF-8", claudeUser("bad \xFF\xC3 end \xED\xA0\xBD", t1) + claudeReply(t2),
       "bad \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 2, t1, t2,
       "用户: bad \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // The head holds the type, the working directory and the text before
      // the image, not the time.
      {"over-long first line", withImage("look at this", over, t1) + claudeReply(t2) + claudeUser("next", t3),
       "look at this", 3, t2, t3, "用户: look at this\n用户: next"},
      {"over-long first line, image first", withImage("", over, t1) + claudeUser("after", t2),
       "after", 2, t2, t2, "用户: after"},
      {"over-long line mid-file",
       claudeUser("start", t1) + withImage("pasted", 3 * LineReader::kMaxLine, t2) + claudeReply(t3) + claudeUser("end", t4),
       "start", 4, t1, t4, "用户: start\n用户: pasted\n用户: end"},
      {"over-long last line without line end", claudeUser("a", t1) + withImage("b", over, t2).substr(0, over),
       "a", 2, t1, t1, "用户: a\n用户: b"},
  };
  TempHome home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = scanText(home, c.text);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Cwd, "/w/p");
    EXPECT_EQ(s->FirstMsg, c.title);
    EXPECT_EQ(s->MsgCount, c.count);
    EXPECT_EQ(fmt(s->StartTime), c.start);
    EXPECT_EQ(fmt(s->EndTime), c.end);
    EXPECT_EQ(extractMessagesForSummary(home.at("s.jsonl")), c.messages);
  }
  // Queue operations alone are no session: no working directory, no message.
  const auto s = scanText(home, queueOp("enqueue", t1) + queueOp("dequeue", t2));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Cwd, "");
  EXPECT_EQ(s->MsgCount, 0);
}

TEST(ScanSessionFile, StopsAfterLine500OfCountedRecords) {
  TempHome home;
  std::string text;
  for (int i = 1; i <= 2000; ++i) {
    char ts[40];
    std::snprintf(ts, sizeof ts, "2025-01-01T%02d:%02d:%02dZ", i / 3600, i / 60 % 60, i % 60);
    text += asstRec(ts) + "\n";
  }
  auto s = scanText(home, R"({"type":"x","cwd":"/p"})"
                          "\n" +
                              text);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->MsgCount, 500);                         // lines 2..501
  EXPECT_EQ(fmt(s->EndTime), "2025-01-01T00:08:20Z");  // the record on line 501 (i = 500)

  // Skipped lines (no marker, tool results) do not reach the stop rule.
  text = R"({"type":"x","cwd":"/p"})"
         "\n";
  for (int i = 0; i < 600; ++i) text += "no marker\n";
  text += asstRec("2025-01-01T00:00:00Z") + "\n" + asstRec("2025-01-01T00:00:01Z") + "\n";
  s = scanText(home, text);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->MsgCount, 1);
}

TEST(ScanSessionFile, LongFirstMessageIsCut) {
  TempHome home;
  std::string han;
  for (int i = 0; i < 200; ++i) han += "汉";
  auto s = scanText(home, userRec(han, "2025-01-01T00:00:00Z") + "\n");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->FirstMsg, truncStr(han, 80));
  EXPECT_EQ(s->FirstMsg.size(), 80u * 3 + 3);
}

TEST(ScanSessionFile, BadInputGivesWhatTheLinesBeforeGave) {
  TempHome home;
  const std::string u1 = userRec("before", "2025-01-01T00:00:00Z");
  const std::string u2 = userRec("after", "2025-01-05T00:00:00Z");
  // A value that is not JSON is not taken; the rest goes on.
  auto s = scanText(home, userRec("bad \\q escape", "2025-01-01T00:00:00Z") + "\n" + u2 + "\n");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Cwd, "/p");
  EXPECT_EQ(s->FirstMsg, "after");
  EXPECT_EQ(s->MsgCount, 2);

  // Binary content and an empty file give a session without Cwd.
  std::string bin;
  for (int i = 0; i < 100000; ++i) bin += static_cast<char>((i * 7919) % 256);
  s = scanText(home, bin);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Cwd.empty());
  s = scanText(home, "");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Cwd.empty());
  EXPECT_TRUE(s->StartTime.isZero());

  EXPECT_FALSE(scanSessionFile(home.at("missing.jsonl"), "x").has_value());
  EXPECT_FALSE(scanSessionFile(home.path(), "x").has_value());  // a directory
}

TEST(ScanSessionFile, CwdWithSpaceAfterColonIsNotFound) {
  TempHome home;
  auto s = scanText(home, R"({"type": "user","cwd": "/spaced","message":{"content":"hi"}})"
                          "\n");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Cwd.empty());
  EXPECT_EQ(s->MsgCount, 1);  // the spaced type still counts
}

TEST(RFC3339, ParseAndFormat) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;  // formatted again
    std::int64_t unix = 0;
  } cases[] = {
      {"2025-06-18T23:17:59.336Z", true, "2025-06-18T23:17:59.336Z", 1750288679},
      {"2025-06-18T23:17:59.336000Z", true, "2025-06-18T23:17:59.336Z", 1750288679},
      {"2025-06-18T23:17:59.000Z", true, "2025-06-18T23:17:59Z", 1750288679},
      {"2025-06-18T23:17:59.123456789123Z", true, "2025-06-18T23:17:59.123456789Z", 1750288679},
      {"2025-06-19T07:17:59+08:00", true, "2025-06-19T07:17:59+08:00", 1750288679},
      {"2025-06-18T20:47:59-02:30", true, "2025-06-18T20:47:59-02:30", 1750288679},
      {"2025-06-18T23:17:59+00:00", true, "2025-06-18T23:17:59Z", 1750288679},
      {"2024-02-29T00:00:00Z", true, "2024-02-29T00:00:00Z", 1709164800},
      {"0001-01-01T00:00:00Z", true, "0001-01-01T00:00:00Z", Instant::kZeroUnix},
      {"2025-02-29T00:00:00Z", false, ""},
      {"2025-06-18T23:17Z", false, ""},
      {"2025-06-18 23:17:59Z", false, ""},
      {"2025-06-18t23:17:59Z", false, ""},
      {"2025-06-18T23:17:59z", false, ""},
      {"2025-06-18T23:17:59", false, ""},
      {"2025-06-18T23:17:59.Z", false, ""},
      {"2025-06-18T24:00:00Z", false, ""},
      {"2025-06-18T23:17:60Z", false, ""},
      {"2025-13-18T23:17:59Z", false, ""},
      {"2025-06-18T23:17:59+0800", false, ""},
      {"2025-06-18T23:17:59+24:00", false, ""},
      {"2025-06-18T23:17:59Zjunk", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    Instant t;
    t.sec = 42;
    EXPECT_EQ(parseRFC3339(c.in, t), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(t.sec, 42) << c.in;
      continue;
    }
    EXPECT_EQ(t.sec, c.unix) << c.in;
    EXPECT_EQ(formatRFC3339(t), c.out) << c.in;
  }
  EXPECT_EQ(formatRFC3339(Instant{}), "0001-01-01T00:00:00Z");
  Instant a, b;
  ASSERT_TRUE(parseRFC3339("2025-06-19T07:17:59+08:00", a));
  ASSERT_TRUE(parseRFC3339("2025-06-18T23:17:59Z", b));
  EXPECT_TRUE(a.sameInstant(b));
}

}  // namespace
}  // namespace korvel::history
