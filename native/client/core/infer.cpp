/*
 * Runs one structured inference call. It reads the request strictly from JSON, checks it and turns
 * its messages into a backend conversation. It compiles the schema once through the shared cache,
 * then streams answers from the backend and judges each against that schema. Retries happen at two
 * levels: run_stream_loop repeats a single stream_chat call after retryable errors and empty
 * completions, while infer_structured feeds a failed validation back to the model as an assistant
 * turn plus a correction prompt, up to options.validation_retries times. Usage is summed over the
 * responses judged, and a failure ends as an InferError whose kind comes partly from scanning the
 * error text.
 */
#include "client/core/infer.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>

#include "base/diagnostics.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "client/core/retry.hpp"
#include "client/core/schema_cache.hpp"
#include "runtime/event.hpp"
#include "runtime/runtime.hpp"

namespace torvel::client {

using base::Json;
using base::JsonReader;

namespace {

// Each table's index order matches the field lambdas built from it below.
constexpr std::array<std::string_view, 3> kRequestFields{"messages", "schema_name", "schema"};
constexpr std::array<std::string_view, 2> kMessageFields{"role", "content"};
// read_variant yields an index into this array: 0 maps to System and any other index to User, so
// reordering the array swaps the roles.
constexpr std::array<std::string_view, 2> kRoles{"system", "user"};

// Serves both as the operation name in retry diagnostics and as the label given to
// sleep_before_retry_for_tier.
constexpr std::string_view kLoopLabel = "bare structured inference";

bool is_blank(std::string_view s) { return base::trim_unicode_whitespace(s).empty(); }

// Stores a read value, or passes its error on.
template <class T, class Into>
base::Result<void> store(base::Result<T> read, Into& into) {
  TORVEL_TRY(read);
  into = std::move(*read);
  return {};
}

base::Result<InferMessage> read_message(JsonReader& r) {
  TORVEL_TRY(r.begin_object("struct InferMessage"));
  // The role default is never returned on its own, because the role field is required and
  // read_record_fields fails when it is missing.
  InferMessage out{InferRole::User, {}};
  const std::array<base::RecordField, 2> fields{{
      {kMessageFields[0], true,
       [&](JsonReader& in) -> base::Result<void> {
         auto v = in.read_variant(kRoles);
         TORVEL_TRY(v);
         out.role = *v == 0 ? InferRole::System : InferRole::User;
         return {};
       }},
      {kMessageFields[1], true, [&](JsonReader& in) { return store(in.read_string(), out.content); }},
  }};
  TORVEL_TRY(base::read_record_fields(r, fields));
  return out;
}

// Both counts are written as decimal strings, the form DiagnosticField takes.
std::vector<base::DiagnosticField> retry_fields(std::uint64_t attempt, std::uint64_t max_attempts) {
  return {{"attempt", std::to_string(attempt)},
          {"max_attempts", std::to_string(max_attempts)},
          {"operation", std::string(kLoopLabel)}};
}

}  // namespace

base::Result<StructuredInferRequest> read_structured_infer_request(JsonReader& r) {
  TORVEL_TRY(r.begin_object("struct StructuredInferRequest"));
  StructuredInferRequest out;
  const std::array<base::RecordField, 3> fields{{
      {kRequestFields[0], true,
       [&](JsonReader& in) -> base::Result<void> {
         TORVEL_TRY(in.begin_array("a sequence"));
         // next_element returning false after the last element is the lambda's only successful
         // exit. An empty array leaves messages empty, which infer_structured later rejects.
         while (true) {
           auto more = in.next_element();
           TORVEL_TRY(more);
           if (!*more) return {};
           auto m = read_message(in);
           TORVEL_TRY(m);
           out.messages.push_back(std::move(*m));
         }
       }},
      {kRequestFields[1], true, [&](JsonReader& in) { return store(in.read_string(), out.schema_name); }},
      {kRequestFields[2], true, [&](JsonReader& in) { return store(in.read_value(), out.schema); }},
  }};
  TORVEL_TRY(base::read_record_fields(r, fields));
  return out;
}

base::Result<std::string> to_json_text(const StructuredInferResponse& response) {
  // The output is serialised first, so its error passes on unchanged; the remaining members are
  // written by hand in fixed order.
  auto output = base::to_json_text(response.output);
  if (!output) return output;
  // An unset optional becomes JSON null, and a set one becomes a quoted string.
  auto opt = [](const std::optional<std::string>& s) { return s ? base::quote_json_string(*s) : std::string("null"); };
  const LlmUsage& u = response.usage;
  // Doubled braces are fmt escapes for literal braces in the JSON skeleton.
  return fmt::format(
      R"({{"model":{},"reasoning_effort":{},"service_tier":{},"output":{},"usage":{{"input_tokens":{},"output_tokens":{},"thought_tokens":{},"cached_read_tokens":{},"cached_write_tokens":{}}}}})",
      base::quote_json_string(response.model), opt(response.reasoning_effort), opt(response.service_tier), *output,
      u.input_tokens, u.output_tokens, u.thought_tokens, u.cached_read_tokens, u.cached_write_tokens);
}

std::string_view infer_error_kind_name(InferErrorKind kind) {
  switch (kind) {
    case InferErrorKind::InvalidRequest: return "InvalidRequest";
    case InferErrorKind::Cancelled: return "Cancelled";
    case InferErrorKind::Authentication: return "Authentication";
    case InferErrorKind::RateLimited: return "RateLimited";
    case InferErrorKind::ContextLength: return "ContextLength";
    case InferErrorKind::Transport: return "Transport";
    case InferErrorKind::StructuredOutput: return "StructuredOutput";
    case InferErrorKind::Provider: return "Provider";
  }
  // Reached only for a value outside the listed enumerators, such as one made by a cast; such a
  // value is named Provider.
  return "Provider";
}

// Cancellation outranks everything. Otherwise the lowercased full error text is scanned for
// markers in a fixed order: context length, then authentication, then rate limit. A text with both
// "http 429" and "too many tokens" is therefore ContextLength. Only after those is a
// RetryableLlmError cause taken as Transport, and anything left over is Provider.
InferError classify_error(const base::Error& error, const runtime::CancellationToken& token) {
  auto kind = [&]() {
    if (token.is_cancelled()) return InferErrorKind::Cancelled;
    const std::string text = base::ascii_lower(error.full_text());
    auto any = [&](std::initializer_list<std::string_view> markers) {
      for (auto m : markers)
        if (base::contains(text, m)) return true;
      return false;
    };
    if (any({"context length", "maximum context", "too many tokens", "request too large"}))
      return InferErrorKind::ContextLength;
    if (any({"unauthorized", "http 401", "credentials", "login", "auth.json"})) return InferErrorKind::Authentication;
    if (any({"rate limit", "http 429", "quota exhausted"})) return InferErrorKind::RateLimited;
    if (error.find_cause<RetryableLlmError>()) return InferErrorKind::Transport;
    return InferErrorKind::Provider;
  }();
  return InferError{error, kind};
}

InferResult<std::vector<ChatMessage>> convert_messages(const std::vector<InferMessage>& messages) {
  std::vector<ChatMessage> out;
  // Room for the schema instruction that backends without native structured
  // output get: the conversation lives as long as the call.
  out.reserve(messages.size() + 1);
  // Only empty content is rejected; whitespace-only content passes. An empty third message fails
  // with "messages[2].content must be non-empty".
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const InferMessage& m = messages[i];
    if (m.content.empty())
      return std::unexpected(
          InferError::make(InferErrorKind::InvalidRequest, fmt::format("messages[{}].content must be non-empty", i)));
    out.push_back(m.role == InferRole::System ? ChatMessage::system(m.content) : ChatMessage::user(m.content));
  }
  return out;
}

