/*
 * Drives a Responses SSE stream to its end for both the shared and the Codex variant, turning body
 * chunks into text, tool calls, usage and a final outcome. Drive<V> pulls chunks from a
 * ResponsesBody under a moving deadline and feeds them through a line framer. Each data payload
 * goes first to the fast delta decoder and then to the variant's full decoder. handle() updates
 * the accumulated state and sets done_ on a completed, failed or max-token incomplete event, and
 * finish() turns that state into a result or an error. The variant structs supply log texts,
 * decoders and a flag that enables reasoning capture and disables response-id tracking.
 */
#include "client/responses/responses_stream.hpp"

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "base/diagnostics.hpp"
#include "base/unicode.hpp"
#include "client/responses/codex_request.hpp"
#include "client/core/retry.hpp"
#include "client/responses/responses_request.hpp"
#include "client/responses/event_decode.hpp"
#include "client/core/tool_arguments.hpp"
#include "net/sse.hpp"
#include "runtime/bounded.hpp"
#include "runtime/race.hpp"
#include "runtime/time.hpp"

namespace torvel::client {

runtime::Task<base::Result<std::optional<std::string>>> HttpResponsesBody::next_chunk() {
  co_return co_await response_.next_chunk(nullptr);
}

// Default bounded read: runtime::bounded races the plain next_chunk against the cancellation token
// and the deadline.
runtime::Task<runtime::Bounded<base::Result<std::optional<std::string>>>> ResponsesBody::next_chunk_within(
    const runtime::CancellationToken& token, runtime::Clock::time_point deadline) {
  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  auto next = next_chunk();
  auto bounded = runtime::bounded(token, deadline, std::move(next));
  co_return co_await std::move(bounded);
}

runtime::Task<runtime::Bounded<base::Result<std::optional<std::string>>>> HttpResponsesBody::next_chunk_within(
    const runtime::CancellationToken& token, runtime::Clock::time_point deadline) {
  // The HTTP body forwards to the response's own bounded read instead of wrapping next_chunk.
  return response_.next_chunk_within(token, deadline);
}

namespace {

// The members containing {} are fmt format strings: failed takes the error detail, and the two
// timeout texts take seconds. protocol names the stream in tool-argument and incomplete-stream
// errors.
struct Texts {
  std::string_view protocol;
  std::string_view failed;
  std::string_view no_first_token;
  std::string_view no_first_token_reason;
  std::string_view stalled;
  std::string_view stalled_reason;
  std::string_view read_error;
  std::string_view incomplete_with_output;
  std::string_view incomplete;
  std::string_view incomplete_without_body;
};

struct SharedVariant {
  static constexpr bool codex = false;
  static constexpr Texts texts{
      "Responses SSE",
      "Responses stream failed: {}",
      "Responses stream made no first token for {}s; aborting",
      "Responses stream made no first token",
      "Responses stream stalled mid-stream for {}s; aborting",
      "Responses stream stalled mid-stream",
      "Responses stream read error",
      "Responses stream became incomplete after emitting output; returning truncated content",
      "Responses stream ended with incomplete response",
      "Responses stream ended with incomplete response without body",
  };
  static std::optional<responses::StreamEvent> decode(std::string_view p) { return responses::decode_stream_event(p); }
  static std::optional<responses::OutputItem> decode_item(const base::Json& i) { return responses::decode_output_item(i); }
};

struct CodexVariant {
  static constexpr bool codex = true;
  static constexpr Texts texts{
      "Codex Responses SSE",
      "Codex Responses stream failed: {}",
      "Codex Responses stream made no first token for {}s; aborting",
      "Codex Responses stream made no first token",
      "Codex Responses stream stalled mid-stream for {}s; aborting",
      "Codex Responses stream stalled mid-stream",
      "Codex stream read error",
      "Codex Responses stream became incomplete after emitting output; returning truncated content",
      "Codex Responses stream ended with incomplete response",
      "Codex Responses stream ended with incomplete response without body",
  };
  static std::optional<codex::StreamEvent> decode(std::string_view p) { return codex::decode_stream_event(p); }
  static std::optional<codex::OutputItem> decode_item(const base::Json& i) { return codex::decode_output_item(i); }
};

// Splits the provider's totals into separate buckets: cached tokens come out of input and
// reasoning tokens come out of output, clamped at zero. For example, input 1000 with 300 cached
// gives input_tokens 700 and cached_read_tokens 300, while output 50 with reasoning 80 gives
// output_tokens 0 and thought_tokens 80.
LlmUsage usage_from(const ResponseUsage& u) {
  const std::uint64_t cached = u.input_tokens_details ? u.input_tokens_details->cached_tokens : 0;
  const std::uint64_t reasoning = u.output_tokens_details ? u.output_tokens_details->reasoning_tokens : 0;
  LlmUsage out;
  out.input_tokens = u.input_tokens > cached ? u.input_tokens - cached : 0;
  out.output_tokens = u.output_tokens > reasoning ? u.output_tokens - reasoning : 0;
  out.thought_tokens = reasoning;
  out.cached_read_tokens = cached;
  out.cached_write_tokens = 0;
  return out;
}

// One instance serves a single stream. Its accumulated state is never reset, so a second run would
// continue from the first one's state.
template <class V>
class Drive {
 public:
  using Event = typename decltype(V::decode(std::string_view()))::value_type;

