/*
 * Checks that ChunkDecoder's fast reading of chat completion chunks agrees with the general parser
 * parse_chat_completion_chunk. A shared case table marks which payloads the fast path must accept
 * and which it must decline and leave to the general reader, such as tool calls, usage, wrong
 * types, malformed JSON, repeated keys, bad surrogate escapes and deep nesting. The tests compare
 * per-choice content, reasoning and finish reason, check decoders taking turns across
 * SHARED_BUFFER_LIMIT, feed every case through ChatStreamState against a hand-applied general
 * reading, and pin the logged wording for rejected chunks.
 */
#include "client/chat/chunk_decode.hpp"

#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "client/chat/chat_stream.hpp"
#include "diagnostics_capture.hpp"

namespace torvel::client {
namespace {

using torvel::testing::DiagnosticsCapture;

struct Case {
  const char* name;
  std::string payload;
  bool fast;  // read in place rather than by the general reader
};

// depth opening brackets followed by depth closing ones, e.g. nested(2) is "[[]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::vector<Case>& cases() {
  // Built once on first call and shared by every test; 40 levels of nesting stay on the fast path,
  // while 100 and 200 levels must not.
  static const std::vector<Case> table = {
      {"typical content chunk",
       R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":" token"},"finish_reason":null}]})",
       true},
      {"escapes in content", R"({"choices":[{"delta":{"content":"a\"b\\n\u00e9\t\/\u0000z"}}]})", true},
      {"reasoning", R"({"choices":[{"delta":{"reasoning":"r"}}]})", true},
      {"reasoning_content wins", R"({"choices":[{"delta":{"reasoning":"no","reasoning_content":"yes"}}]})", true},
      {"null reasoning_content falls to reasoning", R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"r"}}]})",
       true},
      {"finish reason with empty delta", R"({"choices":[{"delta":{},"finish_reason":" stop "}]})", true},
      {"empty choices", R"({"choices":[]})", true},
      {"null choices and usage", R"({"choices":null,"usage":null})", true},
      {"no members", R"({})", true},
      {"two choices", R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b","reasoning":"c"},"finish_reason":"length"}]})",
       true},
      {"null tool calls and choice usage", R"({"choices":[{"delta":{"content":"a","tool_calls":null},"usage":null}]})", true},
      {"unknown members of every type",
       R"({"x":{"a":[1,-2.5e3,true,false,null,"s",{}],"b":{"c":[[]]}},"choices":[{"delta":{"role":"assistant","extra":[[{}]]},"logprobs":null}]})",
       true},
      {"whitespace everywhere", " { \"choices\" : [ { \"delta\" : { \"content\" : \"a\" } } ] } ", true},
      {"escaped member name", R"({"choices":[{"delta":{"cont\u0065nt":"k"}}]})", true},
      {"unicode text", "{\"choices\":[{\"delta\":{\"content\":\"h\xc3\xa9 \xf0\x9f\x98\x80\"}}]}", true},
      {"moderate nesting in an unknown member", "{\"x\":" + nested(40) + ",\"choices\":[]}", true},

      {"tool calls", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{}"}}]}}]})",
       false},
      {"usage at the root", R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})", false},
      {"usage in a choice", R"({"choices":[{"delta":{},"usage":{"prompt_tokens":1}}]})", false},
      {"content of the wrong type", R"({"choices":[{"delta":{"content":5}}]})", false},
      {"finish reason of the wrong type", R"({"choices":[{"delta":{},"finish_reason":1}]})", false},
      {"unread reasoning of the wrong type", R"({"choices":[{"delta":{"reasoning_content":"x","reasoning":5}}]})", false},
      {"null delta", R"({"choices":[{"delta":null}]})", false},
      {"missing delta", R"({"choices":[{"index":0}]})", false},
      {"choices not a list", R"({"choices":{}})", false},
      {"choice not an object", R"({"choices":[1]})", false},
      {"root a list", R"([1])", false},
      {"root a string", R"("s")", false},
      {"not json", "not json", false},
      {"unclosed list", R"({"choices":[})", false},
      {"broken literal in an unknown member", R"({"a":tru,"choices":[]})", false},
      {"mismatched bracket", R"({"a":1],"choices":[]})", false},
      {"trailing text", R"({"choices":[]} x)", false},
      {"second document", R"({"choices":[]}{})", false},
      {"trailing comma", R"({"choices":[],})", false},
      {"leading zero", R"({"a":01,"choices":[]})", false},
      {"bare fraction point", R"({"a":1.,"choices":[]})", false},
      {"number out of range", R"({"a":1e999,"choices":[]})", false},
      {"bad escape", R"({"choices":[{"delta":{"content":"\q"}}]})", false},
      {"short unicode escape", R"({"choices":[{"delta":{"content":"\u12"}}]})", false},
      {"raw control character", "{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", false},
      {"repeated content keeps the last", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {"repeated choices keeps the last", R"({"choices":[{"delta":{"content":"a"}}],"choices":null})", false},
      {"repeated finish reason", R"({"choices":[{"delta":{},"finish_reason":"a","finish_reason":"b"}]})", false},
      {"surrogate pair escape", R"({"choices":[{"delta":{"content":"a\ud83d\ude00b\uD83D\uDE01"}}]})", true},
      {"escaped backslash before surrogate-like text", R"({"choices":[{"delta":{"content":"\\ud800"}}]})", true},
      {"high surrogate before a non-surrogate escape", R"({"choices":[{"delta":{"content":"\ud83d\u0041"}}]})", false},
      {"high surrogate at the very end", R"({"choices":[{"delta":{"content":"\ud83d"}}]})", false},
      {"two high surrogates", R"({"choices":[{"delta":{"content":"\ud83d\ud83d"}}]})", false},
      {"surrogate escape in a member name", R"({"\udc00":1,"choices":[]})", false},
      {"lone low surrogate", R"({"choices":[{"delta":{"content":"\udc00"}}]})", false},
      {"lone high surrogate", R"({"choices":[{"delta":{"content":"\ud800x"}}]})", false},
      {"deep nesting the general reader takes", "{\"x\":" + nested(100) + ",\"choices\":[]}", false},
      {"nesting beyond every limit", "{\"x\":" + nested(200) + ",\"choices\":[]}", false},
  };
  return table;
}

