// Exchanges that succeed, over loopback HTTP against the fake server.
#include <dirent.h>
#include <strings.h>

#include <set>

#include "net_test_util.hpp"

namespace torvel::net::testing {
namespace {

using nlohmann::json;

// Each test gets its own FakeServer. Tests that run several cases against it call server.reset()
// between cases, so that one case's scripted responses and recorded requests cannot bleed into the
// next.
class HttpClientTest : public ::testing::Test {
 protected:
  FakeServer server;
};

// Each case scripts one response, and that response is used up by the single fetch for that case.
// Header names are looked up in a different case from the script (for example "x-request-id"
// against "X-Request-Id"), so the test requires headers.get to match names regardless of case.
TEST_F(HttpClientTest, DeliversStatusHeadersAndBody) {
  struct Case {
    const char* name;
    json script;
    std::string method;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // The JSON case expects the server's own serialization, with a space after the colon. The HEAD
  // case announces 10 bytes but must arrive with an empty body. An empty header list checks only
  // the status and the body.
  const Case cases[] = {
      {"plain 200", {{"body", "hello"}}, "GET", 200, {{"content-length", "5"}}, "hello"},
      {"404 with a custom header",
       {{"status", 404}, {"headers", {{"X-Request-Id", "r-1"}}}, {"body", "nope"}},
       "GET", 404, {{"x-request-id", "r-1"}}, "nope"},
      {"503 with JSON", {{"status", 503}, {"json", {{"error", "busy"}}}}, "POST", 503,
       {{"Content-Type", "application/json"}}, R"({"error": "busy"})"},
      {"204 without body", {{"status", 204}}, "DELETE", 204, {}, ""},
      {"chunked", {{"chunked", true}, {"chunks", {"a", "b", "c"}}}, "GET", 200,
       {{"transfer-encoding", "chunked"}}, "abc"},
      {"HEAD has no body", {{"headers", {{"Content-Length", "10"}}}}, "HEAD", 200, {{"content-length", "10"}}, ""},
      {"unknown status code", {{"status", 599}, {"body", "?"}}, "GET", 599, {}, "?"},
  };
  // A single client serves every case in turn, so later exchanges run over whatever connection
  // state the earlier ones left behind.
  auto client = make_client();
  for (const auto& c : cases) {
    server.script(c.script);
    // The response URL must equal the requested one, because none of these scripts redirect.
    auto got = fetch(client, Request::with_method(c.method, server.url("/x")));
    // The ASSERT stops at the first failed exchange, and the case name plus the full error chain
    // tell which exchange it was.
    ASSERT_TRUE(got) << c.name << ": " << got.error().full_text();
    EXPECT_EQ(got->status, c.status) << c.name;
    EXPECT_EQ(got->body, c.body) << c.name;
    EXPECT_EQ(got->url, server.url("/x")) << c.name;
    for (const auto& [k, v] : c.headers) EXPECT_EQ(got->headers.get(k), v) << c.name << " " << k;
  }
}

// The script sends five events 30 ms apart. The reader pulls blocks with next_chunk until it
// reaches the end, and then asks once more to check that the end stays the end.
TEST_F(HttpClientTest, StreamsChunksInOrderAsTheyArrive) {
  json chunks = json::array();
  for (int i = 0; i < 5; ++i) chunks.push_back({{"data", "data: " + std::to_string(i) + "\n\n"}, {"delay_ms", 30}});
  server.script(json{{"chunked", true}, {"headers", {{"Content-Type", "text/event-stream"}}}, {"chunks", chunks}});
  auto client = make_client();
  std::vector<std::string> blocks;
  bool end_repeats = false;
  // block_on runs the coroutine to completion on this thread and hands back its Result.
  auto result = runtime::block_on([&]() -> runtime::Task<Result<void>> {
    auto resp = co_await client.send(Request::get(server.url("/events")));
    if (!resp) co_return base::fail(resp.error());
    for (;;) {
      auto chunk = co_await resp->next_chunk();
      if (!chunk) co_return base::fail(chunk.error());
      // next_chunk yields a Result holding an optional block. An error fails the test, an empty
      // optional means the body is finished, and anything else is one block of data.
      if (!*chunk) break;
      blocks.push_back(std::move(**chunk));
    }
    auto again = co_await resp->next_chunk();
    // A second read after the end must again report the end, not an error.
    end_repeats = again && !*again;
    co_return Result<void>();
  }());
  ASSERT_TRUE(result) << result.error().full_text();
  std::string all;
  for (const auto& b : blocks) all += b;
  EXPECT_EQ(all, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
  // The delays keep the blocks apart: the body is handed over as it comes.
  EXPECT_GE(blocks.size(), 4u);
  // This holds only if the extra next_chunk call returned success with no block.
  EXPECT_TRUE(end_repeats);
}

// Each case checks what the server recorded: the method, the path, the Content-Type and the exact
// body bytes.
TEST_F(HttpClientTest, SendsBodiesTheServerRecords) {
  struct Case {
    const char* name;
    Request request;
    std::string method;
    std::string content_type;
    std::string body;
  };
  auto url = server.url("/v1/x");
  // nlohmann::json keeps object keys sorted, so {b,a} serializes as {"a":...,"b":...} with no
  // spaces. The form case expects the space in "r t" to go out as '+'.
  const Case cases[] = {
      {"JSON", Request::post(url).json(json{{"b", 1}, {"a", "é"}}), "POST", "application/json", R"({"a":"é","b":1})"},
      {"form", Request::post(url).form({{"grant_type", "refresh_token"}, {"refresh_token", "r t"}}), "POST",
       "application/x-www-form-urlencoded", "grant_type=refresh_token&refresh_token=r+t"},
      {"PUT with its own type", Request::with_method("PUT", url).header("Content-Type", "text/plain"), "PUT",
       "text/plain", ""},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    // Resetting the server leaves exactly one recorded request per case, which is why the size
    // check below can demand 1.
    server.reset();
    server.script(R"({"status": 200})");
    Request r = c.request;
    // The PUT case gets its body on a copy, after the table is built, so the table entry itself
    // carries only the header.
    if (c.method == "PUT") r.body = "raw";
    auto got = fetch(client, r);
    ASSERT_TRUE(got) << c.name << ": " << got.error().full_text();
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u) << c.name;
    EXPECT_EQ(recorded[0].method, c.method) << c.name;
    EXPECT_EQ(recorded[0].path, "/v1/x") << c.name;
    EXPECT_EQ(recorded[0].header("content-type"), c.content_type) << c.name;
    EXPECT_EQ(recorded[0].body, c.method == "PUT" ? "raw" : c.body) << c.name;
    // None of these uploads may carry an Expect header.
    EXPECT_FALSE(recorded[0].header("expect")) << c.name;
  }
}

// Default headers are added to every request, and the user agent is sent as User-Agent. A header
// the request sets itself replaces the default with the same name, even when the letter case
// differs.
TEST_F(HttpClientTest, MergesDefaultHeadersAndUserAgent) {
  auto client = make_client({.default_headers = {{"X-Client", "torvel"}, {"Accept", "text/event-stream"}},
                             .user_agent = "torvel/1.0"});
  // A script given as an array supplies one response per request, used in order.
  server.script(R"([{"status": 200}, {"status": 200}])");
  ASSERT_TRUE(fetch(client, Request::get(server.url("/a"))));
  ASSERT_TRUE(fetch(client, Request::get(server.url("/b?x=1")).header("accept", "application/json")));
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].header("x-client"), "torvel");
  EXPECT_EQ(recorded[0].header("accept"), "text/event-stream");
  EXPECT_EQ(recorded[0].header("user-agent"), "torvel/1.0");
  // A request's own header replaces the default of that name.
  EXPECT_EQ(recorded[1].header("accept"), "application/json");
  // The query string is recorded apart from the path, which is /b.
  EXPECT_EQ(recorded[1].query, "x=1");
  int accepts = 0;
  // Counting with strcasecmp shows the default Accept was replaced rather than sent a second time
  // next to the request's own.
  for (const auto& [k, v] : recorded[1].headers) accepts += strcasecmp(k.c_str(), "accept") == 0;
  EXPECT_EQ(accepts, 1);
}

// With the Default policy the 302 is followed, so the result is the /final response with its own
// URL and the server sees both paths. With None the 302 itself comes back, with body "moved", and
// only /start is requested.
TEST_F(HttpClientTest, RedirectPolicy) {
  struct Case {
    RedirectPolicy policy;
    int status;
    std::string path;
    std::vector<std::string> requested;
  };
  const Case cases[] = {
      {RedirectPolicy::Default, 200, "/final", {"/start", "/final"}},
      {RedirectPolicy::None, 302, "/start", {"/start"}},
  };
  for (const auto& c : cases) {
    server.reset();
    // Each scripted response is tied to a path, so /final is answered only once the client follows
    // the Location.
    server.script(json::array({{{"path", "/start"}, {"status", 302}, {"headers", {{"Location", "/final"}}}, {"body", "moved"}},
                               {{"path", "/final"}, {"body", "arrived"}}}));
    // The redirect policy is set when the client is built, so every case needs a client of its
    // own.
    auto client = make_client({.redirect = c.policy});
    auto got = fetch(client, Request::get(server.url("/start")));
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->url, server.url(c.path));
    EXPECT_EQ(got->body, c.status == 200 ? "arrived" : "moved");
    std::vector<std::string> requested;
    for (const auto& r : server.requests()) requested.push_back(r.path);
    EXPECT_EQ(requested, c.requested);
  }
}