namespace {

// What a call asks its answers to match: the schema document is the shared
// cache's copy, so calls held open together keep one tree between them.
struct OutputSchema {
  std::string name;
  std::shared_ptr<const base::Json> document;
  schema::Validator validator;
};

// Judged outside the loop's coroutine, so the request built for it is no
// part of the coroutine's frame.
StructuredOutputResult judge_answer(const OutputSchema& schema, std::string_view text) {
  return validate_response(StructuredOutputRequest{schema.name, *schema.document, false, false}, text,
                           schema.validator);
}

// One attempt's request, built outside the loop's coroutine: the loop stays
// suspended for the whole stream, and a request local there would hold a
// moved-from copy in its frame all that time.
StreamChatRequest attempt_request(const std::string& model_id, const std::vector<ChatMessage>& conversation,
                                  const OutputSchema& schema, const InferOptions& options,
                                  const runtime::CancellationToken& token) {
  StreamChatRequest req;
  req.model = model_id;
  req.messages = conversation;
  req.reasoning_effort = options.reasoning_effort;
  req.service_tier = options.service_tier;
  // Set even for backends without native structured output; infer_structured also gives those an
  // instruction message in the conversation.
  req.structured_output = StructuredOutputRequest{schema.name, *schema.document, false, false};
  req.idle_timeout = options.idle_timeout;
  req.stall_timeout = options.stall_timeout;
  req.on_text_delta = [](std::string_view) {};
  req.on_reasoning_delta = [](std::string_view) {};
  req.cancel_token = token;
  return req;
}

// Repeats one stream_chat call until it yields a response worth judging or
// a final error.
Task<base::Result<LlmResponse>> run_stream_loop(LlmBackend& backend, const std::string& model_id,
                                                const std::vector<ChatMessage>& conversation,
                                                const OutputSchema& schema,
                                                const InferOptions& options, const runtime::CancellationToken& token) {
  // attempt starts at 1 so it compares directly with retry_attempt_limit. With a limit of 3,
  // attempts 1 and 2 may retry and attempt 3 returns its error.
  for (std::uint64_t attempt = 1;; ++attempt) {
    auto streaming = backend.stream_chat(attempt_request(model_id, conversation, schema, options, token));
    auto result = co_await std::move(streaming);

    if (!result) {
      const base::Error& e = result.error();
      // Once cancelled, the error is returned untouched, and classify_error then reports it as
      // Cancelled.
      if (token.is_cancelled()) co_return result;
      const auto tier = llm_retry_tier(e);
      if (!tier) co_return result;
      const std::uint64_t limit = retry_attempt_limit(*tier);
      if (attempt >= limit) co_return result;
      base::warning("retrying transient LLM stream failure with no visible output", retry_fields(attempt, limit));
      // Named locals: GCC 12 may destroy temporaries of a co_await expression twice.
      const std::string reason = e.full_text();
      // The sleep receives the token, and a failed sleep ends the loop with that sleep's error
      // through TORVEL_CO_TRY.
      auto slept = co_await sleep_before_retry_for_tier(kLoopLabel, attempt, reason, *tier, &token);
      TORVEL_CO_TRY(slept);
      continue;
    }

    // Empty completions always use the fast tier's limit and share one attempt counter with error
    // retries. Earlier error retries therefore use up empty-completion attempts too.
    const std::uint64_t empty_limit = retry_attempt_limit(LlmRetryTier::Fast);
    // A cancelled empty completion, or one on the last allowed attempt, is returned as it stands
    // and then judged against the schema like any answer.
    if (!token.is_cancelled() && is_degenerate_empty_completion(*result) && attempt < empty_limit) {
      base::warning("retrying empty LLM completion with no visible output", retry_fields(attempt, empty_limit));
      auto slept = co_await sleep_before_retry_for_tier(
          kLoopLabel, attempt, "no meaningful progress: empty completion (no text, no tool calls)", LlmRetryTier::Fast,
          &token);
      TORVEL_CO_TRY(slept);
      continue;
    }
    co_return result;
  }
}

}  // namespace

