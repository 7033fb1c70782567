#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/process.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "update/update.h"

namespace korvel::update {
namespace {

using namespace std::chrono_literals;
using korvel::testing::readFile;
using korvel::testing::ScopedEnv;
using korvel::testing::TempHome;
using korvel::testing::TestHttpsServer;
using korvel::testing::writeFile;
using Route = TestHttpsServer::Route;
namespace fs = std::filesystem;

const std::string kOldProgram = "#!/bin/sh\necho old-program\n";
const std::string kNewProgram = "#!/bin/sh\necho new-program\n";
const std::string kStale = "stale program from an earlier update\n";

#ifdef _WIN32
// A copy of this test program stands in for a running korvel: started with
// KORVEL_TEST_HOLD_UNTIL=<file>, it marks "<file>.started" and waits, before
// any test runs, until <file> exists; then it ends.
const bool kHeldCopy = [] {
  const char* release = std::getenv("KORVEL_TEST_HOLD_UNTIL");
  if (release == nullptr || *release == '\0') return false;
  writeFile(std::string(release) + ".started", "");
  while (!fs::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::exit(0);
}();
#endif

// The path separator in error texts, and (POSIX) what the system says when
// a path has no file or a directory is in the way.
#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
const char* const kNoSuchFile = "No such file or directory";
const char* const kIsADirectory = "Is a directory";
#endif

std::string sha256(const std::string& data) {
  platform::Sha256 h;
  h.update(data);
  return h.hexDigest();
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

#ifndef _WIN32
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777u;
}

// Lowers the largest file this process may write, so that writes past
// `bytes` fail with EFBIG for every user, root included.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t oldHandler_ = SIG_DFL;
  bool ok_ = false;
};
#endif

// The executable to replace is a file in a temporary home; TMPDIR (TMP on
// Windows) points at a directory of the test's own so that leftovers can be seen.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    exe = home.at("bin/korvel.exe");
    // Windows takes the temporary directory from TMP.
    tmpEnv = std::make_unique<ScopedEnv>("TMP", home.at("tmp"));
#else
    exe = home.at("bin/korvel");
    tmpEnv = std::make_unique<ScopedEnv>("TMPDIR", home.at("tmp"));
#endif
    oldPath = exe + ".old";
    tmpDir = home.at("tmp");
    fs::create_directories(tmpDir);
    writeFile(exe, kOldProgram, 0750);
    setExecutablePathForTesting([this](std::string& path) {
      path = exe;
      return Error();
    });
  }
  void TearDown() override {
    setExecutablePathForTesting(nullptr);
    setCopyFileForTesting(nullptr);
    setTimeoutsForTesting(0ms, 0ms);
  }

  // Serves `body` at `path` and returns its address.
  std::string serve(const std::string& path, const std::string& body) {
    server.route(path, Route().withBody(body));
    return server.url(path);
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmpDir, ec)) {
      std::string name = e.path().filename().string();
      if (startsWith(name, "korvel-update-")) out.push_back(name);
    }
    return out;
  }

  // The executable as it was, no temporary file, and the ".old" file as given.
  void expectUntouched(const std::optional<std::string>& old = std::nullopt) {
    EXPECT_EQ(readFile(exe), kOldProgram);
#ifndef _WIN32
    EXPECT_EQ(modeOf(exe), 0750u);
#endif
    if (old)
      EXPECT_EQ(readFile(oldPath), *old);
    else
      EXPECT_FALSE(fs::exists(oldPath));
    EXPECT_TRUE(leftovers().empty());
  }

  TempHome home;
  TestHttpsServer server;
  std::string exe, oldPath, tmpDir;
  std::unique_ptr<ScopedEnv> tmpEnv;
};

