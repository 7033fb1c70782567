#include "tui/input.h"

#include <termkey.h>

#include <cctype>
#include <stdexcept>

#include "platform/utf8.h"

namespace korvel::tui {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::string_view kMouseStart = "\x1b[<";
// Longer than any real report ("ESC[<" + three 5-digit numbers + two ';' + final).
constexpr std::size_t kMaxMouseLen = 24;

// Modifier bits as terminals encode them in CSI parameters (value - 1);
// libtermkey passes the bits beyond its own three through unchanged.
constexpr int kModMeta = 1 << 3;
constexpr int kModHyper = 1 << 4;
constexpr int kModSuper = 1 << 5;

enum class Match { None, Partial, Mouse, Paste };

struct Special {
  Match kind = Match::None;
  std::size_t len = 0;
  MouseMsg mouse;
};

// 2: `s` starts with `p`; 1: `s` is a proper prefix of `p`; 0: neither.
int prefixState(std::string_view s, std::string_view p) {
  if (s.size() >= p.size()) return s.substr(0, p.size()) == p ? 2 : 0;
  return p.substr(0, s.size()) == s ? 1 : 0;
}

MouseMsg sgrMouse(int b, int x, int y, bool release) {
  MouseMsg m;
  m.x = x > 0 ? x - 1 : 0;
  m.y = y > 0 ? y - 1 : 0;
  m.shift = (b & 4) != 0;
  m.alt = (b & 8) != 0;
  m.ctrl = (b & 16) != 0;
  int low = b & 3;
  if (b & 64) {
    static constexpr MouseAction kWheel[] = {MouseAction::WheelUp, MouseAction::WheelDown,
                                             MouseAction::WheelLeft, MouseAction::WheelRight};
    m.button = 4 + low;
    m.action = kWheel[low];
    return m;
  }
  if (b & 128) {
    m.button = 8 + low;
  } else {
    m.button = low == 3 ? 0 : low + 1;
  }
  if (b & 32) {
    m.action = MouseAction::Motion;
  } else {
    m.action = release ? MouseAction::Release : MouseAction::Press;
  }
  return m;
}

// What the bytes at `s` (s[0] is ESC) are: a whole mouse report or paste
// start, possibly the beginning of one, or neither.
Special matchAt(std::string_view s) {
  Special sp;
  int paste = prefixState(s, kPasteStart);
  if (paste == 2) {
    sp.kind = Match::Paste;
    sp.len = kPasteStart.size();
    return sp;
  }
  int mouse = prefixState(s, kMouseStart);
  if (mouse == 2) {
    int nums[3] = {0, 0, 0};
    int idx = 0;
    int digits = 0;
    for (std::size_t i = kMouseStart.size(); i < s.size(); ++i) {
      if (i >= kMaxMouseLen) return sp;
      char c = s[i];
      if (c >= '0' && c <= '9') {
        if (++digits > 5) return sp;
        nums[idx] = nums[idx] * 10 + (c - '0');
      } else if (c == ';') {
        if (digits == 0 || idx == 2) return sp;
        ++idx;
        digits = 0;
      } else if ((c == 'M' || c == 'm') && idx == 2 && digits > 0) {
        sp.kind = Match::Mouse;
        sp.len = i + 1;
        sp.mouse = sgrMouse(nums[0], nums[1], nums[2], c == 'm');
        return sp;
      } else {
        return sp;
      }
    }
    sp.kind = Match::Partial;
    return sp;
  }
  if (paste == 1 || mouse == 1) sp.kind = Match::Partial;
  return sp;
}

// Length of the longest end of `s` that begins `marker` (shorter than it).
std::size_t markerTail(std::string_view s, std::string_view marker) {
  for (std::size_t k = std::min(s.size(), marker.size() - 1); k > 0; --k) {
    if (s.substr(s.size() - k) == marker.substr(0, k)) return k;
  }
  return 0;
}

std::string symName(TermKey* tk, TermKeySym sym) {
  switch (sym) {
    case TERMKEY_SYM_BACKSPACE:
    case TERMKEY_SYM_DEL:
      return "backspace";
    case TERMKEY_SYM_TAB:
      return "tab";
    case TERMKEY_SYM_ENTER:
      return "enter";
    case TERMKEY_SYM_ESCAPE:
      return "esc";
    case TERMKEY_SYM_SPACE:
      return "space";
    case TERMKEY_SYM_UP:
      return "up";
    case TERMKEY_SYM_DOWN:
      return "down";
    case TERMKEY_SYM_LEFT:
      return "left";
    case TERMKEY_SYM_RIGHT:
      return "right";
    case TERMKEY_SYM_INSERT:
      return "insert";
    case TERMKEY_SYM_DELETE:
      return "delete";
    case TERMKEY_SYM_PAGEUP:
      return "pgup";
    case TERMKEY_SYM_PAGEDOWN:
      return "pgdown";
    // ESC [ 1 ~ and ESC [ 4 ~ are Home and End on today's terminals (tmux,
    // screen, rxvt), though libtermkey names them after the VT220's keys.
    case TERMKEY_SYM_HOME:
    case TERMKEY_SYM_FIND:
      return "home";
    case TERMKEY_SYM_END:
    case TERMKEY_SYM_SELECT:
      return "end";
    case TERMKEY_SYM_KPENTER:
      return "enter";
    case TERMKEY_SYM_UNKNOWN:
    case TERMKEY_SYM_NONE:
      return "";
    default:
      break;
  }
  // The rest (begin, find, keypad keys, ...) by libtermkey's name, lower case.
  const char* name = termkey_get_keyname(tk, sym);
  std::string s = name ? name : "";
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The key string: typed text as itself, else the key name after the
// modifier prefixes in the order ctrl, alt, shift, meta, hyper, super.
std::string keyString(TermKey* tk, const TermKeyKey& key) {
  const int mods = key.modifiers;
  std::string name;
  switch (key.type) {
    case TERMKEY_TYPE_UNICODE:
      utf8::append(name, static_cast<char32_t>(key.code.codepoint));
      // Shift alone is part of the typed text ("A"), not a prefix.
      if ((mods & ~TERMKEY_KEYMOD_SHIFT) == 0) return name;
      break;
    case TERMKEY_TYPE_FUNCTION:
      name = "f" + std::to_string(key.code.number);
      break;
    case TERMKEY_TYPE_KEYSYM:
      if (key.code.sym >= TERMKEY_SYM_KP0 && key.code.sym <= TERMKEY_SYM_KPEQUALS &&
          key.code.sym != TERMKEY_SYM_KPENTER) {
        // Keypad keys in application mode type what their caps show.
        static constexpr char kKeypad[] = "0123456789 +-*/,.=";  // 10: Enter
        name = std::string(1, kKeypad[key.code.sym - TERMKEY_SYM_KP0]);
        if ((mods & ~TERMKEY_KEYMOD_SHIFT) == 0) return name;
        break;
      }
      name = symName(tk, key.code.sym);
      if (name.empty()) return name;
      break;
    default:
      return "";
  }
  std::string prefix;
  if (mods & TERMKEY_KEYMOD_CTRL) prefix += "ctrl+";
  if (mods & TERMKEY_KEYMOD_ALT) prefix += "alt+";
  if (mods & TERMKEY_KEYMOD_SHIFT) prefix += "shift+";
  if (mods & kModMeta) prefix += "meta+";
  if (mods & kModHyper) prefix += "hyper+";
  if (mods & kModSuper) prefix += "super+";
  return prefix + name;
}

}  // namespace

struct InputDecoder::Impl {
  TermKey* tk = nullptr;
  std::string held;      // bytes not yet given to libtermkey
  bool tkAgain = false;  // libtermkey holds the start of a sequence
  bool inPaste = false;
  std::string paste;

