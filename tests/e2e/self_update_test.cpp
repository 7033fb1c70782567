// The self-update from end to end in a real terminal. korvel_testhooks (korvel
// pointed at a test server on 127.0.0.1 that only it trusts) is copied into a
// temporary directory and that copy runs in tmux: it offers the release the
// server's manifest names, installs it over itself on "u", and leaves no
// temporary file and no ".old" file behind. A download that does not match
// the manifest's digest is refused and leaves the copy as it was; "u" then
// starts a whole new attempt.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/process.h"
#include "support/https_server.h"
#include "support/temp_home.h"
#include "support/tmux.h"
#include "update/update.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNewProgram = "#!/bin/sh\necho 'korvel 0.2.0 is here'\n";
// As long as the new program, so that only its digest tells it apart.
constexpr const char* kTampered = "#!/bin/sh\necho 'korvel 6.6.6 is here'\n";
constexpr const char* kDownloadPath = "/dl/korvel-0.2.0";

std::string sha256Hex(std::string_view bytes) {
  platform::Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

bool hasLine(const std::string& screen, const std::string& line) {
  std::istringstream in(screen);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

// Polls until a line of the screen is exactly `line`.
bool waitForLine(TmuxSession& t, const std::string& line, std::chrono::milliseconds timeout = 20s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  do {
    if (hasLine(t.capture(), line)) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

unsigned permBits(const std::string& path) {
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}

class SelfUpdateE2E : public ::testing::Test {
 protected:
  SelfUpdateE2E() {
    fs::create_directories(binDir());
    fs::create_directories(tmpDir());
    fs::copy_file(KORVEL_TESTHOOKS_EXE, exe());
    fs::permissions(exe(), fs::perms(0750), fs::perm_options::replace);
    original_ = readFile(exe());
  }

  std::string binDir() const { return home.at("bin"); }
  std::string tmpDir() const { return home.at("tmp"); }
  std::string exe() const { return binDir() + "/korvel"; }

  // The manifest names version 0.2.0 for this build's platform, with `sha`
  // as the download's digest.
  void serveManifest(const std::string& sha) {
    nlohmann::json m = {{"version", "0.2.0"},
                        {"release_date", "2025-06-01"},
                        {"changelog", "- faster history"},
                        {"platforms",
                         {{update::platformKey(),
                           {{"download_url", server.url(kDownloadPath)},
                            {"file_size", std::string(kNewProgram).size()},
                            {"sha256", sha}}}}}};
    server.route(update::kManifestPath, TestHttpsServer::Route().withBody(m.dump()));
  }

  std::unique_ptr<TmuxSession> start() {
    // Wide enough for the digest-mismatch text on one line.
    return std::make_unique<TmuxSession>(
        TmuxOptions{200,
                    24,
                    "'" + exe() + "'",
                    {{"HOME", home.path()},
                     {"TMPDIR", tmpDir()},
                     {"KORVEL_TEST_UPDATE_BASE_URL", server.url("")},
                     {"KORVEL_TEST_EXTRA_CA_FILE", server.certFile()}},
                    home.path()});
  }

  // Requests for `path` so far, and whether each said it is korvel 0.1.1.
  int requestsFor(const std::string& path, bool* allKorvel = nullptr) const {
    int n = 0;
    for (const auto& r : server.requests()) {
      if (r.path != path) continue;
      ++n;
      if (allKorvel && r.userAgent != "korvel/0.1.1") *allKorvel = false;
    }
    return n;
  }

  bool waitForRequests(const std::string& path, int n) const {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (requestsFor(path) >= n) return true;
    }
    return false;
  }

  // The installation's temporary files left in korvel's TMPDIR.
  std::vector<std::string> tempLeftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmpDir())) {
      std::string name = e.path().filename();
      if (name.rfind("korvel-update-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  void expectInstalled() {
    EXPECT_EQ(readFile(exe()), kNewProgram);
    EXPECT_EQ(permBits(exe()), 0750u) << "the old executable's permissions carry over";
    EXPECT_FALSE(fs::exists(exe() + ".old")) << "removable at once on Linux";
    EXPECT_EQ(tempLeftovers(), std::vector<std::string>{});
    auto ran = platform::runCapture({exe(), {}, ""}, 10s);
    EXPECT_TRUE(ran.ok()) << ran.error.message();
    EXPECT_EQ(ran.out, "korvel 0.2.0 is here\n");
  }

  TempHome home;
  TestHttpsServer server;
  std::string original_;
};

TEST_F(SelfUpdateE2E, OfferInstallOnUAndRestartNotice) {
  serveManifest(sha256Hex(kNewProgram));
  server.route(kDownloadPath, TestHttpsServer::Route().withBody(kNewProgram));

  auto t = start();
  ASSERT_TRUE(t->ok()) << t->error();
  // The first scan at start says what it found until a key is pressed: once
  // it has, a key that does nothing here leaves the offer alone on the line.
  ASSERT_TRUE(t->waitFor("no sessions found")) << t->capture();
  t->sendKeys({"j"});
  ASSERT_TRUE(waitForLine(*t, " v0.2.0 available [u]update")) << t->capture();
  EXPECT_EQ(requestsFor(kDownloadPath), 0) << "nothing is downloaded before the key";

  t->sendKeys({"u"});
  ASSERT_TRUE(waitForLine(*t, " updated to v0.2.0, restart to apply")) << t->capture();
  bool allKorvel = true;
  EXPECT_EQ(requestsFor(update::kManifestPath, &allKorvel), 1);
  EXPECT_EQ(requestsFor(kDownloadPath, &allKorvel), 1);
  EXPECT_TRUE(allKorvel) << "every request carries korvel's User-Agent";

  // The old code keeps running: another "u" changes nothing and "q" quits.
  t->sendKeys({"u"});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(requestsFor(kDownloadPath), 1);
  EXPECT_TRUE(hasLine(t->capture(), " updated to v0.2.0, restart to apply")) << t->capture();
  t->sendKeys({"q"});
  EXPECT_EQ(t->waitExit(), 0);

  expectInstalled();
}

TEST_F(SelfUpdateE2E, DigestMismatchLeavesTheProgramThenANewAttemptInstalls) {
  const std::string good = sha256Hex(kNewProgram);
  serveManifest(good);
  server.route(kDownloadPath, TestHttpsServer::Route().withBody(kTampered));

  auto t = start();
  ASSERT_TRUE(t->ok()) << t->error();
  // The first scan at start says what it found until a key is pressed: once
  // it has, a key that does nothing here leaves the offer alone on the line.
  ASSERT_TRUE(t->waitFor("no sessions found")) << t->capture();
  t->sendKeys({"j"});
  ASSERT_TRUE(waitForLine(*t, " v0.2.0 available [u]update")) << t->capture();

  t->sendKeys({"u"});
  const std::string failure =
      " update failed: sha256 mismatch: expected " + good + ", got " + sha256Hex(kTampered);
  ASSERT_TRUE(waitForLine(*t, failure)) << t->capture();
  EXPECT_TRUE(readFile(exe()) == original_) << "the executable is unchanged";
  EXPECT_EQ(permBits(exe()), 0750u);
  EXPECT_FALSE(fs::exists(exe() + ".old"));
  EXPECT_EQ(tempLeftovers(), std::vector<std::string>{});

  // The offer stays open: "u" downloads again. While that runs (the server
  // holds its answer back), the earlier failure stays on the status line.
  server.route(kDownloadPath, TestHttpsServer::Route().withBody(kNewProgram).withDelay(2));
  t->sendKeys({"u"});
  ASSERT_TRUE(waitForRequests(kDownloadPath, 2));
  std::this_thread::sleep_for(300ms);
  std::string during = t->capture();
  EXPECT_TRUE(hasLine(during, failure)) << during;
  EXPECT_EQ(during.find("updating..."), std::string::npos) << during;

  ASSERT_TRUE(waitForLine(*t, " updated to v0.2.0, restart to apply")) << t->capture();
  EXPECT_EQ(t->capture().find("update failed"), std::string::npos);
  t->sendKeys({"q"});
  EXPECT_EQ(t->waitExit(), 0);

  expectInstalled();
}

}  // namespace
}  // namespace korvel::testing
