/*
 * Drives the shared and Codex server-sent-event stream drivers, over in-memory bodies and over
 * real HTTP against a fake server, and checks what they return. MemoryBody feeds fixed chunks
 * through the ResponsesBody interface, and make_request wires the text and reasoning callbacks
 * into a Captured record. drive_shared and drive_codex run a driver to completion with
 * runtime::block_on. The tables cover event handling, tool-call ids and argument normalising,
 * usage arithmetic, failure and incomplete endings with their retry tiers, cancellation and the
 * line-length cap. They also check that chunk boundaries never change the result.
 */
#include "client/responses/responses_stream.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "client/core/retry.hpp"
#include "diagnostics_capture.hpp"
#include "fake_server.hpp"
#include "runtime/runtime.hpp"

using namespace torvel;
using namespace torvel::client;
using base::Json;
using torvel::testing::DiagnosticsCapture;
using torvel::testing::FakeServer;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// An in-memory body: its chunks, then the end (or an error, or a wait that
// never ends).
class MemoryBody final : public ResponsesBody {
 public:
  // End reports end of stream, and Error fails the next read. Hang sleeps for an hour, so only a
  // timeout, cancellation or the line cap can end the drive in time.
  enum class Then { End, Error, Hang };
  explicit MemoryBody(std::vector<std::string> chunks, Then then = Then::End, bool offer_ready = false)
      : chunks_(chunks.begin(), chunks.end()), then_(then), offer_ready_(offer_ready) {}
  // With offer_ready, buffered chunks are handed out without a wait.
  std::optional<base::Result<std::optional<std::string>>> try_next_chunk() override {
    // An empty optional means nothing is ready, which sends the driver to next_chunk. Without
    // offer_ready this is the answer every time.
    if (!offer_ready_ || chunks_.empty()) return std::nullopt;
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    return base::Result<std::optional<std::string>>(std::move(c));
  }
  // Chunks are served in order, and once they run out the chosen ending applies. After Hang's
  // sleep ends, it returns the same end of stream as End.
  runtime::Task<base::Result<std::optional<std::string>>> next_chunk() override {
    if (!chunks_.empty()) {
      std::string c = std::move(chunks_.front());
      chunks_.pop_front();
      co_return std::optional<std::string>(std::move(c));
    }
    if (then_ == Then::Error) co_return base::fail("connection reset by peer");
    if (then_ == Then::Hang) co_await runtime::sleep_for(1h);
    co_return std::optional<std::string>();
  }

 private:
  std::deque<std::string> chunks_;
  Then then_;
  bool offer_ready_;
};

// Each callback call appends one entry, so the vectors check how deltas are split and not just
// their joined text.
struct Captured {
  std::vector<std::string> text;
  std::vector<std::string> reasoning;
};

// The callbacks hold a reference to seen, which must outlive every use of the returned request.
// The long default timeouts keep the in-memory cases from ever reaching them.
StreamChatRequest make_request(Captured& seen, base::Duration idle = base::Duration{30, 0},
                               base::Duration stall = base::Duration{30, 0}) {
  StreamChatRequest r;
  r.model = "m";
  r.idle_timeout = idle;
  r.stall_timeout = stall;
  r.on_text_delta = [&seen](std::string_view t) { seen.text.emplace_back(t); };
  r.on_reasoning_delta = [&seen](std::string_view t) { seen.reasoning.emplace_back(t); };
  return r;
}

// block_on runs the driver's task to completion and returns its result.
base::Result<ResponsesStreamOutcome> drive_shared(ResponsesBody& body, const StreamChatRequest& request) {
  return runtime::block_on(responses::drive_responses_sse_stream(body, request));
}
base::Result<LlmResponse> drive_codex(ResponsesBody& body, const StreamChatRequest& request) {
  return runtime::block_on(codex::drive_responses_sse_stream(body, request));
}