TEST_F(HttpClientTest, TooManyRedirectsIsARedirectError) {
  // The response redirects /loop back to itself, so only the client's redirect limit can end the
  // exchange.
  server.script(R"({"path": "/loop", "times": 0, "status": 302, "headers": {"Location": "/loop"}})");
  auto got = fetch(make_client(), Request::get(server.url("/loop")));
  ASSERT_FALSE(got);
  const auto& e = http_error_of(got.error());
  EXPECT_EQ(e.kind(), HttpError::Kind::Redirect);
  EXPECT_EQ(got.error().display(), "error following redirect for url (" + server.url("/loop") + ")");
  // That makes 11 recorded requests: the first one and ten that followed the Location before the
  // client stopped.
  EXPECT_EQ(server.requests().size(), 11u);
}

// With a cookie store, cookies that /login sets are sent on the next request. Without one, no
// Cookie header goes out.
TEST_F(HttpClientTest, CookieStoreKeepsCookiesPerClient) {
  for (bool store : {true, false}) {
    server.reset();
    // The headers are given as a list of pairs because a JSON object cannot hold two Set-Cookie
    // keys.
    server.script(R"([{"path": "/login", "headers": [["Set-Cookie", "session=s1; Path=/"], ["Set-Cookie", "theme=dark; Path=/"]]},
                      {"path": "/me"}])");
    auto client = make_client({.cookie_store = store});
    ASSERT_TRUE(fetch(client, Request::get(server.url("/login"))));
    ASSERT_TRUE(fetch(client, Request::get(server.url("/me"))));
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 2u);
    if (store) {
      auto cookie = recorded[1].header("cookie");
      ASSERT_TRUE(cookie);
      // Each cookie is searched for separately, so neither their order nor the separator between
      // them is fixed.
      EXPECT_NE(cookie->find("session=s1"), std::string::npos) << *cookie;
      EXPECT_NE(cookie->find("theme=dark"), std::string::npos) << *cookie;
    } else {
      EXPECT_FALSE(recorded[1].header("cookie"));
    }
  }
  // Another client does not see the first client's cookies.
  server.reset();
  server.script(R"([{"path": "/login", "headers": {"Set-Cookie": "session=s1"}}, {"path": "/me"}])");
  // Two separate clients are built on purpose: the second must start with an empty store.
  ASSERT_TRUE(fetch(make_client({.cookie_store = true}), Request::get(server.url("/login"))));
  ASSERT_TRUE(fetch(make_client({.cookie_store = true}), Request::get(server.url("/me"))));
  EXPECT_FALSE(server.requests()[1].header("cookie"));
}

