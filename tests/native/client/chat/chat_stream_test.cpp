/*
 * Tests the chat completions stream reader at two levels: ChatStreamState fed raw SSE text
 * directly, and OpenAiClient streaming over loopback HTTP from a scripted FakeServer. run_state
 * drives one ChatStreamState through feed, end_of_body and then finish, or partial when no [DONE]
 * arrives, and packs the sinks, response and error into an Outcome so that different splits of one
 * body can be compared for equality. The HTTP tests script the server's status, chunks, delays,
 * silences and resets, then check the request that was sent, the assembled LlmResponse, and the
 * error's display text and retry tier. DiagnosticsCapture collects logged diagnostics so tests can
 * count specific messages.
 */
#include "client/chat/openai_client.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "diagnostics_capture.hpp"
#include "client/core/retry.hpp"
#include "fake_server.hpp"
#include "runtime/runtime.hpp"

namespace torvel::client {
namespace {

using base::Json;
using torvel::testing::DiagnosticsCapture;
using torvel::testing::FakeServer;

// Wraps a JSON payload as one SSE data event with the "data: " prefix and a blank-line terminator,
// e.g. data("{}") gives "data: {}\n\n".
std::string data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// What a stream produced, sinks included, for comparing feeds.
struct Outcome {
  // Everything the text sink received, concatenated in arrival order; it must match the final
  // content when sinking and assembly agree.
  std::string text_sink;
  std::string reasoning_sink;
  // Set on success, and also in the no-[DONE] case, where it holds the partial response.
  std::optional<LlmResponse> response;
  // full_text of the first failure, or the literal "no [DONE]" when the body ended without the
  // marker.
  std::optional<std::string> error;

  // Compares the sinks, the error, and the response's content, reasoning, usage and each tool
  // call's id, name and arguments; tool-call type and any other response fields are not compared.
  bool operator==(const Outcome& o) const {
    // Two absent lists are equal, presence must agree, and present lists must match in length and
    // element by element.
    auto same_calls = [](const auto& a, const auto& b) {
      if (a.has_value() != b.has_value()) return false;
      if (!a) return true;
      if (a->size() != b->size()) return false;
      for (std::size_t i = 0; i < a->size(); ++i)
        if ((*a)[i].id != (*b)[i].id || (*a)[i].function.name != (*b)[i].function.name ||
            (*a)[i].function.arguments != (*b)[i].function.arguments)
          return false;
      return true;
    };
    if (text_sink != o.text_sink || reasoning_sink != o.reasoning_sink || error != o.error) return false;
    if (response.has_value() != o.response.has_value()) return false;
    // Both responses are absent here, and everything else already matched.
    if (!response) return true;
    return response->content == o.response->content && response->reasoning_content == o.response->reasoning_content &&
           response->usage == o.response->usage && same_calls(response->tool_calls, o.response->tool_calls);
  }
};

// Feeds the stream in the given pieces, then ends the body.
Outcome run_state(const std::vector<std::string_view>& pieces) {
  Outcome out;
  ChatStreamState::Sink text = [&](std::string_view s) { out.text_sink += s; };
  ChatStreamState::Sink reasoning = [&](std::string_view s) { out.reasoning_sink += s; };
  // The sinks are passed by pointer and are locals of this function, so they outlive the state.
  ChatStreamState state(&text, &reasoning);
  bool done = false;
  for (auto piece : pieces) {
    auto fed = state.feed(piece);
    // The first failing feed ends the run with only the error recorded, and the remaining pieces
    // are never fed.
    if (!fed) {
      out.error = fed.error().full_text();
      return out;
    }
    // Feeding stops at [DONE], so any later pieces, such as the "after done" chunk in kRichStream,
    // never reach the state.
    if ((done = fed->done)) break;
  }
  // end_of_body handles a final line with no line feed, as in the "done without line feed" case
  // below.
  if (!done) done = state.end_of_body().done;
  if (!done) {
    out.error = "no [DONE]";
    // The partial response is kept so tests can still check what content arrived.
    out.response = state.partial();
    return out;
  }
  // finish applies the finishing rules, such as finish_reason=length and validation of tool-call
  // arguments, and may still fail.
  auto r = state.finish();
  if (r)
    out.response = std::move(*r);
  else
    out.error = r.error().full_text();
  return out;
}

// Baseline feed: the whole body as a single piece.
Outcome run_whole(std::string_view body) { return run_state({body}); }

// Exercises a comment line, event and id lines, reasoning under both field names with
// reasoning_content preferred, a "data:" line with no space that is not applied, a line that is
// not JSON, an invalid byte with CRLF endings, tool-call fragments out of index order with
// malformed arguments, two usage reports, a padded finish reason, and content after [DONE] that
// must be ignored.
const std::string kRichStream =
    ": keep-alive\n\n"
    "event: message\nid: 7\n" +
    data(R"({"choices":[{"delta":{"role":"assistant","reasoning":"think "}}]})") +
    data(R"({"choices":[{"delta":{"reasoning_content":"hard","reasoning":"ignored"}}]})") +
    "data:" + R"({"choices":[{"delta":{"content":"NOT SENT"}}]})" + "\n\n" +
    data(R"({"choices":[{"delta":{"content":"Hé"}}]})") + "data: not json\n\n" +
    "data: {\"choices\":[{\"delta\":{\"content\":\"\xff!\"}}]}\r\n\r\n" +
    data(R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"c3","function":{"name":"later","arguments":"{\"b\":"}}]}}]})") +
    data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"first","arguments":"{'a': 1,}"}}]}}]})") +
    data(R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"arguments":"2}"}}]}}]})") +
    data(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":5}})") +
    data(R"({"choices":[{"delta":{},"finish_reason":" tool_calls "}],"usage":{"prompt_tokens":100,"completion_tokens":50,)"
         R"("prompt_tokens_details":{"cached_tokens":30},"completion_tokens_details":{"reasoning_tokens":20}}})") +
    "data: [DONE]\n\n" + data(R"({"choices":[{"delta":{"content":"after done"}}]})");

