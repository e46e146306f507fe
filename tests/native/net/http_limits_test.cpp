// Calls that must not hold each other up or be sent twice, and bodies that
// must not grow without bound, over loopback HTTP/1.1 against the fake server.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "net_test_util.hpp"
#include "runtime/race.hpp"
#include "runtime/time.hpp"

namespace torvel::net::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Standard base64 with padding. Each group of three bytes becomes four characters, and a remainder
// of one or two bytes becomes "xx==" or "xxx=". For example, four input bytes produce 8 characters
// ending in "==".
std::string base64(std::string_view in) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {A[v >> 18], A[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], '='};
  }
  return out;
}

// `size` zero bytes, gzip-compressed (about a thousandth of the size).
std::string gzip_zeros(size_t size) {
  z_stream z{};
  // Passing 15+16 as the window bits makes zlib write a gzip wrapper, which is what a
  // Content-Encoding: gzip body needs.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), out;
  char buf[1 << 16];
  // The same 1 MiB zero buffer is fed again and again. For example, 6 MiB takes six passes, and
  // only the last one uses Z_FINISH.
  for (size_t left = size; left > 0 || z.avail_in > 0;) {
    size_t n = std::min(left, zeros.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(n);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // Output is drained 64 KiB at a time until deflate leaves space in buf, which means it has
    // nothing more to give for this input.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    // After Z_FINISH the stream is complete, so the loop ends even though avail_in is 0.
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  return out;
}

// The compressed bytes go through data_b64 because they are not valid JSON text.
json gzip_response(int status, size_t inflated) {
  return {{"status", status},
          {"headers", {{"Content-Encoding", "gzip"}, {"Content-Type", "text/event-stream"}}},
          {"chunked", true},
          {"chunks", {{{"data_b64", base64(gzip_zeros(inflated))}}}}};
}

// Both with and without http1_only, six calls must each get their response head well within the
// 1.5 s that every stream holds, and each on its own connection.
TEST(HttpConnections, CallsStartedTogetherDoNotWaitForEachOthersStreams) {
  // Each stream sends its head and first event at once, then holds for a
  // while: a call that waited for a busy connection would arrive only after
  // another call's whole stream.
  constexpr int N = 6;
  FakeServer server;
  for (bool http1_only : {false, true}) {
    server.reset();
    server.script(json{{"times", N}, {"chunked", true}, {"chunks", {"data: 1\n\n", {{"data", "data: 2\n\n"}, {"delay_ms", 1500}}}}});
    auto client = make_client({.http1_only = http1_only});
    using Clock = std::chrono::steady_clock;
    // Each call writes only its own slot through the pointer it is given, so the calls never share
    // a write.
    std::vector<Clock::time_point> head_at(N);
    auto bodies = runtime::block_on([&]() -> runtime::Task<std::vector<Result<std::string>>> {
      std::vector<runtime::JoinHandle<Result<std::string>>> calls;
      for (int i = 0; i < N; ++i)
        calls.push_back(runtime::spawn([](HttpClient c, std::string url, Clock::time_point* at)
                                           -> runtime::Task<Result<std::string>> {
          auto resp = co_await c.send(Request::get(url));
          if (!resp) co_return base::fail(resp.error());
          *at = Clock::now();
          co_return co_await resp->bytes();
        }(client, server.url("/s/" + std::to_string(i)), &head_at[i])));
      std::vector<Result<std::string>> out;
      for (auto& c : calls) out.push_back(*co_await c.join());
      co_return out;
    }());
    for (const auto& b : bodies) {
      ASSERT_TRUE(b) << b.error().full_text();
      EXPECT_EQ(*b, "data: 1\n\ndata: 2\n\n");
    }
    // The spread between the earliest and the latest head must stay under half the hold time.
    auto [first, last] = std::minmax_element(head_at.begin(), head_at.end());
    EXPECT_LT(std::chrono::duration<double>(*last - *first).count(), 0.75)
        << "every call is answered while the others' streams still hold";
    std::set<int> connections;
    for (const auto& r : server.requests()) connections.insert(r.connection);
    EXPECT_EQ(connections.size(), static_cast<size_t>(N)) << "one connection per concurrent call";
  }
}

// Each case expects the server's early response, not a send failure, and exactly one recorded
// request, which shows the upload was not retried.
TEST(HttpConnections, EarlyAnswerIsTheAnswerAndTheRequestGoesOutOnce) {
  // Far more than the socket buffers take: the server answers and hangs up
  // long before the upload could end.
  const std::string upload(32 << 20, 'u');
  FakeServer server;
  auto client = make_client();
  struct Case {
    int status;
    int delay_ms;  // before answering, while the upload fills the buffers
  };
  // The 413 case waits 200 ms before answering, so its answer comes only after the upload has
  // filled the socket buffers.
  for (const Case c : {Case{401, 0}, Case{413, 200}, Case{429, 0}}) {
    server.reset();
    server.script(json{{"early", true}, {"status", c.status}, {"delay_ms", c.delay_ms},
                       {"body", "refused " + std::to_string(c.status)}});
    Request r = Request::post(server.url("/upload"));
    r.body = upload;
    r.header("Content-Type", "application/octet-stream");
    auto got = fetch(client, std::move(r));
    ASSERT_TRUE(got) << c.status << ": " << got.error().full_text();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, "refused " + std::to_string(c.status));
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
  }
}

// Streamed reads are bounded by max_body, and bytes() by its own limit capped at WHOLE_BODY_LIMIT.
// The limit is inclusive: 1000 bytes at a 1000-byte limit pass, while 4096 fail.
TEST(HttpLimits, InflatingBodiesStopAtTheirLimit) {
  struct Case {
    const char* name;
    int status;
    size_t inflated;
    bool streamed;            // read block by block, else bytes()
    std::uint64_t max_body;   // the client's stream limit
    size_t read_limit;        // bytes()'s own limit
    bool too_large;
  };
  constexpr size_t MiB = 1 << 20;
  const Case cases[] = {
      {"stream past the client's limit", 200, 64 * MiB, true, 8 * MiB, WHOLE_BODY_LIMIT, true},
      {"stream within the limit", 200, 6 * MiB, true, 8 * MiB, WHOLE_BODY_LIMIT, false},
      {"error body past the whole-body limit", 500, 64 * MiB, false, 256 * MiB, WHOLE_BODY_LIMIT, true},
      {"a larger limit than the whole-body limit is capped", 500, 6 * MiB, false, 256 * MiB, 64 * MiB, true},
      {"a smaller limit holds", 429, 4096, false, 256 * MiB, 1000, true},
      {"body exactly at the limit", 200, 1000, false, 256 * MiB, 1000, false},
  };
  FakeServer server;
  for (const auto& c : cases) {
    server.script(gzip_response(c.status, c.inflated));
    auto client = make_client({.max_body = c.max_body});
    size_t received = 0;
    auto done = runtime::block_on([&]() -> runtime::Task<Result<void>> {
      auto resp = co_await client.send(Request::get(server.url("/bomb")));
      if (!resp) co_return base::fail(resp.error());
      if (!c.streamed) {
        auto body = co_await resp->bytes(nullptr, c.read_limit);
        if (!body) co_return base::fail(body.error());
        received = body->size();
        co_return Result<void>();
      }
      for (;;) {
        auto chunk = co_await resp->next_chunk();
        if (!chunk) co_return base::fail(chunk.error());
        if (!*chunk) co_return Result<void>();
        received += (*chunk)->size();
      }
    }());
    if (!c.too_large) {
      ASSERT_TRUE(done) << c.name << ": " << done.error().full_text();
      EXPECT_EQ(received, c.inflated) << c.name;
      continue;
    }
    ASSERT_FALSE(done) << c.name;
    const auto& e = http_error_of(done.error());
    EXPECT_EQ(e.kind(), HttpError::Kind::Body) << c.name << ": " << done.error().full_text();
    EXPECT_TRUE(e.is_too_large()) << c.name;
    EXPECT_NE(done.error().full_text().find("response body exceeds"), std::string::npos) << c.name;
    // When bytes() fails, received stays 0. When streaming fails, received counts only the blocks
    // handed over, which must not pass max_body.
    EXPECT_LE(received, c.max_body) << c.name;
  }
}

TEST(HttpLimits, SlowStreamReaderStillStopsAtTheLimit) {
  // A reader that falls behind pauses the transfer, and curl keeps what one
  // read of a gzip bomb inflated to until it is resumed: the limit is then
  // crossed while curl hands that back, which must end the read, not strand it.
  struct Case {
    size_t inflated;
    bool too_large;
  };
  constexpr size_t MiB = 1 << 20;
  FakeServer server;
  for (const Case c : {Case{64 * MiB, true}, Case{6 * MiB, false}}) {
    server.script(gzip_response(200, c.inflated));
    // The 64 KiB buffer and the 2 ms pause before each read make the reader fall behind and the
    // transfer pause.
    auto client = make_client({.max_buffered_body = 64 << 10, .max_body = 8 * MiB});
    size_t received = 0;
    auto read = [&]() -> runtime::Task<Result<void>> {
      auto resp = co_await client.send(Request::get(server.url("/bomb")));
      if (!resp) co_return base::fail(resp.error());
      for (;;) {
        co_await runtime::sleep_for(2ms);
        auto chunk = co_await resp->next_chunk();
        if (!chunk) co_return base::fail(chunk.error());
        if (!*chunk) co_return Result<void>();
        received += (*chunk)->size();
      }
    };
    // `read` stays alive in this scope, so the coroutine's by-reference captures stay valid while
    // block_on runs it.
    auto task = read();
    // timeout_after turns a read that never ends into a failed assertion instead of a hung test.
    // The outer result reports the timeout, and the inner one reports the read.
    auto done = runtime::block_on(runtime::timeout_after(30s, std::move(task)));
    ASSERT_TRUE(done) << c.inflated << ": the read never ended (" << received << " bytes in)";
    if (!c.too_large) {
      ASSERT_TRUE(*done) << done->error().full_text();
      EXPECT_EQ(received, c.inflated);
      continue;
    }
    ASSERT_FALSE(*done) << c.inflated;
    EXPECT_TRUE(http_error_of(done->error()).is_too_large()) << done->error().full_text();
    EXPECT_LE(received, 8 * MiB);
  }
}

}  // namespace
}  // namespace torvel::net::testing