// Frames one event: the data line, then the blank line that ends it.
std::string data(const std::string& json) { return "data: " + json + "\n\n"; }
// Json(t).dump() quotes and escapes the text, so any string becomes a valid JSON delta value.
std::string delta(const std::string& t) { return data(R"({"type":"response.output_text.delta","delta":)" + Json(t).dump() + "}"); }
std::string item(const std::string& json) { return data(R"({"type":"response.output_item.done","item":)" + json + "}"); }
// The usage text is spliced into the event as raw JSON; the default is an empty object.
std::string completed(const std::string& usage = "{}") {
  return data(R"({"type":"response.completed","response":{"usage":)" + usage + "}}");
}

// Gives no tier for errors that carry no retry marking, such as the budget and code-less failure
// cases below.
std::optional<LlmRetryTier> tier_of(const base::Error& e) { return llm_retry_tier(e); }

}  // namespace

// Each case feeds its whole body as one chunk to the shared driver. It checks the joined content,
// the text callback calls, the response id and the tool-call ids. reasoning_content stays unset
// for this driver in every case.
TEST(ResponsesStreamDriver, EventHandling) {
  struct Case {
    const char* name;
    std::string body;
    std::string content;
    std::vector<std::string> sink;
    std::vector<std::string> tool_ids;  // empty: no tool calls expected
    std::optional<std::string> response_id;
  };
  // Text deltas make the later message item redundant, so Hello is not doubled. Without deltas,
  // each output_text part of an assistant message is emitted and the refusal part is skipped.
  // Tool-call ids prefer call_id, then id, then call_ plus the call's position: the first and
  // fourth calls lack both and become call_0 and call_3. The id from response.completed replaces
  // the one from response.created, and nothing after response.completed is read.
  const Case cases[] = {
      {"deltas win over the message item", delta("Hel") + delta("lo") +
           item(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hello"}]})") + completed(),
       "Hello", {"Hel", "lo"}, {}, std::nullopt},
      {"message item supplies text without deltas",
       item(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hi"},{"type":"refusal"},{"type":"output_text","text":"!"}]})") +
           completed(),
       "Hi!", {"Hi", "!"}, {}, std::nullopt},
      {"non-assistant message ignored",
       item(R"({"type":"message","role":"user","content":[{"type":"output_text","text":"x"}]})") + completed(), "", {}, {},
       std::nullopt},
      {"tool call ids: call_id, then id, then numbered",
       item(R"({"type":"function_call","name":"f","arguments":"{}"})") +
           item(R"({"type":"function_call","id":"fc_1","call_id":"call_A","name":"f","arguments":"{}"})") +
           item(R"({"type":"function_call","id":"fc_2","name":"f","arguments":"{}"})") +
           item(R"({"type":"function_call","name":"g","arguments":"{}"})") + completed(),
       "", {}, {"call_0", "call_A", "fc_2", "call_3"}, std::nullopt},
      {"undecodable items ignored",
       item(R"({"type":"function_call","name":"f"})") + item(R"({"id":"x"})") + item("null") + completed(), "", {}, {},
       std::nullopt},
      {"framing variants", "data:" + R"({"type":"response.output_text.delta","delta":"a"})"s + "\r\n" +
           "event: response.output_text.delta\n: keep-alive\ndata\n" + "data: [DONE]\n" + "retry: 5\n" + delta("b") +
           "data:   " + R"({"type":"response.output_text.delta","delta":"c"})" + "   \n" + "data: {not json\n" +
           R"(data: {"type":"response.output_text.delta","delta":null})" + "\n" + completed(),
       "abc", {"a", "b", "c"}, {}, std::nullopt},
      {"final event without a line feed", delta("x") + R"(data: {"type":"response.completed"})", "x", {"x"}, {},
       std::nullopt},
      {"response id from created, then completed",
       data(R"({"type":"response.created","response":{"id":"resp_1"}})") +
           data(R"({"type":"response.completed","response":{"id":"resp_2"}})"),
       "", {}, {}, "resp_2"},
      {"response id from created only",
       data(R"({"type":"response.created","response":{"id":"resp_1"}})") + data(R"({"type":"response.completed"})"), "",
       {}, {}, "resp_1"},
      {"nothing after completion is read", completed() + delta("late"), "", {}, {}, std::nullopt},
      {"repaired tool arguments", item(R"({"type":"function_call","call_id":"c","name":"f","arguments":"{a: 1,}"})") + completed(),
       "", {}, {"c"}, std::nullopt},
  };
  // In the framing case the driver tolerates data with or without a following space, CRLF endings,
  // event, comment and retry lines, a bare data line, [DONE], surrounding spaces, unparseable JSON
  // and a null delta. Only a, b and c reach the output. A last event without a line feed is still
  // handled at end of stream.
  for (const auto& c : cases) {
    Captured seen;
    auto request = make_request(seen);
    MemoryBody body({c.body});
    auto out = drive_shared(body, request);
    // full_text shows the whole error chain when a case that should succeed fails.
    ASSERT_TRUE(out) << c.name << ": " << out.error().full_text();
    EXPECT_EQ(out->response.content, c.content) << c.name;
    EXPECT_EQ(seen.text, c.sink) << c.name;
    EXPECT_EQ(out->response_id, c.response_id) << c.name;
    EXPECT_FALSE(out->response.reasoning_content) << c.name;
    if (c.tool_ids.empty()) {
      EXPECT_FALSE(out->response.tool_calls) << c.name;
    } else {
      ASSERT_TRUE(out->response.tool_calls) << c.name;
      std::vector<std::string> ids;
      for (const auto& call : *out->response.tool_calls) {
        ids.push_back(call.id);
        EXPECT_EQ(call.type, "function");
      }
      EXPECT_EQ(ids, c.tool_ids) << c.name;
    }
  }
}