TEST(ChatStreamState, RichStreamAssemblesEverything) {
  DiagnosticsCapture diagnostics;
  Outcome out = run_whole(kRichStream);
  ASSERT_FALSE(out.error) << *out.error;
  const LlmResponse& r = *out.response;
  // The invalid 0xff byte comes out as the UTF-8 replacement character between "Hé" and "!".
  EXPECT_EQ(r.content, "Hé\xef\xbf\xbd!");
  // The sink received the same replaced bytes, so replacement happens before text is sunk.
  EXPECT_EQ(out.text_sink, r.content);
  EXPECT_EQ(r.reasoning_content, "think hard");
  EXPECT_EQ(out.reasoning_sink, "think hard");
  ASSERT_TRUE(r.tool_calls);
  ASSERT_EQ(r.tool_calls->size(), 2u);
  EXPECT_EQ((*r.tool_calls)[0].id, "c1");
  EXPECT_EQ((*r.tool_calls)[0].type, "function");
  EXPECT_EQ((*r.tool_calls)[0].function.name, "first");
  // Single-quoted arguments with a trailing comma are rewritten as compact JSON, and the repair is
  // logged exactly once.
  EXPECT_EQ((*r.tool_calls)[0].function.arguments, R"({"a":1})") << "repaired";
  EXPECT_EQ((*r.tool_calls)[1].function.name, "later");
  // Calls come out ordered by index, 1 before 3, and index 3's argument fragments are joined in
  // arrival order.
  EXPECT_EQ((*r.tool_calls)[1].function.arguments, R"({"b":2})") << "fragments joined";
  // The final report replaces the earlier 5/5 one; the expected fields are derived from its 100
  // prompt, 50 completion, 30 cached and 20 reasoning tokens.
  EXPECT_EQ(r.usage, (LlmUsage{70, 30, 20, 30, 0})) << "the last usage report wins";
  EXPECT_EQ(diagnostics.with_message("repaired malformed streamed tool-call arguments").size(), 1u);
  // Only the "not json" line is logged as skipped, and the message carries the parser's error
  // position.
  auto skipped = diagnostics.with_message("skipping unparseable SSE chunk: expected ident at line 1 column 2");
  EXPECT_EQ(skipped.size(), 1u);
}

