// Waits watched by a token and a deadline: send_within() for the head,
// next_chunk_within() for each block. Whatever stops a wait also ends its
// exchange, and the client goes on working afterwards.
#include <chrono>
#include <thread>

#include "net_test_util.hpp"
#include "runtime/time.hpp"

namespace torvel::net::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using runtime::StopReason;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char* name_of(StopReason r) {
  switch (r) {
    case StopReason::None:
      return "none";
    case StopReason::Cancelled:
      return "cancelled";
    case StopReason::Deadline:
      return "deadline";
  }
  return "?";
}

// What one watched exchange came to: who stopped the head's wait or the
// reads, and the body read until then.
struct Watched {
  StopReason head = StopReason::None;
  StopReason read = StopReason::None;
  int status = 0;
  std::string body;
  std::string error;
};

// Sends with the head watched by (token, head_deadline); then reads every
// block watched by (token, a deadline read_wait from the start of each read).
Watched run_watched(const HttpClient& client, Request request, const runtime::CancellationToken& token,
                    std::optional<runtime::Clock::duration> head_wait, runtime::Clock::duration read_wait) {
  return runtime::block_on([&]() -> runtime::Task<Watched> {
    Watched out;
    std::optional<runtime::Clock::time_point> head_deadline;
    if (head_wait) head_deadline = runtime::Clock::now() + *head_wait;
    auto sending = client.send_within(std::move(request), token, head_deadline);
    auto sent = co_await std::move(sending);
    out.head = sent.stopped;
    if (sent.stopped != StopReason::None) co_return out;
    if (!*sent.value) {
      out.error = sent.value->error().full_text();
      co_return out;
    }
    Response response = std::move(**sent.value);
    out.status = response.status();
    for (;;) {
      auto reading = response.next_chunk_within(token, runtime::Clock::now() + read_wait);
      auto woke = co_await std::move(reading);
      out.read = woke.stopped;
      if (woke.stopped != StopReason::None) co_return out;
      if (!*woke.value) {
        out.error = woke.value->error().full_text();
        co_return out;
      }
      if (!**woke.value) co_return out;
      out.body += ***woke.value;
    }
  }());
}

TEST(HttpWatch, TheTokenOrTheDeadlineEndsTheWaitItComesIn) {
  struct Case {
    const char* name;
    json script;
    std::optional<std::chrono::milliseconds> head_wait;
    std::chrono::milliseconds read_wait;
    bool cancel_at_200ms;
    StopReason head, read;
    std::string body;  // read before the stop
  };
  const Case cases[] = {
      {"nothing stops it", {{"chunked", true}, {"chunks", {"ab", {{"data", "cd"}, {"delay_ms", 50}}}}}, 5s, 5s, false,
       StopReason::None, StopReason::None, "abcd"},
      {"no head in time", {{"silence", true}}, 300ms, 5s, false, StopReason::Deadline, StopReason::None, ""},
      {"a block late", {{"chunked", true}, {"chunks", {"ab", {{"silence", true}}}}}, 5s, 300ms, false,
       StopReason::None, StopReason::Deadline, "ab"},
      {"cancelled waiting for the head", {{"delay_ms", 10000}}, std::nullopt, 5s, true, StopReason::Cancelled,
       StopReason::None, ""},
      {"cancelled waiting for a block", {{"chunked", true}, {"chunks", {"ab", {{"data", "cd"}, {"delay_ms", 10000}}}}},
       5s, 60s, true, StopReason::None, StopReason::Cancelled, "ab"},
  };
  FakeServer server;
  auto client = make_client();
  for (const auto& c : cases) {
    server.reset();
    server.script(c.script);
    runtime::CancellationToken token;
    std::thread canceller;
    if (c.cancel_at_200ms)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        token.cancel();
      });
    const auto start = std::chrono::steady_clock::now();
    auto got = run_watched(client, Request::get(server.url("/x")), token, c.head_wait, c.read_wait);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(name_of(got.head), std::string(name_of(c.head))) << c.name;
    EXPECT_EQ(name_of(got.read), std::string(name_of(c.read))) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    EXPECT_EQ(got.error, "") << c.name;
    EXPECT_LT(seconds_since(start), 5.0) << c.name;
    EXPECT_EQ(server.requests().size(), 1u) << c.name;

    // The stopped exchange is over; the client is not.
    server.script(R"({"body": "after"})");
    auto after = fetch(client, Request::get(server.url("/after")));
    ASSERT_TRUE(after) << c.name << ": " << after.error().full_text();
    EXPECT_EQ(after->body, "after") << c.name;
  }
}

TEST(HttpWatch, AWaitAlreadyOverSendsNothing) {
  FakeServer server;
  auto client = make_client();
  server.script(R"({"body": "never asked for"})");
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  auto got = run_watched(client, Request::get(server.url("/x")), cancelled, 5s, 5s);
  EXPECT_EQ(got.head, StopReason::Cancelled);
  got = run_watched(client, Request::get(server.url("/x")), runtime::CancellationToken(), -1s, 5s);
  EXPECT_EQ(got.head, StopReason::Deadline);
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(HttpWatch, AReadWhoseDeadlineHasPassedEndsEvenWithBlocksWaiting) {
  // A body that never stops coming must not keep a read going past its
  // deadline just because there is always something to take.
  FakeServer server;
  server.script(json{{"chunked", true}, {"chunks", {"a", "b", {{"data", "c"}, {"silence", true}}}}});
  auto client = make_client();
  auto got = runtime::block_on([&]() -> runtime::Task<std::pair<std::string, StopReason>> {
    runtime::CancellationToken token;
    auto sending = client.send_within(Request::get(server.url("/x")), token, std::nullopt);
    auto sent = co_await std::move(sending);
    Response response = std::move(**sent.value);
    std::string first;
    // Something to take: the first block, in time.
    auto reading = response.next_chunk_within(token, runtime::Clock::now() + 5s);
    auto woke = co_await std::move(reading);
    if (woke.value && *woke.value && **woke.value) first = ***woke.value;
    co_await runtime::sleep_for(200ms);  // the rest has arrived by now
    auto late = response.next_chunk_within(token, runtime::Clock::now() - 1ms);
    auto stopped = co_await std::move(late);
    co_return std::pair{first, stopped.stopped};
  }());
  EXPECT_FALSE(got.first.empty());
  EXPECT_EQ(got.second, StopReason::Deadline);
}

TEST(HttpWatch, PostedBodiesArriveWholeThroughRedirectsAndLongReads) {
  // The transfer lets go of its copy of a body once the final head is in
  // and the body is out; a redirect that resends it comes before that.
  const std::string big(256 << 10, 'b');
  FakeServer server;
  auto client = make_client();
  server.script(json::array({json{{"path", "/moved"}, {"status", 307}, {"headers", {{"Location", "/here"}}}},
                             json{{"path", "/here"},
                                  {"chunked", true},
                                  {"chunks", {"one,", {{"data", "two"}, {"delay_ms", 100}}}}}}));
  Request r = Request::post(server.url("/moved"));
  r.body = big;
  r.header("Content-Type", "application/octet-stream");
  auto got = run_watched(client, std::move(r), runtime::CancellationToken(), 5s, 5s);
  EXPECT_EQ(got.head, StopReason::None);
  EXPECT_EQ(got.read, StopReason::None);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "one,two");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.method, "POST") << req.path;
    EXPECT_EQ(req.body, big) << req.path;
  }
}

}  // namespace
}  // namespace torvel::net::testing
