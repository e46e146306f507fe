// A slow body reader pauses the transfer instead of buffering without bound.
#include <curl/curl.h>

#include <chrono>

#include "net_test_util.hpp"

namespace torvel::net::testing {
namespace {

using namespace std::chrono_literals;

TEST(HttpStream, SlowReaderKeepsBufferedBodyBounded) {
  constexpr size_t LIMIT = 64 * 1024;
  constexpr size_t BLOCK = 32 * 1024;
  constexpr int BLOCKS = 256;  // 8 MiB
  // curl hands over at most one receive buffer past the limit before pausing.
  constexpr size_t MAX_CHUNK = LIMIT + CURL_MAX_WRITE_SIZE;

  FakeServer server;
  std::string block(BLOCK, 'x');
  for (size_t i = 0; i < BLOCK; i += 1024) block[i] = static_cast<char>('a' + (i / 1024) % 26);
  server.script(nlohmann::json{{"chunked", true}, {"chunks", {{{"data", block}, {"repeat", BLOCKS}}}}});
  auto client = make_client({.max_buffered_body = LIMIT});

  size_t total = 0, largest = 0, reads = 0;
  bool intact = true;
  auto done = runtime::block_on([&]() -> runtime::Task<Result<void>> {
    auto resp = co_await client.send(Request::get(server.url("/big")));
    if (!resp) co_return base::fail(resp.error());
    std::string carry;
    for (;;) {
      // A reader far slower than loopback: without pausing, the whole body
      // would pile up in the first few blocks.
      if (reads < 40) co_await runtime::sleep_for(10ms);
      auto chunk = co_await resp->next_chunk();
      if (!chunk) co_return base::fail(chunk.error());
      if (!*chunk) break;
      ++reads;
      largest = std::max(largest, (*chunk)->size());
      total += (*chunk)->size();
      carry += **chunk;
      while (carry.size() >= BLOCK) {
        intact = intact && carry.compare(0, BLOCK, block) == 0;
        carry.erase(0, BLOCK);
      }
    }
    intact = intact && carry.empty();
    co_return Result<void>();
  }());
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_EQ(total, BLOCK * BLOCKS);
  EXPECT_TRUE(intact) << "bytes arrive whole and in order across pauses";
  EXPECT_LE(largest, MAX_CHUNK);
  EXPECT_GT(reads, 40u);
}

}  // namespace
}  // namespace torvel::net::testing
