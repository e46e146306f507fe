/*
 * Builds the chat vocabulary shared by every backend. It makes single-text messages for the three
 * roles and joins a message's text parts. It writes content parts, tool definitions and tool calls
 * as ordered JSON, and reads a content part back, with a separate error for each missing piece. It
 * adds token usage without wrapping and maps an error chain to a retry tier: budget exhaustion and
 * fatal quota errors never retry, incomplete streams use the fast tier, and other retryable errors
 * carry their own tier. A last check spots responses with no visible output.
 */
#include "client/core/backend.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/unicode.hpp"
#include "client/core/retry.hpp"

namespace torvel::client {

using base::Json;

namespace {

// Each factory-made message holds exactly one text part, and its optional members (tool calls,
// name, reasoning) stay unset.
ChatMessage with_text(const char* role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content.push_back(ChatContentPart::text(std::move(text)));
  return m;
}

// Compares against max - b before adding because unsigned addition wraps: a = max - 1 with b = 5
// gives max, not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace

ChatMessage ChatMessage::user(std::string text) { return with_text("user", std::move(text)); }
ChatMessage ChatMessage::system(std::string text) { return with_text("system", std::move(text)); }
ChatMessage ChatMessage::assistant(std::string text) { return with_text("assistant", std::move(text)); }

// The separator goes in only between text parts actually appended. [text "a", image, text "b"]
// gives "a\nb", and a message with no text parts gives "".
std::string ChatMessage::content_text() const {
  std::string out;
  bool first = true;
  for (const auto& p : content) {
    const std::string* t = p.as_text();
    if (!t) continue;
    if (!first) out.push_back('\n');
    out += *t;
    first = false;
  }
  return out;
}

OrderedJson to_json(const ChatContentPart& part) {
  // Anything that is not text must be the image alternative, since the variant has only those two,
  // so the std::get below cannot throw.
  if (const std::string* t = part.as_text()) return OrderedJson{{"type", "text"}, {"text", *t}};
  return OrderedJson{{"type", "image_url"},
                     {"image_url", OrderedJson{{"url", std::get<ChatContentPart::ImageUrl>(part.part).url}}}};
}

// Each member's shape is checked before it is read, so a malformed part becomes a Result error
// rather than a JSON library exception. Members other than type and its one payload member are
// ignored.
Result<ChatContentPart> chat_content_part_from_json(const Json& v) {
  if (!v.is_object()) return base::fail("content part must be an object");
  auto type = v.find("type");
  if (type == v.end() || !type->is_string()) return base::fail("content part is missing its type");
  if (*type == "text") {
    auto t = v.find("text");
    if (t == v.end() || !t->is_string()) return base::fail("text content part is missing its text");
    return ChatContentPart::text(t->get<std::string>());
  }
  if (*type == "image_url") {
    auto img = v.find("image_url");
    // contains is checked first because operator[] on a const JSON object is only meant for keys
    // that exist.
    if (img == v.end() || !img->is_object() || !img->contains("url") || !(*img)["url"].is_string())
      return base::fail("image_url content part is missing its url");
    return ChatContentPart::image_url((*img)["url"].get<std::string>());
  }
  // The unknown type is quoted as a JSON string, so quotes or control characters in it stay
  // readable in the message.
  return base::fail(fmt::format("unknown content part type {}", base::quote_json_string(type->get<std::string>())));
}

OrderedJson to_json(const FunctionDef& def) {
  // Only the three outer members are placed in wire order. The schema's own members keep the order
  // in which the base::Json value iterates them.
  return OrderedJson{{"name", def.name}, {"description", def.description}, {"parameters", OrderedJson(def.parameters)}};
}
OrderedJson to_json(const ToolDefinition& tool) {
  return OrderedJson{{"type", tool.type}, {"function", to_json(tool.function)}};
}
OrderedJson to_json(const FunctionCall& call) { return OrderedJson{{"name", call.name}, {"arguments", call.arguments}}; }
OrderedJson to_json(const ToolCall& call) {
  return OrderedJson{{"id", call.id}, {"type", call.type}, {"function", to_json(call.function)}};
}

// Each of the five counters saturates on its own, so one counter pinned at the maximum leaves the
// others exact.
void LlmUsage::add_saturating(const LlmUsage& o) {
  input_tokens = saturating_add(input_tokens, o.input_tokens);
  output_tokens = saturating_add(output_tokens, o.output_tokens);
  thought_tokens = saturating_add(thought_tokens, o.thought_tokens);
  cached_read_tokens = saturating_add(cached_read_tokens, o.cached_read_tokens);
  cached_write_tokens = saturating_add(cached_write_tokens, o.cached_write_tokens);
}

ModelMetadata ModelMetadata::id_only(std::string id) {
  ModelMetadata m;
  m.id = std::move(id);
  return m;
}

// Returns the stored token on every call; an empty optional means requests carry no token.
Task<Result<std::optional<std::string>>> StaticBearerToken::bearer_token() { co_return token_; }

std::string IncompleteStreamError::text() const {
  return fmt::format("{} stream ended before completion marker {}", protocol_, expected_marker_);
}

std::string OutputBudgetExhaustedError::text() const {
  return "model exhausted its output token budget before emitting any text or tool calls; not retrying (the same "
         "request would hit the same cap)";
}

bool is_incomplete_stream_error(const base::Error& error) { return error.find_cause<IncompleteStreamError>() != nullptr; }

bool is_output_budget_exhausted_error(const base::Error& error) {
  return error.find_cause<OutputBudgetExhaustedError>() != nullptr;
}

// The non-retry checks come first, so an error chain that also holds an incomplete-stream cause or
// a RetryableLlmError layer is still not retried.
std::optional<LlmRetryTier> llm_retry_tier(const base::Error& error) {
  if (is_output_budget_exhausted_error(error) || is_fatal_llm_quota_error(error)) return std::nullopt;
  if (is_incomplete_stream_error(error)) return LlmRetryTier::Fast;
  if (const auto* r = error.find_layer<RetryableLlmError>()) return r->tier();
  return std::nullopt;
}

// A response counts as empty when its content is blank after trimming Unicode whitespace and its
// tool_calls is either unset or an empty list. A non-empty tool call list keeps blank text from
// counting as empty.
bool is_degenerate_empty_completion(const LlmResponse& response) {
  const bool blank = base::trim_unicode_whitespace(response.content).empty();
  if (!response.tool_calls) return blank;
  return blank && response.tool_calls->empty();
}

}  // namespace torvel::client