  explicit Drive(const StreamChatRequest& request) : request_(request) {}

  runtime::Task<base::Result<ResponsesStreamOutcome>> run(ResponsesBody& body) {
    const auto& texts = V::texts;
    // Until progress is made the deadline comes from idle_timeout. After each chunk that makes
    // progress it is reset from stall_timeout, while chunks without progress leave it unchanged.
    auto deadline = runtime::deadline_after(request_.idle_timeout.to_chrono_saturated());
    bool cancelled = false;
    while (!done_) {
      runtime::Bounded<base::Result<std::optional<std::string>>> woke;
      // A chunk the body already holds skips the bounded race, which is still used whenever none
      // is ready.
      if (auto ready = ready_chunk(body, deadline))
        woke.value.emplace(std::move(*ready));
      else {
        // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
        auto next = body.next_chunk_within(request_.cancel_token, deadline);
        woke = co_await std::move(next);
      }
      if (woke.stopped == runtime::StopReason::Cancelled) {
        cancelled = true;
        if constexpr (V::codex) base::info("Codex streaming cancelled by client");
        break;
      }
      // A deadline expiry becomes a retryable error, and timeout_error picks the message according
      // to whether progress was ever seen.
      if (woke.stopped == runtime::StopReason::Deadline) co_return base::fail(timeout_error());
      auto& chunk = *woke.value;
      if (!chunk)
        co_return base::fail(retryable_llm_context(std::move(chunk.error()), texts.read_error,
                                                   RetryableLlmError(std::string(texts.read_error), LlmRetryTier::Fast)));
      // A chunk holding nullopt marks the end of the body. finish() lets the framer release any
      // final unterminated line so it is still processed.
      const bool ended = !chunk->has_value();
      if (ended)
        lines_.finish();
      else
        lines_.push(**chunk);
      auto progress = process_lines();
      TORVEL_CO_TRY(progress);
      // The loop stops at end of body even when no terminal event arrived; finish then reports an
      // incomplete stream unless the request was cancelled.
      if (ended) break;
      if (done_) break;
      if (*progress) {
        progress_seen_ = true;
        deadline = runtime::deadline_after(request_.stall_timeout.to_chrono_saturated());
      }
    }
    // The token is checked again here, so cancellation that fires during processing returns the
    // partial outcome instead of an error.
    co_return finish(cancelled || request_.cancel_token.is_cancelled());
  }

 private:
  // A chunk the body already holds, when neither the token nor the deadline
  // has fired; anything else goes through the race.
  std::optional<base::Result<std::optional<std::string>>> ready_chunk(ResponsesBody& body,
                                                                     runtime::Clock::time_point deadline) {
    // When the token has fired or the deadline has passed, returning nullopt sends the read
    // through the race so it reports the matching stop reason.
    if (request_.cancel_token.is_cancelled() || runtime::Clock::now() >= deadline) return std::nullopt;
    return body.try_next_chunk();
  }

  base::Error timeout_error() const {
    const auto& texts = V::texts;
    // A stall after output and a stream that never produced a first token get different messages
    // but the same Fast retry tier.
    if (progress_seen_)
      return retryable_llm_error(fmt::format(fmt::runtime(texts.stalled), request_.stall_timeout.secs),
                                 RetryableLlmError(std::string(texts.stalled_reason), LlmRetryTier::Fast));
    return retryable_llm_error(fmt::format(fmt::runtime(texts.no_first_token), request_.idle_timeout.secs),
                               RetryableLlmError(std::string(texts.no_first_token_reason), LlmRetryTier::Fast));
  }

