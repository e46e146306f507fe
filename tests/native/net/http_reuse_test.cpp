// Connection reuse across calls: a reader that stops at its stream's end
// event and drops the response (before the body's framing has fully arrived)
// must still hand the connection back to the pool, while a stream dropped or
// cancelled while the server is still producing closes its connection.
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "net_test_util.hpp"

namespace torvel::net::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view END_EVENT = "data: [DONE]\n\n";

// Reads blocks until the end event has been seen, then drops the response
// without waiting for the body's end, as the stream drivers do.
Result<void> read_to_end_event(const HttpClient& client, const std::string& url) {
  return runtime::block_on([](HttpClient client, std::string url) -> runtime::Task<Result<void>> {
    auto resp = co_await client.send(Request::get(url));
    if (!resp) co_return base::fail(resp.error());
    std::string seen;
    for (;;) {
      auto chunk = co_await resp->next_chunk();
      if (!chunk) co_return base::fail(chunk.error());
      if (!*chunk) co_return base::fail("the body ended before its end event");
      seen += **chunk;
      if (seen.find(END_EVENT) != std::string::npos) co_return Result<void>();
    }
  }(client, url));
}

// Established loopback TCP connections whose far end is `port`: the client
// side of each connection to the server (the server's own side has it as its
// local port).
int established_to(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (state == "01" && std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++n;
  }
  return n;
}

std::set<int> connections_of(FakeServer& server) {
  std::set<int> out;
  for (const auto& r : server.requests()) out.insert(r.connection);
  return out;
}

TEST(HttpReuse, SequentialStreamsDroppedAtTheirEndEventShareOneConnection) {
  // The tail after the end event comes a little later, so the reader has
  // dropped its response before curl sees the body end.
  struct Case {
    const char* name;
    bool chunked;
    nlohmann::json tail;  // the chunk after the end event
  };
  const Case cases[] = {
      // An empty chunk only delays what follows it: here the framing's
      // terminating empty chunk.
      {"chunked", true, {{"data", ""}, {"delay_ms", 20}}},
      {"content-length", false, {{"data", ": bye\n\n"}, {"delay_ms", 20}}},
  };
  constexpr int CALLS = 8;
  for (const auto& c : cases) {
    FakeServer server;
    nlohmann::json script = {{"times", 0},
                             {"chunked", c.chunked},
                             {"headers", {{"Content-Type", "text/event-stream"}}},
                             {"chunks", {std::string("data: {\"n\":1}\n\n"), std::string(END_EVENT), c.tail}}};
    server.script(script);
    auto client = make_client();
    for (int i = 0; i < CALLS; ++i) {
      // The next call comes once the previous body has ended at the server
      // (a call that starts while the last one's tail is on its way finds
      // the connection busy and rightly opens another).
      if (i > 0) std::this_thread::sleep_for(120ms);
      auto done = read_to_end_event(client, server.url("/stream"));
      ASSERT_TRUE(done) << c.name << ": " << done.error().full_text();
    }
    auto conns = connections_of(server);
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(CALLS)) << c.name;
    EXPECT_EQ(conns.size(), 1u) << c.name << ": every call should reuse the first connection";
  }
}

