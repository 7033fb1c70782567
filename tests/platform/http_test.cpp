/*
 * Runs httpGet against a local HTTPS server and checks how each outcome is sorted: a malformed
 * address is a request error, a failure before the final answer is a transport error, and a
 * failure or stop after its head is a body error with the status kept. Most tests register routes,
 * call the fetch helper, then compare the result with the body, chunk count and time it gathered.
 * The server's own request log is the second witness: it shows which requests really arrived, in
 * what order and by which scheme.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/https_server.h"

namespace korvel::platform {
namespace {

using namespace std::chrono_literals;
using korvel::testing::TestHttpsServer;
using Route = TestHttpsServer::Route;

struct Fetch {
  HttpResult result;
  std::string body;
  // Counts calls to the sink, so a test can tell "never called" from a body that merely came out
  // empty.
  int chunks = 0;
  std::chrono::milliseconds elapsed{0};
};

// Accepts every chunk, so a bodyError in the result never comes from this sink. Tests that need to
// stop early call httpGet themselves.
Fetch fetch(const std::string& url, std::chrono::milliseconds timeout = 10s,
            const ResponseHook& hook = {}) {
  Fetch f;
  HttpRequest req{url, "korvel-test/1", timeout};
  auto start = std::chrono::steady_clock::now();
  f.result = httpGet(
      req,
      [&](std::string_view chunk) {
        f.body.append(chunk);
        ++f.chunks;
        return true;
      },
      hook);
  f.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return f;
}

// Each comparison adds 0 or 1 to the count.
int countScheme(const TestHttpsServer& server, const std::string& scheme) {
  int n = 0;
  for (const auto& r : server.requests()) n += r.scheme == scheme;
  return n;
}

class HttpGetTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the exact request counts below start from
  // this server's own log.
  TestHttpsServer server;
};

TEST_F(HttpGetTest, DeliversTheBodyOf200AndSendsTheUserAgent) {
  // The distinct ending makes a lost or misplaced tail show up in the comparison of all 300003
  // bytes.
  std::string big(300000, 'x');
  big += "end";
  server.route("/a", Route().withBody(big));
  auto f = fetch(server.url("/a"));
  EXPECT_FALSE(f.result.requestError);
  EXPECT_FALSE(f.result.transportError) << f.result.transportError.message();
  EXPECT_FALSE(f.result.bodyError) << f.result.bodyError.message();
  EXPECT_EQ(f.result.status, 200);
  EXPECT_EQ(f.body, big);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].scheme, "https");
  EXPECT_EQ(reqs[0].path, "/a");
  EXPECT_EQ(reqs[0].userAgent, "korvel-test/1");
}

TEST_F(HttpGetTest, OtherStatusesGiveTheCodeButNoBody) {
  for (int status : {201, 204, 404, 500, 503}) {
    SCOPED_TRACE(status);
    // The same path is registered again on every pass, and the status check confirms that the
    // newest route answers. A 204 answer has no body by definition, so it gets an empty one.
    server.route("/s",
                 Route().withStatus(status).withBody(status == 204 ? "" : "not for the caller"));
    auto f = fetch(server.url("/s"));
    EXPECT_FALSE(f.result.transportError) << f.result.transportError.message();
    EXPECT_FALSE(f.result.bodyError) << f.result.bodyError.message();
    EXPECT_EQ(f.result.status, status);
    EXPECT_EQ(f.chunks, 0);
  }
  auto missing = fetch(server.url("/nowhere"));
  EXPECT_EQ(missing.result.status, 404);
  EXPECT_EQ(missing.chunks, 0);
}

TEST_F(HttpGetTest, FollowsHttpsRedirectsAndDeliversOnlyTheFinalBody) {
  server.route("/final", Route().withBody("the file"));
  server.route("/hop2", Route().withStatus(307).withRedirect(server.url("/final")));
  server.route("/hop1", Route().withStatus(301).withRedirect(server.url("/hop2")));
  std::vector<long> seen;
  auto f = fetch(server.url("/hop1"), 10s, [&](long status) {
    seen.push_back(status);
    return true;
  });
  EXPECT_FALSE(f.result.transportError) << f.result.transportError.message();
  EXPECT_EQ(f.result.status, 200);
  EXPECT_EQ(f.body, "the file");
  EXPECT_EQ(seen, std::vector<long>{200});  // the hook sees only the final answer
  EXPECT_EQ(server.requests().size(), 3u);

  // Locations relative to the address that sent them.
  server.route("/rel/start", Route().withStatus(302).withRedirect("next?x=1"));
  // "next?x=1" replaces the last segment of /rel/start, giving /rel/next?x=1, while "/hop1" starts
  // with a slash and replaces the whole path.
  server.route("/rel/next?x=1", Route().withStatus(308).withRedirect("/hop1"));
  auto relative = fetch(server.url("/rel/start"));
  EXPECT_FALSE(relative.result.transportError) << relative.result.transportError.message();
  EXPECT_EQ(relative.result.status, 200);
  EXPECT_EQ(relative.body, "the file");
  // The log still holds the 3 requests of the first chain, so the 5 of the relative chain follow
  // them.
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/hop1", "/hop2", "/final", "/rel/start",
                                             "/rel/next?x=1", "/hop1", "/hop2", "/final"}));
}

TEST_F(HttpGetTest, RefusesPlainHttpForRedirectsAndRequests) {
  server.route("/final", Route().withBody("must not be fetched"));
  server.route("/down", Route().withRedirect(server.plainUrl("/final")));

  auto redirected = fetch(server.url("/down"));
  EXPECT_TRUE(redirected.result.transportError);
  // The redirect's own status is not reported: without a final answer the status stays 0.
  EXPECT_EQ(redirected.result.status, 0);
  EXPECT_EQ(redirected.chunks, 0);

  auto direct = fetch(server.plainUrl("/final"));
  EXPECT_TRUE(direct.result.transportError);
  EXPECT_EQ(direct.chunks, 0);

  // The plain listener works (see the script) but was never asked.
  EXPECT_EQ(countScheme(server, "http"), 0);
  // The single https request is the one for /down.
  EXPECT_EQ(countScheme(server, "https"), 1);
}

// The untrusted request comes first in its test, in a process where no
// earlier test trusted the certificate (see rerunAloneIfNeeded).
TEST_F(HttpGetTest, RefusesAServerWithAnUntrustedCertificate) {
  if (TestHttpsServer::rerunAloneIfNeeded()) return;
  server.route("/a", Route().withBody("secret"));
  setExtraCaFileForTesting("");
  auto untrusted = fetch(server.url("/a"));
  // Set again before the checks, because the setting belongs to neither the request nor the server
  // object.
  setExtraCaFileForTesting(server.certFile());
  EXPECT_TRUE(untrusted.result.transportError);
  // Looking for the word tells a certificate refusal from some other connection failure.
  EXPECT_NE(untrusted.result.transportError.message().find("certificate"), std::string::npos)
      << untrusted.result.transportError.message();
  EXPECT_EQ(untrusted.result.status, 0);
  EXPECT_EQ(untrusted.chunks, 0);
  EXPECT_TRUE(server.requests().empty());  // no request got past the handshake
}

TEST_F(HttpGetTest, VerifiesTheHostName) {
  server.route("/a", Route().withBody("secret"));

  // The certificate names 127.0.0.1 only.
  std::string byName = server.url("/a");
  byName.replace(byName.find("127.0.0.1"), 9, "localhost");
  auto wrongName = fetch(byName);
  EXPECT_TRUE(wrongName.result.transportError);
  EXPECT_EQ(wrongName.chunks, 0);
  EXPECT_TRUE(server.requests().empty());  // no request got past the handshake

  // The same route by its certified address succeeds, so the failure above came from the name
  // alone.
  auto trusted = fetch(server.url("/a"));
  EXPECT_EQ(trusted.body, "secret");
}

TEST_F(HttpGetTest, TimeOutBeforeTheAnswerIsATransportError) {
  server.route("/slow", Route().withBody("late").withDelay(3));
  auto f = fetch(server.url("/slow"), 500ms);
  EXPECT_TRUE(f.result.transportError);
  EXPECT_EQ(f.result.status, 0);
  EXPECT_EQ(f.chunks, 0);
  // Leaves 2000 ms of slack over the 500 ms time-out.
  EXPECT_LT(f.elapsed, 2500ms);
}

TEST_F(HttpGetTest, FailuresWhileReceivingAreBodyErrors) {
  // Half the body, then the connection closes.
  server.route("/cut", Route().withBody("0123456789").withCutAfter(5));
  auto cut = fetch(server.url("/cut"));
  EXPECT_FALSE(cut.result.transportError);
  // The head had arrived, so the status is 200 although the body is incomplete. The five bytes
  // received were already handed to the sink, so a caller must check bodyError before using them.
  EXPECT_EQ(cut.result.status, 200);
  EXPECT_TRUE(cut.result.bodyError);
  EXPECT_EQ(cut.body, "01234");

  // Half the body, then silence past the time-out (which covers the body).
  // The time-out leaves room for the head of the answer on a busy machine.
  server.route("/stall", Route().withBody("0123456789").withCutAfter(5).withStall(6));
  auto stalled = fetch(server.url("/stall"), 2000ms);
  EXPECT_EQ(stalled.result.status, 200);
  EXPECT_TRUE(stalled.result.bodyError);
  EXPECT_EQ(stalled.body, "01234");
  EXPECT_LT(stalled.elapsed, 4500ms);
}

TEST_F(HttpGetTest, SinkOrHookCanStopTheExchange) {
  server.route("/a", Route().withBody(std::string(200000, 'y')));
  HttpRequest req{server.url("/a"), "t", 10s};
  int calls = 0;
  // Returns true on the first call (1 < 2) and false on the second (2 < 2). Ending at exactly 2
  // calls needs a body that arrives in more than one chunk, hence the large one.
  auto bySink = httpGet(req, [&](std::string_view) { return ++calls < 2; });
  EXPECT_EQ(bySink.status, 200);
  EXPECT_TRUE(bySink.bodyError);
  EXPECT_EQ(calls, 2);

  calls = 0;
  // The hook runs before any body is delivered, so its refusal leaves the sink uncalled, yet is
  // reported as a body error just like the sink's.
  auto byHook = httpGet(
      req,
      [&](std::string_view) {
        ++calls;
        return true;
      },
      [](long) { return false; });
  EXPECT_EQ(byHook.status, 200);
  EXPECT_TRUE(byHook.bodyError);
  EXPECT_EQ(calls, 0);
}

TEST(HttpGetRequest, MalformedAddressesAreRequestErrors) {
  // Among the cases are a port above 65535, a port with a letter in it, an unclosed IPv6 bracket,
  // a missing scheme and unescaped spaces. None needs a server, so this test does without the
  // fixture.
  for (const char* url :
       {"", "https://bad host/x", "https://127.0.0.1:99999/", "127.0.0.1/x", "https://",
        "https://127.0.0.1:80x/", "https://[::1/x", "https://127.0.0.1/a b"}) {
    SCOPED_TRACE(url);
    auto r = httpGet({url, "t", 1s}, [](std::string_view) { return true; });
    EXPECT_TRUE(r.requestError);
    EXPECT_FALSE(r.transportError);
  }
}

}  // namespace
}  // namespace korvel::platform