// Repaired arguments are re-serialised as compact JSON with sorted keys, so the loose object with
// b then a becomes {"a":"x","b":2}.
TEST(ResponsesStreamDriver, ToolCallArgumentsAreNormalised) {
  Captured seen;
  auto request = make_request(seen);
  MemoryBody body({item(R"({"type":"function_call","call_id":"c","name":"f","arguments":"{b: 2, a: 'x',}"})") + completed()});
  auto out = drive_shared(body, request);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out->response.tool_calls)[0].function.name, "f");
  EXPECT_EQ((*out->response.tool_calls)[0].function.arguments, R"({"a":"x","b":2})");
}

// Reasoning-text and reasoning-summary deltas both reach the reasoning callback in arrival order.
// A reasoning delta event without a delta member calls nothing, and the shared driver never fills
// reasoning_content.
TEST(ResponsesStreamDriver, UsageAndReasoning) {
  Captured seen;
  auto request = make_request(seen);
  MemoryBody body({data(R"({"type":"response.reasoning_text.delta","delta":"think"})") +
                   data(R"({"type":"response.reasoning_summary_text.delta","delta":"sum"})") +
                   data(R"({"type":"response.reasoning_text.delta"})") + delta("ok") +
                   completed(R"({"input_tokens":5,"output_tokens":5})") +
                   ""});
  auto first = drive_shared(body, request);
  ASSERT_TRUE(first);
  EXPECT_EQ(seen.reasoning, (std::vector<std::string>{"think", "sum"}));
  EXPECT_FALSE(first->response.reasoning_content);

  struct Case {
    std::string usage;
    LlmUsage expected;
  };
  // Each expected value is input minus cached and output minus reasoning, each floored at zero,
  // then the reasoning count, then the cached count, then zero. In the first row 100 minus 30
  // gives 70, and 50 minus 80 floors to 0. In the third row 3 minus 5 floors to 0 while output
  // stays 9.
  const Case cases[] = {
      {R"({"input_tokens":100,"output_tokens":50,"input_tokens_details":{"cached_tokens":30},"output_tokens_details":{"reasoning_tokens":80}})",
       {70, 0, 80, 30, 0}},
      {R"({"input_tokens":10})", {10, 0, 0, 0, 0}},
      {R"({"input_tokens":3,"output_tokens":9,"input_tokens_details":{"cached_tokens":5}})", {0, 9, 0, 5, 0}},
  };
  for (const auto& c : cases) {
    Captured s;
    auto r = make_request(s);
    // A later usage replaces an earlier one.
    MemoryBody b({data(R"({"type":"response.incomplete","response":{"usage":{"input_tokens":999},"incomplete_details":{"reason":"content_filter"}}})") +
                  completed(c.usage)});
    auto out = drive_shared(b, r);
    ASSERT_TRUE(out) << c.usage;
    EXPECT_EQ(out->response.usage, c.expected) << c.usage;
    // The earlier incomplete event is still reported even though the stream then completes.
    EXPECT_TRUE(out->incomplete_seen);
  }
}

