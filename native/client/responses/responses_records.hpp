// The Responses API records common to both variants (Codex and shared): the
// pieces of the request body and of the streamed events that are identical,
// plus the compact writer and the decoding helpers both variants build on.
// The variant records live in responses_api.hpp and codex_client_wire.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "client/core/backend.hpp"
#include "client/core/structured_output.hpp"

namespace torvel::client {

struct ResponsesInputText {
  std::string text;
};
struct ResponsesInputImage {
  std::string image_url;
};
struct ResponsesOutputText {
  std::string text;
};
// One element of a request message's "content".
using ResponsesContent = std::variant<ResponsesInputText, ResponsesInputImage, ResponsesOutputText>;

struct ResponsesToolDef {
  std::string type = "function";
  std::string name;
  std::string description;
  base::Json parameters;
};

// "type" is always "json_schema".
struct ResponsesTextFormat {
  std::string name;
  base::Json schema;
  bool strict = true;
};
struct ResponsesTextConfig {
  ResponsesTextFormat format;
};

// Input items both variants share.
struct ResponsesMessageItem {
  std::string role;
  std::vector<ResponsesContent> content;
};
struct ResponsesFunctionCallItem {
  std::string name;
  std::string arguments;
  std::string call_id;
};
struct ResponsesFunctionCallOutputItem {
  std::string call_id;
  std::string output;
};

struct ResponseError {
  std::optional<std::string> code;
  std::optional<std::string> message;
};
struct ResponseIncompleteDetails {
  std::optional<std::string> reason;
};
struct InputTokensDetails {
  std::uint64_t cached_tokens = 0;
};
struct OutputTokensDetails {
  std::uint64_t reasoning_tokens = 0;
};
struct ResponseUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<InputTokensDetails> input_tokens_details;
  std::optional<OutputTokensDetails> output_tokens_details;
};

// Output item pieces both variants share.
struct OutputTextContent {
  std::string text;
};
struct OtherOutputContent {};
using OutputItemContent = std::variant<OutputTextContent, OtherOutputContent>;

struct OutputMessage {
  std::optional<std::string> role;
  std::vector<OutputItemContent> content;
};
struct OutputFunctionCall {
  std::optional<std::string> id;
  std::string name;
  std::string arguments;
  std::optional<std::string> call_id;
};
struct OtherOutputItem {};

namespace wire {

// Appends compact JSON with members in the order they are written (the
// document type would sort them, and the wire order is fixed).
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);
  void string(std::string_view value);
  void boolean(bool value);
  void value(const base::Json& value);

 private:
  void open(char c);
  void close(char c);
  void separate();
  std::string& out_;
  bool first_ = true;
};

void write(JsonWriter& w, const ResponsesContent& content);
void write(JsonWriter& w, const ResponsesToolDef& tool);
void write(JsonWriter& w, const ResponsesTextConfig& text);
// The members after "type" of the shared input items.
void write_members(JsonWriter& w, const ResponsesMessageItem& item);
void write_members(JsonWriter& w, const ResponsesFunctionCallItem& item);
void write_members(JsonWriter& w, const ResponsesFunctionCallOutputItem& item);

// Decoding from a parsed document. Unknown members are ignored, null counts
// as absent, and a member of the wrong type fails the whole record (nullopt).
// A missing or null member leaves `out` alone and succeeds.
bool read_optional_string(const base::Json& object, std::string_view name, std::optional<std::string>& out);
bool read_u64(const base::Json& object, std::string_view name, std::uint64_t& out);
bool read_json_array(const base::Json& object, std::string_view name, std::vector<base::Json>& out);
std::optional<ResponseUsage> decode_usage(const base::Json& value);
std::optional<ResponseError> decode_response_error(const base::Json& value);
std::optional<ResponseIncompleteDetails> decode_incomplete_details(const base::Json& value);
std::optional<OutputMessage> decode_output_message(const base::Json& item);
std::optional<OutputFunctionCall> decode_output_function_call(const base::Json& item);

// Builder pieces shared by both variants.
std::vector<ResponsesContent> user_content(const ChatMessage& message);
std::vector<ResponsesToolDef> tool_defs(const std::vector<ToolDefinition>& tools);
// One function_call item per tool call, arguments repaired for replay.
std::vector<ResponsesFunctionCallItem> function_call_items(const std::vector<ToolCall>& calls);
ResponsesTextConfig text_config(const StructuredOutputRequest& request);
// Instruction texts joined by a blank line; nullopt when there are none.
std::optional<std::string> join_instructions(const std::vector<std::string>& texts);

}  // namespace wire
}  // namespace torvel::client
