// The Chat Completions stream state fed an arbitrary body, once whole and
// once cut into fuzzer-chosen chunks: the two must end the same way, and the
// sinks must have seen exactly the text and reasoning of the answer.
#include <optional>
#include <string>
#include <vector>

#include "client/chat/chat_stream.hpp"
#include "common.hpp"
#include "outcome.hpp"

namespace {

using namespace torvel;
using namespace torvel::client;

struct Run {
  std::string outcome;
  std::string text_seen;
  std::string reasoning_seen;
};

Run feed(const std::vector<std::string>& chunks) {
  Run run;
  ChatStreamState::Sink on_text = [&](std::string_view s) { run.text_seen += s; };
  ChatStreamState::Sink on_reasoning = [&](std::string_view s) { run.reasoning_seen += s; };
  ChatStreamState state(&on_text, &on_reasoning);
  bool done = false;
  for (const auto& c : chunks) {
    auto fed = state.feed(c);
    if (!fed) {
      run.outcome = "feed error: " + fed.error().full_text();
      return run;
    }
    if (fed->done) {
      done = true;
      break;
    }
  }
  if (!done) done = state.end_of_body().done;
  if (done) {
    auto r = state.finish();
    run.outcome = fuzz::describe_result(r, [&](const LlmResponse& v) {
      // Tool calls only ever come out of a finished stream.
      return "done " + fuzz::describe(v) + " finish=" + state.finish_reason().value_or("<none>");
    });
    if (r) {
      TORVEL_FUZZ_CHECK(run.text_seen == r->content, "sink text differs from the answer text");
      TORVEL_FUZZ_CHECK(run.reasoning_seen == r->reasoning_content.value_or(""),
                        "sink reasoning differs from the answer reasoning");
    }
  } else {
    LlmResponse partial = state.partial();
    TORVEL_FUZZ_CHECK(!partial.tool_calls, "a partial answer carries tool calls");
    TORVEL_FUZZ_CHECK(run.text_seen == partial.content, "sink text differs from the partial text");
    run.outcome = "unfinished " + fuzz::describe(partial);
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::split_input(data, size);
  Run whole = feed({in.body});
  Run split = feed(in.chunks);
  TORVEL_FUZZ_CHECK(whole.outcome == split.outcome, "whole: %s\nsplit: %s", whole.outcome.c_str(),
                    split.outcome.c_str());
  TORVEL_FUZZ_CHECK(whole.text_seen == split.text_seen, "sink text depends on chunking");
  return 0;
}
