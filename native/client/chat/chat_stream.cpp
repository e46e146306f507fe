/*
 * Turns a Chat Completions server-sent event stream into one LlmResponse. drive_chat_stream reads
 * body blocks under a cancellation token and a deadline and feeds each one to ChatStreamState. The
 * state frames lines, keeps their data payloads and stops at [DONE]. Each payload goes first to
 * the in-place decoder and otherwise to the full JSON parse of parse_chat_completion_chunk. apply
 * appends text and reasoning while calling the sinks, merges tool-call fragments by index and
 * keeps the latest usage and the latest non-blank finish reason. finish builds the answer and
 * repairs tool-call arguments, and partial serves a cancelled stream.
 */
#include "client/chat/chat_stream.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/diagnostics.hpp"
#include "base/json_member.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "client/core/retry.hpp"
#include "client/credentials/openrouter_auth.hpp"
#include "client/core/secret_transport.hpp"
#include "client/core/tool_arguments.hpp"
#include "net/error.hpp"
#include "runtime/race.hpp"
#include "runtime/time.hpp"

namespace torvel::client {

using base::Error;
using base::Json;

namespace {

// Names the JSON kind for error messages; every kind not listed, objects included, reads as "an
// object".
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    default: return "an object";
  }
}

Error invalid_type(std::string_view member, const Json& v, std::string_view expected) {
  return Error::message(fmt::format("invalid type for `{}`: {}, expected {}", member, describe(v), expected));
}