Task<InferResult<StructuredInferResponse>> infer_structured(std::shared_ptr<LlmBackend> backend, std::string model_id,
                                                           StructuredInferRequest request, InferOptions options,
                                                           runtime::CancellationToken token) {
  auto invalid = [](std::string message) {
    return std::unexpected(InferError::make(InferErrorKind::InvalidRequest, std::move(message)));
  };
  if (is_blank(model_id)) co_return invalid("model must be non-empty");
  if (request.messages.empty()) co_return invalid("messages must contain at least one system or user message");
  // Messages are converted before the schema is checked, so an empty message is reported ahead of
  // a bad schema.
  auto conversation = convert_messages(request.messages);
  if (!conversation) co_return std::unexpected(conversation.error());
  if (is_blank(request.schema_name) || !request.schema.is_object())
    co_return invalid("schema_name must be non-empty and schema must be an object");
  // Compiled (or found in the cache) once for every answer this call judges.
  auto compiled = shared_schema_cache().get_shared(std::move(request.schema));
  if (!compiled)
    co_return std::unexpected(
        InferError{compiled.error().context("compiling structured-output schema"), InferErrorKind::InvalidRequest});

  // The request's parts live on in the conversation and the output schema
  // for as long as the call does (retries need them); the originals go, so
  // a call held open for minutes keeps one copy, not two.
  const OutputSchema output{std::move(request.schema_name), std::move(compiled->document),
                            std::move(compiled->validator)};
  // The name and schema were moved out above; resetting the request also frees the original
  // messages, which the conversation now duplicates.
  request = StructuredInferRequest{};
  // The instruction is appended once, before the loop, so every later round keeps it ahead of the
  // correction turns.
  if (!backend->supports_native_structured_output())
    conversation->push_back(ChatMessage::user(
        fmt::format("Return only JSON matching this JSON Schema: {}", base::dump_compact(*output.document))));

  LlmUsage usage;
  // rounds counts validation retries already spent. With validation_retries = 2, at most three
  // answers are judged before the StructuredOutput error.
  for (std::uint64_t rounds = 0;;) {
    auto response = co_await run_stream_loop(*backend, model_id, *conversation, output, options, token);
    if (!response) co_return std::unexpected(classify_error(response.error(), token));
    // Any tool_calls, even an empty list, is an error, because the requests built here never carry
    // tools.
    if (response->tool_calls)
      co_return std::unexpected(InferError::make(
          InferErrorKind::Provider, "inference backend returned tool calls even though no tools were supplied"));
    // Usage is added before judging, so rounds that fail validation still count in the total
    // returned.
    usage.add_saturating(response->usage);

    auto verdict = judge_answer(output, response->content);
    if (auto* valid = std::get_if<StructuredOutputValid>(&verdict))
      co_return StructuredInferResponse{model_id, options.reasoning_effort, options.service_tier, std::move(valid->value),
                                        usage};
    // A coerced answer is returned exactly like a valid one; the response does not say which it
    // was.
    if (auto* coerced = std::get_if<StructuredOutputCoerced>(&verdict))
      co_return StructuredInferResponse{model_id, options.reasoning_effort, options.service_tier,
                                        std::move(coerced->value), usage};
    auto& failure = std::get<StructuredOutputValidationError>(verdict);
    if (rounds >= options.validation_retries)
      co_return std::unexpected(InferError::make(
          InferErrorKind::StructuredOutput,
          fmt::format("structured output validation failed: {}", debug_text(failure.errors))));
    ++rounds;
    // The rejected answer and the correction prompt are both appended, so the next round sees
    // them; the conversation grows by two messages per round.
    conversation->push_back(ChatMessage::assistant(response->content));
    conversation->push_back(ChatMessage::user(validation_retry_prompt(failure)));
  }
}

}  // namespace torvel::client
