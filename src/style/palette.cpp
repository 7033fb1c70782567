/*
 * Builds the shared styles from the header's constexpr colours and picks a group's style by its
 * label. Including the header also gives these const objects external linkage through its extern
 * declarations; without them each would be local to this file and uses elsewhere would not link.
 */
#include "style/palette.h"

namespace korvel::style {

const Style TitleStyle = Style().Foreground(Accent).Bold();
const Style SubtitleStyle = Style().Foreground(Dim);
const Style TabInactiveStyle = Style().Foreground(Dim).Padding(0, 1);
const Style TabSep = Style().Foreground(BgPanel);
const Style SelStyle = Style().Foreground(BgDark).Background(Purple).Bold();
const Style NormStyle = Style().Foreground(Fg);
const Style NumStyle = Style().Foreground(Cyan);
const Style MarkStyle = Style().Foreground(Success).Bold();
const Style InputStyle = Style().Foreground(Warning).Bold();
const Style ValStyle = Style().Foreground(Fg).Inline();
const Style TechStyle = Style().Foreground(Accent).Bold().Inline();
const Style DeployStyle = Style().Foreground(Success).Inline();
const Style DetailTitle = Style().Foreground(Cyan).Bold();
const Style SessionSummaryStyle = Style().Foreground(Dim).Italic().Inline();
const Style ScanningStyle = Style().Foreground(Warning).Bold();

// TEMP and HISTORY share one style, so colour alone does not tell them apart.
const std::unordered_map<std::string, Style> GroupStyles = {
    {"CORE", Style().Foreground(Red).Bold()},     {"LAB", Style().Foreground(Success).Bold()},
    {"TOOLS", Style().Foreground(Warning).Bold()}, {"ME", Style().Foreground(Purple).Bold()},
    {"TEMP", Style().Foreground(Cyan).Bold()},     {"HISTORY", Style().Foreground(Cyan).Bold()},
};

Style groupStyle(const std::string& label) {
  // Uses find because operator[] cannot be called on a const map. Case counts: "LAB" is found,
  // "lab" gets the plain Style().
  auto it = GroupStyles.find(label);
  return it == GroupStyles.end() ? Style() : it->second;
}

}  // namespace korvel::style