  // Handles every complete line until none is left or the stream is done;
  // true when any line made progress. A line over the cap is a read error.
  base::Result<bool> process_lines() {
    const auto& texts = V::texts;
    bool progress = false;
    while (!done_) {
      // An error here comes from a line that went over the framer's cap, and it is reported as a
      // read error.
      auto line = lines_.next_line();
      if (!line)
        return base::fail(retryable_llm_context(std::move(line.error()), texts.read_error,
                                                RetryableLlmError(std::string(texts.read_error), LlmRetryTier::Fast)));
      if (!*line) break;
      // Blank lines, ":" comments, "event:" and any other field carry no payload.
      const auto payload = net::sse::data_payload(**line, net::sse::DataPrefix::SpaceOptional);
      // The [DONE] sentinel is skipped; the stream is marked complete only by a response.completed
      // event.
      if (!payload || *payload == "[DONE]") continue;
      // fast_ reads delta events in place without building a full document, and any payload it
      // does not recognise falls through to V::decode.
      if (auto delta = fast_.decode(*payload)) {
        progress = handle_delta(*delta) || progress;
        continue;
      }
      auto event = V::decode(*payload);
      // An unparseable payload is skipped rather than failing the stream, and only the Codex
      // variant logs it.
      if (!event) {
        if constexpr (V::codex) base::debug(fmt::format("skipping unparseable Responses SSE chunk: {}", *payload));
        continue;
      }
      auto made = handle(*event);
      TORVEL_TRY(made);
      progress = progress || *made;
    }
    return progress;
  }

  // The delta branches of handle() for an event read in place.
  bool handle_delta(const responses::DeltaEvent& ev) {
    // This follows the delta branches of handle(): a delta event without delta text is not
    // progress, and any kind other than Text is treated as reasoning.
    if (!ev.delta) return false;
    if (ev.kind == responses::DeltaKind::Text) {
      text_delta_seen_ = true;
      if (request_.on_text_delta) request_.on_text_delta(*ev.delta);
      text_ += *ev.delta;
      return true;
    }
    if (request_.on_reasoning_delta) request_.on_reasoning_delta(*ev.delta);
    return true;
  }

  // The result says whether the event counts as progress for the stall deadline, and unknown event
  // types also count. The only error comes from tool-argument normalisation in handle_item.
  base::Result<bool> handle(Event& ev) {
    const std::string& type = ev.type;
    if (type == "response.output_text.delta") {
      if (!ev.delta) return false;
      text_delta_seen_ = true;
      if (request_.on_text_delta) request_.on_text_delta(*ev.delta);
      text_ += *ev.delta;
      return true;
    }
    if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
      if (!ev.delta) return false;
      if (request_.on_reasoning_delta) request_.on_reasoning_delta(*ev.delta);
      return true;
    }
    if (type == "response.output_item.done") {
      // A missing item, or one that fails to decode, is ignored as no progress rather than failing
      // the stream.
      if (!ev.item) return false;
      auto item = V::decode_item(*ev.item);
      if (!item) return false;
      TORVEL_TRY(handle_item(*item));
      return true;
    }
    if (type == "response.created") {
      // Only the shared variant records the response id, so Codex outcomes never carry one.
      if constexpr (!V::codex)
        if (ev.response && ev.response->id) response_id_ = ev.response->id;
      return true;
    }
    if (type == "response.completed") {
      if (ev.response) {
        take_usage(*ev.response);
        if constexpr (!V::codex)
          if (ev.response->id) response_id_ = ev.response->id;
      }
      // done_ stops both loops, so any lines still buffered after this event are not processed.
      done_ = true;
      return true;
    }
    if (type == "response.failed") {
      std::string detail = "unknown error";
      if (ev.response && ev.response->error)
        detail = fmt::format("{}: {}", ev.response->error->code.value_or("unknown"), ev.response->error->message.value_or(""));
      // The failure is stored rather than returned, and finish() reports it once the loop ends. A
      // code x with message y gives detail "x: y", and a missing code and message give "unknown:
      // ".
      failure_ = retryable_llm_error_for_responses_failure(fmt::format(fmt::runtime(V::texts.failed), detail), detail);
      done_ = true;
      return true;
    }
    if (type == "response.incomplete") return handle_incomplete(ev);
    return true;
  }

  bool handle_incomplete(Event& ev) {
    const auto& texts = V::texts;
    incomplete_seen_ = true;
    if (!ev.response) {
      base::warning(std::string(texts.incomplete_without_body));
      // An incomplete event without a body does not end the stream. If no terminal event follows,
      // finish() fails with an incomplete-stream error.
      return false;
    }
    take_usage(*ev.response);
    std::string reason = "unknown";
    if (ev.response->incomplete_details && ev.response->incomplete_details->reason)
      reason = *ev.response->incomplete_details->reason;
    // max_output_tokens ends the stream. With no non-whitespace text and no tool calls it is an
    // OutputBudgetExhaustedError; otherwise the truncated content is returned as success. Any
    // other reason only logs and keeps reading.
    if (reason == "max_output_tokens") {
      if (base::trim_unicode_whitespace(text_).empty() && tool_calls_.empty())
        failure_ = base::Error::record(OutputBudgetExhaustedError());
      else
        base::warning(std::string(texts.incomplete_with_output), {{"reason", reason}});
      done_ = true;
      return true;
    }
    base::warning(std::string(texts.incomplete), {{"reason", reason}});
    return false;
  }