// Failure rows check the display text, the retry tier and the two error predicates; success rows
// check the truncated content. Where a row names a warning, it must be logged exactly once, at
// Warning.
TEST(ResponsesStreamDriver, FailuresAndIncompleteEndings) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string text;  // content on success, display text on failure
    std::optional<LlmRetryTier> tier;
    bool budget = false;
    bool incomplete_marker = false;
    const char* warning = nullptr;
  };
  // A failed response becomes an error whose tier depends on its code: rate_limit_exceeded gives
  // GatewayTransient, and a missing code gives no tier, with the text falling back to unknown. A
  // max_output_tokens stop after text returns the partial text with a warning. After only
  // whitespace, the same stop fails as budget exhausted with no tier. Other incomplete endings, a
  // missing completion and truncated tool arguments all fail as an incomplete stream at the Fast
  // tier.
  const Case cases[] = {
      {"failed with a transient code",
       data(R"({"type":"response.failed","response":{"error":{"code":"rate_limit_exceeded","message":"slow down"}}})"), false,
       "Responses stream failed: rate_limit_exceeded: slow down", LlmRetryTier::GatewayTransient},
      {"failed without an error object", data(R"({"type":"response.failed","response":{}})"), false,
       "Responses stream failed: unknown error", std::nullopt},
      {"failed with only a message", data(R"({"type":"response.failed","response":{"error":{"message":"bad"}}})"), false,
       "Responses stream failed: unknown: bad", std::nullopt},
      {"budget hit after text returns it", delta("partial") +
           data(R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})"),
       true, "partial", std::nullopt, false, false,
       "Responses stream became incomplete after emitting output; returning truncated content"},
      {"budget hit with nothing", delta("  ") +
           data(R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})"),
       false, "model exhausted its output token budget before emitting any text or tool calls; not retrying (the same request would hit the same cap)",
       std::nullopt, true},
      {"other incomplete reason, then the end", delta("x") +
           data(R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"content_filter"}}})"),
       false, "Responses SSE stream ended before completion marker response.completed", LlmRetryTier::Fast, false, true,
       "Responses stream ended with incomplete response"},
      {"incomplete without body", data(R"({"type":"response.incomplete"})"), false,
       "Responses SSE stream ended before completion marker response.completed", LlmRetryTier::Fast, false, true,
       "Responses stream ended with incomplete response without body"},
      {"no completion at all", delta("x"), false, "Responses SSE stream ended before completion marker response.completed",
       LlmRetryTier::Fast, false, true},
      {"truncated tool arguments",
       item(R"({"type":"function_call","call_id":"c","name":"lookup","arguments":"{\"q\": \"ab"})") + completed(), false,
       "incomplete tool-call arguments for lookup", LlmRetryTier::Fast, false, true},
  };
  for (const auto& c : cases) {
    Captured seen;
    auto request = make_request(seen);
    MemoryBody body({c.body});
    DiagnosticsCapture diags;
    auto out = drive_shared(body, request);
    ASSERT_EQ(out.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(out->response.content, c.text) << c.name;
    } else {
      EXPECT_EQ(out.error().display(), c.text) << c.name;
      EXPECT_EQ(tier_of(out.error()), c.tier) << c.name;
      EXPECT_EQ(is_output_budget_exhausted_error(out.error()), c.budget) << c.name;
      EXPECT_EQ(is_incomplete_stream_error(out.error()), c.incomplete_marker) << c.name;
    }
    if (c.warning) {
      auto w = diags.with_message(c.warning);
      ASSERT_EQ(w.size(), 1u) << c.name;
      EXPECT_EQ(w[0].level, base::Level::Warning);
    }
  }
  // The reason is a structured field of the incomplete warnings.
  Captured seen;
  auto request = make_request(seen);
  // An incomplete event with an empty response, followed by a completion, succeeds; the warning's
  // reason field then reads unknown.
  MemoryBody body({data(R"({"type":"response.incomplete","response":{}})") + completed()});
  DiagnosticsCapture diags;
  ASSERT_TRUE(drive_shared(body, request));
  auto w = diags.with_message("Responses stream ended with incomplete response");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(*w[0].field("reason"), "unknown");
}