// The client is limited to HTTP/1.1 and sends three requests one after another. They should share
// one connection when idle connections are pooled, and use three connections when pooling is off.
TEST_F(HttpClientTest, IdlePoolReusesConnectionsUnlessDisabled) {
  for (bool no_idle_pool : {false, true}) {
    server.reset();
    // This one scripted response answers all three requests.
    server.script(R"({"times": 3})");
    auto client = make_client({.http1_only = true, .no_idle_pool = no_idle_pool});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(client, Request::get(server.url("/x"))));
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 3u);
    std::set<int> connections;
    for (const auto& r : recorded) connections.insert(r.connection);
    EXPECT_EQ(connections.size(), no_idle_pool ? 3u : 1u) << "no_idle_pool=" << no_idle_pool;
    // The client must not add a Connection header; an absent header reads as "".
    EXPECT_EQ(recorded[0].header("connection").value_or(""), "");
  }
}

// text() converts a declared charset to UTF-8 and replaces an invalid byte with U+FFFD (EF BF BD).
// data_b64 lets the script send raw bytes that a JSON string could not hold.
TEST_F(HttpClientTest, TextAndJsonDecodeTheBody) {
  struct Case {
    const char* name;
    json script;
    std::string text;
  };
  const Case cases[] = {
      {"latin-1 declared", {{"headers", {{"Content-Type", "text/plain; charset=iso-8859-1"}}}, {"chunks", {{{"data_b64", "Y2Fm6Q=="}}}}},
       "caf\xC3\xA9"},
      {"invalid UTF-8 replaced", {{"headers", {{"Content-Type", "text/plain"}}}, {"chunks", {{{"data_b64", "b2v/"}}}}},
       "ok\xEF\xBF\xBD"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    server.script(c.script);
    auto text = runtime::block_on([&]() -> runtime::Task<Result<std::string>> {
      auto resp = co_await client.send(Request::get(server.url("/t")));
      if (!resp) co_return base::fail(resp.error());
      co_return co_await resp->text();
    }());
    ASSERT_TRUE(text) << c.name << ": " << text.error().full_text();
    EXPECT_EQ(*text, c.text) << c.name;
  }

  // The second body breaks off in the middle of an array, so parsing it must fail.
  server.script(R"([{"json": {"data": [1, 2]}}, {"body": "{\"data\": [1,"}])");
  // Each call sends a fresh request, which uses up the next scripted response.
  auto read_json = [&]() {
    return runtime::block_on([&]() -> runtime::Task<Result<base::Json>> {
      auto resp = co_await client.send(Request::get(server.url("/j")));
      if (!resp) co_return base::fail(resp.error());
      co_return co_await resp->json();
    }());
  };
  auto good = read_json();
  ASSERT_TRUE(good) << good.error().full_text();
  EXPECT_EQ(*good, (json{{"data", {1, 2}}}));
  auto bad = read_json();
  ASSERT_FALSE(bad);
  EXPECT_EQ(http_error_of(bad.error()).kind(), HttpError::Kind::Decode);
  EXPECT_EQ(bad.error().display(), "error decoding response body for url (" + server.url("/j") + ")");
  // The chain holds two entries: the decode error and the parser's cause beneath it.
  EXPECT_EQ(bad.error().chain().size(), 2u) << bad.error().full_text();
}