// Calls come in bursts: the connections a burst opened serve the next burst,
// even when the calls in flight fell to one between them.
TEST(HttpReuse, ConnectionsOutliveALullBetweenBursts) {
  constexpr int BURST = 8;
  FakeServer server;
  // Slow enough that every call of a burst is in flight at once.
  server.script(nlohmann::json{{"path", "/burst"}, {"times", 0}, {"delay_ms", 150}, {"body", "ok"}});
  server.script(nlohmann::json{{"path", "/lull"}, {"times", 0}, {"body", "ok"}});
  auto client = make_client();
  auto burst = [&] {
    return runtime::block_on([](HttpClient client, std::string url) -> runtime::Task<Result<void>> {
      std::vector<runtime::JoinHandle<Result<Fetched>>> calls;
      for (int i = 0; i < BURST; ++i)
        calls.push_back(runtime::spawn([](HttpClient c, std::string u) -> runtime::Task<Result<Fetched>> {
          auto resp = co_await c.send(Request::get(u));
          if (!resp) co_return base::fail(resp.error());
          auto body = co_await resp->bytes();
          if (!body) co_return base::fail(body.error());
          co_return Fetched{resp->status(), {}, {}, std::move(*body)};
        }(client, url)));
      for (auto& c : calls) {
        auto r = co_await c.join();
        if (!r || !*r) co_return base::fail(r ? r->error() : base::Error::message("call ended without a value"));
      }
      co_return Result<void>();
    }(client, server.url("/burst")));
  };
  auto first = burst();
  ASSERT_TRUE(first) << first.error().full_text();
  auto lull = fetch(client, Request::get(server.url("/lull")));
  ASSERT_TRUE(lull) << lull.error().full_text();
  auto second = burst();
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(2 * BURST + 1));
  EXPECT_EQ(connections_of(server).size(), static_cast<size_t>(BURST)) << "the second burst connected again";
}

// A stream the server keeps producing (or holds silently) is not waited
// for: whether the reader cancels its read or drops the response, its
// connection is closed.
TEST(HttpReuse, LiveStreamGivenUpClosesItsConnection) {
  struct Case {
    const char* name;
    bool cancel;  // cancel the token of a pending read, else drop the response
    nlohmann::json rest;  // what the server sends after the first event
  };
  const Case cases[] = {
      {"cancelled while silent", true, {{"silence", true}}},
      {"dropped while silent", false, {{"silence", true}}},
      {"dropped while streaming", false, {{"data", std::string(4096, ':') + "\n\n"}, {"repeat", 100000}}},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.script(nlohmann::json{{"path", "/live"},
                                 {"chunked", true},
                                 {"headers", {{"Content-Type", "text/event-stream"}}},
                                 {"chunks", {std::string("data: {\"n\":1}\n\n"), c.rest}}});
    server.script(nlohmann::json{{"path", "/after"}, {"body", "ok"}});
    auto client = make_client();
    auto given_up = runtime::block_on([](HttpClient client, std::string url, bool cancel) -> runtime::Task<Result<void>> {
      auto resp = co_await client.send(Request::get(url));
      if (!resp) co_return base::fail(resp.error());
      auto first = co_await resp->next_chunk();
      if (!first) co_return base::fail(first.error());
      if (!cancel) co_return Result<void>();  // the response is dropped here
      runtime::CancellationToken token;
      auto pending = runtime::spawn([](Response* r, runtime::CancellationToken t) -> runtime::Task<bool> {
        // Reads until the server goes quiet, then waits there.
        for (;;) {
          auto next = co_await r->next_chunk(&t);
          if (!next) co_return http_error_of(next.error()).is_cancelled();
          if (!*next) co_return false;
        }
      }(&*resp, token));
      co_await runtime::sleep_for(20ms);
      token.cancel();
      bool cancelled = *co_await pending.join();
      if (!cancelled) co_return base::fail("the pending read did not end as cancelled");
      co_return Result<void>();
    }(client, server.url("/live"), c.cancel));
    ASSERT_TRUE(given_up) << c.name << ": " << given_up.error().full_text();
    // Our side closes the connection; nothing waits for the server.
    auto until = std::chrono::steady_clock::now() + 3s;
    while (established_to(server.port()) > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(established_to(server.port()), 0) << c.name << ": the given-up stream's connection is still open";
    // And the next call does not get it.
    auto after = fetch(client, Request::get(server.url("/after")));
    ASSERT_TRUE(after) << c.name << ": " << after.error().full_text();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    EXPECT_NE(reqs[0].connection, reqs[1].connection) << c.name;
  }
}

}  // namespace
}  // namespace torvel::net::testing