TEST_F(SelfUpdateTest, InstallsTheVerifiedProgramKeepingItRunnable) {
  const std::string url = serve("/dl/korvel", kNewProgram);
  Error err = selfUpdate(url, sha256(kNewProgram), "0.2.0");
  ASSERT_FALSE(err) << err.message();

  EXPECT_EQ(readFile(exe), kNewProgram);
#ifndef _WIN32                    // permission bits and shell scripts
  EXPECT_EQ(modeOf(exe), 0750u);  // the old file's bits, not 0666 minus the umask
  auto run = platform::runCapture({exe, {}, ""}, 10s);
  EXPECT_TRUE(run.ok());
  EXPECT_EQ(run.out, "new-program\n");
#endif
  EXPECT_FALSE(fs::exists(oldPath));  // nothing runs it: removable at once
  EXPECT_TRUE(leftovers().empty());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].userAgent, "korvel/0.1.1");
}

TEST_F(SelfUpdateTest, DigestComparisonIgnoresLetterCase) {
  const std::string url = serve("/dl/korvel", kNewProgram);
  Error err = selfUpdate(url, upper(sha256(kNewProgram)), "0.2.0");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readFile(exe), kNewProgram);
}

TEST_F(SelfUpdateTest, FollowsAnHttpsRedirectToTheRelease) {
  const std::string final = serve("/releases/v0.2.0/korvel", kNewProgram);
  server.route("/latest", Route().withRedirect(final));
  Error err = selfUpdate(server.url("/latest"), sha256(kNewProgram), "0.2.0");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readFile(exe), kNewProgram);
}

TEST_F(SelfUpdateTest, AStaleOldFileMakesWayForTheRunningProgram) {
  writeFile(oldPath, kStale);
  std::string oldDuringCopy;
  setCopyFileForTesting(
      [&](const std::string& src, const std::string& dst, std::optional<unsigned> m) {
        oldDuringCopy = readFile(oldPath);
        return copyFile(src, dst, m);
      });
  Error err = selfUpdate(serve("/k", kNewProgram), sha256(kNewProgram), "0.2.0");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(oldDuringCopy, kOldProgram);
  EXPECT_EQ(readFile(exe), kNewProgram);
  EXPECT_FALSE(fs::exists(oldPath));
}

// Failures before the executable is touched: the exact text, the executable
// and a stale ".old" file as they were, and no temporary file.
TEST_F(SelfUpdateTest, EarlyFailuresLeaveEverythingAsItWas) {
  writeFile(oldPath, kStale);
  server.route("/missing", Route().withStatus(404).withBody("no such release"));
  server.route("/broken", Route().withStatus(500).withBody("oops"));
  server.route("/to-plain", Route().withRedirect(server.plainUrl("/k")));
  const std::string good = serve("/k", kNewProgram);
  const std::string digest = sha256(kNewProgram);
  const std::string wrong(64, '0');

  struct Case {
    std::string name, url, digest;
    std::string text;  // exact, or with `prefix` only its beginning
    bool prefix = false;
  };
  const Case cases[] = {
      {"malformed address", "https://bad host/k", digest, "create request failed: ", true},
      {"plain http address", server.plainUrl("/k"), digest, "download failed: ", true},
      {"redirect to plain http", server.url("/to-plain"), digest, "download failed: ", true},
      {"status 404", server.url("/missing"), digest, "download returned status 404"},
      {"status 500", server.url("/broken"), digest, "download returned status 500"},
      {"digest mismatch", good, wrong, "sha256 mismatch: expected " + wrong + ", got " + digest},
      {"empty digest", good, "", "sha256 mismatch: expected , got " + digest},
      {"digest of other data", good, sha256("something else"),
       "sha256 mismatch: expected " + sha256("something else") + ", got " + digest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = selfUpdate(c.url, c.digest, "0.2.0");
    ASSERT_TRUE(err);
    if (c.prefix) {
      EXPECT_TRUE(startsWith(err.message(), c.text)) << err.message();
      EXPECT_GT(err.message().size(), c.text.size()) << "the cause is kept";
    } else {
      EXPECT_EQ(err.message(), c.text);
    }
    expectUntouched(kStale);
  }
  // Nothing ever went over plain http.
  for (const auto& r : server.requests()) EXPECT_EQ(r.scheme, "https") << r.path;
}

TEST_F(SelfUpdateTest, UntrustedServerIsADownloadFailure) {
  if (TestHttpsServer::rerunAloneIfNeeded()) return;
  const std::string url = serve("/k", kNewProgram);
  platform::setExtraCaFileForTesting("");
  Error err = selfUpdate(url, sha256(kNewProgram), "0.2.0");
  platform::setExtraCaFileForTesting(server.certFile());
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.message(), "download failed: ")) << err.message();
  EXPECT_NE(err.message().find("certificate"), std::string::npos) << err.message();
  expectUntouched();
}