// error_for_status must leave 2xx and 3xx alone. For 4xx and 5xx it returns a Status error that
// carries the code and the reason phrase.
TEST_F(HttpClientTest, ErrorForStatus) {
  struct Case {
    int status;
    std::optional<std::string> display;
  };
  const Case cases[] = {
      {200, std::nullopt},
      {302, std::nullopt},
      {404, "HTTP status client error (404 Not Found) for url ({url})"},
      {429, "HTTP status client error (429 Too Many Requests) for url ({url})"},
      {503, "HTTP status server error (503 Service Unavailable) for url ({url})"},
  };
  // Redirects are switched off, so the 302 reaches error_for_status instead of being followed.
  auto client = make_client({.redirect = RedirectPolicy::None});
  for (const auto& c : cases) {
    server.script(json{{"status", c.status}});
    auto checked = runtime::block_on([&]() -> runtime::Task<Result<void>> {
      auto resp = co_await client.send(Request::get(server.url("/s")));
      if (!resp) co_return base::fail(resp.error());
      co_return resp->error_for_status();
    }());
    if (!c.display) {
      EXPECT_TRUE(checked) << c.status;
      continue;
    }
    ASSERT_FALSE(checked) << c.status;
    std::string expected = *c.display;
    // The five characters of "{url}" are replaced with the real URL, whose port changes from run
    // to run.
    expected.replace(expected.find("{url}"), 5, server.url("/s"));
    EXPECT_EQ(checked.error().full_text(), expected);
    EXPECT_EQ(http_error_of(checked.error()).kind(), HttpError::Kind::Status);
    EXPECT_EQ(http_error_of(checked.error()).status(), c.status);
  }
}

