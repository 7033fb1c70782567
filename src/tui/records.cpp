#include "tui/records.h"

#include <string>

#include "platform/utf8.h"

namespace korvel::tui {
namespace {

using platform::ConsoleRecord;

// Virtual-key codes of the Windows API.
constexpr std::uint16_t kVkBack = 0x08;
constexpr std::uint16_t kVkTab = 0x09;
constexpr std::uint16_t kVkClear = 0x0C;  // keypad 5 with num lock off
constexpr std::uint16_t kVkReturn = 0x0D;
constexpr std::uint16_t kVkShift = 0x10;
constexpr std::uint16_t kVkControl = 0x11;
constexpr std::uint16_t kVkMenu = 0x12;  // alt
constexpr std::uint16_t kVkCapital = 0x14;
constexpr std::uint16_t kVkEscape = 0x1B;
constexpr std::uint16_t kVkSpace = 0x20;
constexpr std::uint16_t kVkPrior = 0x21;
constexpr std::uint16_t kVkNext = 0x22;
constexpr std::uint16_t kVkEnd = 0x23;
constexpr std::uint16_t kVkHome = 0x24;
constexpr std::uint16_t kVkLeft = 0x25;
constexpr std::uint16_t kVkUp = 0x26;
constexpr std::uint16_t kVkRight = 0x27;
constexpr std::uint16_t kVkDown = 0x28;
constexpr std::uint16_t kVkInsert = 0x2D;
constexpr std::uint16_t kVkDelete = 0x2E;
constexpr std::uint16_t kVkLWin = 0x5B;
constexpr std::uint16_t kVkRWin = 0x5C;
constexpr std::uint16_t kVkF1 = 0x70;
constexpr std::uint16_t kVkF24 = 0x87;
constexpr std::uint16_t kVkNumLock = 0x90;
constexpr std::uint16_t kVkScroll = 0x91;
constexpr std::uint16_t kVkLShift = 0xA0;
constexpr std::uint16_t kVkRMenu = 0xA5;

constexpr char32_t kReplacement = utf8::kReplacement;

bool isModifierKey(std::uint16_t vk) {
  return vk == kVkShift || vk == kVkControl || vk == kVkMenu || vk == kVkCapital || vk == kVkLWin ||
         vk == kVkRWin || vk == kVkNumLock || vk == kVkScroll ||
         (vk >= kVkLShift && vk <= kVkRMenu);
}

// The name of a key that types no text of its own, as the byte decoder
// names it; null for others.
const char* namedKey(std::uint16_t vk) {
  switch (vk) {
    case kVkBack:
      return "backspace";
    case kVkTab:
      return "tab";
    case kVkReturn:
      return "enter";
    case kVkEscape:
      return "esc";
    case kVkSpace:
      return "space";
    case kVkPrior:
      return "pgup";
    case kVkNext:
      return "pgdown";
    case kVkEnd:
      return "end";
    case kVkHome:
      return "home";
    case kVkLeft:
      return "left";
    case kVkUp:
      return "up";
    case kVkRight:
      return "right";
    case kVkDown:
      return "down";
    case kVkInsert:
      return "insert";
    case kVkDelete:
      return "delete";
    case kVkClear:
      return "begin";
    default:
      break;
  }
  if (vk >= kVkF1 && vk <= kVkF24) {
    static const char* const kF[] = {"f1",  "f2",  "f3",  "f4",  "f5",  "f6",  "f7",  "f8",
                                     "f9",  "f10", "f11", "f12", "f13", "f14", "f15", "f16",
                                     "f17", "f18", "f19", "f20", "f21", "f22", "f23", "f24"};
    return kF[vk - kVkF1];
  }
  return nullptr;
}

// Letter and digit keys have their character as virtual-key code.
char letterOrDigit(std::uint16_t vk) {
  if (vk >= 'A' && vk <= 'Z') return static_cast<char>(vk - 'A' + 'a');
  if (vk >= '0' && vk <= '9') return static_cast<char>(vk);
  return 0;
}

std::string prefix(bool ctrl, bool alt, bool shift) {
  std::string p;
  if (ctrl) p += "ctrl+";
  if (alt) p += "alt+";
  if (shift) p += "shift+";
  return p;
}

// A control character as the byte decoder names that byte: whether it is a
// ctrl key, and the rest of its name.
struct ControlName {
  bool ctrl = false;
  std::string name;
};

ControlName controlName(char16_t u) {
  switch (u) {
    case 0x00:
      return {true, "space"};
    case 0x09:
      return {false, "tab"};
    case 0x0D:
      return {false, "enter"};
    case 0x1B:
      return {false, "esc"};
    case 0x7F:
      return {false, "backspace"};
    default:
      break;
  }
  if (u >= 0x01 && u <= 0x1A) return {true, std::string(1, static_cast<char>('a' + u - 1))};
  return {true, std::string(1, static_cast<char>(u + 0x40))};  // 0x1C..0x1F: \ ] ^ _
}

bool isHighHalf(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowHalf(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void emitTimes(std::vector<Msg>& out, const std::string& key, int times) {
  for (int i = 0; i < times; ++i) out.emplace_back(KeyMsg{key});
}

std::string text(char32_t cp) {
  std::string s;
  utf8::append(s, cp);
  return s;
}

}  // namespace

std::vector<Msg> RecordDecoder::feed(const std::vector<ConsoleRecord>& records) {
  std::vector<Msg> out;
  for (const ConsoleRecord& r : records) {
    switch (r.type) {
      case ConsoleRecord::Type::Key:
        key(r, out);
        break;
      case ConsoleRecord::Type::Mouse:
        mouse(r, out);
        break;
      case ConsoleRecord::Type::Resize:
        out.emplace_back(WindowSizeMsg{r.width, r.height});
        break;
    }
  }
  return out;
}

std::vector<Msg> RecordDecoder::flush() {
  std::vector<Msg> out;
  if (high_ != 0) out.emplace_back(KeyMsg{text(kReplacement)});
  high_ = 0;
  return out;
}

void RecordDecoder::key(const ConsoleRecord& r, std::vector<Msg>& out) {
  const int times = r.repeat > 0 ? r.repeat : 1;
  const std::uint16_t vk = r.virtualKey;
  char16_t u = r.unit;
  bool ctrl = (r.controlKeys & (ConsoleRecord::kLeftCtrl | ConsoleRecord::kRightCtrl)) != 0;
  bool alt = (r.controlKeys & (ConsoleRecord::kLeftAlt | ConsoleRecord::kRightAlt)) != 0;
  const bool shift = (r.controlKeys & ConsoleRecord::kShift) != 0;

  if (!r.keyDown) {
    // A character made on the keypad while alt is held (alt+0233) comes
    // with the release of alt; every other release is no key.
    if (vk != kVkMenu || u == 0) return;
    ctrl = alt = false;
  } else if (isModifierKey(vk)) {
    return;
  }

  // The two halves of a character beyond U+FFFF come one after the other;
  // any other key in between leaves the first on its own.
  if (isLowHalf(u)) {
    char32_t cp = kReplacement;
    if (high_ != 0) cp = 0x10000 + ((char32_t(high_) - 0xD800) << 10) + (char32_t(u) - 0xDC00);
    high_ = 0;
    emitTimes(out, (alt && !ctrl ? "alt+" : "") + text(cp), times);
    return;
  }
  if (high_ != 0) out.emplace_back(KeyMsg{text(kReplacement)});
  high_ = 0;
  if (isHighHalf(u)) {
    high_ = u;
    return;
  }

  if (const char* name = namedKey(vk)) {
    // Terminals send enter, backspace, esc and space the same with shift.
    const bool typedKey = vk == kVkReturn || vk == kVkBack || vk == kVkEscape || vk == kVkSpace;
    emitTimes(out, prefix(ctrl, alt, shift && !typedKey) + name, times);
    return;
  }

  const char letter = letterOrDigit(vk);
  if (u >= 0x20 && u != 0x7F) {
    std::string s = text(u);
    if (ctrl && alt) {
      // Right alt is reported as ctrl+alt: with a character it is AltGr
      // typing that character.
    } else if (alt) {
      s = "alt+" + s;
    } else if (ctrl) {
      s = "ctrl+" + (letter ? std::string(1, letter) : s);
    }
    emitTimes(out, s, times);
    return;
  }
  if (ctrl && letter) {
    emitTimes(out, prefix(true, alt, false) + letter, times);
  } else if (u != 0) {
    ControlName c = controlName(u);
    emitTimes(out, prefix(c.ctrl, alt, false) + c.name, times);
  } else if (alt && letter) {
    const char shown = shift && letter >= 'a' ? static_cast<char>(letter - 'a' + 'A') : letter;
    emitTimes(out, std::string("alt+") + shown, times);
  }
}

void RecordDecoder::mouse(const ConsoleRecord& r, std::vector<Msg>& out) {
  MouseMsg m;
  m.x = r.x > 0 ? r.x : 0;
  m.y = r.y > 0 ? r.y : 0;
  m.shift = (r.controlKeys & ConsoleRecord::kShift) != 0;
  m.alt = (r.controlKeys & (ConsoleRecord::kLeftAlt | ConsoleRecord::kRightAlt)) != 0;
  m.ctrl = (r.controlKeys & (ConsoleRecord::kLeftCtrl | ConsoleRecord::kRightCtrl)) != 0;
  const bool report = mouseMode_ != MouseMode::None;

  if (r.mouseFlags & (ConsoleRecord::kWheeled | ConsoleRecord::kHWheeled)) {
    const auto delta = static_cast<std::int16_t>(r.buttons >> 16);
    if (delta == 0 || !report) return;
    if (r.mouseFlags & ConsoleRecord::kWheeled) {
      m.button = delta > 0 ? 4 : 5;
      m.action = delta > 0 ? MouseAction::WheelUp : MouseAction::WheelDown;
    } else {
      m.button = delta > 0 ? 7 : 6;
      m.action = delta > 0 ? MouseAction::WheelRight : MouseAction::WheelLeft;
    }
    out.push_back(m);
    return;
  }

  // The record gives the buttons held now: presses and releases are the
  // changes since the last one.
  struct Button {
    std::uint32_t bit;
    int number;
  };
  static constexpr Button kButtons[] = {{ConsoleRecord::kLeftButton, 1},
                                        {ConsoleRecord::kMiddleButton, 2},
                                        {ConsoleRecord::kRightButton, 3},
                                        {ConsoleRecord::kButton4, 8},
                                        {ConsoleRecord::kButton5, 9}};
  const std::uint32_t now = r.buttons & 0x1F;
  int held = 0;
  for (const Button& b : kButtons) {
    if (!held && (now & b.bit)) held = b.number;
    if ((now & b.bit) == (buttons_ & b.bit)) continue;
    MouseMsg change = m;
    change.button = b.number;
    change.action = (now & b.bit) ? MouseAction::Press : MouseAction::Release;
    if (report) out.push_back(change);
  }
  buttons_ = now;

  const bool sameCell = lastCell_ == std::pair{m.x, m.y};
  lastCell_ = std::pair{m.x, m.y};
  // The console reports moves within a cell too; a terminal only new cells.
  if (!(r.mouseFlags & ConsoleRecord::kMouseMoved) || sameCell) return;
  if (mouseMode_ == MouseMode::AllMotion || (mouseMode_ == MouseMode::CellMotion && held)) {
    m.button = held;
    m.action = MouseAction::Motion;
    out.push_back(m);
  }
}

}  // namespace korvel::tui