// Runs one stream through both drivers. Codex keeps only the last reasoning item (rs_2, with its
// encrypted content and content), logs the replacement, and logs the skipped broken line at Debug.
// The completion carries a numeric id, which the Codex decoder ignores but the shared decoder
// rejects. The shared driver therefore never sees a completion and fails without logging anything.
TEST(ResponsesStreamDriver, CodexVariantKeepsReasoningAndLogs) {
  const std::string reasoning1 = item(R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"a"}]})");
  const std::string reasoning2 = item(R"({"type":"reasoning","id":"rs_2","encrypted_content":"enc","content":[1]})");
  const std::string stream = reasoning1 + "data: {broken\n" + reasoning2 + delta("done") +
                             data(R"({"type":"response.completed","response":{"id":7}})");
  {
    Captured seen;
    auto request = make_request(seen);
    MemoryBody body({stream});
    DiagnosticsCapture diags;
    auto out = drive_codex(body, request);
    ASSERT_TRUE(out) << out.error().full_text();
    ASSERT_TRUE(out->codex_reasoning);
    EXPECT_EQ(out->codex_reasoning->id, "rs_2");
    EXPECT_EQ(out->codex_reasoning->encrypted_content, "enc");
    EXPECT_EQ(out->codex_reasoning->content, std::vector<Json>{Json(1)});
    EXPECT_EQ(diags.with_message("Codex response emitted more than one reasoning item; keeping only the latest one for replay").size(), 1u);
    auto skipped = diags.with_message("skipping unparseable Responses SSE chunk: {broken");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].level, base::Level::Debug);
  }
  {
    // The shared driver ignores reasoning items, logs nothing, and rejects the numeric id.
    Captured seen;
    auto request = make_request(seen);
    MemoryBody body({stream});
    DiagnosticsCapture diags;
    auto out = drive_shared(body, request);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "Responses SSE stream ended before completion marker response.completed");
    EXPECT_TRUE(diags.events().empty());
  }
  // The Codex driver's incomplete-stream error names Codex in its text.
  Captured seen;
  auto request = make_request(seen);
  MemoryBody body({delta("x")});
  auto out = drive_codex(body, request);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Codex Responses SSE stream ended before completion marker response.completed");
}

// The text callback cancels on the first delta and the body then hangs, so only cancellation can
// end the drive. Both drivers return the text so far and drop the tool call already seen; only
// Codex logs the cancellation.
TEST(ResponsesStreamDriver, CancellationReturnsTheTextSoFarWithoutToolCalls) {
  for (bool codex : {false, true}) {
    Captured seen;
    auto request = make_request(seen);
    request.on_text_delta = [&seen, token = request.cancel_token](std::string_view t) {
      seen.text.emplace_back(t);
      token.cancel();
    };
    MemoryBody body({item(R"({"type":"function_call","call_id":"c","name":"f","arguments":"{}"})") + delta("Hel")},
                    MemoryBody::Then::Hang);
    DiagnosticsCapture diags;
    if (codex) {
      auto out = drive_codex(body, request);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->content, "Hel");
      EXPECT_FALSE(out->tool_calls);
      EXPECT_EQ(diags.with_message("Codex streaming cancelled by client").size(), 1u);
    } else {
      auto out = drive_shared(body, request);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->response.content, "Hel");
      EXPECT_FALSE(out->response.tool_calls);
      EXPECT_TRUE(diags.events().empty());
    }
  }
}

