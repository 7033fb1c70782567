#include "platform/terminal.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>

#include "platform/internal.h"
#include "platform/windows/wide.h"

namespace korvel::platform {
namespace {

// The record's bit values are the console API's own, so they are copied as
// they are.
static_assert(ConsoleRecord::kRightAlt == RIGHT_ALT_PRESSED);
static_assert(ConsoleRecord::kLeftAlt == LEFT_ALT_PRESSED);
static_assert(ConsoleRecord::kRightCtrl == RIGHT_CTRL_PRESSED);
static_assert(ConsoleRecord::kLeftCtrl == LEFT_CTRL_PRESSED);
static_assert(ConsoleRecord::kShift == SHIFT_PRESSED);
static_assert(ConsoleRecord::kNumLock == NUMLOCK_ON);
static_assert(ConsoleRecord::kScrollLock == SCROLLLOCK_ON);
static_assert(ConsoleRecord::kCapsLock == CAPSLOCK_ON);
static_assert(ConsoleRecord::kEnhancedKey == ENHANCED_KEY);
static_assert(ConsoleRecord::kLeftButton == FROM_LEFT_1ST_BUTTON_PRESSED);
static_assert(ConsoleRecord::kRightButton == RIGHTMOST_BUTTON_PRESSED);
static_assert(ConsoleRecord::kMiddleButton == FROM_LEFT_2ND_BUTTON_PRESSED);
static_assert(ConsoleRecord::kButton4 == FROM_LEFT_3RD_BUTTON_PRESSED);
static_assert(ConsoleRecord::kButton5 == FROM_LEFT_4TH_BUTTON_PRESSED);
static_assert(ConsoleRecord::kMouseMoved == MOUSE_MOVED);
static_assert(ConsoleRecord::kDoubleClick == DOUBLE_CLICK);
static_assert(ConsoleRecord::kWheeled == MOUSE_WHEELED);
static_assert(ConsoleRecord::kHWheeled == MOUSE_HWHEELED);

#ifndef DISABLE_NEWLINE_AUTO_RETURN
#define DISABLE_NEWLINE_AUTO_RETURN 0x0008
#endif
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

// State the console control handler and the crash handlers read; they run
// on threads of their own, so only plain values and fixed buffers.
HANDLE gIn = nullptr;      // console input
HANDLE gScreen = nullptr;  // the console's screen buffer: modes and size
HANDLE gOut = nullptr;     // where the frames go: standard output
DWORD gSavedInMode = 0;
DWORD gSavedOutMode = 0;
UINT gSavedInCP = 0;
UINT gSavedOutCP = 0;
std::atomic<bool> gRaw{false};
std::atomic<bool> gOpen{false};
internal::RestoreSlots gRestore;

// ctrl+c (or ctrl+break) came as a console event, to be read as a key.
std::atomic<bool> gCtrlC{false};
// Signalled with gCtrlC, to end a wait. Made once, kept for the process's
// life, so that a handler still running never sees it closed.
HANDLE gCtrlEvent = nullptr;

LPTOP_LEVEL_EXCEPTION_FILTER gOldFilter = nullptr;
using SignalHandler = void (*)(int);
SignalHandler gOldAbort = SIG_DFL;

void writeAll(HANDLE h, const char* p, std::size_t n) {
  while (n > 0) {
    DWORD chunk = n > (1u << 20) ? (1u << 20) : static_cast<DWORD>(n);
    DWORD written = 0;
    if (!::WriteFile(h, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    n -= written;
  }
}

// Safe from any thread, once: writes the restore sequence while escape
// sequences still work, then puts back the modes and code pages.
void restoreNow() {
  if (!gRaw.exchange(false)) return;
  const std::string_view seq = gRestore.current();
  writeAll(gOut, seq.data(), seq.size());
  ::SetConsoleMode(gIn, gSavedInMode);
  ::SetConsoleMode(gScreen, gSavedOutMode);
  ::SetConsoleCP(gSavedInCP);
  ::SetConsoleOutputCP(gSavedOutCP);
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // In raw mode the key is korvel's to read. Otherwise the console is
      // handed over to another program, which gets the event too: korvel
      // keeps running, as a shell does.
      if (gRaw) {
        gCtrlC = true;
        ::SetEvent(gCtrlEvent);
      }
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: put the console back first.
      restoreNow();
      return FALSE;
    default:
      return FALSE;
  }
}

LONG WINAPI onCrash(EXCEPTION_POINTERS* info) {
  restoreNow();
  return gOldFilter ? gOldFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void onAbort(int sig) {
  restoreNow();
  SignalHandler old = gOldAbort;
  if (old != SIG_DFL && old != SIG_IGN && old != SIG_ERR) old(sig);
}

class EventWaker : public Waker {
 public:
  explicit EventWaker(HANDLE event) : event_(event) {}
  ~EventWaker() override { ::CloseHandle(event_); }
  void wake() override { ::SetEvent(event_); }
  HANDLE event() const { return event_; }

 private:
  HANDLE event_;
};

std::string winText(const char* what) {
  return std::string(what) + ": " + win::errorText(::GetLastError());
}

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

ConsoleRecord fromKey(const KEY_EVENT_RECORD& k) {
  ConsoleRecord r;
  r.type = ConsoleRecord::Type::Key;
  r.keyDown = k.bKeyDown != FALSE;
  r.repeat = k.wRepeatCount;
  r.virtualKey = k.wVirtualKeyCode;
  r.unit = static_cast<char16_t>(k.uChar.UnicodeChar);
  r.controlKeys = k.dwControlKeyState;
  return r;
}

}  // namespace

struct Terminal::Impl {
  std::shared_ptr<EventWaker> waker;
  bool ownScreen = false;  // gScreen was opened here (CONOUT$)
};

std::unique_ptr<Terminal> Terminal::open(Error& err) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!isConsole(in)) {
    err = Error("standard input is not a console");
    return nullptr;
  }
  bool expected = false;
  if (!gOpen.compare_exchange_strong(expected, true)) {
    err = Error("the terminal is already in use");
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  auto fail = [&](const std::string& text) -> std::unique_ptr<Terminal> {
    err = Error(text);
    if (impl->ownScreen) ::CloseHandle(gScreen);
    gOpen = false;
    return nullptr;
  };

  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE screen = out;
  if (!isConsole(out)) {
    // Standard output goes elsewhere; the modes and the size are the
    // console's all the same.
    screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE) return fail(winText("open the console's screen"));
    impl->ownScreen = true;
  }
  gIn = in;
  gScreen = screen;
  gOut = out != nullptr && out != INVALID_HANDLE_VALUE ? out : screen;
  if (!::GetConsoleMode(gIn, &gSavedInMode)) return fail(winText("read the console input mode"));
  if (!::GetConsoleMode(gScreen, &gSavedOutMode)) {
    return fail(winText("read the console output mode"));
  }
  gSavedInCP = ::GetConsoleCP();
  gSavedOutCP = ::GetConsoleOutputCP();

  HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (wake == nullptr) return fail(winText("create an event"));
  impl->waker = std::make_shared<EventWaker>(wake);
  if (gCtrlEvent == nullptr) {
    gCtrlEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (gCtrlEvent == nullptr) return fail(winText("create an event"));
  }
  gCtrlC = false;
  ::ResetEvent(gCtrlEvent);
  gRestore.clear();

  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  gOldFilter = ::SetUnhandledExceptionFilter(onCrash);
  gOldAbort = std::signal(SIGABRT, onAbort);
  return std::unique_ptr<Terminal>(new Terminal(std::move(impl)));
}

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Terminal::~Terminal() {
  restore();
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  ::SetUnhandledExceptionFilter(gOldFilter);
  std::signal(SIGABRT, gOldAbort == SIG_ERR ? SIG_DFL : gOldAbort);
  if (impl_->ownScreen) ::CloseHandle(gScreen);
  gCtrlC = false;
  gOpen = false;
}

Error Terminal::makeRaw() {
  if (gRaw) return {};
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  DWORD outMode =
      ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN;
  if (!::SetConsoleMode(gScreen, outMode)) {
    // Consoles before Windows 10 1809 refuse DISABLE_NEWLINE_AUTO_RETURN;
    // frames never rely on it.
    outMode &= ~static_cast<DWORD>(DISABLE_NEWLINE_AUTO_RETURN);
    if (!::SetConsoleMode(gScreen, outMode)) {
      Error e(winText("turn on escape sequences in the console"));
      ::SetConsoleCP(gSavedInCP);
      ::SetConsoleOutputCP(gSavedOutCP);
      return e;
    }
  }
  // No line input, echo or processed input (ctrl+c is a key record); quick
  // edit off (ENABLE_EXTENDED_FLAGS without ENABLE_QUICK_EDIT_MODE), so
  // that the mouse comes to korvel.
  if (!::SetConsoleMode(gIn, ENABLE_WINDOW_INPUT | ENABLE_MOUSE_INPUT | ENABLE_EXTENDED_FLAGS)) {
    Error e(winText("set the console input mode"));
    ::SetConsoleMode(gScreen, gSavedOutMode);
    ::SetConsoleCP(gSavedInCP);
    ::SetConsoleOutputCP(gSavedOutCP);
    return e;
  }
  gRaw = true;
  return {};
}

void Terminal::restore() { restoreNow(); }

void Terminal::setRestoreSequence(std::string_view seq) { gRestore.set(seq); }

TermSize Terminal::size() const {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(gScreen, &info)) return {80, 24};
  const int w = info.srWindow.Right - info.srWindow.Left + 1;
  const int h = info.srWindow.Bottom - info.srWindow.Top + 1;
  if (w <= 0 || h <= 0) return {80, 24};
  return {w, h};
}