TEST_F(SelfUpdateTest, TemporaryFileThatCannotBeCreated) {
  const std::string missing = home.at("no-such-dir");
#ifdef _WIN32
  ScopedEnv tmp("TMP", missing);
#else
  ScopedEnv tmp("TMPDIR", missing);
#endif
  Error err = selfUpdate(serve("/k", kNewProgram), sha256(kNewProgram), "0.2.0");
  ASSERT_TRUE(err);
  const std::string head = "create temp file failed: open " + missing + kSep + "korvel-update-";
  EXPECT_TRUE(startsWith(err.message(), head)) << err.message();
#ifndef _WIN32
  EXPECT_TRUE(err.message().ends_with(std::string(": ") + kNoSuchFile)) << err.message();
#endif
  expectUntouched();
}

TEST_F(SelfUpdateTest, CutOffDownloadRemovesTheTemporaryFile) {
  const std::string body(50000, 'n');
  server.route("/k", Route().withBody(body).withCutAfter(20000));
  Error err = selfUpdate(server.url("/k"), sha256(body), "0.2.0");
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.message(), "download write failed: ")) << err.message();
  expectUntouched();
}

TEST_F(SelfUpdateTest, DownloadTimeOutWhileReceiving) {
  // Long enough for the answer's head to arrive on a busy machine (under
  // Wine the TLS handshake alone can take a second), far shorter than the stall.
  setTimeoutsForTesting(0ms, 2500ms);
  const std::string body(50000, 'n');
  server.route("/k", Route().withBody(body).withCutAfter(20000).withStall(6));

  // Watch the temporary file while the download hangs.
  Error err;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    err = selfUpdate(server.url("/k"), sha256(body), "0.2.0");
    done = true;
  });
  std::vector<std::string> seen;
  [[maybe_unused]] unsigned seenMode = 0;
  auto start = std::chrono::steady_clock::now();
  while (!done) {
    auto now = leftovers();
    if (!now.empty() && seen.empty()) {
      seen = now;
#ifndef _WIN32
      seenMode = modeOf(tmpDir + "/" + now[0]);
#endif
    }
    std::this_thread::sleep_for(5ms);
  }
  worker.join();
  auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.message(), "download write failed: ")) << err.message();
  EXPECT_LT(elapsed, 5500ms);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].size(), std::string("korvel-update-").size() + 12);
#ifndef _WIN32
  EXPECT_EQ(seenMode, 0600u);
#endif
  expectUntouched();
}

#ifndef _WIN32  // a file size limit for the process is POSIX's
TEST_F(SelfUpdateTest, TemporaryFileWriteFailure) {
  const std::string body(64 * 1024, 'w');
  const std::string url = serve("/k", body);
  Error err;
  {
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    err = selfUpdate(url, sha256(body), "0.2.0");
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      startsWith(err.message(), "download write failed: write " + tmpDir + "/korvel-update-"))
      << err.message();
  EXPECT_TRUE(err.message().ends_with(": File too large")) << err.message();
  expectUntouched();
}
#endif

TEST_F(SelfUpdateTest, ExecutablePathUnknown) {
  writeFile(oldPath, kStale);
  setExecutablePathForTesting([](std::string&) { return Error("readlink /proc/self/exe: gone"); });
  Error err = selfUpdate(serve("/k", kNewProgram), sha256(kNewProgram), "0.2.0");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "get executable path failed: readlink /proc/self/exe: gone");
  expectUntouched(kStale);
}