// An absent member gives an empty optional. A found member whose value is not a string fails the
// whole parse with an invalid-type error.
Result<std::optional<std::string>> opt_string(const Json& obj, std::string_view name) {
  const Json* v = base::member(obj, name);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return base::fail(invalid_type(name, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

// Only unsigned integers pass: a negative integer such as -1 or a float such as 12.0 fails.
Result<std::optional<std::uint64_t>> opt_u64(const Json& obj, std::string_view name) {
  const Json* v = base::member(obj, name);
  if (!v) return std::optional<std::uint64_t>();
  if (!v->is_number_unsigned()) return base::fail(invalid_type(name, *v, "an unsigned integer"));
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

// The pointer points into `obj`, so it is valid only while `obj` lives; null means the member is
// absent.
Result<const Json*> opt_object(const Json& obj, std::string_view name) {
  const Json* v = base::member(obj, name);
  if (v && !v->is_object()) return base::fail(invalid_type(name, *v, "an object"));
  return v;
}

Result<const Json*> opt_array(const Json& obj, std::string_view name) {
  const Json* v = base::member(obj, name);
  if (v && !v->is_array()) return base::fail(invalid_type(name, *v, "an array"));
  return v;
}

// Missing prompt or completion counts read as 0. Cached and reasoning counts stay unset without
// their details object, but become 0 when the object is there and lacks the count.
Result<std::optional<UsageChunk>> read_usage(const Json& obj) {
  const Json* u = nullptr;
  TORVEL_TRY_ASSIGN(u, opt_object(obj, "usage"));
  if (!u) return std::optional<UsageChunk>();
  UsageChunk out;
  std::optional<std::uint64_t> n;
  TORVEL_TRY_ASSIGN(n, opt_u64(*u, "prompt_tokens"));
  out.prompt_tokens = n.value_or(0);
  TORVEL_TRY_ASSIGN(n, opt_u64(*u, "completion_tokens"));
  out.completion_tokens = n.value_or(0);
  const Json* details = nullptr;
  TORVEL_TRY_ASSIGN(details, opt_object(*u, "prompt_tokens_details"));
  if (details) {
    TORVEL_TRY_ASSIGN(n, opt_u64(*details, "cached_tokens"));
    out.cached_tokens = n.value_or(0);
  }
  TORVEL_TRY_ASSIGN(details, opt_object(*u, "completion_tokens_details"));
  if (details) {
    TORVEL_TRY_ASSIGN(n, opt_u64(*details, "reasoning_tokens"));
    out.reasoning_tokens = n.value_or(0);
  }
  return std::optional<UsageChunk>(out);
}

// Only "index" is required, because later fragments of one call may carry nothing but an arguments
// piece.
Result<ChunkToolCall> read_tool_call(const Json& v) {
  if (!v.is_object()) return base::fail(invalid_type("tool_calls", v, "an object"));
  ChunkToolCall out;
  std::optional<std::uint64_t> index;
  TORVEL_TRY_ASSIGN(index, opt_u64(v, "index"));
  if (!index) return base::fail("missing field `index`");
  out.index = *index;
  TORVEL_TRY_ASSIGN(out.id, opt_string(v, "id"));
  const Json* f = nullptr;
  TORVEL_TRY_ASSIGN(f, opt_object(v, "function"));
  if (f) {
    ChunkFunctionCall fn;
    TORVEL_TRY_ASSIGN(fn.name, opt_string(*f, "name"));
    TORVEL_TRY_ASSIGN(fn.arguments, opt_string(*f, "arguments"));
    out.function = std::move(fn);
  }
  return out;
}

// "delta" is required. "reasoning_content" wins over "reasoning" when both are present, and an
// empty "tool_calls" array still yields an engaged, empty vector.
Result<ChunkChoice> read_choice(const Json& v) {
  if (!v.is_object()) return base::fail(invalid_type("choices", v, "an object"));
  ChunkChoice out;
  const Json* delta = nullptr;
  TORVEL_TRY_ASSIGN(delta, opt_object(v, "delta"));
  if (!delta) return base::fail("missing field `delta`");
  TORVEL_TRY_ASSIGN(out.delta.content, opt_string(*delta, "content"));
  TORVEL_TRY_ASSIGN(out.delta.reasoning_content, opt_string(*delta, "reasoning_content"));
  if (!out.delta.reasoning_content) {
    TORVEL_TRY_ASSIGN(out.delta.reasoning_content, opt_string(*delta, "reasoning"));
  }
  const Json* calls = nullptr;
  TORVEL_TRY_ASSIGN(calls, opt_array(*delta, "tool_calls"));
  if (calls) {
    out.delta.tool_calls.emplace();
    for (const auto& c : *calls) {
      ChunkToolCall call;
      TORVEL_TRY_ASSIGN(call, read_tool_call(c));
      out.delta.tool_calls->push_back(std::move(call));
    }
  }
  TORVEL_TRY_ASSIGN(out.finish_reason, opt_string(v, "finish_reason"));
  TORVEL_TRY_ASSIGN(out.usage, read_usage(v));
  return out;
}

// Clamps at zero instead of wrapping: saturating_sub(5, 8) is 0.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// An oversized SSE line is reported as a retryable stream read error in the fast tier.
Error line_too_long(Error framing) {
  return retryable_llm_context(std::move(framing), "stream read error",
                               RetryableLlmError("stream read error", LlmRetryTier::Fast));
}

}  // namespace

// ---- Chunk records ----

LlmUsage UsageChunk::to_usage() const {
  // Prompt tokens exclude cached ones and completion tokens exclude reasoning ones. For example,
  // prompt 1000, cached 200, completion 300 and reasoning 120 give the fields 800, 180, 120, 200,
  // 0.
  const std::uint64_t cached = cached_tokens.value_or(0);
  const std::uint64_t reasoning = reasoning_tokens.value_or(0);
  return LlmUsage{saturating_sub(prompt_tokens, cached), saturating_sub(completion_tokens, reasoning), reasoning,
                  cached, 0};
}

// Both "choices" and top-level "usage" are optional, but one malformed choice fails the whole
// chunk.
Result<ChatCompletionChunk> parse_chat_completion_chunk(std::string_view payload) {
  auto doc = base::parse_json(payload);
  TORVEL_TRY(doc);
  if (!doc->is_object()) return base::fail(invalid_type("chunk", *doc, "an object"));
  ChatCompletionChunk out;
  const Json* choices = nullptr;
  TORVEL_TRY_ASSIGN(choices, opt_array(*doc, "choices"));
  if (choices) {
    out.choices.reserve(choices->size());
    for (const auto& c : *choices) {
      ChunkChoice choice;
      TORVEL_TRY_ASSIGN(choice, read_choice(c));
      out.choices.push_back(std::move(choice));
    }
  }
  TORVEL_TRY_ASSIGN(out.usage, read_usage(*doc));
  return out;
}

// ---- Tool-call assembly ----

void ToolCallAccumulator::push(ChunkToolCall call) {
  // The first fragment of an index creates its entry. Later ids and names replace earlier ones,
  // while arguments are appended: "{\"a\"" then ":1}" gives "{\"a\":1}".
  Entry& e = entries_[call.index];
  if (call.id) e.id = std::move(*call.id);
  if (call.function) {
    if (call.function->name) e.name = std::move(*call.function->name);
    if (call.function->arguments) e.arguments += *call.function->arguments;
  }
}

// The map yields calls in ascending index, so fragments at indices 2 and 0 give the call at 0
// first. The emptied entries are cleared afterwards.
std::vector<ToolCall> ToolCallAccumulator::into_tool_calls() && {
  std::vector<ToolCall> out;
  out.reserve(entries_.size());
  for (auto& [index, e] : entries_)
    out.push_back(ToolCall{std::move(e.id), "function", FunctionCall{std::move(e.name), std::move(e.arguments)}});
  entries_.clear();
  return out;
}

// Repaired arguments replace the originals with a warning. Truncated arguments fail the whole
// list. Other malformed arguments are kept as they arrived and are only logged.
Result<std::vector<ToolCall>> normalize_stream_tool_calls(std::vector<ToolCall> calls, std::string_view protocol) {
  for (auto& call : calls) {
    auto outcome = normalize_tool_arguments(call.function.arguments);
    if (outcome.ok()) {
      if (outcome.normalized().repaired) {
        call.function.arguments = outcome.normalized().arguments;
        base::warning("repaired malformed streamed tool-call arguments",
                      {{"tool_call_id", call.id}, {"tool_name", call.function.name}});
      }
    } else if (outcome.error().incomplete) {
      return base::fail(Error::record(IncompleteStreamError(protocol, "complete tool-call arguments"))
                            .context(fmt::format("incomplete tool-call arguments for {}", call.function.name)));
    } else {
      base::debug("leaving unrepaired malformed streamed tool-call arguments",
                  {{"tool_call_id", call.id}, {"tool_name", call.function.name}, {"error", outcome.error().message}});
    }
  }
  return calls;
}

// ---- Stream state ----

Result<ChatStreamState::Fed> ChatStreamState::feed(std::string_view block) {
  // The block joins the framer's unterminated tail, and every line now complete is processed.
  lines_.push(block);
  auto progress = process_lines();
  TORVEL_TRY(progress);
  return Fed{*progress, done_};
}

ChatStreamState::Fed ChatStreamState::end_of_body() {
  // After [DONE], no line is processed again. A framing failure on the final tail counts as no
  // progress rather than an error.
  if (done_) return Fed{false, true};
  lines_.finish();
  // Only the bytes already held are left, and they passed the cap on arrival.
  auto progress = process_lines();
  return Fed{progress && *progress, done_};
}

// The loop stops at [DONE], so later lines stay unread. A failed next_line means a line passed the
// cap, and an empty one means no complete line is left.
Result<bool> ChatStreamState::process_lines() {
  bool progress = false;
  while (!done_) {
    auto line = lines_.next_line();
    if (!line) return base::fail(line_too_long(std::move(line.error())));
    if (!*line) break;
    progress |= process_line(**line);
  }
  return progress;
}

// Lines without a data payload, such as comments or keepalives, give no progress. An unparseable
// chunk is logged and skipped rather than failing the stream.
bool ChatStreamState::process_line(std::string_view line) {
  const auto payload = net::sse::data_payload(line, net::sse::DataPrefix::SpaceRequired);
  if (!payload) return false;
  if (*payload == "[DONE]") {
    done_ = true;
    return false;
  }
  if (const auto* choices = decoder_.decode(*payload)) return apply(*choices);
  auto chunk = parse_chat_completion_chunk(*payload);
  if (!chunk) {
    base::debug(fmt::format("skipping unparseable SSE chunk: {}", chunk.error().full_text()));
    return false;
  }
  return apply(std::move(*chunk));
}

// A blank finish reason never overwrites an earlier one. Sinks that are null or empty are skipped.
// When both a choice and the chunk carry usage, the chunk-level one is written last and wins. Tool
// calls count as progress only when the list is non-empty.
bool ChatStreamState::apply(ChatCompletionChunk chunk) {
  bool progress = false;
  for (auto& choice : chunk.choices) {
    if (choice.finish_reason) {
      const std::string_view reason = base::trim_unicode_whitespace(*choice.finish_reason);
      if (!reason.empty()) finish_reason_ = std::string(reason);
    }
    if (auto& content = choice.delta.content) {
      if (on_text_ && *on_text_) (*on_text_)(*content);
      text_ += *content;
      progress = true;
    }
    if (auto& reasoning = choice.delta.reasoning_content) {
      if (on_reasoning_ && *on_reasoning_) (*on_reasoning_)(*reasoning);
      reasoning_ += *reasoning;
      progress = true;
    }
    if (auto& calls = choice.delta.tool_calls) {
      for (auto& call : *calls) tools_.push(std::move(call));
      progress |= !calls->empty();
    }
    if (choice.usage) {
      usage_ = choice.usage->to_usage();
      progress = true;
    }
  }
  if (chunk.usage) {
    usage_ = chunk.usage->to_usage();
    progress = true;
  }
  return progress;
}

// The same handling for a chunk read in place (no tool calls, no usage).
bool ChatStreamState::apply(const std::vector<ChunkChoiceView>& choices) {
  bool progress = false;
  for (const auto& choice : choices) {
    if (choice.finish_reason) {
      const std::string_view reason = base::trim_unicode_whitespace(*choice.finish_reason);
      if (!reason.empty()) finish_reason_ = std::string(reason);
    }
    if (const auto& content = choice.content) {
      if (on_text_ && *on_text_) (*on_text_)(*content);
      text_ += *content;
      progress = true;
    }
    if (const auto& reasoning = choice.reasoning) {
      if (on_reasoning_ && *on_reasoning_) (*on_reasoning_)(*reasoning);
      reasoning_ += *reasoning;
      progress = true;
    }
  }
  return progress;
}

// Moves text, reasoning and tool calls out of the state, so only the first call returns them in
// full. With no tool calls, a "length" finish with blank text fails as an exhausted output budget,
// while any text is returned with a warning.
Result<LlmResponse> ChatStreamState::finish() {
  const bool length = finish_reason_ == "length";
  std::optional<std::string> reasoning;
  if (!reasoning_.empty()) reasoning = std::move(reasoning_);
  if (tools_.empty()) {
    if (length && base::trim_unicode_whitespace(text_).empty())
      return base::fail(Error::record(OutputBudgetExhaustedError()));
    if (length)
      base::warning("chat completions stream ended with finish_reason=length after emitting text; returning truncated content");
    return LlmResponse{std::move(text_), std::nullopt, std::move(reasoning), std::nullopt, usage_};
  }
  if (length)
    base::warning(
        "chat completions stream ended with finish_reason=length after emitting tool calls; returning truncated content");
  auto calls = normalize_stream_tool_calls(std::move(tools_).into_tool_calls(), CHAT_COMPLETIONS_PROTOCOL);
  TORVEL_TRY(calls);
  return LlmResponse{std::move(text_), std::move(*calls), std::move(reasoning), std::nullopt, usage_};
}

// Copies instead of moving, so the state stays intact; assembled tool calls are left out.
LlmResponse ChatStreamState::partial() const {
  std::optional<std::string> reasoning;
  if (!reasoning_.empty()) reasoning = reasoning_;
  return LlmResponse{text_, std::nullopt, std::move(reasoning), std::nullopt, usage_};
}

Task<Result<LlmResponse>> drive_chat_stream(net::Response response, StreamChatRequest& request) {
  ChatStreamState state(&request.on_text_delta, &request.on_reasoning_delta);
  const runtime::CancellationToken token = request.cancel_token;
  // Until the first output the deadline is the idle timeout; afterwards each output resets it to
  // the stall timeout.
  auto deadline = runtime::deadline_after(request.idle_timeout.to_chrono_saturated());
  bool output_seen = false;
  while (true) {
    // Named: g++ 12 mishandles non-trivial temporaries inside co_await.
    auto next = response.next_chunk_within(token, deadline);
    auto woke = co_await std::move(next);
    // A cancelled wait leaves the loop and returns the partial answer at the end.
    if (woke.stopped == runtime::StopReason::Cancelled) {
      base::info("streaming cancelled by client");
      break;
    }
    if (woke.stopped == runtime::StopReason::Deadline) {
      // Whether any output arrived decides both the message and which timeout's seconds it
      // reports.
      const bool stalled = output_seen;
      const std::uint64_t secs = stalled ? request.stall_timeout.secs : request.idle_timeout.secs;
      const std::string message =
          stalled ? fmt::format("LLM stream stalled mid-stream for {}s; aborting (server-side hang or keepalive-only flood)", secs)
                  : fmt::format("LLM stream made no first token for {}s; aborting (server-side hang or keepalive-only flood)", secs);
      co_return base::fail(retryable_llm_error(
          message, RetryableLlmError(stalled ? "stream stalled mid-stream" : "stream made no first token", LlmRetryTier::Fast)));
    }
    // A read error becomes a retryable fast-tier failure; an empty block marks the end of the
    // body.
    auto& block = *woke.value;
    if (!block)
      co_return base::fail(retryable_llm_context(std::move(block.error()), "stream read error",
                                                 RetryableLlmError("stream read error", LlmRetryTier::Fast)));
    // [DONE] may sit in a final line without a line feed. Without it, the loop ends in an
    // incomplete-stream error.
    if (!*block) {
      if (state.end_of_body().done) co_return state.finish();
      break;
    }
    auto fed = state.feed(**block);
    TORVEL_CO_TRY(fed);
    if (fed->done) co_return state.finish();
    // Only lines carrying output push the deadline forward, so a keepalive-only flood still times
    // out.
    if (fed->progress) {
      output_seen = true;
      deadline = runtime::deadline_after(request.stall_timeout.to_chrono_saturated());
    }
  }
  // An end of body without [DONE] also reaches here, and it returns the partial answer only if the
  // token was cancelled meanwhile.
  if (token.is_cancelled()) co_return state.partial();
  co_return base::fail(Error::record(IncompleteStreamError(CHAT_COMPLETIONS_PROTOCOL, "[DONE]")));
}

}  // namespace torvel::client