// What the general reader makes of a chunk, in the terms of the fast one.
std::optional<std::vector<ChunkChoiceView>> general_reading(const ChatCompletionChunk& chunk) {
  if (chunk.usage) return std::nullopt;
  std::vector<ChunkChoiceView> out;
  for (const auto& c : chunk.choices) {
    if (c.delta.tool_calls || c.usage) return std::nullopt;
    // The finish reason is passed untrimmed, so the fast view must also keep padding such as "
    // stop ".
    out.push_back(ChunkChoiceView{c.delta.content, c.delta.reasoning_content, c.finish_reason});
  }
  return out;
}

TEST(ChunkDecoder, FastReadingAgreesWithTheGeneralReader) {
  ChunkDecoder decoder;  // one decoder for all, as a stream reuses it
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Null means the fast path declined the payload, and a declined case is not compared further.
    const auto* fast = decoder.decode(c.payload);
    EXPECT_EQ(fast != nullptr, c.fast);
    if (!fast) continue;
    auto general = parse_chat_completion_chunk(c.payload);
    ASSERT_TRUE(general) << general.error().full_text();
    auto expected = general_reading(*general);
    // A payload the fast path accepts must never hold fields its view cannot represent.
    ASSERT_TRUE(expected);
    ASSERT_EQ(fast->size(), expected->size());
    for (std::size_t i = 0; i < fast->size(); ++i) {
      EXPECT_EQ((*fast)[i].content, (*expected)[i].content) << i;
      EXPECT_EQ((*fast)[i].reasoning, (*expected)[i].reasoning) << i;
      EXPECT_EQ((*fast)[i].finish_reason, (*expected)[i].finish_reason) << i;
    }
  }
}

