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
#include "platform/fs.h"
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
    newPath = exe + ".new";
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
    setRenameForTesting(nullptr);
    setDownloadBoundForTesting(0);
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
    EXPECT_FALSE(fs::exists(newPath)) << "the file beside the executable is removed";
  }

  TempHome home;
  TestHttpsServer server;
  std::string exe, oldPath, newPath, tmpDir;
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

// The new program is written beside the executable, whole and flushed,
// before anything at the executable's path changes; a stale ".old" file and
// a ".new" one left by a crash make way.
TEST_F(SelfUpdateTest, TheNewProgramIsWrittenBesideTheExecutableFirst) {
  writeFile(oldPath, kStale);
  writeFile(newPath, "left by an update that crashed");
  std::string atExeDuringCopy, copiedTo;
  setCopyFileForTesting(
      [&](const std::string& src, const std::string& dst, std::optional<unsigned> m) {
        atExeDuringCopy = readFile(exe);
        copiedTo = dst;
        return copyFile(src, dst, m);
      });
  Error err = selfUpdate(serve("/k", kNewProgram), sha256(kNewProgram), "0.2.0");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(copiedTo, newPath);
  EXPECT_EQ(atExeDuringCopy, kOldProgram);
  EXPECT_EQ(readFile(exe), kNewProgram);
  EXPECT_FALSE(fs::exists(oldPath));
  EXPECT_FALSE(fs::exists(newPath));
  EXPECT_TRUE(leftovers().empty());
}

// A download longer than the manifest states, or without a stated size
// longer than the fixed bound, is refused before it is written past it.
TEST_F(SelfUpdateTest, ADownloadLargerThanStatedIsRefused) {
  const std::string body(200000, 'b');
  const std::string url = serve("/k", body);
  setDownloadBoundForTesting(100000);
  struct Case {
    std::string name;
    std::int64_t stated;
    std::string cause;
  };
  const Case cases[] = {
      {"larger than stated", 150000, "larger than the 150000 bytes the manifest states"},
      {"one byte larger than stated", 199999, "larger than the 199999 bytes the manifest states"},
      {"no size, larger than the bound", 0, "larger than 100000 bytes, and the manifest states no size"},
      {"a negative size counts as none", -5, "larger than 100000 bytes, and the manifest states no size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = selfUpdate(url, sha256(body), "0.2.0", c.stated);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "download write failed: " + c.cause);
    expectUntouched();
  }
  // Exactly as stated, though larger than the bound: a stated size rules.
  Error err = selfUpdate(url, sha256(body), "0.2.0", 200000);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readFile(exe), body);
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

// The swap failing at each of its steps (through the seams): the program at
// the executable's path is the old one afterwards, byte for byte and with
// its mode, nothing is left beside it, and at every step the path held the
// old or the new program (on Windows, where the running file must move
// aside before the new one can take its name, but for the moment between
// those two renames).
TEST_F(SelfUpdateTest, TheSwapFailingAtEachStepKeepsTheOldProgram) {
  const std::string url = serve("/k", kNewProgram);
  const std::string digest = sha256(kNewProgram);
  struct Case {
    std::string name;
    bool failCopy = false;  // the copy beside the executable fails (after writing part)
    int failRename = 0;     // the n-th rename of the swap fails (1-based)
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the copy beside the executable", true, 0, "copy new binary failed: write " + newPath + ": disk full"},
#ifdef _WIN32
      {"moving the running program aside", false, 1, "rename old binary failed: refused"},
      {"moving the new program in", false, 2, "rename new binary failed: refused"},
#else
      {"renaming the new program over the old", false, 1, "rename new binary failed: refused"},
#endif
  };
  const std::string nothing = "(nothing)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int renames = 0;
    std::vector<std::string> seen;  // what the executable's path held at each step
    auto look = [&] { seen.push_back(fs::exists(exe) ? readFile(exe) : nothing); };
    setCopyFileForTesting(
        [&](const std::string& src, const std::string& dst, std::optional<unsigned> m) {
          look();
          Error e;
          if (c.failCopy) {
            writeFile(dst, "half of the new");
            e = Error("write " + dst + ": disk full");
          } else {
            e = copyFile(src, dst, m);
          }
          look();
          return e;
        });
    setRenameForTesting([&](const std::string& from, const std::string& to) {
      look();
      if (++renames == c.failRename) return Error("refused");
      Error e = platform::renamePath(from, to);
      look();
      return e;
    });
    Error err = selfUpdate(url, digest, "0.2.0");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.text);
    expectUntouched();
    EXPECT_FALSE(seen.empty());
    for (const std::string& held : seen) {
#ifdef _WIN32
      if (held == nothing) continue;  // between the two renames
#endif
      EXPECT_TRUE(held == kOldProgram || held == kNewProgram) << held;
    }
  }
  // With the seams only watching, it goes through.
  std::vector<std::string> seen;
  setCopyFileForTesting([&](const std::string& src, const std::string& dst, std::optional<unsigned> m) {
    seen.push_back(readFile(exe));
    return copyFile(src, dst, m);
  });
  int renames = 0;
  setRenameForTesting([&](const std::string& from, const std::string& to) {
    ++renames;
    Error e = platform::renamePath(from, to);
    if (fs::exists(exe)) seen.push_back(readFile(exe));
    return e;
  });
  Error err = selfUpdate(url, digest, "0.2.0");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readFile(exe), kNewProgram);
#ifdef _WIN32
  EXPECT_EQ(renames, 2) << "moved aside, then moved in";
#else
  EXPECT_EQ(renames, 1) << "one rename over the old program";
  EXPECT_EQ(seen, (std::vector<std::string>{kOldProgram, kNewProgram}));
  EXPECT_EQ(modeOf(exe), 0750u);
#endif
  EXPECT_FALSE(fs::exists(newPath));
}

// A directory where the new file goes beside the executable: nothing is
// touched.
TEST_F(SelfUpdateTest, NoRoomBesideTheExecutable) {
  fs::create_directories(newPath + "/keep");
  Error err = selfUpdate(serve("/k", kNewProgram), sha256(kNewProgram), "0.2.0");
  ASSERT_TRUE(err);
  const std::string head = "copy new binary failed: open " + newPath + ": ";
  EXPECT_TRUE(startsWith(err.message(), head)) << err.message();
#ifndef _WIN32
  EXPECT_EQ(err.message(), head + kIsADirectory);
#endif
  EXPECT_EQ(readFile(exe), kOldProgram);
  EXPECT_TRUE(fs::is_directory(newPath + "/keep"));
  EXPECT_TRUE(leftovers().empty());
}

#ifndef _WIN32  // a file size limit for the process is POSIX's
// The disk fills while the new program is written beside the executable
// (the process may write no more than 4 KiB per file): the executable was
// never touched, and the partial file is removed.
TEST_F(SelfUpdateTest, AFullDiskWhileWritingBesideLeavesTheOldProgram) {
  const std::string body = "#!/bin/sh\n" + std::string(64 * 1024, '#') + "\necho new\n";
  std::string atExeDuringCopy;
  std::uintmax_t partialSize = 0;
  setCopyFileForTesting(
      [&](const std::string& src, const std::string& dst, std::optional<unsigned> m) {
        atExeDuringCopy = readFile(exe);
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
  EXPECT_EQ(err.message(), "copy new binary failed: write " + newPath + ": File too large");
  EXPECT_EQ(atExeDuringCopy, kOldProgram);
  EXPECT_EQ(partialSize, 4096u);
  expectUntouched();
}
#endif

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
