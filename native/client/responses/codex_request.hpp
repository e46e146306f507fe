// The Codex variant of the Responses records (request body, events, output
// items) and the Codex request builder, which also replays encrypted
// reasoning items and logs every message it has to drop.
// The Codex stream driver is in responses_stream.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "client/core/backend.hpp"
#include "client/responses/responses_chain.hpp"
#include "client/responses/responses_records.hpp"
#include "client/core/structured_output.hpp"

namespace torvel::client::codex {

// Exists only when an effort is given.
struct ReasoningConfig {
  std::string effort;
};

struct ResponsesReasoningItem {
  std::string id;
  std::vector<base::Json> content;
  std::optional<std::string> encrypted_content;
  std::vector<base::Json> summary;
};

using ResponsesInputItem = std::variant<ResponsesMessageItem, ResponsesFunctionCallItem,
                                        ResponsesFunctionCallOutputItem, ResponsesReasoningItem>;

struct ResponsesRequest {
  std::string model;
  std::optional<std::string> instructions;
  std::vector<ResponsesInputItem> input;
  std::optional<std::vector<ResponsesToolDef>> tools;
  std::optional<std::string> tool_choice;
  std::optional<bool> parallel_tool_calls;
  bool stream = true;
  bool store = false;
  // Left out of the body when empty.
  std::vector<std::string> include;
  std::optional<std::string> prompt_cache_key;
  std::optional<ReasoningConfig> reasoning;
  std::optional<std::string> service_tier;
  std::optional<ResponsesTextConfig> text;
};

// Compact, members in wire order: model, instructions, input, tools,
// tool_choice, parallel_tool_calls, stream, store, include,
// prompt_cache_key, reasoning, service_tier, text.
std::string to_json_text(const ResponsesRequest& request);

// Any "id" member is ignored like an unknown one.
struct ResponseFinal {
  std::optional<ResponseError> error;
  std::optional<ResponseIncompleteDetails> incomplete_details;
  std::optional<ResponseUsage> usage;
};

struct StreamEvent {
  std::string type;
  std::optional<std::string> delta;
  std::optional<base::Json> item;
  std::optional<ResponseFinal> response;
};

std::optional<StreamEvent> decode_stream_event(std::string_view payload);

struct OutputReasoning {
  std::string id;
  std::optional<std::string> encrypted_content;
  std::vector<base::Json> content;
  std::vector<base::Json> summary;
};

using OutputItem = std::variant<OutputMessage, OutputFunctionCall, OutputReasoning, OtherOutputItem>;
std::optional<OutputItem> decode_output_item(const base::Json& item);

struct BuildRequestArgs {
  std::string model;
  const std::vector<ChatMessage>& messages;
  const std::optional<std::vector<ToolDefinition>>& tools;
  std::optional<std::string> reasoning_effort;
  const std::optional<StructuredOutputRequest>& structured_output;
  std::optional<std::string> service_tier;
  const ResponsesContinuation& continuation;
};

// Never fails; every dropped message is logged at debug or warning level.
ResponsesRequest build_responses_request(const BuildRequestArgs& args);

}  // namespace torvel::client::codex