void Terminal::write(std::string_view bytes) { writeAll(gOut, bytes.data(), bytes.size()); }

Error Terminal::read(TermInput& in) {
  in.bytes.clear();
  in.records.clear();
  in.closed = false;
  if (gCtrlC.exchange(false)) {
    // The console took ctrl+c as an event: it is read as the key.
    ConsoleRecord r;
    r.keyDown = true;
    r.virtualKey = 'C';
    r.unit = 0x03;
    r.controlKeys = ConsoleRecord::kLeftCtrl;
    in.records.push_back(r);
  }
  // Mouse positions count from the top of the screen buffer; records give
  // them from the top of the window.
  bool haveWindow = false;
  SMALL_RECT window{};
  INPUT_RECORD buf[128];
  // Bounded, so that a flood of records still lets the loop draw.
  for (int rounds = 0; rounds < 16; ++rounds) {
    DWORD n = 0;
    if (!::GetNumberOfConsoleInputEvents(gIn, &n)) return Error(winText("read console input"));
    if (n == 0) break;
    DWORD got = 0;
    const DWORD want = n < 128 ? n : 128;
    if (!::ReadConsoleInputW(gIn, buf, want, &got)) return Error(winText("read console input"));
    for (DWORD i = 0; i < got; ++i) {
      const INPUT_RECORD& rec = buf[i];
      if (rec.EventType == KEY_EVENT) {
        in.records.push_back(fromKey(rec.Event.KeyEvent));
      } else if (rec.EventType == MOUSE_EVENT) {
        const MOUSE_EVENT_RECORD& m = rec.Event.MouseEvent;
        if (!haveWindow) {
          CONSOLE_SCREEN_BUFFER_INFO info;
          if (::GetConsoleScreenBufferInfo(gScreen, &info)) window = info.srWindow;
          haveWindow = true;
        }
        ConsoleRecord r;
        r.type = ConsoleRecord::Type::Mouse;
        r.x = m.dwMousePosition.X - window.Left;
        r.y = m.dwMousePosition.Y - window.Top;
        r.buttons = m.dwButtonState;
        r.mouseFlags = m.dwEventFlags;
        r.controlKeys = m.dwControlKeyState;
        in.records.push_back(r);
      } else if (rec.EventType == WINDOW_BUFFER_SIZE_EVENT) {
        ConsoleRecord r;
        r.type = ConsoleRecord::Type::Resize;
        r.width = rec.Event.WindowBufferSizeEvent.dwSize.X;
        r.height = rec.Event.WindowBufferSizeEvent.dwSize.Y;
        in.records.push_back(r);
      }
      // Focus and menu records mean nothing to korvel.
    }
    if (got < want) break;
  }
  return {};
}

TermEvents Terminal::wait(std::optional<int> timeoutMs) {
  const HANDLE wake = impl_->waker->event();
  const HANDLE handles[3] = {gIn, wake, gCtrlEvent};
  const DWORD r = ::WaitForMultipleObjects(
      3, handles, FALSE, timeoutMs ? static_cast<DWORD>(std::max(0, *timeoutMs)) : INFINITE);
  TermEvents ev;
  if (r == WAIT_TIMEOUT) return ev;
  if (r == WAIT_FAILED) {
    // Let `read` find out what is wrong with the console and report it.
    ev.input = true;
    return ev;
  }
  // More than one may be signalled: the wait names only the first. Waiting
  // on an event also resets it, as the wait above did for the one it named.
  const DWORD first = r - WAIT_OBJECT_0;
  ev.woken = first == 1 || ::WaitForSingleObject(wake, 0) == WAIT_OBJECT_0;
  if (first != 2) ::WaitForSingleObject(gCtrlEvent, 0);
  ev.input = gCtrlC.load() || ::WaitForSingleObject(gIn, 0) == WAIT_OBJECT_0;
  return ev;
}

std::shared_ptr<Waker> Terminal::waker() const { return impl_->waker; }

bool Terminal::stderrIsTerminal() const {
  // A process has one console at most: a console handle on standard error
  // is this same console.
  return isConsole(::GetStdHandle(STD_ERROR_HANDLE));
}

}  // namespace korvel::platform
