/*
 * Checks that the event decoder's fast reader, meant for delta events, either declines a payload
 * or gives the same kind and delta text as both general readers, and that the Codex stream driver
 * produces the general reader's result for every payload. One shared case table drives both tests;
 * its fast flag states which payloads the fast reader must accept, and each test also feeds the
 * general readers.
 */
#include "client/responses/event_decode.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "client/responses/codex_request.hpp"
#include "client/responses/responses_request.hpp"
#include "client/responses/responses_stream.hpp"
#include "diagnostics_capture.hpp"
#include "runtime/runtime.hpp"

namespace torvel::client {
namespace {

using torvel::testing::DiagnosticsCapture;

struct Case {
  const char* name;
  std::string payload;
  // True when the fast reader must return a result; false means it must decline and leave the
  // payload to the general readers.
  bool fast;  // read in place rather than by the general reader
};

const std::vector<Case>& cases() {
  // Accepted payloads are the three delta types with a string, null or absent delta and at most
  // null item and response members; anything repeated, mistyped, malformed, of another event type,
  // with a lone surrogate or with a raw control character must be declined.
  static const std::vector<Case> table = {
      {"typical text delta",
       R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"sequence_number":5,"delta":" token"})",
       true},
      {"reasoning delta", R"({"type":"response.reasoning_text.delta","delta":"r"})", true},
      {"reasoning summary delta", R"({"delta":"s","type":"response.reasoning_summary_text.delta"})", true},
      {"null delta", R"({"type":"response.output_text.delta","delta":null})", true},
      {"no delta", R"({"type":"response.output_text.delta"})", true},
      {"null item and response", R"({"type":"response.output_text.delta","item":null,"response":null,"delta":"d"})", true},
      {"escapes in delta", R"({"type":"response.output_text.delta","delta":"a\"\\\n\u00e9\u0000"})", true},
      {"unknown members of every type",
       R"({"type":"response.output_text.delta","x":{"a":[1,-2.5e-3,true,false,null,"s",{}]},"delta":"d"})", true},
      {"escaped member name", R"({"typ\u0065":"response.output_text.delta","delta":"d"})", true},

      {"created", R"({"type":"response.created","response":{"id":"r"}})", false},
      {"completed without a body", R"({"type":"response.completed"})", false},
      {"output item", R"({"type":"response.output_item.done","item":{"type":"message"}})", false},
      {"other event kind", R"({"type":"response.in_progress","delta":"d"})", false},
      {"item on a delta", R"({"type":"response.output_text.delta","item":{},"delta":"d"})", false},
      {"response on a delta", R"({"type":"response.output_text.delta","response":{},"delta":"d"})", false},
      {"no type", R"({"delta":"d"})", false},
      {"null type", R"({"type":null,"delta":"d"})", false},
      {"type of the wrong type", R"({"type":1,"delta":"d"})", false},
      {"delta of the wrong type", R"({"type":"response.output_text.delta","delta":5})", false},
      {"repeated type", R"({"type":"response.completed","type":"response.output_text.delta","delta":"d"})", false},
      {"repeated delta", R"({"type":"response.output_text.delta","delta":"a","delta":"b"})", false},
      {"not json", "{broken", false},
      {"root a list", R"([{"type":"response.output_text.delta"}])", false},
      {"trailing text", R"({"type":"response.output_text.delta","delta":"d"} x)", false},
      {"broken literal in an unknown member", R"({"type":"response.output_text.delta","n":nul,"delta":"d"})", false},
      {"surrogate pair in delta", R"({"type":"response.output_text.delta","delta":"\ud83d\ude00"})", true},
      {"lone surrogate", R"({"type":"response.output_text.delta","delta":"\udc00"})", false},
      {"raw control character", "{\"type\":\"response.output_text.delta\",\"delta\":\"\x1f\"}", false},
  };
  return table;
}

template <class Event>
void expect_same(const responses::DeltaEvent& fast, const std::optional<Event>& general) {
  ASSERT_TRUE(general);
  EXPECT_FALSE(general->item);
  EXPECT_FALSE(general->response);
  EXPECT_EQ(general->type == "response.output_text.delta", fast.kind == responses::DeltaKind::Text);
  EXPECT_EQ(fast.delta, general->delta);
}

TEST(EventDecoder, FastReadingAgreesWithBothGeneralReaders) {
  responses::EventDecoder decoder;  // one decoder for all, as a stream reuses it
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Returns an empty optional when the payload is declined.
    auto fast = decoder.decode(c.payload);
    EXPECT_EQ(fast.has_value(), c.fast);
    if (!fast) continue;
    expect_same(*fast, responses::decode_stream_event(c.payload));
    expect_same(*fast, codex::decode_stream_event(c.payload));
  }
}

// A response body that yields the whole body as one chunk and then an empty optional, which marks
// the end of the body.
class Chunks final : public ResponsesBody {
 public:
  explicit Chunks(std::string body) { chunks_.push_back(std::move(body)); }
  runtime::Task<base::Result<std::optional<std::string>>> next_chunk() override {
    if (chunks_.empty()) co_return std::optional<std::string>();
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    co_return std::optional<std::string>(std::move(c));
  }

 private:
  std::deque<std::string> chunks_;
};

// Every case between two fast deltas through the Codex driver: the text, the
// reasoning sink and the debug message for an unparseable event are the
// general reader's.
TEST(EventDecoder, CodexDriverGivesTheGeneralReadersAnswer) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Each payload sits between a "<" delta and a ">" delta, so a mishandled middle event shows in
    // the streamed text or in the log.
    const std::string body = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"<\"}\n\ndata: " + c.payload +
                             "\n\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\">\"}\n\n";
    std::string expected_text = "<", expected_reasoning;
    std::vector<std::string> expected_logs;
    // The expectation is built from the Codex general reader: unparseable payloads are logged and
    // skipped, text deltas join the text, and deltas whose type mentions reasoning go to the
    // reasoning sink.
    auto general = codex::decode_stream_event(c.payload);
    if (!general) {
      expected_logs.push_back("skipping unparseable Responses SSE chunk: " + c.payload);
    } else if (general->delta && general->type == "response.output_text.delta") {
      expected_text += *general->delta;
    } else if (general->delta && general->type.find("reasoning") != std::string::npos) {
      expected_reasoning += *general->delta;
    }
    expected_text += ">";
    // Events that end or fail the stream are not what this table is about.
    if (general && general->type.starts_with("response.") && !general->type.ends_with(".delta")) continue;

    StreamChatRequest request;
    request.idle_timeout = base::Duration{30, 0};
    request.stall_timeout = base::Duration{30, 0};
    std::string text_sink, reasoning_sink;
    request.on_text_delta = [&](std::string_view s) { text_sink += s; };
    request.on_reasoning_delta = [&](std::string_view s) { reasoning_sink += s; };
    Chunks chunks(body);
    DiagnosticsCapture diags;
    auto out = runtime::block_on(codex::drive_responses_sse_stream(chunks, request));
    ASSERT_FALSE(out);  // no response.completed
    EXPECT_EQ(text_sink, expected_text);
    EXPECT_EQ(reasoning_sink, expected_reasoning);
    std::vector<std::string> logged;
    // Only skip messages are compared, so other diagnostics from the driver do not matter.
    for (const auto& e : diags.events())
      if (e.message.starts_with("skipping unparseable")) logged.push_back(e.message);
    EXPECT_EQ(logged, expected_logs);
  }
}

}  // namespace
}  // namespace torvel::client
