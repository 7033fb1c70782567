#include "tui/input.h"

#include <termkey.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "platform/utf8.h"

namespace korvel::tui {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::string_view kMouseStart = "\x1b[<";
// Longer than any control sequence a terminal sends.
constexpr std::size_t kMaxCsiLen = 64;

// Modifier bits as terminals encode them in CSI parameters (value - 1);
// libtermkey passes the bits beyond its own three through unchanged.
constexpr int kModMeta = 1 << 3;
constexpr int kModHyper = 1 << 4;
constexpr int kModSuper = 1 << 5;

enum class Match { None, Partial, Mouse, Paste, Drop, Key };

struct Special {
  Match kind = Match::None;
  std::size_t len = 0;
  MouseMsg mouse;
  std::string key;  // Key: the key string
};

// Longer than any string a terminal reports.
constexpr std::size_t kMaxStringLen = 4096;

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

// libtermkey 0.22 reads ESC [ up to the next byte in 0x40..0x7F as one
// control sequence. It crashes when one holds an intermediate byte (0x20..
// 0x2F, as in ESC [ ! D) and makes keys up from some with a private marker
// "<=>?" (ESC [ ? D). Such sequences are reports of the terminal, never
// keys, so they are dropped before it sees them; so is one that never ends,
// and one with a number too long for a key (libtermkey overflows on it,
// and indexes a table with the negative number it makes). It reads a number
// on across every byte but ';' ("1=2" is 12), and so are digits counted here.
// It also keeps at most 16 numbers but writes a 17th, and reads numbers a
// sequence lacks as whatever its stack holds: ESC [ u and ESC [ ~ without a
// first number, ESC [ 27 ~ without a third (the key's character). Those are
// dropped too; no terminal sends them as keys.
Special csiAt(std::string_view s) {
  Special sp;
  bool report = s.size() > 2 && s[2] >= '<' && s[2] <= '?';
  int digits = 0;
  int separators = 0;
  bool firstPresent = false;
  bool thirdPresent = false;
  long first = 0;
  for (std::size_t j = 2; j < s.size(); ++j) {
    unsigned char c = static_cast<unsigned char>(s[j]);
    if (c >= 0x40 && c <= 0x7F) {
      const bool needsFirst = c == 'u' || c == '~';
      if ((needsFirst && !firstPresent) || (c == '~' && first == 27 && !thirdPresent)) {
        report = true;
      }
      if (report) sp = {Match::Drop, j + 1, {}, {}};
      return sp;
    }
    if (c == ';') {
      digits = 0;
      ++separators;
    } else if (c >= '0' && c <= '9') {
      ++digits;
      if (separators == 0) {
        firstPresent = true;
        if (digits <= 7) first = first * 10 + (c - '0');
      } else if (separators == 2) {
        thirdPresent = true;
      }
    }
    if ((c >= 0x20 && c <= 0x2F) || digits > 7 || separators > 15) report = true;
    if (j + 1 >= kMaxCsiLen) return {Match::Drop, j + 1, {}, {}};
  }
  sp.kind = Match::Partial;
  return sp;
}

// A byte of 0x80 and above is given to libtermkey only as part of a whole,
// valid UTF-8 character: it would read a stray 0x9B as an 8-bit ESC [.
Special textAt(std::string_view s) {
  std::size_t i = 0;
  char32_t cp = utf8::decode(s, i);
  if (cp != utf8::kReplacement || i > 1) return {Match::None, i, {}, {}};
  const unsigned char lead = static_cast<unsigned char>(s[0]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  bool cut = lead >= 0xC2 && lead <= 0xF4 && s.size() < need;
  for (std::size_t k = 1; cut && k < s.size(); ++k) {
    cut = (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  }
  if (cut) return {Match::Partial, 0, {}, {}};
  return {Match::Drop, 1, {}, {}};
}

Special stringKey(std::string_view s) { return {Match::Key, 2, {}, std::string("alt+") + s[1]}; }

// ESC ] and ESC P begin a string the terminal reports (OSC, DCS), running to
// BEL or ESC \\; libtermkey 0.22 can hang while it looks for the end of one,
// so it never sees them. They are also what alt+] and alt+P type: when no
// end comes, in time or within a report's length, they are that key.
Special stringAt(std::string_view s) {
  for (std::size_t j = 2; j < s.size() && j < kMaxStringLen; ++j) {
    if (s[j] == '\a') return {Match::Drop, j + 1, {}, {}};
    if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return {Match::Drop, j + 2, {}, {}};
  }
  if (s.size() < kMaxStringLen) return {Match::Partial, 0, {}, {}};
  return stringKey(s);
}

// What the bytes at `s` are: a whole mouse report, paste start, or
// something dropped; possibly the beginning of one; or keys (None).
Special matchAt(std::string_view s) {
  Special sp;
  if (s[0] != '\x1b') return static_cast<unsigned char>(s[0]) < 0x80 ? sp : textAt(s);
  if (s.size() == 1) {
    sp.kind = Match::Partial;
    return sp;
  }
  if (s[1] == ']' || s[1] == 'P') return stringAt(s);
  // libtermkey reads ESC ESC ... as alt+ what follows, one nested call per
  // ESC, and loses its place in its buffer when a run of them is long. No
  // key starts with three: the first of them is a key of its own.
  if (s[1] == '\x1b' && s.size() > 2 && s[2] == '\x1b') return {Match::Key, 1, {}, "esc"};
  if (s[1] != '[') return sp;
  if (prefixState(s, kPasteStart) == 2) return {Match::Paste, kPasteStart.size(), {}, {}};
  if (s.size() > 2 && s[2] == 'M') {
    // The older X10 report: three raw bytes follow, each value + 32; any
    // byte may come, so libtermkey never sees them.
    if (s.size() < 6) return {Match::Partial, 0, {}, {}};
    auto v = [&](std::size_t k) { return static_cast<unsigned char>(s[k]) - 32; };
    const int b = v(3);
    const bool release = (b & 3) == 3 && !(b & (32 | 64));
    return {Match::Mouse, 6, sgrMouse(b, v(4), v(5), release), {}};
  }
  if (prefixState(s, kMouseStart) == 2) {
    int nums[3] = {0, 0, 0};
    int idx = 0;
    int digits = 0;
    for (std::size_t i = kMouseStart.size(); i < s.size(); ++i) {
      char c = s[i];
      if (c >= '0' && c <= '9' && digits < 5) {
        ++digits;
        nums[idx] = nums[idx] * 10 + (c - '0');
      } else if (c == ';' && digits > 0 && idx < 2) {
        ++idx;
        digits = 0;
      } else if ((c == 'M' || c == 'm') && idx == 2 && digits > 0) {
        return {Match::Mouse, i + 1, sgrMouse(nums[0], nums[1], nums[2], c == 'm'), {}};
      } else {
        return csiAt(s);  // malformed: dropped as a report
      }
    }
    sp.kind = Match::Partial;
    return sp;
  }
  return csiAt(s);
}

// Length of the longest end of `s` that begins `marker` (shorter than it).
std::size_t markerTail(std::string_view s, std::string_view marker) {
  for (std::size_t k = std::min(s.size(), marker.size() - 1); k > 0; --k) {
    if (s.substr(s.size() - k) == marker.substr(0, k)) return k;
  }
  return 0;
}

std::string symName(TermKey* tk, int sym) {
  if (sym <= TERMKEY_SYM_NONE || sym >= TERMKEY_N_SYMS) return "";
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
    default:
      break;
  }
  // The rest (begin, find, keypad keys, ...) by libtermkey's name, lower case.
  const char* name = termkey_get_keyname(tk, static_cast<TermKeySym>(sym));
  std::string s = name ? name : "";
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A key as libtermkey returned it, read without trusting it: 0.22 leaves
// fields of some keys unset (ESC [ ; u), so each is read as a plain number
// and checked.
struct RawKey {
  int type = TERMKEY_TYPE_UNKNOWN_CSI;
  long codepoint = -1;
  int number = -1;
  int sym = TERMKEY_SYM_UNKNOWN;
  int mods = 0;
};

RawKey readKey(const TermKeyKey& key) {
  RawKey k;
  std::memcpy(&k.type, &key.type, sizeof k.type);
  std::memcpy(&k.codepoint, &key.code, sizeof k.codepoint);
  std::memcpy(&k.number, &key.code, sizeof k.number);
  std::memcpy(&k.sym, &key.code, sizeof k.sym);
  k.mods = key.modifiers & 0x3F;
  return k;
}

// The key string: typed text as itself, else the key name after the
// modifier prefixes in the order ctrl, alt, shift, meta, hyper, super.
// Empty when it is no key.
std::string keyString(TermKey* tk, const RawKey& key) {
  const int mods = key.mods;
  std::string name;
  switch (key.type) {
    case TERMKEY_TYPE_UNICODE: {
      const long cp = key.codepoint;
      if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0xD800 && cp <= 0xDFFF) ||
          cp > 0x10FFFF) {
        return "";
      }
      utf8::append(name, static_cast<char32_t>(cp));
      // Shift alone is part of the typed text ("A"), not a prefix.
      if ((mods & ~TERMKEY_KEYMOD_SHIFT) == 0) return name;
      break;
    }
    case TERMKEY_TYPE_FUNCTION:
      if (key.number < 1 || key.number > 64) return "";
      name = "f" + std::to_string(key.number);
      break;
    case TERMKEY_TYPE_KEYSYM:
      if (key.sym >= TERMKEY_SYM_KP0 && key.sym <= TERMKEY_SYM_KPEQUALS &&
          key.sym != TERMKEY_SYM_KPENTER) {
        // Keypad keys in application mode type what their caps show.
        static constexpr char kKeypad[] = "0123456789 +-*/,.=";  // 10: Enter
        name = std::string(1, kKeypad[key.sym - TERMKEY_SYM_KP0]);
        if ((mods & ~TERMKEY_KEYMOD_SHIFT) == 0) return name;
        break;
      }
      name = symName(tk, key.sym);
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
    const RawKey raw = readKey(key);
    if (raw.type == TERMKEY_TYPE_MOUSE) {
      // The rxvt encoding (ESC [ b ; x ; y M), which libtermkey reads correctly.
      TermKeyMouseEvent ev;
      int button = 0, line = 0, col = 0;
      if (termkey_interpret_mouse(tk, &key, &ev, &button, &line, &col) != TERMKEY_RES_KEY) return;
      MouseMsg m;
      m.x = col > 0 ? col - 1 : 0;
      m.y = line > 0 ? line - 1 : 0;
      m.button = button;
      m.shift = (raw.mods & TERMKEY_KEYMOD_SHIFT) != 0;
      m.alt = (raw.mods & TERMKEY_KEYMOD_ALT) != 0;
      m.ctrl = (raw.mods & TERMKEY_KEYMOD_CTRL) != 0;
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
    std::string s = keyString(tk, raw);
    if (!s.empty()) out.emplace_back(KeyMsg{std::move(s)});
  }

  // Takes every key libtermkey can decode; with `force`, also what it holds
  // back waiting for the rest of a sequence.
  void drain(bool force, std::vector<Msg>& out) {
    TermKeyKey key;
    for (;;) {
      std::memset(&key, 0xFF, sizeof key);  // what libtermkey leaves unset is invalid
      TermKeyResult r = termkey_getkey(tk, &key);
      if (r == TERMKEY_RES_AGAIN && force) {
        std::memset(&key, 0xFF, sizeof key);
        r = termkey_getkey_force(tk, &key);
      }
      if (r == TERMKEY_RES_KEY) {
        emit(key, out);
        continue;
      }
      tkAgain = r == TERMKEY_RES_AGAIN;
      return;
    }
  }

  // Bytes libtermkey took: 0 when its buffer is full (it says so with -1).
  std::size_t pushSome(std::string_view bytes) {
    const std::size_t n = termkey_push_bytes(tk, bytes.data(), bytes.size());
    return n == static_cast<std::size_t>(-1) ? 0 : std::min(n, bytes.size());
  }

  void push(std::string_view bytes, bool force, std::vector<Msg>& out) {
    while (!bytes.empty()) {
      std::size_t n = pushSome(bytes);
      if (n == 0) {
        // Its buffer is full of an unfinished sequence: take it as it is.
        drain(true, out);
        n = pushSome(bytes);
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
      Special sp = matchAt(std::string_view(held).substr(i));
      if (sp.kind == Match::None) {
        i += sp.len ? sp.len : 1;
        continue;
      }
      if (sp.kind == Match::Partial) {
        if (!force) {
          // An ESC just before stays here too: libtermkey would hold it
          // and join it to whatever comes next, unseen by the checks above.
          if (i > plain && held[i - 1] == '\x1b') --i;
          break;
        }
        // The wait is over: what began a longer sequence is keys after all.
        if (held[i] != '\x1b') {
          sp = {Match::Drop, held.size() - i, {}, {}};  // a character that never ended
        } else if (i + 1 < held.size() && (held[i + 1] == ']' || held[i + 1] == 'P')) {
          sp = stringKey(std::string_view(held).substr(i));
        } else {
          ++i;
          continue;
        }
      }
      // Whatever came before is decoded first, in full.
      push(std::string_view(held).substr(plain, i - plain), true, out);
      if (sp.kind == Match::Mouse) {
        out.emplace_back(sp.mouse);
      } else if (sp.kind == Match::Paste) {
        inPaste = true;
      } else if (sp.kind == Match::Key) {
        out.emplace_back(KeyMsg{std::move(sp.key)});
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
