#include "app/panels.h"

#include <algorithm>

#include "app/layout.h"
#include "style/palette.h"
#include "tui/style.h"

namespace korvel::app {

using namespace korvel::style;

namespace {

BodyLayout place(int leftW, int middleW, int rightW, int listH) {
  BodyLayout l;
  l.boxes[0] = {0, leftW};
  l.boxes[1] = {leftW + 1, middleW};
  l.boxes[2] = {leftW + 1 + middleW + 1, rightW};
  l.listH = listH;
  return l;
}

// Title and content; the bordered style wraps a line wider than the content.
// The content is exactly `maxRows` lines, so every panel reaches the same row.
std::string panelContent(const BodyPanel& p, int maxRows) {
  std::string content = DetailTitle.Render(p.title);
  content += '\n';
  const auto& lines = p.column.lines;
  const std::size_t keep = std::min(lines.size(), static_cast<std::size_t>(std::max(0, maxRows)));
  if (keep == lines.size()) {
    content += padLinesTo(lines, p.box.contentWidth(), maxRows);
  } else {
    content += padLinesTo(std::vector<std::string>(lines.begin(), lines.begin() + keep),
                          p.box.contentWidth(), maxRows);
  }
  return content;
}

tui::Style panelStyle(const BodyPanel& p) {
  return tui::Style().RoundedBorder().BorderForeground(p.borderColour).Width(p.box.width);
}

}  // namespace

int listRows(std::int64_t bodyHeight) {
  // Top border, title and bottom border take three rows.
  return static_cast<int>(std::max<std::int64_t>(1, bodyHeight - 3));
}

BodyLayout workspaceLayout(std::int64_t width, std::int64_t bodyHeight) {
  const int tabW = static_cast<int>(
      std::max<std::int64_t>(14, std::min<std::int64_t>(20, (18 * width - 144) / 100)));
  const int listW = static_cast<int>(std::max<std::int64_t>(30, (45 * width - 360) / 100));
  const int detailW = static_cast<int>(width - tabW - listW - 8);
  return place(tabW, listW, detailW, listRows(bodyHeight));
}

BodyLayout historyLayout(std::int64_t width, std::int64_t bodyHeight) {
  const int dirW = static_cast<int>(std::max<std::int64_t>(18, (20 * width - 160) / 100));
  const int sessW = static_cast<int>(std::max<std::int64_t>(28, (40 * width - 320) / 100));
  const int detailW = static_cast<int>(width - dirW - sessW - 8);
  return place(dirW, sessW, detailW, listRows(bodyHeight));
}

int bodyMaxRows(const std::array<BodyPanel, 3>& panels, int listH) {
  // A title that wraps (a narrow panel) takes its extra rows from the lists,
  // so the body keeps its height.
  int tallest = 1;
  for (const auto& p : panels) tallest = std::max(tallest, titleHeight(p));
  return std::max(1, listH - (tallest - 1));
}

std::string drawBody(const Body& body) {
  const auto& [left, middle, right] = body.panels;
  return tui::JoinHorizontal({
      panelStyle(left).Render(panelContent(left, body.maxRows)),
      " ",
      panelStyle(middle).Render(panelContent(middle, body.maxRows)),
      " ",
      panelStyle(right).Render(panelContent(right, body.maxRows)),
  });
}

int titleHeight(const BodyPanel& panel) {
  // The title alone in a block of the panel's content width, as the bordered
  // style lays it out.
  const std::string block =
      tui::Style().Width(panel.box.contentWidth()).Render(DetailTitle.Render(panel.title));
  return static_cast<int>(std::count(block.begin(), block.end(), '\n')) + 1;
}

int firstContentRow(const BodyPanel& panel) { return kBodyTop + 1 + titleHeight(panel); }

int panelHeight(const BodyPanel& panel, int maxRows) {
  return 1 + titleHeight(panel) + maxRows + 1;
}

}  // namespace korvel::app
