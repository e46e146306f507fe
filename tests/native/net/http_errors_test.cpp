// Exchanges that fail: each failure keeps its kind, and no text leaks a
// sensitive header value.
#include "diagnostics_capture.hpp"
#include "fake_server.hpp"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/diagnostics.hpp"
#include "net_test_util.hpp"

namespace torvel::net::testing {
namespace {

using namespace std::chrono_literals;
using Kind = HttpError::Kind;
using nlohmann::json;

// Elapsed time in seconds on the monotonic clock, used to bound how long a failure may take.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Connecting to a closed port fails before anything is sent. That is a Request error marked as a
// connect failure, and its message names the URL.
TEST(HttpErrors, ConnectFailureIsARequestErrorMarkedConnect) {
  std::string url = "http://127.0.0.1:" + std::to_string(torvel::testing::closed_port()) + "/v1/x";
  auto got = fetch(make_client(), Request::get(url));
  ASSERT_FALSE(got);
  const auto& e = http_error_of(got.error());
  EXPECT_EQ(e.kind(), Kind::Request);
  EXPECT_TRUE(e.is_connect());
  EXPECT_FALSE(e.is_timeout());
  EXPECT_EQ(got.error().display(), "error sending request for url (" + url + ")");
  auto chain = got.error().chain();
  ASSERT_EQ(chain.size(), 2u);
  // Searching for "onnect" matches both "Connect" and "connect" in the cause text.
  EXPECT_NE(chain[1].find("onnect"), std::string::npos) << chain[1];
}

// A failure before the response head is a Request error, and one after it is a Body error. Resets
// are not timeouts, while silence past a timeout is.
TEST(HttpErrors, BrokenExchangesKeepTheirPhase) {
  struct Case {
    const char* name;
    json script;
    std::optional<Millis> request_timeout;
    std::optional<Millis> client_timeout;
    Kind kind;
    bool timeout;
  };
  const Case cases[] = {
      {"reset before the head", {{"reset", true}}, std::nullopt, std::nullopt, Kind::Request, false},
      {"reset mid-body", {{"chunked", true}, {"chunks", {"abc", {{"reset", true}}}}}, std::nullopt, std::nullopt,
       Kind::Body, false},
      {"body shorter than its length", {{"headers", {{"Content-Length", "10"}}}, {"chunks", {"abc", {{"reset", true}}}}},
       std::nullopt, std::nullopt, Kind::Body, false},
      {"silence before the head", {{"silence", true}}, 300ms, std::nullopt, Kind::Request, true},
      {"silence mid-body", {{"chunked", true}, {"chunks", {"abc", {{"silence", true}}}}}, 300ms, std::nullopt,
       Kind::Body, true},
      {"client timeout", {{"silence", true}}, std::nullopt, 300ms, Kind::Request, true},
      {"request timeout replaces the client's", {{"silence", true}}, 300ms, 60s, Kind::Request, true},
  };
  FakeServer server;
  for (const auto& c : cases) {
    server.script(c.script);
    // An empty client timeout leaves the client without one, so only the request's timeout
    // applies.
    auto client = make_client({.timeout = c.client_timeout});
    Request r = Request::get(server.url("/x"));
    r.timeout = c.request_timeout;
    auto start = std::chrono::steady_clock::now();
    auto got = fetch(client, r);
    ASSERT_FALSE(got) << c.name;
    const auto& e = http_error_of(got.error());
    EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << got.error().full_text();
    EXPECT_EQ(e.is_timeout(), c.timeout) << c.name << ": " << got.error().full_text();
    EXPECT_FALSE(e.is_connect()) << c.name;
    EXPECT_FALSE(e.is_cancelled()) << c.name;
    // In the last case, failing within 5 s shows the request's 300 ms replaced the client's 60 s.
    EXPECT_LT(seconds_since(start), 5.0) << c.name;
  }
}

// The scripted delays run to 10 s, so only the token cancelled after 200 ms can end each fetch
// within 3 s. The phase at cancellation decides the kind.
TEST(HttpErrors, CancellingTheTokenAbortsAtOnce) {
  struct Case {
    const char* name;
    json script;
    Kind kind;
  };
  const Case cases[] = {
      {"waiting for the head", {{"delay_ms", 10000}}, Kind::Request},
      {"reading the body", {{"chunked", true}, {"chunks", {"abc", {{"data", "def"}, {"delay_ms", 10000}}}}}, Kind::Body},
  };
  FakeServer server;
  auto client = make_client();
  for (const auto& c : cases) {
    server.script(c.script);
    runtime::CancellationToken token;
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      token.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto got = fetch(client, Request::get(server.url("/x")), &token);
    // The thread is joined before any ASSERT can return, because destroying a joinable std::thread
    // calls std::terminate.
    canceller.join();
    ASSERT_FALSE(got) << c.name;
    const auto& e = http_error_of(got.error());
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_TRUE(e.is_cancelled()) << c.name;
    EXPECT_EQ(got.error().chain().back(), "the request was cancelled") << c.name;
    EXPECT_LT(seconds_since(start), 3.0) << c.name;
  }

  // A token that is already cancelled must fail the fetch with a cancellation before any body is
  // read.
  runtime::CancellationToken already;
  already.cancel();
  server.script(R"({"body": "never read"})");
  auto got = fetch(client, Request::get(server.url("/x")), &already);
  ASSERT_FALSE(got);
  EXPECT_TRUE(http_error_of(got.error()).is_cancelled());
}

// /slow never answers, so the 200 ms timer wins the race at index 1. Dropping the losing send must
// abort it cleanly, so that the same client can still fetch /after.
TEST(HttpErrors, LosingARaceAbortsTheExchange) {
  FakeServer server;
  server.script(R"([{"path": "/slow", "silence": true}, {"path": "/after", "body": "fine"}])");
  auto client = make_client();
  auto start = std::chrono::steady_clock::now();
  auto winner = runtime::block_on([&]() -> runtime::Task<size_t> {
    auto send = client.send(Request::get(server.url("/slow")));
    auto timer = runtime::sleep_for(200ms);
    auto outcome = co_await runtime::race(runtime::RaceOrder::Fixed, std::move(send), std::move(timer));
    co_return outcome.index();
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_LT(seconds_since(start), 3.0);
  auto after = fetch(client, Request::get(server.url("/after")));
  ASSERT_TRUE(after) << after.error().full_text();
  EXPECT_EQ(after->body, "fine");
}

// Each of these requests is refused before any connection is made. The display names the URL only
// when it parses, and the last entry in the chain gives the exact reason.
TEST(HttpErrors, InvalidRequestsAreBuilderErrors) {
  struct Case {
    const char* name;
    Request request;
    std::string display;
    std::string cause;
  };
  const Case cases[] = {
      {"malformed URL", Request::get("not a url"), "builder error",
       "relative URL without a base or malformed URL: not a url"},
      {"scheme", Request::get("ftp://127.0.0.1/x"), "builder error for url (ftp://127.0.0.1/x)",
       "URL scheme is not allowed"},
      {"method", Request::with_method("GE T", "http://127.0.0.1/x"), "builder error for url (http://127.0.0.1/x)",
       "invalid HTTP method `GE T`"},
      {"header name", Request::get("http://127.0.0.1/x").header("Bad Name", "v"),
       "builder error for url (http://127.0.0.1/x)", "invalid HTTP header name `Bad Name`"},
      {"header value", Request::get("http://127.0.0.1/x").header("X-Test", "a\r\nInjected: 1"),
       "builder error for url (http://127.0.0.1/x)", "invalid HTTP header value for `X-Test`"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    auto got = fetch(client, c.request);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(http_error_of(got.error()).kind(), Kind::Builder) << c.name;
    EXPECT_EQ(got.error().display(), c.display) << c.name;
    EXPECT_EQ(got.error().chain().back(), c.cause) << c.name;
  }
  // An invalid default header makes HttpClient::build itself fail. The message names the header
  // but not its value.
  auto bad_default = HttpClient::build({.default_headers = {{"X-Key", "k\n", true}}});
  ASSERT_FALSE(bad_default);
  EXPECT_EQ(bad_default.error().full_text(), "builder error: invalid HTTP header value for `X-Key`");
}


// The secret is placed in a bearer token, a flagged default header, URL userinfo and an invalid
// header value. It must appear in no error text and in no captured diagnostic field.
TEST(HttpErrors, SensitiveValuesNeverReachTextsOrDiagnostics) {
  constexpr std::string_view SECRET = "SECRET-4f2a";
  FakeServer server;
  // The three scripted responses are used up, in order, by the three cases that reach this server.
  // The refused, userinfo and invalid-value cases never reach it.
  server.script(R"([{"reset": true}, {"chunked": true, "chunks": ["a", {"reset": true}]}, {"silence": true}])");
  auto up = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    Request request;
  };
  const Case cases[] = {
      {"refused", Request::get("http://127.0.0.1:" + std::to_string(torvel::testing::closed_port()) + "/x")},
      {"reset before head", Request::get(up + "/x")},
      {"reset in body", Request::post(up + "/x").json(json{{"q", 1}})},
      {"timeout", Request::get(up + "/x").with_timeout(200ms)},
      {"userinfo in URL", Request::get("http://user:" + std::string(SECRET) + "@127.0.0.1:" +
                                       std::to_string(torvel::testing::closed_port()) + "/x")},
      {"invalid sensitive value", Request::get(up + "/x").header("X-Api-Key", std::string(SECRET) + "\n", true)},
  };
  auto client = make_client({.default_headers = {{"X-Org-Key", "org-" + std::string(SECRET), true}}});
  torvel::testing::DiagnosticsCapture capture;
  // The case is copied so that bearer_auth can change the request, because the table is const.
  for (auto c : cases) {
    c.request.bearer_auth("sk-" + std::string(SECRET));
    auto got = fetch(client, c.request);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().full_text().find(SECRET), std::string::npos) << c.name << ": " << got.error().full_text();
  }
  auto events = capture.events();
  bool saw_redacted_header = false;
  for (const auto& e : events) {
    EXPECT_EQ(e.message.find(SECRET), std::string::npos) << e.message;
    for (const auto& f : e.fields) {
      EXPECT_EQ(f.value.find(SECRET), std::string::npos) << f.name << "=" << f.value;
      // At least one diagnostic event must list the request headers with Authorization and
      // X-Org-Key redacted.
      if (f.name == "headers" && f.value.find("Authorization: [redacted]") != std::string::npos &&
          f.value.find("X-Org-Key: [redacted]") != std::string::npos)
        saw_redacted_header = true;
    }
  }
  EXPECT_TRUE(saw_redacted_header) << "the request diagnostics name the headers, values redacted";
}

}  // namespace
}  // namespace torvel::net::testing
