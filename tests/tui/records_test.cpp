/*
 * Checks how RecordDecoder turns console input records into messages for keys, mouse and window
 * size. Small builders make the records, decode() runs them through a fresh decoder, and
 * describe() turns each message into a short string that is compared with the expected list. One
 * table of cases serves two tests, which feed the same records at once and one by one. The last
 * two tests hold a decoder themselves, because they look at what it remembers between calls.
 */
#include "tui/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::tui {
namespace {

using platform::ConsoleRecord;
using Records = std::vector<ConsoleRecord>;
using Strings = std::vector<std::string>;

constexpr std::uint32_t kCtrl = ConsoleRecord::kLeftCtrl;
constexpr std::uint32_t kAlt = ConsoleRecord::kLeftAlt;
constexpr std::uint32_t kShift = ConsoleRecord::kShift;
// Windows reports AltGr as right Alt together with left Ctrl. The table expects the bare character
// for this pair, while kCtrl with kAlt, both left keys, must give a ctrl+alt prefix.
constexpr std::uint32_t kAltGr = ConsoleRecord::kRightAlt | ConsoleRecord::kLeftCtrl;

// `unit` is the UTF-16 unit the key typed, or 0 for a key that types none, such as an arrow.
// `mods` holds the modifier and lock bits as they stand at the time of the event.
ConsoleRecord key(std::uint16_t vk, char16_t unit, std::uint32_t mods = 0, int repeat = 1,
                  bool down = true) {
  ConsoleRecord r;
  r.type = ConsoleRecord::Type::Key;
  r.keyDown = down;
  r.virtualKey = vk;
  r.unit = unit;
  r.controlKeys = mods;
  r.repeat = static_cast<std::uint16_t>(repeat);
  return r;
}

// Takes the same unit as the press, since a release record can carry a character too. The decoder
// must ignore it, except when Alt is let go after a keypad code.
ConsoleRecord release(std::uint16_t vk, char16_t unit, std::uint32_t mods = 0) {
  return key(vk, unit, mods, 1, false);
}

// `buttons` is the set of buttons held after the event, not the one that changed, so a press or
// release shows only by comparison with the record before. Left, then left with right, then right
// alone reads as b1 press, b3 press, b1 release. Coordinates count from 0 and come out unchanged.
ConsoleRecord mouse(int x, int y, std::uint32_t buttons, std::uint32_t flags = 0,
                    std::uint32_t mods = 0) {
  ConsoleRecord r;
  r.type = ConsoleRecord::Type::Mouse;
  r.x = x;
  r.y = y;
  r.buttons = buttons;
  r.mouseFlags = flags;
  r.controlKeys = mods;
  return r;
}

// The wheel distance is a signed 16-bit number in the high half of the buttons field. -120 becomes
// 0xFF88 and then 0xFF880000; going through unsigned types avoids shifting a negative number. The
// low half stays 0, so no button is held. The position is fixed at 3,2, which is why wheel
// messages in the expected lists show it.
ConsoleRecord wheel(int delta, std::uint32_t flags = ConsoleRecord::kWheeled) {
  return mouse(3, 2, static_cast<std::uint32_t>(static_cast<std::uint16_t>(delta)) << 16, flags);
}

ConsoleRecord resize(int w, int h) {
  ConsoleRecord r;
  r.type = ConsoleRecord::Type::Resize;
  r.width = w;
  r.height = h;
  return r;
}

std::string describe(const Msg& m) {
  if (auto* k = std::any_cast<KeyMsg>(&m)) return "key:" + k->key;
  if (auto* s = std::any_cast<WindowSizeMsg>(&m))
    return "size:" + std::to_string(s->width) + "x" + std::to_string(s->height);
  if (auto* mm = std::any_cast<MouseMsg>(&m)) {
    // Indexed by the numeric value of the action, so the order here must match the order of the
    // enumerators.
    static const char* const kActions[] = {"press",     "release",   "motion",    "wheelup",
                                           "wheeldown", "wheelleft", "wheelright"};
    std::string s = "mouse:" + std::to_string(mm->x) + "," + std::to_string(mm->y) + " b" +
                    std::to_string(mm->button) + " " + kActions[static_cast<int>(mm->action)];
    if (mm->shift) s += " shift";
    if (mm->alt) s += " alt";
    if (mm->ctrl) s += " ctrl";
    return s;
  }
  // No expected list contains this, so a message of an unforeseen type fails the comparison
  // instead of vanishing.
  return "other";
}

void append(Strings& out, const std::vector<Msg>& msgs) {
  for (const auto& m : msgs) out.push_back(describe(m));
}

// Feeds the records in the given batches, then lets the wait for more run out.
Strings decode(const std::vector<Records>& batches, MouseMode mode = MouseMode::AllMotion) {
  // A new decoder for each call keeps held buttons and half characters of one case out of the
  // next.
  RecordDecoder d;
  // Set before the first record. The default, AllMotion, is needed by the table, which expects
  // motion with no button held.
  d.setMouseMode(mode);
  Strings out;
  for (const auto& b : batches) append(out, d.feed(b));
  // Stands in for the timeout: a first surrogate half with nothing after it comes out here as
  // U+FFFD. After the flush nothing may be left waiting.
  if (d.pending()) append(out, d.flush());
  EXPECT_FALSE(d.pending());
  return out;
}

// `what` is printed when a case fails, as the records themselves would be hard to recognise.
struct Case {
  const char* what;
  Records records;
  Strings want;
};

// Virtual-key codes used below.
enum : std::uint16_t {
  // Letters and digits need no entry: their virtual-key codes equal the ASCII upper-case letter or
  // digit, so the cases write 'C' or '1'.
  VkBack = 0x08,
  VkTab = 0x09,
  VkReturn = 0x0D,
  VkShift = 0x10,
  VkControl = 0x11,
  VkMenu = 0x12,
  VkCapital = 0x14,
  VkEscape = 0x1B,
  VkSpace = 0x20,
  VkPrior = 0x21,
  VkNext = 0x22,
  VkEnd = 0x23,
  VkHome = 0x24,
  VkLeft = 0x25,
  VkUp = 0x26,
  VkRight = 0x27,
  VkDown = 0x28,
  VkInsert = 0x2D,
  VkDelete = 0x2E,
  VkLWin = 0x5B,
  VkNumpad2 = 0x62,
  VkNumpad3 = 0x63,
  VkF1 = 0x70,
  VkF5 = 0x74,
  VkF12 = 0x7B,
  VkLShift = 0xA0,
  VkRControl = 0xA3,
  VkOem4 = 0xDB,  // [ on a US keyboard
  VkOem5 = 0xDC,  // backslash
  VkOem6 = 0xDD,  // ]
  // Carries a character that no key stands for; only `unit` tells what was typed.
  VkPacket = 0xE7,
};

// Order within a case matters, because the decoder compares each mouse record with the one before
// and joins surrogate halves. 0xD83D and 0xDE00 make 0x10000 + (0x3D << 10) + 0x200 = U+1F600,
// written in UTF-8 as F0 9F 98 80. A half without its partner becomes U+FFFD, the bytes EF BF BD.
// A repeat count of 3 gives three messages and a count of 0 still gives one; two halves with a
// count of 2 each give the whole character twice.
const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"arrows",
       {key(VkUp, 0), key(VkDown, 0), key(VkLeft, 0), key(VkRight, 0)},
       {"key:up", "key:down", "key:left", "key:right"}},
      {"arrow block keys are enhanced",
       {key(VkUp, 0, ConsoleRecord::kEnhancedKey | ConsoleRecord::kNumLock)},
       {"key:up"}},
      {"modified arrows",
       {key(VkUp, 0, kShift), key(VkRight, 0, ConsoleRecord::kRightCtrl),
        key(VkUp, 0, kCtrl | kAlt | kShift)},
       {"key:shift+up", "key:ctrl+right", "key:ctrl+alt+shift+up"}},
      {"function keys",
       {key(VkF1, 0), key(VkF5, 0), key(VkF12, 0), key(VkF5, 0, kShift), key(VkF1, 0, kAlt)},
       {"key:f1", "key:f5", "key:f12", "key:shift+f5", "key:alt+f1"}},
      {"editing keys",
       {key(VkHome, 0), key(VkEnd, 0), key(VkPrior, 0), key(VkNext, 0), key(VkInsert, 0),
        key(VkDelete, 0), key(VkDelete, 0, kCtrl)},
       {"key:home", "key:end", "key:pgup", "key:pgdown", "key:insert", "key:delete",
        "key:ctrl+delete"}},
      {"enter, esc, backspace",
       {key(VkReturn, u'\r'), key(VkEscape, 0x1B), key(VkBack, 0x08)},
       {"key:enter", "key:esc", "key:backspace"}},
      {"shift is not part of enter, backspace, esc or space",
       {key(VkReturn, u'\r', kShift), key(VkBack, 0x08, kShift), key(VkEscape, 0x1B, kShift),
        key(VkSpace, u' ', kShift)},
       {"key:enter", "key:backspace", "key:esc", "key:space"}},
      {"alt with them",
       {key(VkReturn, u'\r', kAlt), key(VkBack, 0x08, kAlt)},
       {"key:alt+enter", "key:alt+backspace"}},
      {"tab", {key(VkTab, u'\t'), key(VkTab, 0, kShift)}, {"key:tab", "key:shift+tab"}},
      {"space",
       {key(VkSpace, u' '), key(VkSpace, u' ', kAlt), key(VkSpace, 0, kCtrl)},
       {"key:space", "key:alt+space", "key:ctrl+space"}},
      {"ctrl with letters",
       {key('C', 0x03, kCtrl), key('A', 0x01, ConsoleRecord::kRightCtrl), key('Z', 0x1A, kCtrl),
        key('A', 0x01, kCtrl | kShift), key('C', 0, kCtrl | kAlt)},
       {"key:ctrl+c", "key:ctrl+a", "key:ctrl+z", "key:ctrl+a", "key:ctrl+alt+c"}},
      {"letters named by their key, not the control character",
       {key('H', 0x08, kCtrl), key('I', 0x09, kCtrl), key('M', 0x0D, kCtrl)},
       {"key:ctrl+h", "key:ctrl+i", "key:ctrl+m"}},
      {"ctrl with punctuation types what the terminal's control byte is",
       {key(VkOem4, 0x1B, kCtrl), key(VkOem6, 0x1D, kCtrl), key(VkOem5, 0x1C, kCtrl),
        key(VkOem6, 0x1D, kCtrl | kAlt)},
       {"key:esc", "key:ctrl+]", "key:ctrl+\\", "key:ctrl+alt+]"}},
      {"digits and letters",
       {key('1', u'1'), key('0', u'0'), key('Q', u'q'), key('A', u'A', kShift),
        key('A', u'A', ConsoleRecord::kCapsLock)},
       {"key:1", "key:0", "key:q", "key:A", "key:A"}},
      {"alt with characters",
       {key('X', u'x', kAlt), key('X', u'X', kAlt | kShift), key('X', 0, kAlt)},
       {"key:alt+x", "key:alt+X", "key:alt+x"}},
      {"AltGr types its character",
       {key('Q', u'@', kAltGr), key('E', u'€', kAltGr)},
       {"key:@", "key:€"}},
      {"characters beyond ASCII",
       {key(VkPacket, u'工'), key(VkPacket, u'é'), key(0, u'ß')},
       {"key:工", "key:é", "key:ß"}},
      {"a character beyond U+FFFF in two halves",
       {key(VkPacket, 0xD83D), key(VkPacket, 0xDE00)},
       {"key:\xF0\x9F\x98\x80"}},
      {"lone halves",
       {key(VkPacket, 0xDE00), key(VkPacket, 0xD83D), key('A', u'a')},
       {"key:\xEF\xBF\xBD", "key:\xEF\xBF\xBD", "key:a"}},
      {"a first half at the end",
       {key('A', u'a'), key(VkPacket, 0xD83D)},
       {"key:a", "key:\xEF\xBF\xBD"}},
      {"two first halves",
       {key(VkPacket, 0xD83D), key(VkPacket, 0xD83D), key(0, 0xDE00)},
       {"key:\xEF\xBF\xBD", "key:\xF0\x9F\x98\x80"}},
      {"releases between the halves",
       {key(VkPacket, 0xD83D), release(VkPacket, 0xD83D), key(VkPacket, 0xDE00),
        release(VkPacket, 0xDE00)},
       {"key:\xF0\x9F\x98\x80"}},
      {"releases are no keys",
       {release('A', u'a'), release(VkUp, 0), release(VkReturn, u'\r'), release('C', 0x03, kCtrl)},
       {}},
      {"lone modifier and lock keys are no keys",
       {key(VkShift, 0, kShift), key(VkControl, 0, kCtrl), key(VkMenu, 0, kAlt),
        key(VkCapital, 0, ConsoleRecord::kCapsLock), key(VkLWin, 0), key(VkLShift, 0, kShift),
        key(VkRControl, 0, ConsoleRecord::kRightCtrl), key(VkShift, 0, kCtrl | kShift)},
       {}},
      {"a keypad character typed with alt comes when alt is let go",
       {key(VkMenu, 0, kAlt), key(VkNumpad2, 0, kAlt), key(VkNumpad3, 0, kAlt),
        release(VkMenu, u'é')},
       {"key:é"}},
      {"repeat counts",
       {key('J', u'j', 0, 3), key(VkDown, 0, 0, 2), key('K', u'k', 0, 0),
        key(VkPacket, 0xD83D, 0, 2), key(VkPacket, 0xDE00, 0, 2)},
       {"key:j", "key:j", "key:j", "key:down", "key:down", "key:k", "key:\xF0\x9F\x98\x80",
        "key:\xF0\x9F\x98\x80"}},
      {"resize", {resize(120, 40)}, {"size:120x40"}},
      {"click and release",
       {mouse(9, 4, ConsoleRecord::kLeftButton), mouse(9, 4, 0)},
       {"mouse:9,4 b1 press", "mouse:9,4 b1 release"}},
      {"other buttons",
       {mouse(0, 0, ConsoleRecord::kRightButton), mouse(0, 0, 0),
        mouse(1, 1, ConsoleRecord::kMiddleButton), mouse(1, 1, 0)},
       {"mouse:0,0 b3 press", "mouse:0,0 b3 release", "mouse:1,1 b2 press",
        "mouse:1,1 b2 release"}},
      {"a second button while the first is held",
       {mouse(2, 2, ConsoleRecord::kLeftButton),
        mouse(2, 2, ConsoleRecord::kLeftButton | ConsoleRecord::kRightButton),
        mouse(2, 2, ConsoleRecord::kRightButton), mouse(2, 2, 0)},
       {"mouse:2,2 b1 press", "mouse:2,2 b3 press", "mouse:2,2 b1 release",
        "mouse:2,2 b3 release"}},
      {"a double click is a press",
       {mouse(5, 5, ConsoleRecord::kLeftButton), mouse(5, 5, 0),
        mouse(5, 5, ConsoleRecord::kLeftButton, ConsoleRecord::kDoubleClick)},
       {"mouse:5,5 b1 press", "mouse:5,5 b1 release", "mouse:5,5 b1 press"}},
      {"drag",
       {mouse(1, 1, ConsoleRecord::kLeftButton),
        mouse(2, 1, ConsoleRecord::kLeftButton, ConsoleRecord::kMouseMoved),
        mouse(2, 1, ConsoleRecord::kLeftButton, ConsoleRecord::kMouseMoved),  // same cell
        mouse(2, 1, 0)},
       {"mouse:1,1 b1 press", "mouse:2,1 b1 motion", "mouse:2,1 b1 release"}},
      {"motion with no button",
       {mouse(7, 8, 0, ConsoleRecord::kMouseMoved)},
       {"mouse:7,8 b0 motion"}},
      {"wheel",
       {wheel(120), wheel(-120), wheel(120, ConsoleRecord::kHWheeled),
        wheel(-240, ConsoleRecord::kHWheeled)},
       {"mouse:3,2 b4 wheelup", "mouse:3,2 b5 wheeldown", "mouse:3,2 b7 wheelright",
        "mouse:3,2 b6 wheelleft"}},
      {"mouse modifiers",
       {mouse(0, 0, ConsoleRecord::kLeftButton, 0, kShift | kAlt | ConsoleRecord::kRightCtrl)},
       {"mouse:0,0 b1 press shift alt ctrl"}},
  };
  return kCases;
}