TEST_F(SelfUpdateTest, RenameFailures) {
  const std::string url = serve("/k", kNewProgram);
  const std::string digest = sha256(kNewProgram);

  // The ".old" name is taken by a directory, which neither the removal nor
  // the rename can replace: the executable stays where it is.
  fs::create_directories(oldPath + "/keep");
  Error err = selfUpdate(url, digest, "0.2.0");
  ASSERT_TRUE(err);
  const std::string head = "rename old binary failed: rename " + exe + " " + oldPath + ": ";
  EXPECT_TRUE(startsWith(err.message(), head)) << err.message();
  EXPECT_GT(err.message().size(), head.size()) << "the cause is kept";
#ifndef _WIN32
  EXPECT_EQ(err.message(), head + kIsADirectory);
#endif
  EXPECT_EQ(readFile(exe), kOldProgram);
  EXPECT_TRUE(fs::is_directory(oldPath + "/keep"));
  EXPECT_TRUE(leftovers().empty());
  fs::remove_all(oldPath);

  // The executable is gone from its path: a stale ".old" file was already
  // removed before the rename failed.
  writeFile(oldPath, kStale);
  fs::remove(exe);
  err = selfUpdate(url, digest, "0.2.0");
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.message(), head)) << err.message();
#ifndef _WIN32
  EXPECT_EQ(err.message(), head + kNoSuchFile);
#endif
  EXPECT_FALSE(fs::exists(exe));
  EXPECT_FALSE(fs::exists(oldPath));
  EXPECT_TRUE(leftovers().empty());
}

#ifndef _WIN32  // a file size limit for the process is POSIX's
// The copy into place fails half-way for real: the process may write no
// more than 4 KiB per file while it runs, so the real copy leaves a partial
// file at the executable's path, which the rollback must replace.
TEST_F(SelfUpdateTest, FailedCopyRollsBackToThePreviousProgram) {
  const std::string body = "#!/bin/sh\n" + std::string(64 * 1024, '#') + "\necho new\n";
  std::string oldDuringCopy;
  std::uintmax_t partialSize = 0;
  setCopyFileForTesting(
      [&](const std::string& src, const std::string& dst, std::optional<unsigned> m) {
        oldDuringCopy = readFile(oldPath);
        Error e;
        {
          FileSizeLimit limit(4096);
          if (!limit.ok()) return Error("cannot lower the file size limit");
          e = copyFile(src, dst, m);
        }
        std::error_code ec;
        partialSize = fs::file_size(dst, ec);
        return e;
      });
  Error err = selfUpdate(serve("/k", body), sha256(body), "0.2.0");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "copy new binary failed: write " + exe + ": File too large");
  EXPECT_EQ(oldDuringCopy, kOldProgram);  // it had moved aside ...
  EXPECT_EQ(partialSize, 4096u);          // ... and part of the new one was in place
  expectUntouched();                      // ... and it is back, with its mode
}
#endif

// The copy into place fails after writing part of the file (made to fail
// through the seam): the partial file gives way to the previous program.
TEST_F(SelfUpdateTest, FailedCopyThroughTheSeamRollsBack) {
  std::string atExeDuringCopy;
  setCopyFileForTesting([&](const std::string&, const std::string& dst, std::optional<unsigned>) {
    writeFile(dst, "half of the new");
    atExeDuringCopy = readFile(dst);
    return Error("write " + dst + ": disk full");
  });
  Error err = selfUpdate(serve("/k", kNewProgram), sha256(kNewProgram), "0.2.0");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "copy new binary failed: write " + exe + ": disk full");
  EXPECT_EQ(atExeDuringCopy, "half of the new");
  expectUntouched();
}

TEST_F(SelfUpdateTest, ANewAttemptAfterAFailureDownloadsAgain) {
  server.route("/k", Route().withStatus(503));
  Error first = selfUpdate(server.url("/k"), sha256(kNewProgram), "0.2.0");
  EXPECT_EQ(first.message(), "download returned status 503");
  serve("/k", kNewProgram);
  Error second = selfUpdate(server.url("/k"), sha256(kNewProgram), "0.2.0");
  ASSERT_FALSE(second) << second.message();
  EXPECT_EQ(readFile(exe), kNewProgram);
  EXPECT_EQ(server.requests().size(), 2u);
}

#ifdef _WIN32
std::string thisProgram() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf).string();
}

