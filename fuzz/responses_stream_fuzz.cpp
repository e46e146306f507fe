// Both Responses stream drivers (shared and Codex) fed an arbitrary body,
// once whole and already buffered, once cut into fuzzer-chosen chunks that
// go through the wait for the next chunk: each driver must end the same way
// both times, and its text sink must have seen exactly the answer text.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "client/responses/responses_stream.hpp"
#include "common.hpp"
#include "outcome.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace torvel;
using namespace torvel::client;

class MemoryBody final : public ResponsesBody {
 public:
  MemoryBody(const std::vector<std::string>& chunks, bool ready) : chunks_(chunks.begin(), chunks.end()), ready_(ready) {}
  runtime::Task<base::Result<std::optional<std::string>>> next_chunk() override { co_return take(); }
  std::optional<base::Result<std::optional<std::string>>> try_next_chunk() override {
    if (!ready_) return std::nullopt;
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
  bool ready_;
};

struct Run {
  std::string outcome;
  std::string text_seen;
};

StreamChatRequest make_request(Run& run) {
  StreamChatRequest request;
  // Far enough that no timer fires while a body in memory is read.
  request.idle_timeout = base::Duration{3600, 0};
  request.stall_timeout = base::Duration{3600, 0};
  request.on_text_delta = [&run](std::string_view s) { run.text_seen += s; };
  request.on_reasoning_delta = [](std::string_view) {};
  return request;
}

runtime::Task<Run> drive_shared(std::vector<std::string> chunks, bool ready) {
  Run run;
  MemoryBody body(chunks, ready);
  StreamChatRequest request = make_request(run);
  auto r = co_await responses::drive_responses_sse_stream(body, request);
  run.outcome = fuzz::describe_result(r, [](const ResponsesStreamOutcome& o) {
    return fuzz::describe(o.response) + " id=" + o.response_id.value_or("<none>") +
           (o.incomplete_seen ? " incomplete_seen" : "");
  });
  if (r) TORVEL_FUZZ_CHECK(run.text_seen == r->response.content, "shared driver: sink text differs from the answer");
  co_return run;
}

runtime::Task<Run> drive_codex(std::vector<std::string> chunks, bool ready) {
  Run run;
  MemoryBody body(chunks, ready);
  StreamChatRequest request = make_request(run);
  auto r = co_await codex::drive_responses_sse_stream(body, request);
  run.outcome = fuzz::describe_result(r, [](const LlmResponse& v) { return fuzz::describe(v); });
  if (r) TORVEL_FUZZ_CHECK(run.text_seen == r->content, "codex driver: sink text differs from the answer");
  co_return run;
}

struct Runs {
  Run shared_whole, shared_split, codex_whole, codex_split;
};

// All four drives in one task: handing each to the runtime separately costs
// more than the drives themselves.
runtime::Task<Runs> drive_all(const fuzz::SplitInput& in) {
  Runs r;
  std::vector<std::string> whole{in.body};
  r.shared_whole = co_await drive_shared(whole, true);
  r.shared_split = co_await drive_shared(in.chunks, false);
  r.codex_whole = co_await drive_codex(whole, true);
  r.codex_split = co_await drive_codex(in.chunks, false);
  co_return r;
}

void compare(const char* driver, const Run& whole, const Run& split) {
  TORVEL_FUZZ_CHECK(whole.outcome == split.outcome, "%s driver\nwhole: %s\nsplit: %s", driver, whole.outcome.c_str(),
                    split.outcome.c_str());
  TORVEL_FUZZ_CHECK(whole.text_seen == split.text_seen, "%s driver: sink text depends on chunking", driver);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::split_input(data, size);
  const Runs r = runtime::block_on(drive_all(in));
  compare("shared", r.shared_whole, r.shared_split);
  compare("codex", r.codex_whole, r.codex_split);
  return 0;
}
