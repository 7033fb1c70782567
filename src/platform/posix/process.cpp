#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/internal.h"

extern char** environ;

namespace korvel::platform {
namespace {

// The programs runCapture is waiting for. A pid stays here until just before
// it is reaped, so its process group id cannot have been reused when
// stopRunningCaptures kills the group. Never destroyed: runCapture may still
// run on a detached thread while the program ends.
struct RunningCaptures {
  std::mutex mu;
  std::set<pid_t> pids;
  bool stopped = false;
};
RunningCaptures& running() {
  static auto* r = new RunningCaptures;
  return *r;
}

bool capturesStopped() {
  std::lock_guard lock(running().mu);
  return running().stopped;
}

// argv for posix_spawn; the strings stay owned by `req`.
std::vector<char*> makeArgv(const SpawnRequest& req) {
  std::vector<char*> argv;
  argv.reserve(req.args.size() + 2);
  argv.push_back(const_cast<char*>(req.program.c_str()));
  for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Owns posix_spawn's attribute and file-action objects.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void defaultSignals(bool newGroup) {
    sigset_t def;
    sigemptyset(&def);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGWINCH, SIGCHLD, SIGTSTP}) {
      sigaddset(&def, s);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (newGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
  }
  void workDir(const std::string& dir) {
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }
};

Error spawnError(const SpawnRequest& req, int err) {
  return Error("exec: \"" + req.program + "\": " + std::strerror(err));
}

}  // namespace

