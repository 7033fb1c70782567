#pragma once
// korvel's colours and named styles, made once before the first frame and
// only read afterwards.
#include <string>
#include <string_view>
#include <unordered_map>

#include "tui/style.h"

namespace korvel::style {

using tui::Style;

inline constexpr std::string_view BgDark = "#1a1b26";
inline constexpr std::string_view BgPanel = "#292e42";
inline constexpr std::string_view Dim = "#565f89";
inline constexpr std::string_view Fg = "#a9b1d6";
inline constexpr std::string_view Accent = "#7aa2f7";
inline constexpr std::string_view Success = "#9ece6a";
inline constexpr std::string_view Warning = "#e0af68";
inline constexpr std::string_view Cyan = "#7dcfff";
inline constexpr std::string_view Purple = "#bb9af7";
inline constexpr std::string_view Red = "#f7768e";

extern const Style TitleStyle;
extern const Style SubtitleStyle;
extern const Style TabInactiveStyle;
extern const Style TabSep;
extern const Style SelStyle;
extern const Style NormStyle;
extern const Style NumStyle;
extern const Style MarkStyle;
extern const Style InputStyle;
extern const Style ValStyle;
extern const Style TechStyle;
extern const Style DeployStyle;
extern const Style DetailTitle;
extern const Style SessionSummaryStyle;
extern const Style ScanningStyle;

// Group label (exact) -> bold style in the group's colour.
extern const std::unordered_map<std::string, Style> GroupStyles;

// The style of a group label; the empty style (no foreground) for a label
// that is not a key of GroupStyles.
Style groupStyle(const std::string& label);

}  // namespace korvel::style
