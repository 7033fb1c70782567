/*
 * Runs the real update check against a local HTTPS server that serves hand-written manifests, and
 * looks at the offer that comes back. A refusal shows up as an empty optional, whatever its cause,
 * so several tests add a control that must succeed to show that the setup itself works. The
 * server's request log serves as a second witness: it tells whether a connection was made, how
 * often and with which scheme. The base address, time-outs and trusted certificate are set through
 * test hooks outside the fixture, so a test that changes one must see that it is put back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "platform/http.h"
#include "support/https_server.h"
#include "update/update.h"

namespace korvel::update {
namespace {

using namespace std::chrono_literals;
using korvel::testing::TestHttpsServer;
using Route = TestHttpsServer::Route;

// The lambda takes unsigned char because toupper is undefined for negative values, which a plain
// char can hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// A manifest with one entry for this build's platform.
std::string manifest(const std::string& version, const std::string& entry =
                                                     R"({"download_url": "https://example.test/k",
                                                         "file_size": 1234,
                                                         "sha256": "ab12"})") {
  // Both arguments are pasted in without escaping: the version must be valid inside a JSON string,
  // and the entry may be any JSON value, which lets tests put a wrong kind there.
  return R"({"version": ")" + version +
         R"(", "release_date": "2025-01-02", "changelog": "notes", "platforms": {")" +
         platformKey() + R"(": )" + entry + "}}";
}

// Google Test builds a new fixture for each test, so the request log starts empty. The server is a
// member, so it is up before SetUp asks for its address and outlives TearDown.
class CheckForUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { setBaseURLForTesting(server.url("")); }
  void TearDown() override {
    // Not the same as setting an empty string, which stands for "no server configured" in
    // BaseAddressRules.
    setBaseURLForTesting(std::nullopt);
    // Keeps the 700 ms limit of the slow-server test from carrying over into later tests.
    setTimeoutsForTesting(0ms, 0ms);
  }
  // May be called repeatedly in one test: the new route replaces the previous answer, while the
  // request log keeps growing.
  std::optional<Offer> checkWith(const std::string& body, int status = 200) {
    server.route(kManifestPath, Route().withStatus(status).withBody(body));
    return checkForUpdate();
  }

  TestHttpsServer server;
};

TEST_F(CheckForUpdateTest, OffersANewerVersionWithTheEntryOfThisPlatform) {
  auto offer = checkWith(manifest("0.2.0"));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->NewVersion, "0.2.0");
  EXPECT_EQ(offer->Changelog, "notes");
  EXPECT_EQ(offer->DownloadURL, "https://example.test/k");
  EXPECT_EQ(offer->SHA256, "ab12");
  EXPECT_EQ(offer->FileSize, 1234);

  auto reqs = server.requests();
  // One check makes exactly one request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].scheme, "https");
  EXPECT_EQ(reqs[0].path, "/korvel/last-version.json");
  // The version in the user agent is the built-in one, which manifest versions are compared with.
  EXPECT_EQ(reqs[0].userAgent, "korvel/0.1.1");
}

TEST_F(CheckForUpdateTest, OffersOnlyVersionsNewerThanTheBuiltIn) {
  for (const char* v : {"0.1.2", "0.2", "0.1.1.1", "0.1.10", "v0.2.0", "1.0.0-rc1"}) {
    auto offer = checkWith(manifest(v));
    ASSERT_TRUE(offer) << v;
    // The offer repeats the manifest's text unchanged: "v0.2.0" keeps its "v", although the
    // comparison ignores it.
    EXPECT_EQ(offer->NewVersion, v);
  }
  // Equal and older versions give nothing: "v0.1.1" equals the built-in one and "0.1" ranks below
  // it. Text without a number is not offered either.
  for (const char* v : {"0.1.1", "0.1.0", "0.0.9", "", "v0.1.1", "0.1", "beta"}) {
    EXPECT_FALSE(checkWith(manifest(v))) << '"' << v << '"';
  }
}

TEST_F(CheckForUpdateTest, DecodesKeysWithoutRegardToCaseAndIgnoresExtras) {
  const std::string body = R"({"VERSION": "0.3.0", "ChangeLog": "big", "Release_Date": "x",
      "mirrors": [1, {"a": null}], "channel": 7,
      "PLATFORMS": {")" + platformKey() +
                           R"(": {"Download_URL": "https://d.test/new", "FILE_SIZE": 99,
                                  "Sha256": "CAFE", "signature": false}}})";
  auto offer = checkWith(body);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->NewVersion, "0.3.0");
  EXPECT_EQ(offer->Changelog, "big");
  EXPECT_EQ(offer->DownloadURL, "https://d.test/new");
  // Only the keys are matched without regard to case; the value keeps its capitals.
  EXPECT_EQ(offer->SHA256, "CAFE");
  EXPECT_EQ(offer->FileSize, 99);
}

TEST_F(CheckForUpdateTest, MissingOrNullFieldsStayEmpty) {
  // No digest still gives an offer (the installation then refuses it).
  auto noDigest = checkWith(manifest("0.2.0", R"({"download_url": "https://d.test/x"})"));
  ASSERT_TRUE(noDigest);
  EXPECT_EQ(noDigest->SHA256, "");
  EXPECT_EQ(noDigest->FileSize, 0);

  // A null is treated like a missing key, so the caller sees the same empty string for both.
  auto nulls = checkWith(R"({"version": "0.2.0", "changelog": null, "platforms": {")" +
                         platformKey() + R"(": {"sha256": null, "file_size": null}}})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->Changelog, "");
  EXPECT_EQ(nulls->SHA256, "");
}

TEST_F(CheckForUpdateTest, NothingWithoutAnEntryForThisPlatform) {
  const std::string key = platformKey();
  // With an empty key, the bodies below would be refused for a reason this test is not about.
  ASSERT_FALSE(key.empty());
  // Picks a name that differs from this build's: on linux-amd64 the manifest lists only
  // windows-amd64.
  const std::string other = key == "windows-amd64" ? "linux-amd64" : "windows-amd64";
  const std::string entry = R"({"download_url": "https://d.test/x", "sha256": "ab"})";
  const std::string bodies[] = {
      R"({"version": "9.0.0", "platforms": {")" + other + R"(": )" + entry + "}}",
      // platform keys are names, not record keys: their case matters
      R"({"version": "9.0.0", "platforms": {")" + upper(key) + R"(": )" + entry + "}}",
      R"({"version": "9.0.0", "platforms": {}})",
      R"({"version": "9.0.0", "platforms": null})",
      R"({"version": "9.0.0"})",
  };
  for (const auto& body : bodies) EXPECT_FALSE(checkWith(body)) << body;
}

TEST_F(CheckForUpdateTest, AValueOfTheWrongKindFailsTheWholeCheck) {
  // A file size must be written as an integer that fits a signed 64-bit number. So 1e3 fails
  // although its value is whole, and 9223372036854775808 fails because it is 2^63, one above the
  // largest value. A wrong kind is not treated as a missing field: it costs the whole offer, even
  // when the faulty field is only the changelog.
  const std::string key = platformKey();
  const std::string bodies[] = {
      manifest("0.2.0", R"({"download_url": "https://d.test/x", "file_size": "1234"})"),
      manifest("0.2.0", R"({"download_url": "https://d.test/x", "file_size": 12.5})"),
      manifest("0.2.0", R"({"download_url": "https://d.test/x", "file_size": 1e3})"),
      manifest("0.2.0",
               R"({"download_url": "https://d.test/x", "file_size": 9223372036854775808})"),
      manifest("0.2.0", R"({"download_url": ["https://d.test/x"]})"),
      manifest("0.2.0", R"({"sha256": 1234})"),
      manifest("0.2.0", R"("https://d.test/x")"),
      R"({"version": 2, "platforms": {")" + key + R"(": {}}})",
      R"({"version": "0.2.0", "changelog": {"en": "x"}, "platforms": {")" + key + R"(": {}}})",
      R"({"version": "0.2.0", "platforms": [")" + key + R"("]})",
      // an entry for another platform is decoded too, and fails the document
      R"({"version": "0.2.0", "platforms": {")" + key +
          R"(": {}, "other-arch": {"file_size": "big"}}})",
  };
  for (const auto& body : bodies) EXPECT_FALSE(checkWith(body)) << body;
  // The control: the same shape with right kinds is offered.
  EXPECT_TRUE(checkWith(manifest(
      "0.2.0", R"({"download_url": "https://d.test/x", "file_size": 9223372036854775807})")));
}

TEST_F(CheckForUpdateTest, NothingForBadAnswers) {
  const std::string good = manifest("0.2.0");
  // The body is good in these three calls, so the status alone decides. Even 204, a success code,
  // gives no offer.
  EXPECT_FALSE(checkWith(good, 404));
  EXPECT_FALSE(checkWith(good, 500));
  EXPECT_FALSE(checkWith(good, 204));
  // Some of these are valid JSON, such as the array, the string and null, but the top level must
  // be an object.
  for (const char* body : {"", "<html>not json</html>", "[1, 2]", "\"0.2.0\"", "null",
                           "{\"version\": \"0.2.0\"", "{} trailing"}) {
    EXPECT_FALSE(checkWith(body)) << body;
  }
  // A complete manifest followed by a second value is refused: the document must end after the
  // first.
  EXPECT_FALSE(checkWith(good + " {}"));
  EXPECT_TRUE(checkWith(good));  // the control
}

TEST_F(CheckForUpdateTest, NothingFromAServerSlowerThanTheTimeOut) {
  setTimeoutsForTesting(700ms, 0ms);
  server.route(kManifestPath, Route().withBody(manifest("0.2.0")).withDelay(5));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(checkForUpdate());
  // Five times the limit leaves room for a slow machine and still shows that the check gave up by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);

  // Slower than the time-out in the middle of the body, too.
  const std::string body = manifest("0.2.0");
  // Part of the body arrives before the stall, so a limit on the wait for the first byte alone
  // would not end this check.
  server.route(kManifestPath, Route().withBody(body).withCutAfter(10).withStall(2));
  EXPECT_FALSE(checkForUpdate());
}

TEST_F(CheckForUpdateTest, NothingFromAPlainHttpRedirect) {
  // Both redirects lead to this same good manifest, so only the scheme of the target can make the
  // difference.
  server.route("/real.json", Route().withBody(manifest("0.2.0")));
  server.route(kManifestPath, Route().withRedirect(server.plainUrl("/real.json")));
  EXPECT_FALSE(checkForUpdate());

  server.route(kManifestPath, Route().withRedirect(server.url("/real.json")));
  EXPECT_TRUE(checkForUpdate());  // an https redirect is followed

  // The log covers both checks, so a plain request made by the first one would show up here.
  for (const auto& r : server.requests()) EXPECT_EQ(r.scheme, "https") << r.path;
}

// The untrusted check is the first request of its test, in a process where
// no earlier test trusted the certificate (see rerunAloneIfNeeded).
TEST_F(CheckForUpdateTest, NothingFromAnUntrustedServer) {
  if (TestHttpsServer::rerunAloneIfNeeded()) return;
  server.route(kManifestPath, Route().withBody(manifest("0.2.0")));
  platform::setExtraCaFileForTesting("");
  EXPECT_FALSE(checkForUpdate());
  // Put back by hand, since TearDown does not touch this setting.
  platform::setExtraCaFileForTesting(server.certFile());
  EXPECT_TRUE(server.requests().empty());  // refused in the handshake
}

TEST(PlatformKey, NamesThisBuild) {
#if defined(_WIN32) && defined(__x86_64__)
  EXPECT_EQ(platformKey(), "windows-amd64");
#elif defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(platformKey(), "linux-amd64");
#else
  // Skipped rather than passed, so a build for another platform shows that its name was not
  // checked.
  GTEST_SKIP() << "no expectation for this build's platform";
#endif
}

TEST_F(CheckForUpdateTest, BaseAddressRules) {
  // The log is not cleared between the steps below. The first check leaves one request, and a
  // count that is still 1 after each later check proves that it sent nothing.
  server.route(kManifestPath, Route().withBody(manifest("0.2.0")));

  // A trailing '/' on the base address does not double the separator.
  setBaseURLForTesting(server.url("/"));
  EXPECT_TRUE(checkForUpdate());
  ASSERT_EQ(server.requests().size(), 1u);
  // Plain joining would have asked for "//korvel/last-version.json".
  EXPECT_EQ(server.requests()[0].path, "/korvel/last-version.json");

  // No server configured: no check and no connection at all.
  setBaseURLForTesting("");
  EXPECT_EQ(baseURL(), "");
  EXPECT_FALSE(checkForUpdate());
  EXPECT_EQ(server.requests().size(), 1u);

  // A plain http:// base is never asked either.
  setBaseURLForTesting(server.plainUrl(""));
  EXPECT_FALSE(checkForUpdate());
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace korvel::update
