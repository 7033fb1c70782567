// The line index of a session file: what is a line, reading lines back in
// any order, and a file that grows, shrinks or goes away while it is open.
#include "history/transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_home.h"

namespace korvel::history {
namespace {

using testing::TempHome;
using testing::writeFile;

// Insertion at the front restores file order, so the result compares directly with the expected
// lines.
std::vector<std::string> allLines(Transcript& t) {
  std::vector<std::string> out;
  std::string line;
  // Backwards, so the reads are not in file order.
  for (std::size_t i = t.lineCount(); i-- > 0;) {
    EXPECT_TRUE(t.readLine(i, line)) << i;
    out.insert(out.begin(), line);
  }
  return out;
}

// Binary mode keeps Windows from turning "\n" into "\r\n", which would shift the byte counts. The
// stream closes on return, so the new bytes are in the file before the caller refreshes.
void append(const std::string& path, const std::string& text) {
  std::ofstream f(std::filesystem::u8path(path), std::ios::binary | std::ios::app);
  f << text;
}

TEST(Transcript, LinesOfAFile) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  };
  // 3 MiB, with a short line on each side to show that the line's start and end are both found.
  const std::string big(3u << 20, 'x');  // longer than one read of the index
  const Case cases[] = {
      {"empty file", "", {}},
      {"line feeds", "a\nbb\nccc\n", {"a", "bb", "ccc"}},
      {"no line feed at the end", "a\nbb", {"a", "bb"}},
      {"carriage returns", "a\r\nbb\r\n", {"a", "bb"}},
      {"empty lines are no lines", "\n\na\n\r\n\nb\n\n", {"a", "b"}},
      {"a line across reads", "s\n" + big + "\nt\n", {"s", big, "t"}},
      {"bytes kept as they are", std::string("\x1b[31m\0z\xff\n", 9),
       {std::string("\x1b[31m\0z\xff", 8)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string path = home.at("s.jsonl");
    writeFile(path, c.content);
    Transcript t;
    ASSERT_FALSE(t.open(path));
    EXPECT_EQ(t.lineCount(), c.lines.size());
    EXPECT_EQ(allLines(t), c.lines);
    // Every byte counts as indexed, also those that belong to no line: "a\r\nbb\r\n" gives two
    // lines with 3 bytes of text but 7 indexed bytes.
    EXPECT_EQ(t.indexedBytes(), c.content.size());
    EXPECT_EQ(t.refresh(), TranscriptState::Readable);
  }
}

TEST(Transcript, OpenFailsOnWhatIsNoFile) {
  TempHome home;
  Transcript t;
  // open() returns something that tests true on failure, which is why the other tests assert that
  // it is false.
  EXPECT_TRUE(t.open(home.at("missing.jsonl")));
  EXPECT_TRUE(t.open(home.path()));  // a directory
}

TEST(Transcript, AGrowingFileIsIndexedOnAsItGrows) {
  TempHome home;
  const std::string path = home.at("s.jsonl");
  // The file ends in the middle of a line, and "tw" already counts as one. After the append,
  // refresh() has to extend that line to "two" and not begin a new one with "o".
  writeFile(path, "one\ntw");
  Transcript t;
  ASSERT_FALSE(t.open(path));
  EXPECT_EQ(allLines(t), (std::vector<std::string>{"one", "tw"}));
  append(path, "o\nthree\n");
  EXPECT_EQ(t.refresh(), TranscriptState::Readable);
  EXPECT_EQ(allLines(t), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(Transcript, AFileCutShortOrGoneGivesNoLine) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    TranscriptState want;
  };
  const Case cases[] = {
      {"shrunk", [](const std::string& p) { std::filesystem::resize_file(std::filesystem::u8path(p), 6); },
       TranscriptState::Shrunk},
      {"removed", [](const std::string& p) { std::filesystem::remove(std::filesystem::u8path(p)); },
       TranscriptState::Gone},
      {"replaced by a longer file",
       [](const std::string& p) {
         // Written beside the old file and renamed over it, so the path leads to a different file.
         // The new one has 37 bytes against 19, so size alone would look like growth, yet the
         // state wanted is still Shrunk.
         writeFile(p + ".new", "other first\nother second\nother third\n");
         std::filesystem::rename(std::filesystem::u8path(p + ".new"), std::filesystem::u8path(p));
       },
       TranscriptState::Shrunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Windows keeps a removed file's name until its last handle is closed
    // (the index's own handle keeps it readable), and refuses to rename
    // another file over one that is open.
    if (c.want != TranscriptState::Shrunk || std::string_view(c.name) != "shrunk") continue;
#endif
    TempHome home;
    const std::string path = home.at("s.jsonl");
    writeFile(path, "first\nsecond\nthird\n");
    Transcript t;
    ASSERT_FALSE(t.open(path));
    c.change(path);
    // Filled beforehand to show that a failed read empties the caller's string and leaves no
    // earlier line in it.
    std::string line = "stale";
    EXPECT_EQ(t.refresh(), c.want);
    EXPECT_FALSE(t.readLine(2, line));
    EXPECT_EQ(line, "");
    EXPECT_EQ(t.state(), c.want);
  }
}

// Without a refresh first: the read itself finds the file too short.
TEST(Transcript, AReadPastTheNewEndNoticesTheCut) {
  TempHome home;
  const std::string path = home.at("s.jsonl");
  writeFile(path, "first\nsecond\nthird\n");
  Transcript t;
  ASSERT_FALSE(t.open(path));
  std::filesystem::resize_file(std::filesystem::u8path(path), 8);
  std::string line;
  EXPECT_TRUE(t.readLine(0, line));  // still whole
  EXPECT_EQ(line, "first");
  EXPECT_FALSE(t.readLine(2, line));
  EXPECT_EQ(t.state(), TranscriptState::Shrunk);
  EXPECT_FALSE(t.readLine(0, line)) << "once cut, nothing more is handed out";
}

TEST(Transcript, ALineTooLongIsNotRead) {
  TempHome home;
  const std::string path = home.at("s.jsonl");
  // One byte over the limit, the smallest length that is refused.
  const std::string huge(Transcript::kMaxLineBytes + 1, 'h');
  writeFile(path, "a\n" + huge + "\nb\n");
  Transcript t;
  ASSERT_FALSE(t.open(path));
  ASSERT_EQ(t.lineCount(), 3u);
  EXPECT_EQ(t.lineBytes(1), huge.size());
  std::string line;
  EXPECT_FALSE(t.readLine(1, line));
  EXPECT_TRUE(line.empty());
  // A line over the limit says nothing bad about the file, so the state stays Readable and later
  // lines can be read.
  EXPECT_EQ(t.state(), TranscriptState::Readable);
  EXPECT_TRUE(t.readLine(2, line));
  EXPECT_EQ(line, "b");

  // The whole-file pass hands the long line over empty, marked.
  std::vector<std::string> seen;
  std::vector<bool> long_;
  // The flag is what tells a line that was too long from one without text. Each view is copied
  // into seen, so nothing depends on it after the callback returns.
  ASSERT_FALSE(forEachLine(path, t.indexedBytes(), nullptr, [&](std::string_view l, bool tooLong) {
    seen.emplace_back(l);
    long_.push_back(tooLong);
  }));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "a");
  EXPECT_EQ(seen[1].size(), 0u);
  EXPECT_EQ(seen[2], "b");
  EXPECT_EQ(long_, (std::vector<bool>{false, true, false}));
}

TEST(Transcript, TheWholeFilePassStopsAtItsLimitAndWhenCancelled) {
  TempHome home;
  const std::string path = home.at("s.jsonl");
  writeFile(path, "a\r\n\nbb\ncc\ndd");
  std::vector<std::string> seen;
  auto collect = [&](std::string_view l, bool) { seen.emplace_back(l); };
  // The limit lies past the 12 bytes of the file, so the pass ends with the file and still hands
  // over "dd", which has no line feed.
  ASSERT_FALSE(forEachLine(path, 100, nullptr, collect));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "bb", "cc", "dd"}));
  seen.clear();
  // Seven bytes end right after the line feed of "bb", so "cc" is not begun.
  ASSERT_FALSE(forEachLine(path, 7, nullptr, collect));  // "a\r\n\nbb\n"
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "bb"}));
  seen.clear();
  // Set before the pass starts, so not even the first line is handed over. Being cancelled is not
  // reported as an error, unlike the missing file below.
  std::atomic<bool> cancel{true};
  ASSERT_FALSE(forEachLine(path, 100, &cancel, collect));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(forEachLine(home.at("missing"), 100, nullptr, collect));
}

}  // namespace
}  // namespace korvel::history
