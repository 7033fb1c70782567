/*
 * Runs the controlling terminal in raw mode and puts it back when the program leaves or is killed
 * by a signal. Signal handlers cannot reach an object, so the saved settings, restore sequence and
 * old handlers are globals, and gOpen admits one Terminal at a time. open saves the settings and
 * installs the handlers, makeRaw switches the mode, and the destructor undoes both. Resizes and
 * wake-ups from other threads become bytes in pipes, so that wait can poll them together with the
 * keyboard.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/internal.h"

namespace korvel::platform {
namespace {

constexpr int kIn = 0;
constexpr int kOut = 1;

// State the signal handlers read. Only plain values and fixed buffers, so
// that the handlers stay async-signal-safe.
struct termios gSaved;
// Set only once raw mode is on, so restoreNow does nothing when there is nothing to undo.
volatile sig_atomic_t gRaw = 0;
volatile sig_atomic_t gWinchFd = -1;
internal::RestoreSlots gRestore;
std::atomic<bool> gOpen{false};

constexpr int kFatalSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV,
                                 SIGABRT, SIGBUS, SIGFPE, SIGILL};
// The two arrays below are indexed by signal number, so a signal passed to install must be smaller
// than this.
constexpr int kMaxSignal = 65;
// An entry means something only while gInstalled is set for the same signal.
struct sigaction gOld[kMaxSignal];
bool gInstalled[kMaxSignal];

// Continues after partial writes and gives up silently on a real error, since callers get no
// result.
void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && errno == EAGAIN) {
      // The descriptor may be non-blocking and full; wait for room up to 100 ms, then try again.
      struct pollfd pfd {
        fd, POLLOUT, 0
      };
      ::poll(&pfd, 1, 100);
    } else {
      return;
    }
  }
}

// Async-signal-safe: a write and a tcsetattr.
void restoreNow() {
  if (!gRaw) return;
  gRaw = 0;
  const std::string_view seq = gRestore.current();
  writeAll(kOut, seq.data(), seq.size());
  ::tcsetattr(kIn, TCSANOW, &gSaved);
}

void onFatal(int sig) {
  int savedErrno = errno;
  restoreNow();
  // Hand the signal to what was there before us (normally the default
  // action: the process ends, with a core for the crash signals). The
  // signal is blocked while this handler runs, so the re-raise is delivered
  // on return; a real fault also simply happens again.
  ::sigaction(sig, &gOld[sig], nullptr);
  ::raise(sig);
  errno = savedErrno;
}

void onWinch(int) {
  // The handler may interrupt code that is about to look at errno, so its value must survive the
  // write.
  int savedErrno = errno;
  int fd = gWinchFd;
  if (fd >= 0) {
    char c = 'w';
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  }
  errno = savedErrno;
}

// Needs a non-blocking descriptor: the loop ends when the empty pipe makes read fail. Many queued
// bytes thus collapse into one event.
void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Non-blocking on both ends: drain relies on it for reading, and neither a signal handler nor wake
// may get stuck on a full pipe.
bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }

// Owns both ends of its pipe. Being shared, it can outlive the Terminal, and a late wake then
// still writes to an open descriptor.
class PipeWaker : public Waker {
 public:
  PipeWaker(int r, int w) : r_(r), w_(w) {}
  ~PipeWaker() override {
    ::close(r_);
    ::close(w_);
  }
  void wake() override {
    char c = 'x';
    // A full pipe already wakes the reader, so EAGAIN is fine.
    [[maybe_unused]] ssize_t n = ::write(w_, &c, 1);
  }
  int readFd() const { return r_; }

 private:
  int r_, w_;
};

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

struct Terminal::Impl {
  int winch[2] = {-1, -1};
  std::shared_ptr<PipeWaker> waker;
  bool handlers = false;

  void install(int sig, void (*fn)(int), int flags) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    // A signal ignored when we started (nohup) stays ignored.
    if (sig != SIGWINCH && old.sa_handler == SIG_IGN && !(old.sa_flags & SA_SIGINFO)) return;
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    // Stored before the handler goes in, because a signal may arrive at once and onFatal reads
    // this entry.
    gOld[sig] = old;
    gInstalled[sig] = true;
    ::sigaction(sig, &sa, nullptr);
  }
  void uninstall() {
    for (int sig = 0; sig < kMaxSignal; ++sig) {
      if (!gInstalled[sig]) continue;
      ::sigaction(sig, &gOld[sig], nullptr);
      gInstalled[sig] = false;
    }
  }
};

std::unique_ptr<Terminal> Terminal::open(Error& err) {
  if (!::isatty(kIn)) {
    err = Error("standard input is not a terminal");
    return nullptr;
  }
  bool expected = false;
  // Claims the globals. Each failure below must set gOpen back to false, or no later open could
  // succeed.
  if (!gOpen.compare_exchange_strong(expected, true)) {
    err = Error("the terminal is already in use");
    return nullptr;
  }
  if (::tcgetattr(kIn, &gSaved) != 0) {
    err = Error(errnoText("read terminal settings"));
    gOpen = false;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  int wake[2];
  if (!makePipe(impl->winch) || !makePipe(wake)) {
    err = Error(errnoText("pipe"));
    if (impl->winch[0] >= 0) {
      ::close(impl->winch[0]);
      ::close(impl->winch[1]);
    }
    gOpen = false;
    return nullptr;
  }
  impl->waker = std::make_shared<PipeWaker>(wake[0], wake[1]);
  gRestore.clear();
  // The pipe and the cleared restore sequence must be in place before the handlers that use them
  // are installed.
  gWinchFd = impl->winch[1];
  // SA_RESTART spares other blocking calls an EINTR from a resize. poll is interrupted regardless,
  // and wait then polls again and finds the byte in the pipe.
  impl->install(SIGWINCH, onWinch, SA_RESTART);
  for (int sig : kFatalSignals) impl->install(sig, onFatal, 0);
  return std::unique_ptr<Terminal>(new Terminal(std::move(impl)));
}

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The mode is restored while the fatal handlers are still installed. The resize handler is removed
// and gWinchFd reset before the pipe closes, so no handler writes to a descriptor number that has
// been reused.
Terminal::~Terminal() {
  restore();
  impl_->uninstall();
  gWinchFd = -1;
  ::close(impl_->winch[0]);
  ::close(impl_->winch[1]);
  gOpen = false;
}

Error Terminal::makeRaw() {
  // Built from the saved settings rather than the current ones, so calling this again gives the
  // same mode.
  struct termios raw = gSaved;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  // Without output processing a bare "\n" no longer returns to column 0; written text needs
  // "\r\n".
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // With ISIG off Ctrl-C arrives as byte 3 instead of raising SIGINT, and with ICANON off input
  // comes without waiting for Enter.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // A read blocks until at least one byte is there, with no timer, so a result of 0 can be taken
  // as end of input.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(kIn, TCSANOW, &raw) != 0) return Error(errnoText("enter raw mode"));
  gRaw = 1;
  return {};
}

void Terminal::restore() { restoreNow(); }

void Terminal::setRestoreSequence(std::string_view seq) { gRestore.set(seq); }

// Asks standard output first, then standard input in case output is redirected, and falls back to
// 80 by 24. A zero in either dimension counts as unknown.
TermSize Terminal::size() const {
  struct winsize ws {};
  if (::ioctl(kOut, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    ws = {};
    ::ioctl(kIn, TIOCGWINSZ, &ws);
  }
  if (ws.ws_col == 0 || ws.ws_row == 0) return {80, 24};
  return {ws.ws_col, ws.ws_row};
}

void Terminal::write(std::string_view bytes) { writeAll(kOut, bytes.data(), bytes.size()); }

// Blocks until there is input and returns at most one buffer of it, so a long paste or an escape
// sequence may be split over several calls. End of input is reported through closed, not as an
// error.
Error Terminal::read(TermInput& in) {
  in.bytes.clear();
  in.records.clear();
  in.closed = false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(kIn, buf, sizeof buf);
    if (n > 0) {
      in.bytes.assign(buf, static_cast<std::size_t>(n));
      return {};
    }
    if (n == 0) {
      in.closed = true;
      return {};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      struct pollfd pfd {
        kIn, POLLIN, 0
      };
      ::poll(&pfd, 1, -1);
      continue;
    }
    return Error(errnoText("read terminal"));
  }
}

// Without a time-out this waits until something happens; zero or a negative value only checks.
TermEvents Terminal::wait(std::optional<int> timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs.value_or(0)));
  struct pollfd fds[3] = {
      {kIn, POLLIN, 0}, {impl_->winch[0], POLLIN, 0}, {impl_->waker->readFd(), POLLIN, 0}};
  TermEvents ev;
  for (;;) {
    int t = -1;  // poll's "no time-out"
    if (timeoutMs) {
      // Recomputed on each pass, so interrupting signals cannot stretch the wait: after 30 ms of a
      // 100 ms time-out, the next poll gets about 70.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      t = left > 0 ? static_cast<int>(left) : 0;
    }
    int n = ::poll(fds, 3, t);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ev;
    break;
  }
  // Also true on hang-up or error, so that the caller's next read finds out which.
  ev.input = fds[0].revents != 0;
  if (fds[1].revents != 0) {
    drain(impl_->winch[0]);
    ev.resized = true;
  }
  if (fds[2].revents != 0) {
    drain(impl_->waker->readFd());
    ev.woken = true;
  }
  return ev;
}

std::shared_ptr<Waker> Terminal::waker() const { return impl_->waker; }

bool Terminal::stderrIsTerminal() const {
  if (!::isatty(2)) return false;
  struct stat err {
  }, in{};
  if (::fstat(2, &err) != 0 || ::fstat(kIn, &in) != 0) return false;
  // Compares the devices themselves: standard error on a different terminal gives false.
  return err.st_rdev == in.st_rdev;
}

}  // namespace korvel::platform
