// Cost of the shared Responses stream driver (framing, event decoding and
// handling, sinks), with the body in memory so only the driver is measured.
//
//   responses_stream_bench [EVENTS]
//
// Prints, for a stream of EVENTS text-delta events (default 20000):
//   events/s and process CPU per event, body in 16 KiB chunks, both when the
//   chunks are already buffered (no timer race) and when every chunk goes
//   through the race of token, body and deadline;
//   CPU per byte for the same bytes fed whole and one byte at a time, to show
//   that framing cost is linear in the input (no rescanning of the buffer).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "client/responses/responses_stream.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace torvel;
using namespace torvel::client;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

class MemoryBody final : public ResponsesBody {
 public:
  MemoryBody(const std::string& stream, std::size_t chunk, bool ready) : ready_(ready) {
    for (std::size_t i = 0; i < stream.size(); i += chunk) chunks_.push_back(stream.substr(i, chunk));
  }
  runtime::Task<base::Result<std::optional<std::string>>> next_chunk() override {
    co_return take();
  }
  std::optional<base::Result<std::optional<std::string>>> try_next_chunk() override {
    if (!ready_) return std::nullopt;
    return base::Result<std::optional<std::string>>(take());
  }
  std::size_t chunks() const { return chunks_.size(); }

 private:
  std::optional<std::string> take() {
    if (chunks_.empty()) return std::nullopt;
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    return c;
  }
  std::deque<std::string> chunks_;
  bool ready_;
};

std::string make_stream(int events) {
  std::string s = "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_bench\"}}\n\n";
  for (int i = 0; i < events; ++i)
    s += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\","
         "\"output_index\":0,\"content_index\":0,\"sequence_number\":" +
         std::to_string(i) + ",\"delta\":\" token\"}\n\n";
  s += "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_bench\",\"usage\":{\"input_tokens\":10,"
       "\"output_tokens\":" +
       std::to_string(events) + "}}}\n\n";
  return s;
}

struct Run {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds, every thread of the process
  std::size_t chunks = 0;
};

Run drive(const std::string& stream, std::size_t chunk, bool ready, int expected_events) {
  MemoryBody body(stream, chunk, ready);
  Run run;
  run.chunks = body.chunks();
  StreamChatRequest request;
  request.idle_timeout = base::Duration{60, 0};
  request.stall_timeout = base::Duration{60, 0};
  std::size_t deltas = 0;
  request.on_text_delta = [&](std::string_view) { ++deltas; };
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto out = runtime::block_on(responses::drive_responses_sse_stream(body, request));
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.cpu = cpu_seconds() - cpu0;
  if (!out || deltas != static_cast<std::size_t>(expected_events)) {
    std::fprintf(stderr, "unexpected result: %s\n", out ? "wrong delta count" : out.error().full_text().c_str());
    std::exit(1);
  }
  return run;
}

// Best of a few runs, after one warm-up.
Run best(const std::string& stream, std::size_t chunk, bool ready, int events, int rounds = 5) {
  drive(stream, chunk, ready, events);
  Run b = drive(stream, chunk, ready, events);
  for (int i = 1; i < rounds; ++i) {
    Run r = drive(stream, chunk, ready, events);
    if (r.cpu < b.cpu) b = r;
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::string stream = make_stream(events);
  std::printf("stream: %d delta events, %zu bytes\n", events, stream.size());

  for (bool ready : {true, false}) {
    Run r = best(stream, 16 << 10, ready, events);
    std::printf("16 KiB chunks, %-24s %9.0f events/s  %6.2f us CPU/event  (%zu chunks)\n",
                ready ? "buffered (no race):" : "each chunk raced:", events / r.wall, r.cpu * 1e6 / events, r.chunks);
  }

  // Per byte: the same bytes whole vs one byte at a time.
  const int small_events = events / 10;
  const std::string small = make_stream(small_events);
  Run whole = best(small, small.size(), true, small_events);
  Run bytes = best(small, 1, true, small_events, 3);
  std::printf("whole body, 1 chunk:        %7.2f ns CPU/byte\n", whole.cpu * 1e9 / small.size());
  std::printf("one byte per chunk:         %7.2f ns CPU/byte  (buffered chunks)\n", bytes.cpu * 1e9 / small.size());
  // Linearity: ten times the bytes, one byte at a time.
  Run bytes10 = best(stream, 1, true, events, 2);
  std::printf("one byte per chunk, 10x:    %7.2f ns CPU/byte  (%zu bytes)\n", bytes10.cpu * 1e9 / stream.size(),
              stream.size());
  const int tiny_events = events / 100;
  const std::string tiny = make_stream(tiny_events);
  Run raced = best(tiny, 1, false, tiny_events, 2);
  std::printf("one byte per chunk, raced:  %7.2f us CPU/chunk (timer race per chunk)\n", raced.cpu * 1e6 / tiny.size());
  return 0;
}
