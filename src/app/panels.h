#pragma once
// Where the frame puts the body's panels and the rows of their lists. The
// views draw from these plans and the mouse handling reads the same plans to
// find what lies under a cell, so the two can never disagree about a
// panel's place, its title's height or a list's scroll position.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::app {

// The body starts below the tab bar (row 0) and the separator (row 1).
inline constexpr int kBodyTop = 2;

// A bordered panel of the body: its first column and its width, border
// included.
struct PanelBox {
  int x = 0;
  int width = 0;

  // Content width: the width less the border; never below zero.
  int contentWidth() const { return width > 2 ? width - 2 : 0; }
  bool containsColumn(int col) const { return col >= x && col < x + width; }
};

// The body's three panels, left to right with one blank column between
// neighbours, and the rows a list column may hold.
struct BodyLayout {
  std::array<PanelBox, 3> boxes;
  int listH = 0;
};

// Panel widths of the workspace tab (tabs, list, detail) and of the history
// tab (directories, sessions, detail) for a terminal `width` columns wide
// whose body has `bodyHeight` rows (bodyRows in app/render.h); the panels
// take all of those rows.
BodyLayout workspaceLayout(std::int64_t width, std::int64_t bodyHeight);
BodyLayout historyLayout(std::int64_t width, std::int64_t bodyHeight);

// The four navigable lists.
enum class ListColumn { GroupTabs, Workspaces, Dirs, Sessions };

// A column as drawn: its lines, and for each line the list row it shows
// (none for a separator or a line of a panel that is not a list).
struct ColumnLines {
  std::vector<std::string> lines;
  std::vector<std::optional<std::int64_t>> rows;

  void add(std::string line, std::optional<std::int64_t> row) {
    lines.push_back(std::move(line));
    rows.push_back(row);
  }
};

struct BodyPanel {
  PanelBox box;
  std::string title;
  ColumnLines column;
  std::string_view borderColour;
  std::optional<ListColumn> list;  // none: the detail panel
};

// One tab's body as it is drawn: three panels, each padded or cut to
// `maxRows` content rows.
struct Body {
  std::array<BodyPanel, 3> panels;
  int maxRows = 0;
};

// The content rows of every panel: `listH`, less the extra rows of a title
// that wraps, so the panels fill the body whatever their columns hold.
int bodyMaxRows(const std::array<BodyPanel, 3>& panels, int listH);

// The body's text: the panels side by side, tops aligned.
std::string drawBody(const Body& body);

// Lines the panel's title takes: one, or more when it is wider than the
// content and the border style wraps it.
int titleHeight(const BodyPanel& panel);

// The frame row of the panel's first content line (below its top border and
// title), and the panel's height, borders included.
int firstContentRow(const BodyPanel& panel);
int panelHeight(const BodyPanel& panel, int maxRows);

}  // namespace korvel::app