// On Linux, /proc/self/task has one entry per thread of the process. The "." and ".." entries are
// skipped, and the count is 0 if the directory cannot be opened.
size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// 64 calls are held open for 300 ms each. The thread count is taken 150 ms in, while all of them
// are waiting, and it must not have grown.
TEST_F(HttpClientTest, ConcurrentRequestsShareOneThread) {
  constexpr int N = 64;
  auto client = make_client();
  server.script(R"({"times": 64, "chunks": [{"data": "x", "delay_ms": 300}]})");
  // The warm-up exchange starts any threads the client or runtime create on first use, so they are
  // already counted in `before`.
  ASSERT_TRUE(fetch(client, Request::get(server.url("/warm")))) << "starts every thread first";
  server.script(R"({"times": 64, "chunks": [{"data": "x", "delay_ms": 300}]})");
  size_t before = thread_count();
  size_t during = 0;
  auto results = runtime::block_on([&]() -> runtime::Task<std::vector<Result<std::string>>> {
    std::vector<runtime::JoinHandle<Result<std::string>>> handles;
    for (int i = 0; i < N; ++i) {
      // The client and the URL go in as parameters, not captures. Parameters are copied into the
      // coroutine frame, whereas a temporary lambda's captures would die before the task runs.
      handles.push_back(runtime::spawn([](HttpClient c, std::string url) -> runtime::Task<Result<std::string>> {
        auto resp = co_await c.send(Request::get(url));
        if (!resp) co_return base::fail(resp.error());
        co_return co_await resp->bytes();
      }(client, server.url("/p/" + std::to_string(i)))));
    }
    // 150 ms is halfway through the scripted 300 ms delay, so every call is still in flight at
    // this point.
    co_await runtime::sleep_for(std::chrono::milliseconds(150));
    during = thread_count();
    std::vector<Result<std::string>> out;
    for (auto& h : handles) out.push_back(*co_await h.join());
    co_return out;
  }());
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(*r, "x");
  }
  // An unchanged count shows that the 64 concurrent calls did not each get a thread.
  EXPECT_EQ(during, before);
}

}  // namespace
}  // namespace torvel::net::testing

namespace torvel::net::testing {
namespace {

TEST(HttpProxy, LoopbackNeverGoesThroughAnEnvironmentProxy) {
  FakeServer server;
  server.script(R"({"times": 0, "body": "direct"})");
  // A proxy that refuses every connection, and no exemption for loopback.
  std::string proxy = "http://127.0.0.1:" + std::to_string(torvel::testing::closed_port());
  // An unset variable is saved as nullopt so that restoring it unsets it again instead of setting
  // it to an empty value.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* var : {"http_proxy", "https_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(var);
    saved.emplace_back(var, old ? std::optional<std::string>(old) : std::nullopt);
  }
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("ALL_PROXY", proxy.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  // The client is made after the variables are set, so it runs with the proxy environment in
  // place.
  auto client = make_client();
  std::vector<Result<Fetched>> got;
  for (const char* host : {"127.0.0.1", "localhost"})
    got.push_back(fetch(client, Request::get("http://" + std::string(host) + ":" + std::to_string(server.port()) + "/x")));
  // The environment is restored before any assertion, because a failed ASSERT returns early and
  // would otherwise leave the proxy set for later tests.
  for (const auto& [var, value] : saved) {
    if (value)
      setenv(var.c_str(), value->c_str(), 1);
    else
      unsetenv(var.c_str());
  }
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().full_text();
    EXPECT_EQ(g->body, "direct");
  }
}

}  // namespace
}  // namespace torvel::net::testing
