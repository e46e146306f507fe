// Cost of the Chat Completions stream state (SSE framing, chunk decoding,
// text and tool-call accumulation, sinks), with the body in memory so only
// the parsing is measured.
//
//   chat_stream_bench [CHUNKS]
//
// Prints, for a stream of CHUNKS content-delta chunks (default 20000) plus a
// few tool-call fragments and usage:
//   chunks/s and process CPU per chunk with the body fed in 16 KiB blocks;
//   CPU per byte for the same body fed in 16 KiB blocks and one byte at a
//   time, which must be about equal (every byte is scanned once).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/chat/chat_stream.hpp"

namespace {

using namespace torvel::client;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

std::string make_stream(int chunks) {
  std::string s = ": keep-alive\n\n";
  for (int i = 0; i < chunks; ++i)
    s += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":"
         "\"kimi-for-coding\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\" token\"},\"finish_reason\":null}]}\n\n";
  s += "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":"
       "\"lookup\",\"arguments\":\"{\\\"q\\\":\"}}]}}]}\n\n";
  s += "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"1}\"}}]},"
       "\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":" +
       std::to_string(chunks) + "}}\n\n";
  s += "data: [DONE]\n\n";
  return s;
}

struct Run {
  double wall = 0;
  double cpu = 0;
};

Run feed(const std::string& stream, std::size_t block, int expected_chunks) {
  std::size_t text_bytes = 0;
  ChatStreamState::Sink sink = [&](std::string_view s) { text_bytes += s.size(); };
  ChatStreamState state(&sink, nullptr);
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  bool done = false;
  for (std::size_t at = 0; at < stream.size() && !done; at += block) {
    auto fed = state.feed(std::string_view(stream).substr(at, block));
    if (!fed) {
      std::fprintf(stderr, "feed failed: %s\n", fed.error().full_text().c_str());
      std::exit(1);
    }
    done = fed->done;
  }
  auto r = state.finish();
  Run run{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds() - cpu0};
  if (!done || !r || !r->tool_calls || text_bytes != static_cast<std::size_t>(expected_chunks) * 6) {
    std::fprintf(stderr, "unexpected result\n");
    std::exit(1);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::string stream = make_stream(chunks);
  feed(stream, 16384, chunks);  // warm-up

  const Run blocks = feed(stream, 16384, chunks);
  std::printf("chat stream, %d chunks, %zu bytes\n", chunks, stream.size());
  std::printf("  16 KiB blocks : %.0f chunks/s, %.2f us CPU per chunk\n", chunks / blocks.wall,
              blocks.cpu / chunks * 1e6);
  const Run bytes = feed(stream, 1, chunks);
  std::printf("  CPU per byte  : %.1f ns in 16 KiB blocks, %.1f ns one byte at a time (ratio %.2f)\n",
              blocks.cpu / stream.size() * 1e9, bytes.cpu / stream.size() * 1e9, bytes.cpu / blocks.cpu);
  return 0;
}
