/*
 * Writes text indexes in memory and reads them back, so no index file is touched on disk. Nearly
 * every case starts from bytes made by write(), which are then read whole, cut short or altered by
 * a byte. The full reader takes an index only if all of it holds together, while the source reader
 * needs just the leading part. The names given to index files are checked apart from the bytes.
 */
#include "history/text_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::history {
namespace {

// The values are picked to show a lost or misplaced byte: dev has eight different bytes, size
// needs more than 32 bits, and the nanoseconds are the largest that stay below a second.
platform::FileIdentity someIdentity() {
  platform::FileIdentity id;
  id.dev = 0x0102030405060708ull;
  id.ino = 42;
  id.size = 123456789012345;
  id.mtime = {1765000000, 999999999};
  return id;
}

struct Text {
  std::uint64_t offset;
  std::uint32_t lineBytes;
  std::string folded;
};

constexpr std::string_view kFolding = "15.1.0";

// The writer wants start() first, then the texts in order, then finish(). The result becomes a
// string of its own because the writer ends with this function.
std::string write(std::string_view path, const platform::FileIdentity& id,
                  const std::vector<Text>& texts) {
  TextIndexWriter w;
  w.start({path, id, kFolding});
  for (const Text& t : texts) w.add(t.offset, t.lineBytes, t.folded);
  return std::string(w.finish());
}

TEST(TextIndex, ReadsWhatWasWritten) {
  // No texts at all, an empty text at an offset already used, an offset beyond 32 bits, the
  // largest lineBytes, and a text holding a NUL, a line feed and a byte that is not UTF-8. The
  // explicit length 4 keeps the NUL from ending that string.
  const std::vector<std::vector<Text>> cases = {
      {},
      {{0, 10, "hello"}},
      {{0, 10, "hello"},
       {0, 10, ""},
       {4'000'000'000'000ull, 0xFFFFFFFFu, std::string("a\0\n\xff", 4)}},
  };
  for (const auto& texts : cases) {
    for (const std::string path :
         {"", "/home/u/.claude/projects/-x/a b\n.jsonl", "C:\\Users\\名\\s.jsonl"}) {
      // Kept in a named string because source views these bytes and is compared further down.
      const std::string bytes = write(path, someIdentity(), texts);
      TextIndexSource source;
      std::vector<IndexedText> got;
      ASSERT_TRUE(readTextIndex(bytes, source, got)) << path;
      EXPECT_EQ(source.path, path);
      EXPECT_EQ(source.identity, someIdentity());
      EXPECT_EQ(source.folding, kFolding);
      ASSERT_EQ(got.size(), texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(got[i].lineOffset, texts[i].offset);
        EXPECT_EQ(got[i].lineBytes, texts[i].lineBytes);
        EXPECT_EQ(got[i].folded, texts[i].folded);
      }
    }
  }
}

// Anything but a whole index is refused: each cut, a byte more, a count that
// does not fit, another format.
TEST(TextIndex, RefusesAnythingButAWholeIndex) {
  const std::string good =
      write("/s.jsonl", someIdentity(), {{0, 9, "one"}, {10, 20, "two words"}});
  TextIndexSource source;
  std::vector<IndexedText> texts;
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(readTextIndex(good.substr(0, n), source, texts)) << "cut at " << n;
    EXPECT_TRUE(texts.empty());
  }
  EXPECT_FALSE(readTextIndex(good + "x", source, texts));
  // The count sits just before "\nend\n": one more and one fewer.
  for (const int delta : {1, -1}) {
    std::string bad = good;
    // Skips the 5 bytes of "\nend\n" and the 8 of the count to reach the count's first byte, its
    // lowest. With two texts written, it becomes 3 and then 1.
    bad[bad.size() - 5 - 8] = static_cast<char>(bad[bad.size() - 5 - 8] + delta);
    EXPECT_FALSE(readTextIndex(bad, source, texts)) << delta;
  }
  std::string huge = good;
  huge[huge.size() - 5 - 1] = '\x7f';  // a count of about 2^62
  EXPECT_FALSE(readTextIndex(huge, source, texts));
  std::string other = good;
  other[other.find('2')] = '3';  // the format's version
  EXPECT_FALSE(readTextIndex(other, source, texts));
  // The untouched bytes still read into the same source and texts, so the refusals above came from
  // the changes alone.
  EXPECT_TRUE(readTextIndex(good, source, texts));
}

// The source is read from any head that holds it whole, and from no shorter
// one; the bytes after it are not looked at.
TEST(TextIndex, SourceFromTheHeadAlone) {
  const std::string path = "/home/u/.claude/projects/-p/a.jsonl";
  const std::string good = write(path, someIdentity(), {{0, 9, "one"}});
  // The path is the last part of the source to be stored, so a head that reaches the path's end
  // holds the identity and folding too.
  const std::size_t pathEnd = good.find(path) + path.size();
  for (std::size_t n = 0; n <= good.size(); ++n) {
    TextIndexSource source;
    const std::string_view head = std::string_view(good).substr(0, n);  // the source views it
    EXPECT_EQ(readTextIndexSource(head, source), n >= pathEnd) << "cut at " << n;
    if (n >= pathEnd) {
      EXPECT_EQ(source.path, path);
      EXPECT_EQ(source.identity, someIdentity());
      EXPECT_EQ(source.folding, kFolding);
    }
  }
  TextIndexSource source;
  std::string other = good;
  other[other.find('2')] = '3';  // the format's version
  EXPECT_FALSE(readTextIndexSource(other, source));
  EXPECT_TRUE(good.ends_with(kTextIndexEnd));
}

TEST(TextIndex, FileNamesArePlainAndTellPathsApart) {
  const std::string a = textIndexFileName("/home/u/.claude/projects/-p/a.jsonl");
  EXPECT_EQ(a, textIndexFileName("/home/u/.claude/projects/-p/a.jsonl"));
  EXPECT_NE(a, textIndexFileName("/home/u/.claude/projects/-p/b.jsonl"));
  EXPECT_NE(a, textIndexFileName("/home/u/.claude/projects/-q/a.jsonl"));
  for (const std::string path : {"", "../../etc/passwd", "C:\\x\\..\\y", "名前"}) {
    const std::string name = textIndexFileName(path);
    EXPECT_TRUE(isTextIndexFileName(name)) << name;
    // The first slash, backslash or dot is the one after 16 characters, so nothing of a path such
    // as "../../etc/passwd" gets into the name.
    EXPECT_EQ(name.find_first_of("/\\."), 16u) << name;
  }
  // Each name misses the accepted form by a little: no extension or a short one, capital digits, a
  // "g" among the hex digits, something after or before.
  for (const char* name :
       {"", "0123456789abcdef", "0123456789abcdef.id", "0123456789ABCDEF.idx",
        "0123456789abcdeg.idx", "0123456789abcdef.idx.tmp", ".0123456789abcdef.idx"}) {
    EXPECT_FALSE(isTextIndexFileName(name)) << name;
  }
  EXPECT_TRUE(isTextIndexFileName("0123456789abcdef.idx"));
}

}  // namespace
}  // namespace korvel::history