// Windows cannot delete the file of a running program, but can rename it:
// the update moves it aside, and the ".old" file stays until an update
// after the program has ended.
TEST_F(SelfUpdateTest, ReplacesTheProgramWhileItRuns) {
  const std::string original = readFile(thisProgram());
  ASSERT_FALSE(original.empty());
  writeFile(exe, original);
  const std::string release = home.at("release");

  PROCESS_INFORMATION pi{};
  {
    ScopedEnv hold("KORVEL_TEST_HOLD_UNTIL", release);
    std::wstring cmd = L"\"" + fs::path(exe).wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &si, &pi));
  }
  ::CloseHandle(pi.hThread);
  struct Ender {  // lets the copy go and waits for it, however the test ends
    HANDLE process;
    std::string release;
    ~Ender() {
      if (!fs::exists(release)) writeFile(release, "");
      ::WaitForSingleObject(process, 30000);
      ::CloseHandle(process);
    }
  } ender{pi.hProcess, release};
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(release + ".started") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(release + ".started")) << "the copy did not start";
  ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  Error err = selfUpdate(serve("/k", kNewProgram), sha256(kNewProgram), "0.2.0");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readFile(exe), kNewProgram);
  EXPECT_TRUE(readFile(oldPath) == original) << "the running program is kept as .old";
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the copy ran all along";

  // Once it has ended, the next update removes the stale file.
  writeFile(release, "");
  ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  const std::string newer = kNewProgram + "again\n";
  err = selfUpdate(serve("/k2", newer), sha256(newer), "0.3.0");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readFile(exe), newer);
  EXPECT_FALSE(fs::exists(oldPath));
}
#endif

class CopyFileTest : public ::testing::Test {
 protected:
  TempHome home;
};

TEST_F(CopyFileTest, CopiesAllBytesAndTruncates) {
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7 % 256);
  const std::string src = home.at("src"), dst = home.at("dst");
  writeFile(src, data);
  writeFile(dst, std::string(500000, 'x'));
  ASSERT_FALSE(copyFile(src, dst));
  EXPECT_EQ(readFile(dst), data);

  writeFile(src, "");
  ASSERT_FALSE(copyFile(src, dst));
  EXPECT_EQ(readFile(dst), "");
}

#ifndef _WIN32  // Windows files have no permission bits or umask
TEST_F(CopyFileTest, PermissionBits) {
  const std::string src = home.at("src");
  writeFile(src, "x", 0700);
  mode_t oldMask = ::umask(022);
  Error plain = copyFile(src, home.at("plain"));
  Error kept = copyFile(src, home.at("kept"), 0751u);
  ::umask(oldMask);
  ASSERT_FALSE(plain);
  ASSERT_FALSE(kept);
  EXPECT_EQ(modeOf(home.at("plain")), 0644u);  // 0666 before the umask
  EXPECT_EQ(modeOf(home.at("kept")), 0751u);   // exactly as asked, umask or not
}
#endif

TEST_F(CopyFileTest, Errors) {
  const std::string src = home.at("src"), missing = home.at("missing");
  writeFile(src, "x");
  fs::create_directories(home.at("adir"));
  struct Case {
    std::string name, src, dst, head;
  };
  const Case cases[] = {
      {"no source", missing, home.at("dst"), "open " + missing + ": "},
      {"no directory for the copy", src, home.at("nodir/dst"),
       "open " + home.at("nodir/dst") + ": "},
      {"a directory in the way", src, home.at("adir"), "open " + home.at("adir") + ": "},
  };
#ifndef _WIN32
  const char* const causes[] = {kNoSuchFile, kNoSuchFile, kIsADirectory};
#endif
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Error err = copyFile(c.src, c.dst);
    ASSERT_TRUE(err);
    EXPECT_TRUE(startsWith(err.message(), c.head)) << err.message();
    EXPECT_GT(err.message().size(), c.head.size()) << "the cause is kept";
#ifndef _WIN32
    EXPECT_EQ(err.message(), c.head + causes[i]);
#endif
  }
  EXPECT_FALSE(fs::exists(home.at("dst")));
  EXPECT_TRUE(fs::is_directory(home.at("adir")));
}

}  // namespace
}  // namespace korvel::update