// Streams served by one thread share its reading buffers, and a chunk too
// large for them gets the stream's own: two decoders taking turns, across
// that limit in both directions, each still read exactly their own chunks.
TEST(ChunkDecoder, DecodersTakingTurnsOnOneThreadReadTheirOwnChunks) {
  // Builds a one-choice chunk whose content is text, with a null finish reason.
  auto chunk = [](const std::string& text) {
    return R"({"choices":[{"delta":{"content":")" + text + R"("},"finish_reason":null}]})";
  };
  // Just over SHARED_BUFFER_LIMIT, so this chunk cannot use the shared per-thread buffers.
  const std::string big(ondemand_json::SHARED_BUFFER_LIMIT + 100, 'b');
  // Each turn pairs a chunk for a with one for b, mixing small and big in both orders and in both
  // decoders.
  const std::vector<std::pair<std::string, std::string>> turns = {
      {"a1", "x1"}, {big, "x2"}, {"a3", big + "y"}, {"a4", "x4"}, {big + "z", big}};
  ChunkDecoder a, b;
  for (const auto& [for_a, for_b] : turns) {
    // Each result is checked before the other decoder runs.
    const auto* first = a.decode(chunk(for_a));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].content, for_a);
    const auto* second = b.decode(chunk(for_b));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((*second)[0].content, for_b);
  }
}

// Every case through the stream state, one line at a time after a fast
// chunk, against the general reader's chunk applied by hand.
TEST(ChunkDecoder, StreamStateGivesTheGeneralReadersAnswer) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // A warm chunk runs first so each case is decoded after the stream's fast path has already
    // been used.
    const std::string warm = R"({"choices":[{"delta":{"content":"<"}}]})";
    std::string text_sink, reasoning_sink;
    ChatStreamState::Sink on_text = [&](std::string_view s) { text_sink += s; };
    ChatStreamState::Sink on_reasoning = [&](std::string_view s) { reasoning_sink += s; };
    ChatStreamState state(&on_text, &on_reasoning);
    DiagnosticsCapture diags;
    // Both events go in one feed, and the feed must succeed even when the case is skipped as
    // unparseable.
    ASSERT_TRUE(state.feed("data: " + warm + "\n\ndata: " + c.payload + "\n\n"));

    // The expected text starts with the "<" from the warm chunk.
    std::string text = "<", reasoning;
    std::optional<std::string> finish;
    std::vector<std::string> skipped;
    auto general = parse_chat_completion_chunk(c.payload);
    if (!general) {
      // A skipped chunk is logged with the general reader's full error text.
      skipped.push_back("skipping unparseable SSE chunk: " + general.error().full_text());
    } else {
      for (const auto& choice : general->choices) {
        // The last finish reason that is non-blank after trimming wins, and blank ones are
        // ignored.
        if (choice.finish_reason && !base::trim_unicode_whitespace(*choice.finish_reason).empty())
          finish = std::string(base::trim_unicode_whitespace(*choice.finish_reason));
        text += choice.delta.content.value_or("");
        reasoning += choice.delta.reasoning_content.value_or("");
      }
    }
    const LlmResponse partial = state.partial();
    EXPECT_EQ(partial.content, text);
    EXPECT_EQ(text_sink, text);
    // Reasoning may be absent from the partial response, so it is compared as an empty string.
    EXPECT_EQ(partial.reasoning_content.value_or(""), reasoning);
    EXPECT_EQ(reasoning_sink, reasoning);
    EXPECT_EQ(state.finish_reason(), finish);
    std::vector<std::string> logged;
    // Only skip messages are compared, so other diagnostics do not affect the result.
    for (const auto& e : diags.events())
      if (e.message.starts_with("skipping unparseable")) logged.push_back(e.message);
    EXPECT_EQ(logged, skipped);
  }
}

// Chunks the fast path turns down keep the general reader's exact wording.
TEST(ChunkDecoder, RejectedChunksKeepTheirMessages) {
  const struct {
    const char* payload;
    const char* message;
  } table[] = {
      {R"({"choices":[{"delta":{"content":5}}]})",
       "skipping unparseable SSE chunk: invalid type for `content`: a number, expected a string"},
      {R"({"choices":[{"delta":null}]})", "skipping unparseable SSE chunk: missing field `delta`"},
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"id":"x"}]}}]})",
       "skipping unparseable SSE chunk: missing field `index`"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.payload);
    ChatStreamState state(nullptr, nullptr);
    DiagnosticsCapture diags;
    auto fed = state.feed(std::string("data: ") + c.payload + "\n\n");
    ASSERT_TRUE(fed);
    // A rejected chunk is not progress, and it is logged once at Debug level.
    EXPECT_FALSE(fed->progress);
    auto events = diags.with_message(c.message);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::Level::Debug);
  }
}

}  // namespace
}  // namespace torvel::client