// Chunk boundaries must not change the outcome, even when they fall inside a multibyte character,
// a CRLF pair or the [DONE] line.
TEST(ChatStreamState, EverySplitOfTheBodyGivesTheSameOutcome) {
  const Outcome whole = run_whole(kRichStream);
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < kRichStream.size(); ++i) bytes.push_back(std::string_view(kRichStream).substr(i, 1));
  EXPECT_TRUE(run_state(bytes) == whole) << "one byte at a time";

  // A fixed seed keeps the random splits reproducible from run to run.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < kRichStream.size();) {
      // Piece lengths run from 1 to 40; the last piece may be shorter because substr clamps at the
      // end of the body.
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
      pieces.push_back(std::string_view(kRichStream).substr(at, n));
      at += n;
    }
    ASSERT_TRUE(run_state(pieces) == whole) << "round " << round;
  }
}

// progress is true only for a parsed chunk carrying content, reasoning or usage, even an empty
// string; comments, event lines, "data:" with no space, null values, a bare finish reason, wrong
// types and non-object payloads do not count.
TEST(ChatStreamState, WhichLinesCountAsProgress) {
  struct Case {
    const char* name;
    std::string line;
    bool progress;
  };
  const std::vector<Case> cases = {
      {"comment", ": ping\n", false},
      {"blank", "\n", false},
      {"event line", "event: delta\n", false},
      {"data without space", R"(data:{"choices":[{"delta":{"content":"x"}}]})" "\n", false},
      {"empty content", data(R"({"choices":[{"delta":{"content":""}}]})"), true},
      {"null content", data(R"({"choices":[{"delta":{"content":null}}]})"), false},
      {"empty reasoning", data(R"({"choices":[{"delta":{"reasoning_content":""}}]})"), true},
      {"empty tool-call list", data(R"({"choices":[{"delta":{"tool_calls":[]}}]})"), false},
      {"usage alone", data(R"({"usage":{"prompt_tokens":1}})"), true},
      {"choice usage", data(R"({"choices":[{"delta":{},"usage":{"prompt_tokens":1}}]})"), true},
      {"finish reason alone", data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"), false},
      {"no delta", data(R"({"choices":[{"finish_reason":"stop"}]})"), false},
      {"tool call without index", data(R"({"choices":[{"delta":{"tool_calls":[{"id":"x"}]}}]})"), false},
      {"wrong type", data(R"({"choices":[{"delta":{"content":5}}]})"), false},
      {"array payload", "data: []\n", false},
  };
  for (const auto& c : cases) {
    // Null sinks are accepted, even for chunks with empty content; only the Fed flags are checked
    // here.
    ChatStreamState state(nullptr, nullptr);
    auto fed = state.feed(c.line);
    ASSERT_TRUE(fed) << c.name;
    EXPECT_EQ(fed->progress, c.progress) << c.name;
    // None of these lines is [DONE], so done must stay false.
    EXPECT_FALSE(fed->done) << c.name;
  }
}

TEST(ChatStreamState, FinishingRules) {
  const std::string done = "data: [DONE]\n";
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: succeeds
    std::string content;
  };
  // A length finish with no text fails as not retryable, and whitespace-only text counts as none;
  // a later blank finish reason does not overwrite an earlier one; truncated tool arguments fail
  // at finish; [DONE] is still found without a line feed or with padding.
  const std::vector<Case> cases = {
      {"length with nothing", data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})") + done,
       "model exhausted its output token budget before emitting any text or tool calls; not retrying (the same request "
       "would hit the same cap)",
       ""},
      {"length with white space", data(R"({"choices":[{"delta":{"content":" \n"},"finish_reason":"length"}]})") + done,
       "model exhausted its output token budget", ""},
      {"length with text", data(R"({"choices":[{"delta":{"content":"partial"},"finish_reason":"length"}]})") + done, "",
       "partial"},
      {"later empty reason keeps the earlier",
       data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})") +
           data(R"({"choices":[{"delta":{},"finish_reason":"  "}]})") + done,
       "model exhausted its output token budget", ""},
      {"truncated tool arguments",
       data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"lookup","arguments":"{\"q\": \"ab"}}]}}]})") +
           done,
       "incomplete tool-call arguments for lookup: chat completions SSE stream ended before completion marker complete "
       "tool-call arguments",
       ""},
      {"done without line feed", data(R"({"choices":[{"delta":{"content":"ok"}}]})") + "data: [DONE]", "", "ok"},
      {"done with padding", data(R"({"choices":[{"delta":{"content":"ok"}}]})") + "data:   [DONE]  \r\n", "", "ok"},
      {"no done", data(R"({"choices":[{"delta":{"content":"ok"}}]})"), "no [DONE]", "ok"},
  };
  for (const auto& c : cases) {
    Outcome out = run_whole(c.body);
    if (c.error.empty()) {
      ASSERT_FALSE(out.error) << c.name << ": " << *out.error;
    } else {
      ASSERT_TRUE(out.error) << c.name;
      // Errors are compared by prefix, so long messages can be pinned by their opening words.
      EXPECT_EQ(out.error->substr(0, c.error.size()), c.error) << c.name;
    }
    // Content is checked whenever a response exists, including the partial one from the no-[DONE]
    // case.
    if (out.response) EXPECT_EQ(out.response->content, c.content) << c.name;
  }
}

