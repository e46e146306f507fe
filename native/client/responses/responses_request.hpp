// The shared Responses variant used by the Grok, Meta and DeepSeek backends:
// its request body and event records, and the request builder.
// The stream driver is in responses_stream.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "client/core/backend.hpp"
#include "client/responses/responses_records.hpp"
#include "client/core/structured_output.hpp"

namespace torvel::client::responses {

// Both members may be absent; the object is then written as {}.
struct ReasoningConfig {
  std::optional<std::string> effort;
  std::optional<std::string> summary;
};

using ResponsesInputItem = std::variant<ResponsesMessageItem, ResponsesFunctionCallItem, ResponsesFunctionCallOutputItem>;

struct ResponsesRequest {
  std::string model;
  std::optional<std::string> instructions;
  std::vector<ResponsesInputItem> input;
  std::optional<std::vector<ResponsesToolDef>> tools;
  std::optional<std::string> tool_choice;
  bool parallel_tool_calls = true;
  bool stream = true;
  bool store = false;
  std::optional<std::string> previous_response_id;
  std::optional<ReasoningConfig> reasoning;
  std::optional<std::vector<std::string>> include;
  std::optional<ResponsesTextConfig> text;
};

// Compact, members in wire order: model, instructions, input, tools,
// tool_choice, parallel_tool_calls, stream, store, previous_response_id,
// reasoning, include, text.
std::string to_json_text(const ResponsesRequest& request);

struct ResponseFinal {
  std::optional<std::string> id;
  std::optional<ResponseError> error;
  std::optional<ResponseIncompleteDetails> incomplete_details;
  std::optional<ResponseUsage> usage;
};

struct StreamEvent {
  std::string type;
  std::optional<std::string> delta;
  // Decoded (decode_output_item) only by the handlers that use it.
  std::optional<base::Json> item;
  std::optional<ResponseFinal> response;
};

// nullopt when the payload is not a JSON object, lacks "type", or has a
// member of the wrong type.
std::optional<StreamEvent> decode_stream_event(std::string_view payload);

// A "reasoning" item has no variant here and decodes as OtherOutputItem.
using OutputItem = std::variant<OutputMessage, OutputFunctionCall, OtherOutputItem>;
std::optional<OutputItem> decode_output_item(const base::Json& item);

struct BuildRequestArgs {
  std::string model;
  const std::vector<ChatMessage>& messages;
  const std::optional<std::vector<ToolDefinition>>& tools;
  std::optional<std::string> reasoning_effort;
  const std::optional<StructuredOutputRequest>& structured_output;
  bool store = false;
  std::optional<std::string> previous_response_id;
};

// Unusable messages are skipped silently; never fails.
ResponsesRequest build_responses_request(const BuildRequestArgs& args);

}  // namespace torvel::client::responses