Error internal::startDetachedNow(const SpawnRequest& req) {
  SpawnSetup s;
  s.defaultSignals(true);
  s.workDir(req.workDir);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  auto argv = makeArgv(req);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, req.program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return spawnError(req, rc);
  // Reap it whenever it ends, so no zombie stays behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

namespace {

// Writes `data` to `fd` and closes it, on a thread of its own, so that a
// program that reads its input slowly (or not at all) while it writes its
// output never blocks korvel. SIGPIPE is blocked on the thread: a program
// that exits without reading its input only ends the write.
std::thread inputWriter(int fd, std::string data) {
  return std::thread([fd, data = std::move(data)] {
    sigset_t pipeSig;
    sigemptyset(&pipeSig);
    sigaddset(&pipeSig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(fd);
    // A SIGPIPE raised by the write is still pending on this thread; it is
    // taken here so that it never reaches the process.
    const timespec now{0, 0};
    while (sigtimedwait(&pipeSig, nullptr, &now) == SIGPIPE) {
    }
  });
}

}  // namespace

bool isBatchProgram(const std::string&) { return false; }

namespace {

#ifdef __linux__
// Starts the program as runCapture runs it (its own process group, default
// signals, standard input from `in` or the null device, output to `out` and
// `err`), and asks the system to kill it when the thread that started it
// ends: a korvel killed with SIGKILL then takes its background run with it.
// posix_spawn has no way to ask for that, so it is a fork and an exec; the
// child calls only what is safe after a fork. Returns 0 or the errno of the
// failed start.
int spawnTiedToKorvel(const SpawnRequest& req, std::vector<char*>& argv, int in, int out, int err,
                      pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const int devNull = in >= 0 ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0 && devNull < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  const char* dir = req.workDir.empty() ? nullptr : req.workDir.c_str();
  const pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::fork();
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // korvel ended before the request took
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int e = 0;
    if (::dup2(in >= 0 ? in : devNull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        (dir != nullptr && ::chdir(dir) != 0)) {
      e = errno;
    } else {
      ::execvp(argv[0], argv.data());
      e = errno;
    }
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (devNull >= 0) ::close(devNull);
  if (pid < 0) {
    ::close(report[0]);
    return forkErr;
  }
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return childErr != 0 ? childErr : ENOEXEC;
  }
  return 0;
}
#else
int spawnTiedToKorvel(const SpawnRequest& req, std::vector<char*>& argv, int in, int out, int err,
                      pid_t& pid) {
  SpawnSetup s;
  s.defaultSignals(true);
  s.workDir(req.workDir);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&s.actions, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&s.actions, out, 1);
  posix_spawn_file_actions_adddup2(&s.actions, err, 2);
  return posix_spawnp(&pid, req.program.c_str(), &s.actions, &s.attr, argv.data(), environ);
}
#endif

}  // namespace

CaptureResult runCapture(const SpawnRequest& req, std::chrono::milliseconds timeout,
                         std::size_t maxOutput) {
  CaptureResult res;
  if (capturesStopped()) {
    res.error = Error("exec: \"" + req.program + "\": korvel is ending");
    return res;
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    res.error = Error(std::string("pipe: ") + std::strerror(errno));
    return res;
  }
  int errfd[2] = {-1, -1};
  if (::pipe2(errfd, O_CLOEXEC) != 0) {
    res.error = Error(std::string("pipe: ") + std::strerror(errno));
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return res;
  }
  int inputfd[2] = {-1, -1};
  if (!req.input.empty() && ::pipe2(inputfd, O_CLOEXEC) != 0) {
    res.error = Error(std::string("pipe: ") + std::strerror(errno));
    for (int fd : {pipefd[0], pipefd[1], errfd[0], errfd[1]}) ::close(fd);
    return res;
  }
  auto argv = makeArgv(req);
  pid_t pid = 0;
  int rc = spawnTiedToKorvel(req, argv, inputfd[0], pipefd[1], errfd[1], pid);
  ::close(pipefd[1]);
  ::close(errfd[1]);
  if (inputfd[0] >= 0) ::close(inputfd[0]);
  if (rc != 0) {
    ::close(pipefd[0]);
    ::close(errfd[0]);
    if (inputfd[1] >= 0) ::close(inputfd[1]);
    res.error = spawnError(req, rc);
    return res;
  }
  res.started = true;
  // Joined once the program is gone: its end of the pipe is closed then, so
  // a write still waiting for it fails and the thread ends.
  std::thread writer;
  if (inputfd[1] >= 0) writer = inputWriter(inputfd[1], req.input);
  {
    std::lock_guard lock(running().mu);
    running().pids.insert(pid);
    // Stopped between the check above and now: it must not run on.
    if (running().stopped) ::kill(-pid, SIGKILL);
  }

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  char buf[65536];
  bool eof = false;
  bool errEof = false;
  bool exited = false;
  // Standard error is read as it comes, so a program that writes much of it
  // never blocks; only the start is kept.
  auto readErr = [&]() -> bool {
    ssize_t n = ::read(errfd[0], buf, sizeof buf);
    if (n > 0) {
      const std::size_t room =
          kMaxErrorOutput > res.err.size() ? kMaxErrorOutput - res.err.size() : 0;
      res.err.append(buf, std::min(static_cast<std::size_t>(n), room));
      return true;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) errEof = true;
    return false;
  };
  // Notices the end of the program without reaping it: while it is an
  // unreaped zombie its pid, and so its process group id, cannot be reused,
  // so the group can still be killed safely below.
  auto checkExited = [&] {
    if (exited) return;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      exited = true;
    }
  };
  // Once the program has exited we only wait a short while for the pipe to
  // close: a process it started that keeps the pipe open must not hold us.
  // A program that closed its output is waited for until the time-out.
  auto graceEnd = clock::time_point::max();
  while (!eof || !exited) {
    auto now = clock::now();
    if (now >= deadline) {
      res.timedOut = !exited;
      break;
    }
    if (exited && now >= graceEnd) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int wait = static_cast<int>(left < 20 ? left : 20);
    {
      struct pollfd pfd[2] = {{eof ? -1 : pipefd[0], POLLIN, 0},
                              {errEof ? -1 : errfd[0], POLLIN, 0}};
      int pr = ::poll(pfd, 2, wait);
      if (pr < 0 && errno != EINTR) break;
      if (pr > 0 && pfd[1].revents != 0) readErr();
      if (pr > 0 && pfd[0].revents != 0) {
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n > 0) {
          std::size_t room = maxOutput > res.out.size() ? maxOutput - res.out.size() : 0;
          std::size_t take =
              static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
          res.out.append(buf, take);
          if (take < static_cast<std::size_t>(n)) res.truncated = true;
        } else if (n == 0) {
          eof = true;
        } else if (errno != EINTR && errno != EAGAIN) {
          break;
        }
      }
    }
    bool wasExited = exited;
    checkExited();
    if (exited && !wasExited) graceEnd = clock::now() + std::chrono::milliseconds(200);
  }
  ::close(pipefd[0]);
  // Whatever is left of the group (the program on time-out, or anything it
  // started that outlived it) is killed, then the program is reaped.
  ::kill(-pid, SIGKILL);
  // What the program wrote to standard error just before it ended; a pipe
  // of the killed group holds at most a few pieces.
  ::fcntl(errfd[0], F_SETFL, ::fcntl(errfd[0], F_GETFL) | O_NONBLOCK);
  for (int n = 0; n < 16 && !errEof && readErr(); ++n) {
  }
  ::close(errfd[0]);
  {
    std::lock_guard lock(running().mu);
    running().pids.erase(pid);
    res.stopped = running().stopped;
  }
  int status = 0;
  pid_t w;
  while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (writer.joinable()) writer.join();
  if (w == pid && !res.timedOut && WIFEXITED(status)) res.exitStatus = WEXITSTATUS(status);
  if (!res.timedOut && !exited) res.error = Error("exec: \"" + req.program + "\": wait failed");
  return res;
}

void stopRunningCaptures() {
  std::lock_guard lock(running().mu);
  running().stopped = true;
  for (pid_t pid : running().pids) ::kill(-pid, SIGKILL);
}

std::optional<int> runForeground(const SpawnRequest& req, Error& err) {
  // Like system(): while the program has the terminal, korvel ignores the
  // keyboard's signals and lets the program take them.
  struct sigaction ign {
  }, oldInt{}, oldQuit{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGINT, &ign, &oldInt);
  ::sigaction(SIGQUIT, &ign, &oldQuit);

  SpawnSetup s;
  s.defaultSignals(false);
  s.workDir(req.workDir);
  auto argv = makeArgv(req);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, req.program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  std::optional<int> result;
  if (rc != 0) {
    err = spawnError(req, rc);
  } else {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result = WEXITSTATUS(status);
  }
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);
  return result;
}

int usableCores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
}

}  // namespace korvel::platform