// A length finish after text, or after tool calls, still succeeds but logs its own warning, and
// each warning appears exactly once.
TEST(ChatStreamState, LengthFinishWithTextOrToolsWarns) {
  DiagnosticsCapture diagnostics;
  run_whole(data(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})") + "data: [DONE]\n");
  run_whole(data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":"{}"}}]},"finish_reason":"length"}]})") +
            "data: [DONE]\n");
  EXPECT_EQ(
      diagnostics
          .with_message("chat completions stream ended with finish_reason=length after emitting text; returning truncated content")
          .size(),
      1u);
  EXPECT_EQ(diagnostics
                .with_message("chat completions stream ended with finish_reason=length after emitting tool calls; "
                              "returning truncated content")
                .size(),
            1u);
}

TEST(ChatStreamState, OverlongLineIsARetryableReadError) {
  ChatStreamState state(nullptr, nullptr);
  // A 1 MiB block with no line feed, so every feed extends the same unfinished line.
  const std::string block(1 << 20, 'x');
  Result<ChatStreamState::Fed> fed = ChatStreamState::Fed{};
  std::size_t fed_bytes = 0;
  // The byte guard ends the loop even if feeding never fails.
  while (fed && fed_bytes <= MAX_SSE_LINE_BYTES) {
    fed = state.feed(block);
    fed_bytes += block.size();
  }
  ASSERT_FALSE(fed);
  // The feeds that bring the line to exactly MAX_SSE_LINE_BYTES succeed, and the next block fails
  // at once, without waiting for a line feed.
  EXPECT_EQ(fed_bytes, MAX_SSE_LINE_BYTES + block.size()) << "fails as soon as the line is too long";
  // An overlong line is classified as a retryable read error on the Fast tier.
  EXPECT_EQ(llm_retry_tier(fed.error()), LlmRetryTier::Fast);
  EXPECT_EQ(fed.error().display(), "stream read error");
}

