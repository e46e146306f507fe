// The provider-neutral backend contract and the chat vocabulary every
// backend speaks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "client/core/structured_output.hpp"
#include "runtime/cancel.hpp"
#include "runtime/task.hpp"

namespace torvel::client {

template <class T>
using Result = base::Result<T>;
template <class T>
using Task = runtime::Task<T>;

// A content part holds either text or an image URL. The two factories build each alternative, and
// as_text is how callers tell them apart.
struct ChatContentPart {
  struct Text {
    std::string text;
  };
  struct ImageUrl {
    std::string url;
  };
  std::variant<Text, ImageUrl> part;

  static ChatContentPart text(std::string t) { return {Text{std::move(t)}}; }
  static ChatContentPart image_url(std::string u) { return {ImageUrl{std::move(u)}}; }
  // The pointer aims into this part's own string, so it is valid only while the part lives and is
  // not reassigned. It is null for an image part.
  const std::string* as_text() const {
    auto* t = std::get_if<Text>(&part);
    return t ? &t->text : nullptr;
  }
};

struct FunctionDef {
  std::string name;
  std::string description;
  base::Json parameters;
};

struct ToolDefinition {
  std::string type;
  FunctionDef function;
};

struct FunctionCall {
  std::string name;
  // arguments stays a raw string rather than parsed JSON, and to_json writes it as a string
  // member.
  std::string arguments;
};

struct ToolCall {
  std::string id;
  std::string type;
  FunctionCall function;
};

struct CodexReasoningItem {
  std::string id;
  std::vector<base::Json> content;
  std::vector<base::Json> summary;
  std::optional<std::string> encrypted_content;
};

struct ChatMessage {
  std::string role;
  std::vector<ChatContentPart> content;
  // Messages from the user, system and assistant factories leave this and every other optional
  // member unset.
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  std::optional<std::string> reasoning_content;
  std::optional<CodexReasoningItem> codex_reasoning;

  static ChatMessage user(std::string text);
  static ChatMessage system(std::string text);
  static ChatMessage assistant(std::string text);
  // Text parts joined by "\n"; image parts are skipped.
  std::string content_text() const;
};

// JSON forms of the shared records, members in wire order.
using OrderedJson = nlohmann::ordered_json;
OrderedJson to_json(const ChatContentPart& part);
Result<ChatContentPart> chat_content_part_from_json(const base::Json& value);
OrderedJson to_json(const FunctionDef& def);
OrderedJson to_json(const ToolDefinition& tool);
OrderedJson to_json(const FunctionCall& call);
OrderedJson to_json(const ToolCall& call);

// The inputs of one stream_chat call. infer.cpp builds a fresh one for every attempt, copying the
// conversation and the schema document into it.
struct StreamChatRequest {
  std::optional<double> temperature;
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<StructuredOutputRequest> structured_output;
  base::Duration idle_timeout;
  base::Duration stall_timeout;
  // infer.cpp sets both delta callbacks to no-op lambdas rather than leaving them empty.
  std::function<void(std::string_view)> on_text_delta;
  std::function<void(std::string_view)> on_reasoning_delta;
  runtime::CancellationToken cancel_token;
};

struct LlmUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t thought_tokens = 0;
  std::uint64_t cached_read_tokens = 0;
  std::uint64_t cached_write_tokens = 0;

  // Adds each counter, stopping at 2^64 - 1.
  void add_saturating(const LlmUsage& other);
  // Defaulted equality compares all five counters member by member.
  friend bool operator==(const LlmUsage&, const LlmUsage&) = default;
};

struct LlmResponse {
  std::string content;
  // Set-but-empty and unset both count as no tool calls for is_degenerate_empty_completion.
  // infer_structured, however, fails the call whenever this member is set at all.
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> reasoning_content;
  std::optional<CodexReasoningItem> codex_reasoning;
  LlmUsage usage;
};

struct ModelInfo {
  std::string requested_model;
  std::string resolved_model;
  std::optional<std::string> provider;
};

struct ModelPricing {
  double prompt = 0;
  double completion = 0;
};

struct ReasoningLevelPreset {
  std::string effort;
  std::string description;
};

struct ModelServiceTier {
  std::string id;
  std::string name;
  std::string description;
};