  void emit(TermKeyKey& key, std::vector<Msg>& out) {
    if (key.type == TERMKEY_TYPE_MOUSE) {
      // The older X10 encoding, which libtermkey reads correctly.
      TermKeyMouseEvent ev;
      int button = 0, line = 0, col = 0;
      if (termkey_interpret_mouse(tk, &key, &ev, &button, &line, &col) != TERMKEY_RES_KEY) return;
      MouseMsg m;
      m.x = col > 0 ? col - 1 : 0;
      m.y = line > 0 ? line - 1 : 0;
      m.button = button;
      m.shift = (key.modifiers & TERMKEY_KEYMOD_SHIFT) != 0;
      m.alt = (key.modifiers & TERMKEY_KEYMOD_ALT) != 0;
      m.ctrl = (key.modifiers & TERMKEY_KEYMOD_CTRL) != 0;
      if (button == 4 || button == 5) {
        m.action = button == 4 ? MouseAction::WheelUp : MouseAction::WheelDown;
      } else if (ev == TERMKEY_MOUSE_DRAG) {
        m.action = MouseAction::Motion;
      } else if (ev == TERMKEY_MOUSE_RELEASE) {
        m.action = MouseAction::Release;
      }
      out.emplace_back(m);
      return;
    }
    std::string s = keyString(tk, key);
    if (!s.empty()) out.emplace_back(KeyMsg{std::move(s)});
  }