// A failed read becomes a Fast-tier error whose display text is the short message. The retryable
// marking is added as a layer: it shows in full_text, but find_cause does not find it.
TEST(ResponsesStreamDriver, ReadErrorsAndOverlongLines) {
  Captured seen;
  auto request = make_request(seen);
  MemoryBody broken({delta("a")}, MemoryBody::Then::Error);
  auto out = drive_shared(broken, request);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Responses stream read error");
  EXPECT_EQ(out.error().full_text(),
            "Responses stream read error: retryable LLM error (Fast): Responses stream read error: connection reset by peer");
  EXPECT_EQ(tier_of(out.error()), LlmRetryTier::Fast);
  EXPECT_EQ(out.error().find_cause<RetryableLlmError>(), nullptr) << "attached as a layer, not a cause";

  // A line that never ends stops growing at the limit.
  std::vector<std::string> chunks(65, std::string(std::size_t{1} << 20, 'x'));
  // 65 chunks of 1 MiB plus the data prefix pass 67108864 bytes (64 MiB) before any line feed.
  // Hang makes sure the error comes from the cap and not from the end of the body.
  chunks.front() = "data: " + chunks.front();
  MemoryBody endless(std::move(chunks), MemoryBody::Then::Hang);
  auto capped = drive_codex(endless, request);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().display(), "Codex stream read error");
  EXPECT_EQ(capped.error().full_text(),
            "Codex stream read error: retryable LLM error (Fast): Codex stream read error: server-sent event line exceeds "
            "67108864 bytes without a line feed");
  EXPECT_EQ(tier_of(capped.error()), LlmRetryTier::Fast);
}

TEST(ResponsesStreamDriver, OverlongLineFailsAlikeForEveryChunking) {
  // The events before the long line are handled; the line fails before its
  // line feed arrives and wherever the chunks end.
  const std::string body = delta("a") + "data: " + std::string(std::size_t{64} << 20, 'x') + "x\n" + delta("b") +
                           completed();
  std::vector<std::string> mib, random;
  // Fixed slices of 1 MiB each, the last one shorter.
  for (std::size_t at = 0; at < body.size(); at += 1 << 20) mib.push_back(body.substr(at, 1 << 20));
  // The fixed seed keeps the random slicing, 1 byte to 3 MiB per chunk, the same on every run.
  std::mt19937 rng(11);
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 3 << 20)(rng);
    random.push_back(body.substr(at, n));
    at += n;
  }
  const std::vector<std::pair<const char*, std::vector<std::string>>> chunkings = {
      {"whole", {body}}, {"1 MiB chunks", mib}, {"random chunks", random}};
  for (const auto& [name, chunks] : chunkings) {
    for (bool codex : {false, true}) {
      Captured seen;
      auto request = make_request(seen);
      MemoryBody stream(chunks, MemoryBody::Then::Hang);
      std::optional<base::Error> failed;
      if (codex) {
        auto out = drive_codex(stream, request);
        ASSERT_FALSE(out) << name;
        failed = out.error();
      } else {
        auto out = drive_shared(stream, request);
        ASSERT_FALSE(out) << name;
        failed = out.error();
      }
      const base::Error& error = *failed;
      const std::string read_error = codex ? "Codex stream read error" : "Responses stream read error";
      // Only a, from before the long line, reaches the callback, in every chunking and for both
      // variants.
      EXPECT_EQ(seen.text, std::vector<std::string>{"a"}) << name;
      EXPECT_EQ(error.full_text(), read_error + ": retryable LLM error (Fast): " + read_error +
                                       ": server-sent event line exceeds 67108864 bytes without a line feed")
          << name;
      EXPECT_EQ(tier_of(error), LlmRetryTier::Fast) << name;
    }
  }
}

