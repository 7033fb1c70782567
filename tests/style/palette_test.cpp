/*
 * Pins the palette's colour strings and the attributes of the styles built from them, so a changed
 * shade or a dropped bold fails a test. Styles are checked in two ways: through their getters, and
 * by rendering text and comparing what is left once the escape sequences are stripped, which keeps
 * the layout checks independent of colour. The label table is checked through its lookup function,
 * both for labels it holds and for labels it lacks.
 */
#include "style/palette.h"

#include <gtest/gtest.h>

#include "support/ansi.h"

namespace korvel::style {
namespace {

TEST(Palette, Colours) {
  EXPECT_EQ(BgDark, "#1a1b26");
  EXPECT_EQ(BgPanel, "#292e42");
  EXPECT_EQ(Dim, "#565f89");
  EXPECT_EQ(Fg, "#a9b1d6");
  EXPECT_EQ(Accent, "#7aa2f7");
  EXPECT_EQ(Success, "#9ece6a");
  EXPECT_EQ(Warning, "#e0af68");
  EXPECT_EQ(Cyan, "#7dcfff");
  EXPECT_EQ(Purple, "#bb9af7");
  EXPECT_EQ(Red, "#f7768e");
}

TEST(Palette, NamedStyles) {
  struct Case {
    const char* name;
    const Style& s;
    std::string_view fg, bg;
    bool bold, italic, inl;
  } cases[] = {
      {"TitleStyle", TitleStyle, Accent, "", true, false, false},
      {"SubtitleStyle", SubtitleStyle, Dim, "", false, false, false},
      {"TabInactiveStyle", TabInactiveStyle, Dim, "", false, false, false},
      {"TabSep", TabSep, BgPanel, "", false, false, false},
      {"SelStyle", SelStyle, BgDark, Purple, true, false, false},
      {"NormStyle", NormStyle, Fg, "", false, false, false},
      {"NumStyle", NumStyle, Cyan, "", false, false, false},
      {"MarkStyle", MarkStyle, Success, "", true, false, false},
      {"InputStyle", InputStyle, Warning, "", true, false, false},
      {"ValStyle", ValStyle, Fg, "", false, false, true},
      {"TechStyle", TechStyle, Accent, "", true, false, true},
      {"DeployStyle", DeployStyle, Success, "", false, false, true},
      {"DetailTitle", DetailTitle, Cyan, "", true, false, false},
      {"SessionSummaryStyle", SessionSummaryStyle, Dim, "", false, true, true},
      {"ScanningStyle", ScanningStyle, Warning, "", true, false, false},
  };
  for (const auto& c : cases) {
    // Puts the style's name into each failure message; the expectations below are the same source
    // lines for every row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.GetForeground(), c.fg);
    EXPECT_EQ(c.s.GetBackground(), c.bg);
    EXPECT_EQ(c.s.GetBold(), c.bold);
    EXPECT_EQ(c.s.GetItalic(), c.italic);
    EXPECT_EQ(c.s.GetInline(), c.inl);
  }
  // Padding 0, 1: one blank either side, no lines above or below.
  EXPECT_EQ(korvel::testing::stripAnsi(TabInactiveStyle.Render("x")), " x ");
}

TEST(Palette, InlineStylesDrawOneLine) {
  for (const Style* s : {&ValStyle, &TechStyle, &DeployStyle, &SessionSummaryStyle}) {
    // An inline style drops the line feed and puts no space in its place.
    EXPECT_EQ(korvel::testing::stripAnsi(s->Render("first\nsecond")), "firstsecond");
  }
}

TEST(GroupStyles, ExactLabelLookup) {
  struct Case {
    std::string label;
    std::string_view fg;
  } cases[] = {
      {"CORE", Red},     {"LAB", Success}, {"TOOLS", Warning}, {"ME", Purple},
      {"TEMP", Cyan},    {"HISTORY", Cyan}, {"core", ""},      {"Lab", ""},
      {"OTHER", ""},     {"", ""},
  };
  // Matches the six coloured rows above, so a group added to the table fails here until it gets a
  // row.
  EXPECT_EQ(GroupStyles.size(), 6u);
  for (const auto& c : cases) {
    // The lookup respects case: "CORE" gives Red, while "core" gives a style without a foreground.
    Style s = groupStyle(c.label);
    EXPECT_EQ(s.GetForeground(), c.fg) << c.label;
    EXPECT_EQ(s.HasForeground(), !c.fg.empty()) << c.label;
    EXPECT_EQ(s.GetBold(), !c.fg.empty()) << c.label;
    EXPECT_EQ(s.GetBackground(), "") << c.label;
  }
  EXPECT_EQ(groupStyle("nope"), Style());
}

}  // namespace
}  // namespace korvel::style