TEST(ChatStreamState, OverlongLineFailsAlikeForEveryFeed) {
  // Lines before the long one are handled; the failure does not wait for
  // its line feed, nor depend on where the blocks end.
  const std::string body = data(R"({"choices":[{"delta":{"content":"a"}}]})") + "data: " +
                           std::string(MAX_SSE_LINE_BYTES, 'x') + "\n" +
                           data(R"({"choices":[{"delta":{"content":"b"}}]})") + "data: [DONE]\n";
  // Splits the body into fixed-size blocks, with the last one possibly shorter.
  auto pieces_of = [&](std::size_t size) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < body.size(); at += size) pieces.push_back(std::string_view(body).substr(at, size));
    return pieces;
  };
  std::mt19937 rng(7);
  std::vector<std::string_view> random;
  for (std::size_t at = 0; at < body.size();) {
    // Random pieces of up to 3 MiB, so some pieces hold the whole long line and its neighbours.
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 3 << 20)(rng);
    random.push_back(std::string_view(body).substr(at, n));
    at += n;
  }
  const std::vector<std::pair<const char*, std::vector<std::string_view>>> feeds = {
      {"whole", {body}}, {"1 MiB blocks", pieces_of(1 << 20)}, {"16 KiB blocks", pieces_of(16 << 10)}, {"random", random}};
  for (const auto& [name, pieces] : feeds) {
    Outcome out = run_state(pieces);
    // "a" reached the sink before the long line, and "b", which comes after it, never does.
    EXPECT_EQ(out.text_sink, "a") << name;
    ASSERT_TRUE(out.error) << name;
    // The full text repeats the read error inside its retry classification, followed by the cause.
    EXPECT_EQ(*out.error,
              "stream read error: retryable LLM error (Fast): stream read error: server-sent event line exceeds 67108864 "
              "bytes without a line feed")
        << name;
  }
}

// Fragments carry index, id and function; ids and names replace earlier values for the same index,
// arguments are appended, and output is ordered by index with type defaulting to "function".
TEST(ToolCallAccumulator, MergesFragmentsByIndexInOrder) {
  ToolCallAccumulator acc;
  acc.push({3, "c3", ChunkFunctionCall{"three", "{\"a\""}});
  // An index that only ever gets an empty fragment still yields a call, with an empty id, name and
  // arguments.
  acc.push({1, std::nullopt, std::nullopt});
  acc.push({3, std::nullopt, ChunkFunctionCall{std::nullopt, ":1}"}});
  acc.push({3, "c3b", ChunkFunctionCall{"renamed", std::nullopt}});
  auto calls = std::move(acc).into_tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "");
  EXPECT_EQ(calls[0].function.name, "");
  EXPECT_EQ(calls[0].function.arguments, "");
  EXPECT_EQ(calls[1].id, "c3b");
  EXPECT_EQ(calls[1].type, "function");
  EXPECT_EQ(calls[1].function.name, "renamed");
  EXPECT_EQ(calls[1].function.arguments, "{\"a\":1}");
}

// Valid JSON is kept verbatim, padding included; fenced relaxed JSON is repaired into compact
// JSON; two documents and empty text are left unchanged and logged as unrepaired; JSON that is cut
// short fails the whole call.
TEST(NormalizeStreamToolCalls, KeepsRepairsOrFails) {
  DiagnosticsCapture diagnostics;
  std::vector<ToolCall> calls = {{"a", "function", {"valid", R"( {"x": 1} )"}},
                                 {"b", "function", {"fenced", "```json\n{y: 'z'}\n```"}},
                                 {"c", "function", {"broken", "{} {}"}},
                                 {"d", "function", {"empty", ""}}};
  auto out = normalize_stream_tool_calls(calls, CHAT_COMPLETIONS_PROTOCOL);
  ASSERT_TRUE(out) << out.error().full_text();
  ASSERT_EQ(out->size(), 4u);
  EXPECT_EQ((*out)[0].function.arguments, R"( {"x": 1} )");
  EXPECT_EQ((*out)[1].function.arguments, R"({"y":"z"})");
  EXPECT_EQ((*out)[2].function.arguments, "{} {}");
  EXPECT_EQ((*out)[3].function.arguments, "");
  auto repaired = diagnostics.with_message("repaired malformed streamed tool-call arguments");
  ASSERT_EQ(repaired.size(), 1u);
  // The repair diagnostic names the call through its tool_call_id field.
  EXPECT_EQ(*repaired[0].field("tool_call_id"), "b");
  EXPECT_EQ(diagnostics.with_message("leaving unrepaired malformed streamed tool-call arguments").size(), 2u);

  // An unclosed array counts as incomplete arguments rather than as malformed ones, so it is an
  // error instead of being left as is.
  auto cut = normalize_stream_tool_calls({{"e", "function", {"cut", "{\"a\": [1, 2"}}}, CHAT_COMPLETIONS_PROTOCOL);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(), "incomplete tool-call arguments for cut");
  // The incomplete-stream cause sits under the display error and records the protocol and the
  // marker it expected.
  const auto* incomplete = cut.error().find_cause<IncompleteStreamError>();
  ASSERT_NE(incomplete, nullptr);
  EXPECT_EQ(incomplete->protocol(), "chat completions SSE");
  EXPECT_EQ(incomplete->expected_marker(), "complete tool-call arguments");
}

