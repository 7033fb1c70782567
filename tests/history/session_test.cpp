#include "history/session.h"

#include <gtest/gtest.h>

namespace korvel::history {
namespace {

TEST(CleanText, JoinsLinesAndCollapsesSpaces) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  alpha\r\n\tbeta   gamma  ", "alpha beta gamma"},
      {"a\nb", "a b"},
      {"a\rb", "a\rb"},  // a lone carriage return stays
      {"     ", ""},
      {"\u3000全角\u3000", "全角"},  // Unicode white space is trimmed at the ends
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanText(c.in), c.want) << c.in;
}

TEST(TruncStr, CountsCodePointsNotBytes) {
  std::string eighty(80, 'x');
  EXPECT_EQ(truncStr(eighty, 80), eighty);
  EXPECT_EQ(truncStr(eighty + "y", 80), eighty + "...");
  std::string han;
  for (int i = 0; i < 100; ++i) han += "汉";
  std::string want;
  for (int i = 0; i < 80; ++i) want += "汉";
  EXPECT_EQ(truncStr(han, 80), want + "...");
  // An invalid byte counts as one code point and comes out as U+FFFD when cut.
  EXPECT_EQ(truncStr("\xff" "ab", 2), "\xEF\xBF\xBD" "a...");
  EXPECT_EQ(truncStr("\xff" "a", 2), "\xff" "a");
}

TEST(Session, DisplayTitleTakesFirstNonEmptyRawField) {
  Session s;
  s.ID = "0123456789abcdef-0123-4567-89ab-cdef01234567";
  EXPECT_EQ(s.DisplayTitle(), "01234567");
  s.ID = "abcde";
  EXPECT_EQ(s.DisplayTitle(), "abcde");
  s.CustomTitle = "custom";
  EXPECT_EQ(s.DisplayTitle(), "custom");
  s.FirstMsg = "first\nmessage";
  EXPECT_EQ(s.DisplayTitle(), "first message");
  s.AISummary = "   ";  // white space only still wins
  EXPECT_EQ(s.DisplayTitle(), "");
}

TEST(Session, DisplaySummaryPrefersAwaySummary) {
  Session s;
  s.FirstMsg = "hello";
  EXPECT_EQ(s.DisplaySummary(), "hello");
  s.AwaySummary = "  ";
  EXPECT_EQ(s.DisplaySummary(), "");
  s.AwaySummary = "away\tsummary";
  EXPECT_EQ(s.DisplaySummary(), "away summary");
}

}  // namespace
}  // namespace korvel::history