// The same bytes give the same result however they are split into chunks.
class ResponsesStreamSplits : public ::testing::TestWithParam<int> {};

// Chunks are the whole stream, one byte each, or random slices of 1 to 40 bytes seeded by the
// parameter. Multi-byte UTF-8 characters, CRLF pairs and event boundaries therefore get split in
// many places.
TEST_P(ResponsesStreamSplits, SameResultForAnyChunking) {
  const std::string stream =
      ": hello\n" + data(R"({"type":"response.created","response":{"id":"resp_7"}})") +
      "event: response.output_text.delta\r\n" + delta("Grüße, ") + delta("wörld 🌍") +
      data(R"({"type":"response.reasoning_text.delta","delta":"hmm"})") +
      item(R"({"type":"function_call","name":"f","arguments":"{city: 'Zürich',}"})") +
      item(R"({"type":"function_call","call_id":"c2","name":"g","arguments":"{}"})") +
      completed(R"({"input_tokens":12,"output_tokens":7,"output_tokens_details":{"reasoning_tokens":2}})");
  std::vector<std::string> chunks;
  const int mode = GetParam();
  if (mode == 0) {
    chunks = {stream};
  } else if (mode == 1) {
    for (char c : stream) chunks.emplace_back(1, c);
  } else {
    std::mt19937 rng(static_cast<unsigned>(mode));
    for (std::size_t i = 0; i < stream.size();) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
      chunks.push_back(stream.substr(i, n));
      i += n;
    }
  }
  // With offer_ready the chunks come through try_next_chunk without a wait; both reading paths
  // must give the same result.
  for (bool offer_ready : {false, true}) {
  Captured seen;
  auto request = make_request(seen);
  MemoryBody body(chunks, MemoryBody::Then::End, offer_ready);
  auto out = drive_shared(body, request);
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(out->response.content, "Grüße, wörld 🌍");
  EXPECT_EQ(seen.text, (std::vector<std::string>{"Grüße, ", "wörld 🌍"}));
  EXPECT_EQ(seen.reasoning, std::vector<std::string>{"hmm"});
  EXPECT_EQ(out->response_id, "resp_7");
  // The usage traces as 12 input, 7 output minus 2 reasoning giving 5, then 2 reasoning, and 0
  // cached since none was given.
  EXPECT_EQ(out->response.usage, (LlmUsage{12, 5, 2, 0, 0}));
  ASSERT_TRUE(out->response.tool_calls);
  ASSERT_EQ(out->response.tool_calls->size(), 2u);
  // The first call has neither call_id nor id, so it is numbered call_0; its rewritten arguments
  // keep Zürich as raw UTF-8.
  EXPECT_EQ((*out->response.tool_calls)[0].id, "call_0");
  EXPECT_EQ((*out->response.tool_calls)[0].function.arguments, R"({"city":"Zürich"})");
  EXPECT_EQ((*out->response.tool_calls)[1].id, "c2");
  }
}

// 0: whole, 1: one byte at a time, others: random splits seeded by the value.
INSTANTIATE_TEST_SUITE_P(Chunkings, ResponsesStreamSplits, ::testing::Values(0, 1, 2, 3, 4, 5));

// ---- Over real HTTP against the fake server ----

namespace {

// Builds a default HTTP client, sends a GET to the fake server's responses path and drives the
// shared driver over the streamed body. A client-build or send failure is returned as is.
base::Result<ResponsesStreamOutcome> drive_over_http(FakeServer& server, const StreamChatRequest& request) {
  auto run = [&]() -> runtime::Task<base::Result<ResponsesStreamOutcome>> {
    auto client = net::HttpClient::build({});
    if (!client) co_return base::fail(client.error());
    auto sending = client->send(net::Request::get(server.url("/v1/responses")));
    auto response = co_await std::move(sending);
    if (!response) co_return base::fail(response.error());
    HttpResponsesBody body(std::move(*response));
    auto driving = responses::drive_responses_sse_stream(body, request);
    co_return co_await std::move(driving);
  };
  return runtime::block_on(run());
}

// Describes a fake-server reply: an event-stream response at /v1/responses made of the given
// chunks. With chunked false the body is sent without chunked transfer.
Json sse(std::vector<Json> chunks, bool chunked = true) {
  return Json{{"path", "/v1/responses"},
              {"headers", {{"Content-Type", "text/event-stream"}}},
              {"chunked", chunked},
              {"chunks", std::move(chunks)}};
}

}  // namespace