// Unknown is the default, so metadata made by id_only claims neither support nor its absence.
enum class ImageInputSupport { Unknown, Yes, No };

struct ModelMetadata {
  std::string id;
  std::optional<std::uint32_t> context_window;
  std::optional<ModelPricing> pricing;
  std::vector<ReasoningLevelPreset> reasoning_levels;
  std::optional<std::string> default_reasoning_effort;
  std::vector<ModelServiceTier> service_tiers;
  ImageInputSupport supports_image_input = ImageInputSupport::Unknown;

  // Holds only the id: every optional stays unset, both vectors stay empty, and image support
  // stays Unknown.
  static ModelMetadata id_only(std::string id);
};

struct ModelDiscoveryNotice {
  std::string provider;
  std::string message;
};

// One hosted provider. Shared by every call of a client and called from
// several runtime threads at once; implementations lock their own state.
class LlmBackend {
 public:
  virtual ~LlmBackend() = default;
  virtual bool supports_native_structured_output() const = 0;
  virtual Task<Result<std::vector<std::string>>> list_models() = 0;
  virtual ModelInfo resolve_model_info(const std::string& model) const = 0;
  virtual Task<Result<std::vector<ModelMetadata>>> list_model_metadata() = 0;
  virtual std::vector<ModelDiscoveryNotice> take_model_discovery_notices() = 0;
  // Takes the request by value, so the backend owns the messages and callbacks for the whole
  // stream. infer.cpp retries by calling it again with a newly built request.
  virtual Task<Result<LlmResponse>> stream_chat(StreamChatRequest request) = 0;
};

// Answers whether a request carries a token, and which; may refresh behind
// the scenes, so every request asks anew.
class BearerTokenProvider {
 public:
  virtual ~BearerTokenProvider() = default;
  virtual Task<Result<std::optional<std::string>>> bearer_token() = 0;
  // The same, for a call that may be cancelled meanwhile; a provider that
  // waits (a refresh backing off) overrides it to stop waiting at once.
  virtual Task<Result<std::optional<std::string>>> bearer_token(runtime::CancellationToken cancel) {
    // The default ignores the token and falls back to the uncancellable overload, so a provider
    // that never waits needs to override only that one.
    static_cast<void>(cancel);
    return bearer_token();
  }
};

class StaticBearerToken final : public BearerTokenProvider {
 public:
  explicit StaticBearerToken(std::optional<std::string> token) : token_(std::move(token)) {}
  using BearerTokenProvider::bearer_token;
  // The using-declaration above keeps the cancellable overload visible. Without it this override
  // would hide that overload, and calls passing a token would not compile against
  // StaticBearerToken.
  Task<Result<std::optional<std::string>>> bearer_token() override;

 private:
  std::optional<std::string> token_;
};

// An error cause for a stream that stopped before its end marker. llm_retry_tier sends it to the
// fast tier unless a budget or fatal quota cause is also present.
class IncompleteStreamError final : public base::ErrorRecord {
 public:
  IncompleteStreamError(std::string_view protocol, std::string_view expected_marker)
      : protocol_(protocol), expected_marker_(expected_marker) {}
  std::string text() const override;
  std::string_view protocol() const { return protocol_; }
  std::string_view expected_marker() const { return expected_marker_; }

 private:
  // Both members are views, so the strings given to the constructor must outlive the record, as
  // string literals do.
  std::string_view protocol_;
  std::string_view expected_marker_;
};

// Carries no data: only its presence in an error chain matters to llm_retry_tier and
// is_output_budget_exhausted_error.
class OutputBudgetExhaustedError final : public base::ErrorRecord {
 public:
  std::string text() const override;
};

// Declared opaque here, so this header needs no retry header. Code that names the enum's values,
// as backend.cpp does, needs the full definition.
enum class LlmRetryTier;

// Returns nullopt when the error must not be retried at all.
std::optional<LlmRetryTier> llm_retry_tier(const base::Error& error);
bool is_degenerate_empty_completion(const LlmResponse& response);
bool is_incomplete_stream_error(const base::Error& error);
bool is_output_budget_exhausted_error(const base::Error& error);

}  // namespace torvel::client