TEST(ChatStreamUrl, V1IsAddedUnlessPresent) {
  struct Case {
    const char* base;
    const char* url;
  };
  // Trailing slashes are trimmed, and "/v1" is added only when the path does not already end with
  // that exact segment, so "/v2" and "/v10" still get it; "///" trims to nothing and becomes
  // "/v1/chat/completions".
  const std::vector<Case> cases = {
      {"https://api.kimi.com/coding/v1/", "https://api.kimi.com/coding/v1/chat/completions"},
      {"https://api.kimi.com/coding/v1///", "https://api.kimi.com/coding/v1/chat/completions"},
      {"https://host", "https://host/v1/chat/completions"},
      {"https://host/v2", "https://host/v2/v1/chat/completions"},
      {"https://host/api/v10", "https://host/api/v10/v1/chat/completions"},
      {"/v1", "/v1/chat/completions"},
      {"///", "/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    auto client = OpenAiClient::with_default_headers(c.base, std::nullopt, {});
    ASSERT_TRUE(client);
    EXPECT_EQ(client->chat_completions_url(), c.url) << c.base;
  }
}

// ---- Over loopback HTTP ----

StreamChatRequest chat_request(std::chrono::milliseconds idle = std::chrono::seconds(5),
                               std::chrono::milliseconds stall = std::chrono::seconds(5)) {
  // Both timeouts default to 5 s so the loopback tests never hit them unless a case shortens them.
  StreamChatRequest r;
  r.model = "kimi-for-coding";
  r.messages = {ChatMessage::user("hi")};
  r.idle_timeout = base::Duration::from_nanos(idle);
  r.stall_timeout = base::Duration::from_nanos(stall);
  return r;
}

// A provider that always fails, used to check that the client stops before sending any request.
class TokenFails final : public BearerTokenProvider {
 public:
  Task<Result<std::optional<std::string>>> bearer_token() override { co_return base::fail("no token today"); }
};

struct ChatFixture {
  // Declared before client, so it is constructed first and its url is ready for the client's
  // initializer.
  FakeServer server;
  OpenAiClient client;
  // The Result from with_default_headers is dereferenced directly, so the fixture assumes
  // construction succeeds.
  explicit ChatFixture(std::optional<std::string> key = "sk-test", std::string suffix = "/v1/")
      : client(*OpenAiClient::with_default_headers(server.url(suffix), std::move(key), {{"x-extra", "1"}})) {}

  Result<LlmResponse> chat(StreamChatRequest r) { return runtime::block_on(client.stream_chat(std::move(r))); }
  // Scripts a chunked text/event-stream reply at the chat path; keys in extra override the
  // defaults through update, which lets a test replace "chunks" entirely.
  void stream(Json chunks, Json extra = Json::object()) {
    Json script = {{"path", "/v1/chat/completions"},
                   {"headers", {{"Content-Type", "text/event-stream"}}},
                   {"chunked", true},
                   {"chunks", std::move(chunks)}};
    script.update(extra);
    server.script(script);
  }
};

TEST(OpenAiClientStream, PostsTheBodyWithHeadersAndReadsTheStream) {
  ChatFixture f;
  f.client.reasoning_style = ReasoningStyle::KimiThinking;
  f.stream(Json::array({data(R"({"choices":[{"delta":{"content":"Hel"}}]})"), data(R"({"choices":[{"delta":{"content":"lo"}}]})"),
                        data(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2}})"), "data: [DONE]\n\n"}));
  auto request = chat_request();
  request.reasoning_effort = "high";
  // The expected body comes from the same request builder with the same reasoning style, so the
  // client must send exactly that text.
  const std::string expected_body = to_json_text(build_chat_completion_request(
      request, {.reasoning_style = ReasoningStyle::KimiThinking}));
  std::string deltas;
  // The sink is called once per delta, which the "|" separators make visible as "Hel|lo|".
  request.on_text_delta = [&](std::string_view s) { deltas += std::string(s) + "|"; };
  auto r = f.chat(std::move(request));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->content, "Hello");
  EXPECT_EQ(deltas, "Hel|lo|");
  EXPECT_FALSE(r->tool_calls);
  EXPECT_EQ(r->usage, (LlmUsage{9, 2, 0, 0, 0}));

  auto got = f.server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/chat/completions");
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("x-extra"), "1");
  EXPECT_EQ(got[0].body, expected_body);
  // With this reasoning style, the effort is sent inside a "thinking" object.
  EXPECT_NE(got[0].body.find(R"("thinking":{"type":"enabled","effort":"high"})"), std::string::npos);
}

