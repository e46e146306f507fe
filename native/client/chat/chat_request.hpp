// The Chat Completions request body and the provider-specific shaping of
// reasoning effort, tool schemas and structured output.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "client/core/backend.hpp"
#include "client/core/structured_output.hpp"

namespace torvel::client {

// One byte each on the client. Values outside the named ones are legal:
// a tool style other than 0 and 2 projects like RoutedProjection, a
// reasoning style of 3 or more behaves as DeepSeekThinking.
enum class ToolSchemaStyle : std::uint8_t { Unchanged = 0, RoutedProjection = 1, Kimi = 2 };
enum class ReasoningStyle : std::uint8_t { None = 0, ReasoningObject = 1, KimiThinking = 2, DeepSeekThinking = 3 };

struct StreamOptions {
  bool include_usage = false;
};

struct ReasoningConfig {
  std::string effort;
};

struct ThinkingConfig {
  std::string_view type = "enabled";
  std::optional<std::string> effort;
};

struct JsonObjectResponseFormat {};
using ChatCompletionResponseFormat = std::variant<NativeJsonSchemaFormat, JsonObjectResponseFormat>;

// The body of one Chat Completions call; serialised with the members in
// declaration order and absent members left out.
struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  bool stream = true;
  std::optional<StreamOptions> stream_options;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<std::string> tool_choice;
  std::optional<ReasoningConfig> reasoning;
  std::optional<ThinkingConfig> thinking;
  std::optional<std::string> reasoning_effort;
  std::optional<ChatCompletionResponseFormat> response_format;
};

// The request-shaping settings of a client.
struct ChatShaping {
  bool json_object_response_format = false;
  ToolSchemaStyle tool_schema_style = ToolSchemaStyle::Unchanged;
  ReasoningStyle reasoning_style = ReasoningStyle::None;
};

ChatCompletionRequest build_chat_completion_request(const StreamChatRequest& request, const ChatShaping& shaping);

// Compact JSON text of the body. Invalid UTF-8 in a text becomes U+FFFD.
std::string to_json_text(const ChatCompletionRequest& request);
// One message as the wire carries it.
std::string to_json_text(const ChatMessage& message);

// "max" for xhigh and max (any case, surrounding white space ignored),
// "high" for everything else.
std::string_view deepseek_reasoning_effort(std::string_view effort);

std::optional<std::vector<ToolDefinition>> provider_compatible_tools(ToolSchemaStyle style, std::string_view model,
                                                                     std::optional<std::vector<ToolDefinition>> tools);

// Strips combinators and prunes (or drops) "required", at every depth.
void project_schema(base::Json& node, bool drop_required);

base::Json normalize_kimi_tool_schema(const base::Json& schema);
// Inlines local "#..." references; `visiting` holds the references being
// expanded, so a recursive one is left as a plain "$ref" inside itself.
base::Json dereference(const base::Json& node, const base::Json& root, std::set<std::string>& visiting);
// Gives every property schema without "type" one guessed from its shape.
void fill_property_types(base::Json& node, bool is_property);
// The JSON Schema type name of a value; nothing for null.
std::optional<std::string_view> infer_type(const base::Json& value);

}  // namespace torvel::client
