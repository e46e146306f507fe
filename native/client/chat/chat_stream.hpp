// The Chat Completions stream: chunk records, tool-call assembly and the
// state machine that turns server-sent events into one LlmResponse.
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
#include "client/chat/chat_request.hpp"
#include "client/chat/chunk_decode.hpp"
#include "client/core/backend.hpp"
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
  bool apply(const std::vector<ChunkChoiceView>& choices);

  Sink* on_text_;
  Sink* on_reasoning_;
  net::sse::LineFramer lines_;
  ChunkDecoder decoder_;
  std::string text_;
  std::string reasoning_;
  ToolCallAccumulator tools_;
  LlmUsage usage_;
  std::optional<std::string> finish_reason_;
  bool done_ = false;
};

// Drives one response body through the SSE loop: deadlines, cancellation,
// read errors and the stream state. Exposed for tests and benchmarks.
Task<Result<LlmResponse>> drive_chat_stream(net::Response response, StreamChatRequest& request);

}  // namespace torvel::client