  // Takes every key libtermkey can decode; with `force`, also what it holds
  // back waiting for the rest of a sequence.
  void drain(bool force, std::vector<Msg>& out) {
    TermKeyKey key;
    for (;;) {
      TermKeyResult r = termkey_getkey(tk, &key);
      if (r == TERMKEY_RES_AGAIN && force) r = termkey_getkey_force(tk, &key);
      if (r == TERMKEY_RES_KEY) {
        emit(key, out);
        continue;
      }
      tkAgain = r == TERMKEY_RES_AGAIN;
      return;
    }
  }

  void push(std::string_view bytes, bool force, std::vector<Msg>& out) {
    while (!bytes.empty()) {
      std::size_t n = termkey_push_bytes(tk, bytes.data(), bytes.size());
      if (n == 0) {
        // Its buffer is full of an unfinished sequence: take it as it is.
        drain(true, out);
        n = termkey_push_bytes(tk, bytes.data(), bytes.size());
        if (n == 0) return;
      }
      bytes.remove_prefix(n);
      drain(false, out);
    }
    drain(force, out);
  }

  std::vector<Msg> process(bool force) {
    std::vector<Msg> out;
    std::size_t i = 0;
    std::size_t plain = 0;  // start of the bytes that go to libtermkey
    while (i < held.size()) {
      if (inPaste) {
        std::size_t end = held.find(kPasteEnd, i);
        if (end == std::string::npos) {
          // Keep what may be the start of the end marker.
          std::size_t keep = markerTail(std::string_view(held).substr(i), kPasteEnd);
          paste.append(held, i, held.size() - i - keep);
          held.erase(0, held.size() - keep);
          return out;
        }
        paste.append(held, i, end - i);
        out.emplace_back(PasteMsg{std::move(paste)});
        paste.clear();
        inPaste = false;
        i = plain = end + kPasteEnd.size();
        continue;
      }
      if (held[i] != '\x1b') {
        ++i;
        continue;
      }
      Special sp = matchAt(std::string_view(held).substr(i));
      if (sp.kind == Match::None || (sp.kind == Match::Partial && force)) {
        ++i;
        continue;
      }
      if (sp.kind == Match::Partial) break;
      // Whatever came before the report or paste is decoded first, in full.
      push(std::string_view(held).substr(plain, i - plain), true, out);
      if (sp.kind == Match::Mouse) {
        out.emplace_back(sp.mouse);
      } else {
        inPaste = true;
      }
      i = plain = i + sp.len;
    }
    push(std::string_view(held).substr(plain, i - plain), force, out);
    held.erase(0, i);
    return out;
  }
};

InputDecoder::InputDecoder() : impl_(std::make_unique<Impl>()) {
  const int flags = TERMKEY_FLAG_UTF8 | TERMKEY_FLAG_CONVERTKP | TERMKEY_FLAG_SPACESYMBOL |
                    TERMKEY_FLAG_NOTERMIOS;
  // No terminal type on purpose: with terminfo loaded, libtermkey reads
  // modified function keys as high-numbered ones (shift+f5 as "f17"); its
  // built-in decoder knows the sequences of every terminal korvel meets.
  impl_->tk = termkey_new_abstract("", flags);
  if (!impl_->tk) throw std::runtime_error("cannot set up key decoding");
  // 0x7f is the backspace key on every terminal korvel meets.
  termkey_set_canonflags(impl_->tk, termkey_get_canonflags(impl_->tk) | TERMKEY_CANON_DELBS);
}

InputDecoder::~InputDecoder() { termkey_destroy(impl_->tk); }

std::vector<Msg> InputDecoder::feed(std::string_view bytes) {
  impl_->held.append(bytes);
  return impl_->process(false);
}

bool InputDecoder::pending() const {
  return (!impl_->inPaste && !impl_->held.empty()) || impl_->tkAgain;
}

int InputDecoder::waitMs() const { return termkey_get_waittime(impl_->tk); }

std::vector<Msg> InputDecoder::flush() { return impl_->process(true); }

}  // namespace korvel::tui