TEST(OpenAiClientStream, EffortIsDroppedWithoutAReasoningStyle) {
  // No key and an empty suffix: the client adds "/v1" itself, so the path still matches the
  // script.
  ChatFixture f(std::nullopt, "");
  f.stream(Json::array({"data: [DONE]\n"}));
  auto request = chat_request();
  request.reasoning_effort = "high";
  auto r = f.chat(std::move(request));
  ASSERT_TRUE(r) << r.error().full_text();
  auto got = f.server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("authorization"), std::nullopt) << "no token, no header";
  // Without a reasoning style, the effort is dropped and no "thinking" member is sent.
  EXPECT_EQ(Json::parse(got[0].body).contains("thinking"), false);
}

TEST(OpenAiClientStream, FailuresCarryTheirKindAndTier) {
  struct Case {
    const char* name;
    Json script;  // null: scripted by `chunks`
    Json chunks;
    std::string display;
    std::optional<LlmRetryTier> tier;
  };
  // Status errors carry no retry tier unless the body holds a transient marker such as
  // "Server_Error"; a missing [DONE], a reset, silence and keepalive-only output are all retryable
  // on the Fast tier.
  const std::vector<Case> cases = {
      {"plain 400", {{"path", "/v1/chat/completions"}, {"status", 400}, {"body", "bad model"}}, nullptr,
       "chat completion failed (HTTP 400 Bad Request): bad model", std::nullopt},
      {"transient marker in body", {{"path", "/v1/chat/completions"}, {"status", 400}, {"body", "Server_Error"}}, nullptr,
       "chat completion failed (HTTP 400 Bad Request): Server_Error", LlmRetryTier::GatewayTransient},
      {"daily quota", {{"path", "/v1/chat/completions"}, {"status", 403}, {"body", "limit m-tpd:5 hit"}}, nullptr,
       "chat completion failed (HTTP 403 Forbidden): limit m-tpd:5 hit", std::nullopt},
      {"unknown status", {{"path", "/v1/chat/completions"}, {"status", 499}, {"body", "?"}}, nullptr,
       "chat completion failed (HTTP 499 <unknown status code>): ?", std::nullopt},
      {"no done", nullptr, Json::array({data(R"({"choices":[{"delta":{"content":"x"}}]})")}),
       "chat completions SSE stream ended before completion marker [DONE]", LlmRetryTier::Fast},
      {"reset mid-stream", nullptr, Json::array({data(R"({"choices":[{"delta":{"content":"x"}}]})"), Json{{"reset", true}}}),
       "stream read error", LlmRetryTier::Fast},
      {"silence after headers", nullptr, Json::array({Json{{"silence", true}}}),
       "LLM stream made no first token for 1s; aborting (server-side hang or keepalive-only flood)", LlmRetryTier::Fast},
      {"keep-alive comments only", nullptr,
       // Without the deadline the stream would end well at 2.4 s.
       Json::array({Json{{"data", ": ping\n\n"}}, Json{{"data", ": ping\n\n"}, {"delay_ms", 400}},
                    Json{{"data", ": ping\n\n"}, {"delay_ms", 400}}, Json{{"data", ": ping\n\n"}, {"delay_ms", 400}},
                    Json{{"data", ": ping\n\n"}, {"delay_ms", 400}}, Json{{"data", ": ping\n\n"}, {"delay_ms", 400}},
                    Json{{"data", "data: [DONE]\n\n"}, {"delay_ms", 400}}}),
       "LLM stream made no first token for 1s; aborting (server-side hang or keepalive-only flood)", LlmRetryTier::Fast},
      {"stall after output", nullptr,
       Json::array({data(R"({"choices":[{"delta":{"content":"x"}}]})"), Json{{"data", ": ping\n\n"}, {"delay_ms", 200}},
                    Json{{"silence", true}}}),
       "LLM stream stalled mid-stream for 1s; aborting (server-side hang or keepalive-only flood)", LlmRetryTier::Fast},
  };
  for (const auto& c : cases) {
    ChatFixture f;
    if (c.script.is_null())
      f.stream(c.chunks);
    else
      f.server.script(c.script);
    // A 1.5 s idle timeout and a 1 s stall timeout keep the timeout cases short.
    auto r = f.chat(chat_request(std::chrono::milliseconds(1500), std::chrono::milliseconds(1000)));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name << ": " << r.error().full_text();
    EXPECT_EQ(llm_retry_tier(r.error()), c.tier) << c.name << ": " << r.error().full_text();
  }
}