// Both timeouts are one second. Keep-alive comments arriving 400 ms apart are not progress, so the
// first-token timer still fires, and neither is a partial line without its line feed. Silence
// after a first event trips the stall timer instead. A reset gives a read error. Invalid UTF-8
// inside a string value becomes U+FFFD (EF BF BD), while outside strings it makes the event
// unparseable, so no completion is seen. A non-chunked body whose last event lacks a line feed
// still completes.
TEST(ResponsesStreamOverHttp, TimersAndBrokenStreams) {
  using base::Duration;
  const Duration one_second{1, 0};
  struct Case {
    const char* name;
    Json script;
    std::string error;  // display text; empty means success
    std::optional<LlmRetryTier> tier;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"keep-alive comments are not progress",
       sse({Json{{"data", ": ping\n\n"}, {"repeat", 1}},
            Json{{"data", ": ping\n\n"}, {"delay_ms", 400}}, Json{{"data", ": ping\n\n"}, {"delay_ms", 400}},
            Json{{"data", ": ping\n\n"}, {"delay_ms", 400}}, Json{{"data", ": ping\n\n"}, {"delay_ms", 400}},
            Json{{"silence", true}}}),
       "Responses stream made no first token for 1s; aborting", LlmRetryTier::Fast, ""},
      {"silence after the first event is a stall",
       sse({data(R"({"type":"response.created","response":{"id":"r"}})"), Json{{"silence", true}}}),
       "Responses stream stalled mid-stream for 1s; aborting", LlmRetryTier::Fast, ""},
      {"a line feed that never comes",
       sse({"data: " R"({"type":"response.output_text.delta","delta":"x"})", Json{{"silence", true}}}),
       "Responses stream made no first token for 1s; aborting", LlmRetryTier::Fast, ""},
      {"reset mid-event", sse({delta("a"), R"(data: {"type":"response.out)", Json{{"reset", true}}}),
       "Responses stream read error", LlmRetryTier::Fast, ""},
      {"invalid UTF-8 is replaced",
       sse({Json{{"data_b64", "ZGF0YTogeyJ0eXBlIjoicmVzcG9uc2Uub3V0cHV0X3RleHQuZGVsdGEiLCJkZWx0YSI6ImH/YiJ9Cg=="}},
            completed()}),
       "", std::nullopt, "a\xEF\xBF\xBD" "b"},
      {"invalid UTF-8 outside strings makes the event unparseable",
       sse({Json{{"data_b64", "ZGF0YTog/3sidHlwZSI6InJlc3BvbnNlLmNvbXBsZXRlZCJ9Cg=="}}}),
       "Responses SSE stream ended before completion marker response.completed", LlmRetryTier::Fast, ""},
      {"end without a line feed still completes",
       sse({delta("ok"), R"(data: {"type":"response.completed"})"}, false), "", std::nullopt, "ok"},
  };
  FakeServer server;
  for (const auto& c : cases) {
    server.reset();
    server.script(c.script);
    Captured seen;
    auto request = make_request(seen, one_second, one_second);
    // Timed so that each case must end near its one-second deadline rather than wait out the fake
    // server's silence.
    const auto started = std::chrono::steady_clock::now();
    auto out = drive_over_http(server, request);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().full_text();
      EXPECT_EQ(out->response.content, c.content) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().display(), c.error) << c.name;
      EXPECT_EQ(tier_of(out.error()), c.tier) << c.name;
    }
    EXPECT_LT(took, 3s) << c.name << " must end near its deadline";
  }
}
