// Google Benchmark runs of the streamed hot path: whole streams through both
// drivers (items = chunks, so the time per item is the time per chunk), one
// chunk or event through each reader, and a structured-output schema
// compiled afresh vs taken from the cache.
//
//   stream_decode_bench [--benchmark_filter=...]
//
// Builds against trees without the fast readers or the cache too, so the
// same file measures before and after.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>

#include "client/chat/chat_stream.hpp"
#include "client/responses/responses_request.hpp"
#include "client/responses/responses_stream.hpp"
#include "runtime/runtime.hpp"
#include "schema/validator.hpp"

#if __has_include("client/chat/chunk_decode.hpp")
// Set only when the fast chunk reader header exists. The fast reader and cache benchmarks below
// compile only then; the rest build on any tree.
#define TORVEL_HAS_FAST_READERS 1
#include "client/chat/chunk_decode.hpp"
#include "client/core/schema_cache.hpp"
#include "client/responses/event_decode.hpp"
#endif

namespace {

using namespace torvel;
using namespace torvel::client;

// One chunk and one event text serve twice: repeated inside the built streams, and decoded alone
// by the single-reader benchmarks.
const std::string kChatChunk =
    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"kimi-for-coding",)"
    R"("choices":[{"index":0,"delta":{"content":" token"},"finish_reason":null}]})";
const std::string kResponsesEvent =
    R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,)"
    R"("sequence_number":42,"delta":" token"})";

// A keep-alive comment, then chunks copies of the chunk, a closing chunk with finish_reason stop
// and usage, and [DONE].
std::string chat_stream(int chunks) {
  std::string s = ": keep-alive\n\n";
  for (int i = 0; i < chunks; ++i) s += "data: " + kChatChunk + "\n\n";
  s += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":10,"
       "\"completion_tokens\":5}}\n\ndata: [DONE]\n\n";
  return s;
}

// A response.created event, then events text deltas each with an event: line, then
// response.completed with usage.
std::string responses_stream(int events) {
  std::string s = "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_bench\"}}\n\n";
  for (int i = 0; i < events; ++i) s += "event: response.output_text.delta\ndata: " + kResponsesEvent + "\n\n";
  s += "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_bench\",\"usage\":{\"input_tokens\":10,"
       "\"output_tokens\":5}}}\n\n";
  return s;
}

// The stream is built once, outside the timed loop. Each iteration makes a fresh state and feeds
// 16 KiB slices. Items are iterations times chunks, so time per item is time per chunk: 10
// iterations of 1000 chunks record 10000 items.
void BM_ChatStream(benchmark::State& state) {
  const int chunks = static_cast<int>(state.range(0));
  const std::string stream = chat_stream(chunks);
  std::size_t bytes = 0;
  ChatStreamState::Sink sink = [&](std::string_view s) { bytes += s.size(); };
  for (auto _ : state) {
    ChatStreamState s(&sink, nullptr);
    for (std::size_t at = 0; at < stream.size(); at += 16384) {
      auto fed = s.feed(std::string_view(stream).substr(at, 16384));
      // SkipWithError reports the benchmark as an error instead of a time; the loop still keeps
      // feeding.
      if (!fed) state.SkipWithError("feed failed");
    }
    auto r = s.finish();
    if (!r) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * chunks);
}
// MeasureProcessCPUTime counts the CPU of every thread in the process, not only the benchmark
// thread.
BENCHMARK(BM_ChatStream)->Arg(1000)->MeasureProcessCPUTime();

// try_next_chunk never returns nullopt, so the driver always finds the next chunk or the end
// already available.
class MemoryBody final : public ResponsesBody {
 public:
  explicit MemoryBody(const std::string& stream) {
    for (std::size_t i = 0; i < stream.size(); i += 16384) chunks_.push_back(stream.substr(i, 16384));
  }
  runtime::Task<base::Result<std::optional<std::string>>> next_chunk() override { co_return take(); }
  std::optional<base::Result<std::optional<std::string>>> try_next_chunk() override {
    return base::Result<std::optional<std::string>>(take());
  }

 private:
  std::optional<std::string> take() {
    if (chunks_.empty()) return std::nullopt;
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    return c;
  }
  std::deque<std::string> chunks_;
};

// The 60-second limits are far beyond an in-memory run. The body is rebuilt each iteration, inside
// the timing, because take consumes its chunks.
void BM_ResponsesStream(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  const std::string stream = responses_stream(events);
  StreamChatRequest request;
  request.idle_timeout = base::Duration{60, 0};
  request.stall_timeout = base::Duration{60, 0};
  std::size_t bytes = 0;
  request.on_text_delta = [&](std::string_view s) { bytes += s.size(); };
  for (auto _ : state) {
    MemoryBody body(stream);
    auto out = runtime::block_on(responses::drive_responses_sse_stream(body, request));
    if (!out) state.SkipWithError("stream failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_ResponsesStream)->Arg(1000)->MeasureProcessCPUTime();

// Decodes the one chunk through the general parser each iteration, the baseline for the fast
// reader.
void BM_ChatChunkGeneralReader(benchmark::State& state) {
  for (auto _ : state) {
    auto chunk = parse_chat_completion_chunk(kChatChunk);
    benchmark::DoNotOptimize(chunk);
  }
}
BENCHMARK(BM_ChatChunkGeneralReader);

void BM_ResponsesEventGeneralReader(benchmark::State& state) {
  for (auto _ : state) {
    auto ev = responses::decode_stream_event(kResponsesEvent);
    benchmark::DoNotOptimize(ev);
  }
}
BENCHMARK(BM_ResponsesEventGeneralReader);

// Parsed once on the first call, then shared by the compile and cache benchmarks.
const base::Json& bench_schema() {
  static const base::Json schema = base::parse_json(R"({
    "type":"object","additionalProperties":false,"required":["title","tags","score","items"],
    "properties":{"title":{"type":"string","minLength":1},"tags":{"type":"array","items":{"type":"string"}},
      "score":{"type":"number","minimum":0,"maximum":1},
      "items":{"type":"array","items":{"type":"object","required":["name","qty"],
        "properties":{"name":{"type":"string","pattern":"^[a-z]+$"},"qty":{"type":"integer"}}}}}})").value();
  return schema;
}

// Compiles the schema from scratch every iteration, the figure to set against BM_SchemaCacheHit.
void BM_SchemaCompile(benchmark::State& state) {
  for (auto _ : state) {
    auto v = schema::Validator::compile(bench_schema());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SchemaCompile);

#ifdef TORVEL_HAS_FAST_READERS
// One decoder is made before the loop and reused for every decode.
void BM_ChatChunkFastReader(benchmark::State& state) {
  ChunkDecoder decoder;
  for (auto _ : state) benchmark::DoNotOptimize(decoder.decode(kChatChunk));
}
BENCHMARK(BM_ChatChunkFastReader);

void BM_ResponsesEventFastReader(benchmark::State& state) {
  responses::EventDecoder decoder;
  for (auto _ : state) benchmark::DoNotOptimize(decoder.decode(kResponsesEvent));
}
BENCHMARK(BM_ResponsesEventFastReader);

// The untimed get before the loop does any first-use work, so the loop times only repeated gets of
// the same schema.
void BM_SchemaCacheHit(benchmark::State& state) {
  SchemaCache cache(8, 1 << 20);
  (void)cache.get(bench_schema());
  for (auto _ : state) {
    auto v = cache.get(bench_schema());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SchemaCacheHit);
#endif

}  // namespace

// Defines main, which accepts the --benchmark_* flags such as --benchmark_filter and runs the
// benchmarks registered above.
BENCHMARK_MAIN();
