#include "history/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_home.h"

namespace korvel::history {
namespace {

using korvel::testing::TempHome;
using korvel::testing::writeFile;

struct Read {
  std::vector<std::string> lines;
  std::vector<bool> cut;
  std::uint64_t consumed = 0;
};

Read readAll(const std::string& path) {
  platform::InputFile f;
  EXPECT_FALSE(f.open(path));
  LineReader r(f);
  Read out;
  std::string_view line;
  while (r.next(line)) {
    out.lines.emplace_back(line);
    out.cut.push_back(r.cut());
  }
  EXPECT_FALSE(r.failed());
  out.consumed = r.consumed();
  return out;
}

TEST(LineReader, LineEnds) {
  TempHome home;
  const std::string p = home.at("f");
  writeFile(p, "a\r\nb\n\nlast\r");
  EXPECT_EQ(readAll(p).lines, (std::vector<std::string>{"a", "b", "", "last"}));
  writeFile(p, "");
  EXPECT_TRUE(readAll(p).lines.empty());

  // Lines spanning many buffer refills come out whole, also where the
  // reader moves them back to the front of its buffer.
  std::string many;
  for (int i = 0; i < 30000; ++i)
    many += std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26)) + "\n";
  writeFile(p, many);
  const Read r = readAll(p);
  ASSERT_EQ(r.lines.size(), 30000u);
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    ASSERT_EQ(r.lines[i], std::string(i % 97, static_cast<char>('a' + i % 26))) << i;
  }
  EXPECT_EQ(r.consumed, many.size());
}

// A line of up to kMaxLine bytes is whole; a longer one is its head, cut,
// and the reading goes on with the next line: wherever the line starts
// (against the reads' alignment and sizes), with or without a line end.
TEST(LineReader, AnOverLongLineIsCutAndReadPast) {
  TempHome home;
  const std::string p = home.at("f");
  const std::size_t max = LineReader::kMaxLine;
  std::string body(max + 1, 'x');
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i / 4096 % 26);
  const std::string fits = body.substr(0, max);
  for (std::size_t prefix : {1u, 64u, 65u, 16385u}) {
    SCOPED_TRACE(prefix);
    const std::string head = std::string(prefix - 1, 'p') + "\n";
    std::string text = head + fits + "\r\nafter\n";
    writeFile(p, text);
    Read r = readAll(p);
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_TRUE(r.lines[1] == fits);
    EXPECT_EQ(r.cut, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(r.consumed, text.size());

    text = head + body + std::string(3 * max / 2, 'y') + "\nafter\n";
    writeFile(p, text);
    r = readAll(p);
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_TRUE(r.lines[1] == fits) << "the head: the line's first bytes";
    EXPECT_EQ(r.lines[2], "after");
    EXPECT_EQ(r.cut, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(r.consumed, text.size());
  }
  // A last line without line end, of exactly the limit and over it.
  writeFile(p, "first\n" + fits);
  EXPECT_EQ(readAll(p).cut, (std::vector<bool>{false, false}));
  writeFile(p, "first\n" + body);
  const Read r = readAll(p);
  EXPECT_EQ(r.cut, (std::vector<bool>{false, true}));
  EXPECT_EQ(r.consumed, 6 + body.size());
  // Over-long lines in a row, the first line of the file among them.
  writeFile(p, body + "\n" + body + "\n\nend");
  EXPECT_EQ(readAll(p).cut, (std::vector<bool>{true, true, false, false}));
}

// Lines longer than the pooled buffer but within the limit, among short
// lines: the reader takes a larger buffer and goes back to its own.
TEST(LineReader, LongLinesWithinTheLimitAmongShortOnes) {
  TempHome home;
  const std::string p = home.at("f");
  std::vector<std::string> want;
  std::string text;
  for (int i = 0; i < 40; ++i) {
    const std::size_t len = i % 9 == 4 ? LineReader::kWindow * (1 + i % 5) + 17 * i : 100 + i;
    want.push_back(std::string(len, static_cast<char>('a' + i % 26)));
    text += want.back() + "\n";
  }
  writeFile(p, text);
  const Read r = readAll(p);
  ASSERT_EQ(r.lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(r.lines[i] == want[i]) << i;
  EXPECT_EQ(r.cut, std::vector<bool>(want.size(), false));
}

}  // namespace
}  // namespace korvel::history

namespace korvel::history {
namespace {

// Runs of lines hold every line whole, in order, at its offset; a line over
// the limit comes alone, cut, and the runs go on after it.
TEST(LineReader, RunsOfWholeLines) {
  TempHome home;
  const std::string p = home.at("f");
  std::vector<std::string> want;
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    std::size_t len = 50 + static_cast<std::size_t>(i * 37 % 900);
    if (i == 1000) len = LineReader::kMaxLine + 5;  // cut
    if (i == 2000) len = 3 * LineReader::kWindow;   // whole, past the pooled buffer
    want.push_back(std::string(len, static_cast<char>('a' + i % 26)));
    text += want.back() + "\n";
  }
  text += "last";
  want.push_back("last");
  writeFile(p, text);
  platform::InputFile f;
  ASSERT_FALSE(f.open(p));
  LineReader r(f);
  std::string_view run;
  std::size_t k = 0, offset = 0;
  while (r.nextRun(run)) {
    ASSERT_EQ(r.lastOffset(), offset);
    if (r.cut()) {
      ASSERT_EQ(k, 1000u);
      EXPECT_TRUE(run == std::string_view(want[k]).substr(0, LineReader::kMaxLine));
      offset += want[k++].size() + 1;
      continue;
    }
    ASSERT_FALSE(run.empty());
    while (!run.empty()) {
      ASSERT_LT(k, want.size());
      const std::size_t nl = run.find('\n');
      const std::string_view line = run.substr(0, nl);
      ASSERT_TRUE(line == want[k]) << k;
      run.remove_prefix(nl == std::string_view::npos ? run.size() : nl + 1);
      offset += want[k++].size() + 1;
    }
  }
  EXPECT_EQ(k, want.size());
  EXPECT_EQ(r.consumed(), text.size());
}

}  // namespace
}  // namespace korvel::history
