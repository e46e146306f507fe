// Exchanges with a real TLS server (nginx) over HTTP/2 and HTTP/1.1: trust
// from the environment, certificate failures with their cause, cancelled
// streams stopping at the server, and answers given before the request body
// was read.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "net_test_util.hpp"
#include "tls_server.hpp"

namespace torvel::net::testing {
namespace {

using namespace std::chrono_literals;

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class EnvScope {
 public:
  EnvScope(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~EnvScope() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TlsServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A client trusting only the throw-away authority, as SSL_CERT_FILE names it.
  static HttpClient trusting_client(ClientOptions options = {}) {
    EnvScope file("SSL_CERT_FILE", server_->ca_file());
    EnvScope dir("SSL_CERT_DIR", std::nullopt);
    return make_client(std::move(options));
  }
  static TlsServer* server_;
};
TlsServer* TlsTest::server_ = nullptr;

TEST_F(TlsTest, TrustComesFromSslCertFileOrDir) {
  // A directory of hashed certificates, as `openssl rehash` makes it.
  std::string hashed = server_->file("../cadir");
  std::filesystem::create_directories(hashed);
  std::filesystem::copy_file(server_->ca_file(), hashed + "/ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(std::system(("openssl rehash " + hashed + " >/dev/null 2>&1").c_str()), 0);

  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> dir;
    bool trusted;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE names the authority", server_->ca_file(), std::nullopt, true},
      {"SSL_CERT_DIR holds the authority", std::nullopt, hashed, true},
      {"the system store does not know it", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<HttpClient> client;
    {
      EnvScope file("SSL_CERT_FILE", c.file);
      EnvScope dir("SSL_CERT_DIR", c.dir);
      client = make_client();
    }
    const std::string url = server_->url(true, "/hello.json");
    auto got = fetch(*client, Request::get(url));
    if (c.trusted) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().full_text();
      EXPECT_EQ(got->status, 200) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // The message keeps its usual shape; curl's reason is the cause below it.
    EXPECT_EQ(got.error().display(), "error sending request for url (" + url + ")") << c.name;
    EXPECT_NE(got.error().full_text().find("SSL certificate problem: unable to get local issuer certificate"),
              std::string::npos)
        << c.name << ": " << got.error().full_text();
    const auto& e = http_error_of(got.error());
    EXPECT_EQ(e.kind(), HttpError::Kind::Request) << c.name;
    EXPECT_TRUE(e.is_connect()) << c.name;
  }
}

TEST_F(TlsTest, AnswersAreTheSameOverHttp1AndHttp2) {
  struct Case {
    const char* name;
    bool h2_port;
    bool http1_only;
    const char* protocol;  // as nginx logs it
  };
  const Case cases[] = {
      {"HTTP/2 by ALPN", true, false, "HTTP/2.0"},
      {"server without HTTP/2", false, false, "HTTP/1.1"},
      {"client limited to HTTP/1.1", true, true, "HTTP/1.1"},
  };
  std::optional<Fetched> first_hello, first_events;
  const size_t logged_before = server_->access_log().size();
  for (const auto& c : cases) {
    auto client = trusting_client({.http1_only = c.http1_only});
    std::string tag = std::string("?case=") + (c.h2_port ? "h2" : "h1") + (c.http1_only ? "only" : "");
    auto hello = fetch(client, Request::get(server_->url(c.h2_port, "/hello.json" + tag)));
    auto events = fetch(client, Request::get(server_->url(c.h2_port, "/events.sse" + tag)));
    ASSERT_TRUE(hello) << c.name << ": " << hello.error().full_text();
    ASSERT_TRUE(events) << c.name << ": " << events.error().full_text();
    EXPECT_EQ(hello->status, 200) << c.name;
    EXPECT_EQ(hello->headers.get("content-type"), "application/json") << c.name;
    EXPECT_EQ(events->headers.get("content-type"), "text/event-stream") << c.name;
    EXPECT_TRUE(events->body.ends_with("data: [DONE]\n\n")) << c.name;
    if (!first_hello) {
      first_hello = *hello;
      first_events = *events;
    } else {
      EXPECT_EQ(hello->body, first_hello->body) << c.name;
      EXPECT_EQ(events->body, first_events->body) << c.name;
    }
  }
  // Each case really spoke the protocol it names.
  std::vector<std::string> protocols;
  auto lines = server_->access_log();
  for (size_t i = logged_before; i < lines.size(); ++i)
    if (lines[i].uri == "/hello.json") protocols.push_back(lines[i].protocol);
  ASSERT_EQ(protocols.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(protocols[i], cases[i].protocol) << cases[i].name;
}

// Reads the first block of a stream, then cancels the read; returns the wall
// time of the cancel.
runtime::Task<Result<double>> read_then_cancel(HttpClient client, std::string url) {
  auto resp = co_await client.send(Request::get(url));
  if (!resp) co_return base::fail(resp.error());
  auto first = co_await resp->next_chunk();
  if (!first) co_return base::fail(first.error());
  runtime::CancellationToken token;
  auto pending = runtime::spawn([](Response* r, runtime::CancellationToken t) -> runtime::Task<bool> {
    auto next = co_await r->next_chunk(&t);
    co_return !next && http_error_of(next.error()).is_cancelled();
  }(&*resp, token));
  co_await runtime::sleep_for(50ms);
  double at = wall_now();
  token.cancel();
  bool cancelled = *co_await pending.join();
  if (!cancelled) co_return base::fail("the pending read did not end as cancelled");
  co_return at;
}

TEST_F(TlsTest, CancelledStreamStopsAtTheServerAtOnce) {
  struct Case {
    const char* name;
    bool h2;
  };
  const Case cases[] = {
      {"HTTP/2", true},
      {"HTTP/1.1", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto client = trusting_client();
    std::string uri = "/quiet/cancelled-" + std::to_string(n++);
    auto cancelled_at = runtime::block_on(read_then_cancel(client, server_->url(c.h2, uri)));
    ASSERT_TRUE(cancelled_at) << c.name << ": " << cancelled_at.error().full_text();
    auto line = server_->wait_for_log(uri, 3s);
    ASSERT_TRUE(line) << c.name << ": the server never saw the stream end";
    EXPECT_EQ(line->protocol, c.h2 ? "HTTP/2.0" : "HTTP/1.1") << c.name;
    EXPECT_LT(line->at - *cancelled_at, 0.1) << c.name;
  }
}

// Opens a stream and reads its first block, so the stream is known to be
// open at the server.
runtime::Task<Result<Response>> open_stream(HttpClient client, std::string url) {
  auto resp = co_await client.send(Request::get(url));
  if (!resp) co_return base::fail(resp.error());
  auto first = co_await resp->next_chunk();
  if (!first) co_return base::fail(first.error());
  if (!*first) co_return base::fail("the stream ended before its first block");
  co_return std::move(*resp);
}

runtime::Task<Result<std::string>> read_rest(Response resp) {
  auto rest = co_await resp.bytes();
  co_return rest;
}

runtime::Task<bool> read_until_cancelled(Response resp, runtime::CancellationToken token) {
  auto next = co_await resp.next_chunk(&token);
  co_return !next && http_error_of(next.error()).is_cancelled();
}

// Several streams on one HTTP/2 connection; one is cancelled while the others
// are still waiting for their answers. The server must learn of the cancel at
// once (not when the connection is next used), and the rest must go on.
TEST_F(TlsTest, CancelledStreamOnASharedConnectionStopsAtTheServerAtOnce) {
  auto client = trusting_client();
  // By name rather than address: an origin of its own, so no connection an
  // earlier test left behind (an HTTP/1.1-only client's, say) is reused.
  auto url = [](std::string_view path) {
    std::string u = server_->url(true, path);
    return u.replace(u.find("127.0.0.1"), 9, "localhost");
  };
  const std::string cancelled_uri = "/quiet/shared-cancelled";
  const std::vector<std::string> held_uris = {"/hold/shared-0", "/hold/shared-1"};

  std::vector<runtime::JoinHandle<Result<std::string>>> held;
  auto cancelled_at = runtime::block_on([](HttpClient client, std::string cancelled_url, std::vector<std::string> held_urls,
                                           std::vector<runtime::JoinHandle<Result<std::string>>>* held)
                                            -> runtime::Task<Result<double>> {
    std::vector<runtime::JoinHandle<Result<Response>>> opening;
    opening.push_back(runtime::spawn(open_stream(client, cancelled_url)));
    for (const auto& u : held_urls) opening.push_back(runtime::spawn(open_stream(client, u)));
    std::vector<Response> open;
    for (auto& o : opening) {
      auto r = *co_await o.join();
      if (!r) co_return base::fail(r.error());
      open.push_back(std::move(*r));
    }
    for (size_t i = 1; i < open.size(); ++i) held->push_back(runtime::spawn(read_rest(std::move(open[i]))));
    runtime::CancellationToken token;
    auto pending = runtime::spawn(read_until_cancelled(std::move(open[0]), token));
    co_await runtime::sleep_for(50ms);
    double at = wall_now();
    token.cancel();
    bool cancelled = *co_await pending.join();
    if (!cancelled) co_return base::fail("the pending read did not end as cancelled");
    co_return at;
  }(client, url(cancelled_uri), {url(held_uris[0]), url(held_uris[1])}, &held));
  ASSERT_TRUE(cancelled_at) << cancelled_at.error().full_text();

  auto line = server_->wait_for_log(cancelled_uri, 3s);
  ASSERT_TRUE(line) << "the server never saw the cancelled stream end";
  EXPECT_LT(line->at - *cancelled_at, 0.1);
  EXPECT_EQ(line->protocol, "HTTP/2.0");
  // The others were still open when it ended.
  for (const auto& uri : held_uris) EXPECT_FALSE(server_->wait_for_log(uri, 0ms)) << uri;

  for (auto& h : held) {
    auto body = runtime::block_on([](runtime::JoinHandle<Result<std::string>> h) -> runtime::Task<Result<std::string>> {
      auto got = co_await h.join();
      co_return std::move(*got);
    }(h));
    ASSERT_TRUE(body) << body.error().full_text();
    EXPECT_EQ(*body, "data: last\n\n");
  }
  // The connection outlives the cancelled stream and serves the next request.
  auto after = fetch(client, Request::get(url("/hello.json?after-shared-cancel")));
  ASSERT_TRUE(after) << after.error().full_text();
  EXPECT_EQ(after->status, 200);

  std::set<long> ports;
  int seen = 0;
  std::string logged;
  // nginx may log the last request just after its answer reached us.
  for (auto end = std::chrono::steady_clock::now() + 3s; seen < 4 && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    ports.clear();
    seen = 0;
    logged.clear();
    for (const auto& l : server_->access_log()) {
      bool ours = l.uri == cancelled_uri || (l.uri == "/hello.json" && l.at >= *cancelled_at) ||
                  std::find(held_uris.begin(), held_uris.end(), l.uri) != held_uris.end();
      if (!ours) continue;
      ++seen;
      ports.insert(l.client_port);
      logged += l.uri + " " + std::to_string(l.status) + " port " + std::to_string(l.client_port) + "\n";
    }
  }
  EXPECT_EQ(seen, 4) << logged;
  EXPECT_EQ(ports.size(), 1u) << "the streams did not share one connection:\n" << logged;
}

TEST_F(TlsTest, EarlyAnswerIsTheAnswerAndIsNotSentTwice) {
  // Far more than the socket buffers hold, so the server answers long before
  // it could have read the body.
  const std::string body(24 << 20, 'x');
  int n = 0;
  for (bool h2 : {true, false}) {
    for (int status : {401, 413, 429}) {
      std::string name = std::string(h2 ? "HTTP/2 " : "HTTP/1.1 ") + std::to_string(status);
      auto client = trusting_client();
      std::string uri = "/early/" + std::to_string(status);
      auto before = server_->access_log().size();
      Request r = Request::post(server_->url(h2, uri + "?n=" + std::to_string(n++)));
      r.body = body;
      r.header("Content-Type", "application/octet-stream");
      auto got = fetch(client, std::move(r));
      ASSERT_TRUE(got) << name << ": " << got.error().full_text();
      EXPECT_EQ(got->status, status) << name;
      EXPECT_EQ(got->body, "early answer " + std::to_string(status) + "\n") << name;
      std::this_thread::sleep_for(100ms);
      auto lines = server_->access_log();
      size_t seen = 0;
      for (size_t i = before; i < lines.size(); ++i) seen += lines[i].uri == uri;
      EXPECT_EQ(seen, 1u) << name;
    }
  }
}

}  // namespace
}  // namespace torvel::net::testing