  template <class Item>
  base::Result<void> handle_item(Item& item) {
    if (auto* call = std::get_if<OutputFunctionCall>(&item)) {
      // The id falls back from call_id to id and then to call_N, where N is the number of calls
      // already kept; a third call with neither id gets call_2.
      std::string id = call->call_id   ? *call->call_id
                       : call->id      ? *call->id
                                       : fmt::format("call_{}", tool_calls_.size());
      // A normalisation failure aborts the whole stream through TORVEL_TRY in handle().
      auto args = normalize_streamed_tool_arguments(id, call->name, call->arguments, V::texts.protocol);
      TORVEL_TRY(args);
      tool_calls_.push_back(ToolCall{std::move(id), "function", FunctionCall{std::move(call->name), std::move(*args)}});
      return {};
    }
    if (auto* message = std::get_if<OutputMessage>(&item)) {
      // A finished assistant message's text is used only when no text delta was seen, so streamed
      // text is not added twice. Non-assistant and role-less messages are ignored.
      if (message->role != std::optional<std::string>("assistant") || text_delta_seen_) return {};
      for (const auto& content : message->content)
        if (const auto* t = std::get_if<OutputTextContent>(&content)) {
          if (request_.on_text_delta) request_.on_text_delta(t->text);
          text_ += t->text;
        }
      return {};
    }
    if constexpr (V::codex) {
      if (auto* r = std::get_if<codex::OutputReasoning>(&item)) {
        if (reasoning_)
          base::warning("Codex response emitted more than one reasoning item; keeping only the latest one for replay");
        reasoning_ = CodexReasoningItem{std::move(r->id), std::move(r->content), std::move(r->summary),
                                        std::move(r->encrypted_content)};
      }
    }
    return {};
  }

  template <class Final>
  void take_usage(const Final& response) {
    // A later usage block overwrites an earlier one, for example a completed event after an
    // incomplete one.
    if (response.usage) usage_ = usage_from(*response.usage);
  }

  base::Result<ResponsesStreamOutcome> finish(bool cancelled) {
    // A stored failure takes precedence over cancellation and over any partial content.
    if (failure_) return base::fail(std::move(*failure_));
    ResponsesStreamOutcome out;
    out.response.content = std::move(text_);
    out.response.usage = usage_;
    out.response.codex_reasoning = std::move(reasoning_);
    out.response_id = std::move(response_id_);
    out.incomplete_seen = incomplete_seen_;
    // A cancelled stream returns its partial text without tool calls and does not need a terminal
    // event.
    if (cancelled) return out;
    if (!done_) return base::fail(base::Error::record(IncompleteStreamError(V::texts.protocol, "response.completed")));
    // tool_calls stays unset when the stream produced no calls.
    if (!tool_calls_.empty()) out.response.tool_calls = std::move(tool_calls_);
    return out;
  }

  const StreamChatRequest& request_;
  net::sse::LineFramer lines_;
  responses::EventDecoder fast_;
  std::string text_;
  std::vector<ToolCall> tool_calls_;
  LlmUsage usage_;
  std::optional<CodexReasoningItem> reasoning_;
  std::optional<std::string> response_id_;
  std::optional<base::Error> failure_;
  bool done_ = false;
  bool text_delta_seen_ = false;
  bool progress_seen_ = false;
  bool incomplete_seen_ = false;
};

}  // namespace

namespace responses {
runtime::Task<base::Result<ResponsesStreamOutcome>> drive_responses_sse_stream(ResponsesBody& body,
                                                                               const StreamChatRequest& request) {
  // The shared variant returns the full outcome, including the response id and the incomplete
  // flag.
  Drive<SharedVariant> drive(request);
  co_return co_await drive.run(body);
}
}  // namespace responses

namespace codex {
runtime::Task<base::Result<LlmResponse>> drive_responses_sse_stream(ResponsesBody& body, const StreamChatRequest& request) {
  Drive<CodexVariant> drive(request);
  // Codex drops the response id and the incomplete flag and returns only the response.
  auto outcome = co_await drive.run(body);
  TORVEL_CO_TRY(outcome);
  co_return std::move(outcome->response);
}
}  // namespace codex

}  // namespace torvel::client