TEST(RecordDecoder, KeysMouseAndResize) {
  // The whole case goes in as a single batch. EXPECT rather than ASSERT lets the remaining cases
  // run after a failure.
  for (const auto& c : cases()) EXPECT_EQ(decode({c.records}), c.want) << c.what;
}

// The console hands records over in reads of any size: one record at a
// time gives the same messages as all at once.
TEST(RecordDecoder, RecordsSplitAcrossReads) {
  for (const auto& c : cases()) {
    std::vector<Records> one;
    // The braces wrap each record in a batch of its own. decode() flushes only after the last
    // batch, so a surrogate pair split between two reads must still join.
    for (const auto& r : c.records) one.push_back({r});
    EXPECT_EQ(decode(one), c.want) << c.what;
  }
}

// A terminal reports only what its mouse mode asks for; the console reports
// everything, so the decoder leaves out the rest, and still follows the
// buttons while it does.
TEST(RecordDecoder, MouseModeLimitsWhatIsReported) {
  // One record of each kind that the modes treat differently: motion before, during and after a
  // drag, a press, a release and a wheel step.
  const Records moves = {
      mouse(1, 1, 0, ConsoleRecord::kMouseMoved),
      mouse(1, 1, ConsoleRecord::kLeftButton),
      mouse(2, 1, ConsoleRecord::kLeftButton, ConsoleRecord::kMouseMoved),
      mouse(2, 1, 0),
      mouse(3, 1, 0, ConsoleRecord::kMouseMoved),
      wheel(120),
  };
  // Without a mouse mode even clicks and the wheel are left out.
  EXPECT_EQ(decode({moves}, MouseMode::None), Strings{});
  // The first and fifth records are motion with no button held, so they are missing here; the drag
  // to 2,1 stays.
  EXPECT_EQ(decode({moves}, MouseMode::CellMotion),
            (Strings{"mouse:1,1 b1 press", "mouse:2,1 b1 motion", "mouse:2,1 b1 release",
                     "mouse:3,2 b4 wheelup"}));
  EXPECT_EQ(decode({moves}, MouseMode::AllMotion),
            (Strings{"mouse:1,1 b0 motion", "mouse:1,1 b1 press", "mouse:2,1 b1 motion",
                     "mouse:2,1 b1 release", "mouse:3,1 b0 motion", "mouse:3,2 b4 wheelup"}));

  // A button pressed while nothing was reported is not pressed again when
  // reporting starts: its release is what comes.
  RecordDecoder d;
  // The same decoder must live through the change of mode, so decode() cannot be used here.
  d.setMouseMode(MouseMode::None);
  EXPECT_TRUE(d.feed({mouse(4, 4, ConsoleRecord::kLeftButton)}).empty());
  d.setMouseMode(MouseMode::CellMotion);
  Strings got;
  // No buttons are held in this record. A release can come out only if the decoder noted the left
  // button during the silent press.
  append(got, d.feed({mouse(4, 4, 0)}));
  EXPECT_EQ(got, Strings{"mouse:4,4 b1 release"});
}

TEST(RecordDecoder, FirstHalfWaitsForTheSecond) {
  RecordDecoder d;
  // Half a character gives no message yet, but pending() and a positive waitMs() tell the caller
  // to come back with flush() if nothing follows.
  EXPECT_TRUE(d.feed({key(VkPacket, 0xD83D)}).empty());
  EXPECT_TRUE(d.pending());
  EXPECT_GT(d.waitMs(), 0);
  Strings got;
  append(got, d.feed({key(VkPacket, 0xDE00)}));
  EXPECT_EQ(got, Strings{"key:\xF0\x9F\x98\x80"});
  EXPECT_FALSE(d.pending());
  // The finished pair leaves nothing behind, so a late flush must not add a replacement character.
  EXPECT_TRUE(d.flush().empty());
}

}  // namespace
}  // namespace korvel::tui