TEST(OpenAiClientStream, TokenProviderErrorEndsTheCall) {
  FakeServer server;
  auto client = OpenAiClient::with_auth_provider(server.url(), std::make_shared<TokenFails>(), {});
  ASSERT_TRUE(client);
  auto r = runtime::block_on(client->stream_chat(chat_request()));
  ASSERT_FALSE(r);
  // The provider's error is returned as is, and the server never sees a request.
  EXPECT_EQ(r.error().full_text(), "no token today");
  EXPECT_TRUE(server.requests().empty());
}

TEST(OpenAiClientStream, CancellationReturnsWhatArrived) {
  struct Case {
    const char* name;
    bool cancel_on_first_delta;
    std::string content;
  };
  // Cancelling from the text sink keeps "partial"; cancelling from a timer while the server is
  // silent before any output returns an empty success.
  const std::vector<Case> cases = {{"after text", true, "partial"}, {"before output", false, ""}};
  for (const auto& c : cases) {
    ChatFixture f;
    f.stream(Json::array({data(R"({"choices":[{"delta":{"content":"partial","reasoning_content":"r"}}]})"),
                          Json{{"silence", true}}}),
             c.cancel_on_first_delta ? Json::object() : Json{{"chunks", Json::array({Json{{"silence", true}}})}});
    auto request = chat_request();
    // The test relies on cancelling this copy to stop the request that holds the original token.
    runtime::CancellationToken token = request.cancel_token;
    if (c.cancel_on_first_delta)
      request.on_text_delta = [token](std::string_view) { token.cancel(); };
    else
      std::thread([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        token.cancel();
      }).detach();
    auto r = f.chat(std::move(request));
    ASSERT_TRUE(r) << c.name << ": " << r.error().full_text();
    EXPECT_EQ(r->content, c.content) << c.name;
    EXPECT_FALSE(r->tool_calls) << c.name;
  }
}

TEST(OpenAiClientStream, ByteSizedBodyBlocksGiveTheSameAnswer) {
  ChatFixture f;
  Json chunks = Json::array();
  // The standard base64 alphabet, used to send each body byte as its own chunk.
  static constexpr std::string_view b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned char ch : kRichStream)  // one byte per chunk, UTF-8 sequences split too
    chunks.push_back(Json{{"data_b64", std::string{b64[ch >> 2], b64[(ch & 3) << 4], '=', '='}}});
  f.stream(chunks);
  auto r = f.chat(chat_request());
  ASSERT_TRUE(r) << r.error().full_text();
  // The loopback result must match a direct run over the same body.
  const Outcome whole = run_whole(kRichStream);
  EXPECT_EQ(r->content, whole.response->content);
  EXPECT_EQ(r->reasoning_content, whole.response->reasoning_content);
  EXPECT_EQ(r->usage, whole.response->usage);
  ASSERT_TRUE(r->tool_calls);
  EXPECT_EQ(r->tool_calls->size(), 2u);
}

}  // namespace
}  // namespace torvel::client
