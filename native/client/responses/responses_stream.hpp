// The Responses stream drivers (Codex and shared): read a streamed answer
// chunk by chunk, frame it into lines, handle the events, watch the
// first-token and stall timeouts and the cancellation token, and end with one
// LlmResponse or an error whose retry tier the inference loop understands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "client/core/backend.hpp"
#include "net/http.hpp"
#include "runtime/task.hpp"

namespace torvel::client {

// The body as the driver reads it: a sequence of byte chunks, then the end.
class ResponsesBody {
 public:
  virtual ~ResponsesBody() = default;
  // The next chunk, nullopt at the end, or the read error.
  virtual runtime::Task<base::Result<std::optional<std::string>>> next_chunk() = 0;
  // What next_chunk() would give at once, if that is already known; lets the
  // driver skip racing the timers for data that is already buffered.
  virtual std::optional<base::Result<std::optional<std::string>>> try_next_chunk() { return std::nullopt; }
  // next_chunk() until the token is cancelled or the deadline passes.
  virtual runtime::Task<runtime::Bounded<base::Result<std::optional<std::string>>>> next_chunk_within(
      const runtime::CancellationToken& token, runtime::Clock::time_point deadline);
};

// The streamed body of an HTTP response.
class HttpResponsesBody final : public ResponsesBody {
 public:
  explicit HttpResponsesBody(net::Response response) : response_(std::move(response)) {}
  runtime::Task<base::Result<std::optional<std::string>>> next_chunk() override;
  runtime::Task<runtime::Bounded<base::Result<std::optional<std::string>>>> next_chunk_within(
      const runtime::CancellationToken& token, runtime::Clock::time_point deadline) override;

 private:
  net::Response response_;
};

struct ResponsesStreamOutcome {
  LlmResponse response;
  std::optional<std::string> response_id;
  // Whether any "response.incomplete" event arrived, whatever its reason or
  // body (DeepSeek refuses such answers).
  bool incomplete_seen = false;
};

namespace responses {
// The shared driver (Grok, Meta, DeepSeek): protocol "Responses SSE", keeps
// the response id, ignores reasoning items. Uses the request's idle and stall
// timeouts, cancellation token and sinks.
runtime::Task<base::Result<ResponsesStreamOutcome>> drive_responses_sse_stream(ResponsesBody& body,
                                                                               const StreamChatRequest& request);
}  // namespace responses

namespace codex {
// The Codex driver: protocol "Codex Responses SSE", keeps the latest
// reasoning item for replay, logs unparseable payloads and cancellation.
runtime::Task<base::Result<LlmResponse>> drive_responses_sse_stream(ResponsesBody& body, const StreamChatRequest& request);
}  // namespace codex

}  // namespace torvel::client
