/*
 * Tests core backend value types and helpers: ChatMessage constructors and text joining,
 * ChatContentPart JSON round trips, the degenerate-empty-completion check, retry-tier lookup
 * through error context chains, the display text of two error records, StaticBearerToken, and
 * ModelMetadata::id_only. Each test builds its own values and shares no state with the others.
 */
#include "client/core/backend.hpp"

#include <gtest/gtest.h>

#include "client/core/retry.hpp"
#include "runtime/runtime.hpp"

using namespace torvel;
using namespace torvel::client;

// user("") still holds one empty text part, and none of the optional fields are set. content_text
// joins only text parts with "\n" and skips images, so "a", image, "b" gives "a\nb" and an
// images-only message gives "".
TEST(ChatMessage, ConstructorsAndContentText) {
  auto empty = ChatMessage::user("");
  ASSERT_EQ(empty.content.size(), 1u);
  EXPECT_EQ(*empty.content[0].as_text(), "");
  EXPECT_EQ(empty.content_text(), "");
  EXPECT_FALSE(empty.tool_calls || empty.tool_call_id || empty.name || empty.reasoning_content || empty.codex_reasoning);
  EXPECT_EQ(ChatMessage::system("s").role, "system");
  EXPECT_EQ(ChatMessage::assistant("a").role, "assistant");

  ChatMessage mixed;
  mixed.role = "user";
  mixed.content = {ChatContentPart::text("a"), ChatContentPart::image_url("data:image/png;base64,AA"),
                   ChatContentPart::text("b")};
  EXPECT_EQ(mixed.content_text(), "a\nb");
  ChatMessage images_only;
  images_only.content = {ChatContentPart::image_url("https://x/y.png")};
  EXPECT_EQ(images_only.content_text(), "");
}

// The dumped JSON must equal the input byte for byte, so to_json must emit keys in this order. An
// unknown part type such as "audio" converts to nothing.
TEST(ChatContentPart, JsonFormsRoundTrip) {
  for (const char* text : {R"({"type":"text","text":"hi"})", R"({"type":"image_url","image_url":{"url":"u"}})"}) {
    auto part = chat_content_part_from_json(base::Json::parse(text));
    ASSERT_TRUE(part) << text;
    EXPECT_EQ(to_json(*part).dump(), text);
  }
  EXPECT_FALSE(chat_content_part_from_json(base::Json::parse(R"({"type":"audio"})")));
}

// Every case has reasoning text and nonzero usage, so only content and tool calls decide the
// result. Whitespace, including U+00A0 and U+3000, counts as empty. A non-empty tool-call list
// means the completion is not degenerate, but an empty list does not help. Any visible character,
// even " {} ", means it is not degenerate.
TEST(LlmResponse, DegenerateEmptyCompletion) {
  auto response = [](std::string content, std::optional<std::vector<ToolCall>> calls) {
    return LlmResponse{std::move(content), std::move(calls), std::string("thinking"), std::nullopt, LlmUsage{1, 1, 1, 0, 0}};
  };
  ToolCall call{"c1", "function", {"f", "{}"}};
  struct Case {
    LlmResponse r;
    bool degenerate;
  } cases[] = {
      {response("  \n", std::nullopt), true},
      {response("\u00a0\u3000", std::nullopt), true},
      {response("  \n", std::vector<ToolCall>{call}), false},
      {response("  \n", std::vector<ToolCall>{}), true},
      {response("x", std::vector<ToolCall>{}), false},
      {response(" {} ", std::nullopt), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_degenerate_empty_completion(c.r), c.degenerate) << c.r.content;
}

// The tier is found whether the retry record is the base error or a context layer. An
// incomplete-stream record counts as Fast even under two plain context layers. An output-budget
// record below a retryable layer suppresses any tier, and a plain message has none.
TEST(LlmRetryTierOf, RecordsAnywhereInTheChain) {
  const base::Error incomplete = base::Error::record(IncompleteStreamError("chat completions SSE", "[DONE]"));
  EXPECT_EQ(incomplete.display(), "chat completions SSE stream ended before completion marker [DONE]");
  struct Case {
    const char* name;
    base::Error error;
    std::optional<LlmRetryTier> tier;
  } cases[] = {
      {"incomplete under two layers", incomplete.context("reading stream").context("streaming"), LlmRetryTier::Fast},
      {"retryable base", retryable_llm_error("503", RetryableLlmError("server error status", LlmRetryTier::GatewayTransient)),
       LlmRetryTier::GatewayTransient},
      {"retryable layer", retryable_llm_context(base::Error::message("x"), "y", RetryableLlmError("r", LlmRetryTier::Fast)),
       LlmRetryTier::Fast},
      {"budget under a retryable layer",
       retryable_llm_context(base::Error::record(OutputBudgetExhaustedError{}), "y",
                             RetryableLlmError("r", LlmRetryTier::GatewayTransient)),
       std::nullopt},
      {"plain", base::Error::message("nope"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(llm_retry_tier(c.error), c.tier) << c.name;
  EXPECT_TRUE(is_incomplete_stream_error(incomplete.context("x")));
  EXPECT_FALSE(is_output_budget_exhausted_error(incomplete));
  EXPECT_EQ(base::Error::record(OutputBudgetExhaustedError{}).display(),
            "model exhausted its output token budget before emitting any text or tool calls; not retrying (the same "
            "request would hit the same cap)");
}

TEST(StaticBearerToken, AnswersItsToken) {
  // Both tokens come back unchanged through the coroutine: one present, one absent.
  StaticBearerToken with(std::string("sk-1")), without(std::nullopt);
  EXPECT_EQ(*runtime::block_on(with.bearer_token()), std::optional<std::string>("sk-1"));
  EXPECT_EQ(*runtime::block_on(without.bearer_token()), std::nullopt);
  // id_only sets the id and leaves every other field empty or Unknown.
  auto meta = ModelMetadata::id_only("m");
  EXPECT_EQ(meta.id, "m");
  EXPECT_FALSE(meta.context_window || meta.pricing || meta.default_reasoning_effort);
  EXPECT_TRUE(meta.reasoning_levels.empty() && meta.service_tiers.empty());
  EXPECT_EQ(meta.supports_image_input, ImageInputSupport::Unknown);
}
