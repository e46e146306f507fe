// OpenAiClient: the LlmBackend for OpenAI-compatible Chat Completions over
// server-sent events, with its stream state and tool-call assembly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "client/chat_catalog.hpp"
#include "client/chat_request.hpp"
#include "client/llm_client_types.hpp"
#include "net/http.hpp"
#include "net/sse.hpp"

namespace torvel::client {

inline constexpr std::string_view CHAT_COMPLETIONS_PROTOCOL = "chat completions SSE";
// The one line cap of every streamed answer.
inline constexpr std::size_t MAX_SSE_LINE_BYTES = net::sse::MAX_LINE_BYTES;

// ---- Chunk records ----

struct UsageChunk {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::optional<std::uint64_t> cached_tokens;     // prompt_tokens_details.cached_tokens
  std::optional<std::uint64_t> reasoning_tokens;  // completion_tokens_details.reasoning_tokens

  LlmUsage to_usage() const;
};

struct ChunkFunctionCall {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct ChunkToolCall {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<ChunkFunctionCall> function;
};

struct ChunkDelta {
  std::optional<std::string> content;
  // "reasoning_content", or "reasoning" when that is absent.
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ChunkToolCall>> tool_calls;
};

struct ChunkChoice {
  ChunkDelta delta;
  std::optional<std::string> finish_reason;
  std::optional<UsageChunk> usage;
};

struct ChatCompletionChunk {
  std::vector<ChunkChoice> choices;
  std::optional<UsageChunk> usage;
};

base::Result<ChatCompletionChunk> parse_chat_completion_chunk(std::string_view payload);

// ---- Tool-call assembly ----

class ToolCallAccumulator {
 public:
  void push(ChunkToolCall call);
  bool empty() const { return entries_.empty(); }
  // Sorted by index; every call of type "function".
  std::vector<ToolCall> into_tool_calls() &&;

 private:
  struct Entry {
    std::string id;
    std::string name;
    std::string arguments;
  };
  std::map<std::uint64_t, Entry> entries_;
};

// Repairs almost-JSON arguments; truncated ones fail the whole call with an
// IncompleteStreamError of `protocol` (static text).
base::Result<std::vector<ToolCall>> normalize_stream_tool_calls(std::vector<ToolCall> calls, std::string_view protocol);

// ---- Stream state ----

// Everything one streamed call has received, fed block by block. Lines are
// framed by net::sse::LineFramer: only the unterminated tail of a line is
// kept between blocks and every byte is scanned once, so feeding one byte at
// a time costs what feeding whole blocks does.
class ChatStreamState {
 public:
  using Sink = std::function<void(std::string_view)>;
  ChatStreamState(Sink* on_text, Sink* on_reasoning) : on_text_(on_text), on_reasoning_(on_reasoning) {}

  struct Fed {
    bool progress = false;  // some line carried output
    bool done = false;      // [DONE] arrived; call finish()
  };
  // Fails only when a line outgrows MAX_SSE_LINE_BYTES.
  Result<Fed> feed(std::string_view block);
  // The body ended: a final line without a line feed is still processed.
  Fed end_of_body();
  // The answer after [DONE].
  Result<LlmResponse> finish();
  // What arrived so far, without tool calls (for a cancelled stream).
  LlmResponse partial() const;

  const LlmUsage& usage() const { return usage_; }
  const std::optional<std::string>& finish_reason() const { return finish_reason_; }

 private:
  // Processes the complete lines the framer holds; sets done_ at [DONE].
  Result<bool> process_lines();
  bool process_line(std::string_view line);
  bool apply(ChatCompletionChunk chunk);

  Sink* on_text_;
  Sink* on_reasoning_;
  net::sse::LineFramer lines_;
  std::string text_;
  std::string reasoning_;
  ToolCallAccumulator tools_;
  LlmUsage usage_;
  std::optional<std::string> finish_reason_;
  bool done_ = false;
};

// ---- The client ----

class OpenAiClient final : public LlmBackend {
 public:
  static Result<OpenAiClient> with_auth_provider(std::string base_url, std::shared_ptr<BearerTokenProvider> auth,
                                                 std::vector<net::Header> default_headers);
  static Result<OpenAiClient> with_default_headers(std::string base_url, std::optional<std::string> api_key,
                                                   std::vector<net::Header> default_headers);

  // Request shaping and catalogue mapping; zero after construction, set by
  // the factory before the client is shared.
  bool json_object_response_format = false;
  ToolSchemaStyle tool_schema_style = ToolSchemaStyle::Unchanged;
  ReasoningStyle reasoning_style = ReasoningStyle::None;
  CatalogStyle catalog_style = CatalogStyle::Generic;

  const std::string& base_url() const { return base_url_; }
  const net::HttpClient& http() const { return http_; }
  bool openrouter_mode() const;
  // base_url + "/chat/completions", inserting "/v1" unless it ends so.
  std::string chat_completions_url() const;

  bool supports_native_structured_output() const override { return false; }
  Task<Result<std::vector<std::string>>> list_models() override { return list_models_impl(); }
  ModelInfo resolve_model_info(const std::string& model) const override { return {model, model, std::nullopt}; }
  Task<Result<std::vector<ModelMetadata>>> list_model_metadata() override { return list_model_metadata_impl(); }
  std::vector<ModelDiscoveryNotice> take_model_discovery_notices() override { return {}; }
  Task<Result<LlmResponse>> stream_chat(StreamChatRequest request) override;

  // Catalogue (chat_catalog.cpp).
  Task<Result<std::vector<ModelEntry>>> fetch_models_response() const;
  Task<Result<std::vector<std::string>>> list_models_impl() const;
  Task<Result<std::vector<ModelMetadata>>> list_model_metadata_impl() const;

 private:
  OpenAiClient(std::string base_url, std::shared_ptr<BearerTokenProvider> auth, net::HttpClient http)
      : base_url_(std::move(base_url)), auth_(std::move(auth)), http_(std::move(http)) {}

  std::string base_url_;
  std::shared_ptr<BearerTokenProvider> auth_;
  net::HttpClient http_;
};

// Drives one response body through the SSE loop: deadlines, cancellation,
// read errors and the stream state. Exposed for tests and benchmarks.
Task<Result<LlmResponse>> drive_chat_stream(net::Response response, StreamChatRequest& request);

// The URL rule of the listing and the chat endpoint: "{base}{path}" when the
// base ends with "/v1", else "{base}/v1{path}".
std::string openai_endpoint_url(std::string_view base_url, std::string_view path);

}  // namespace torvel::client
