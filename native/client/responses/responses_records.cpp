/*
 * Holds the wire helpers shared by the Responses variants. These are a small JSON writer, writers
 * for content, tool and text-format records, and lenient member readers. It also has decoders for
 * usage, errors and output items, plus converters from chat messages to input records. The writer
 * keeps one flag, first_, that says whether the next token needs a comma. The readers fail only on
 * a member of the wrong type and leave their output untouched when the member is absent.
 */
#include "client/responses/responses_records.hpp"

#include "base/json_member.hpp"
#include "base/overloaded.hpp"
#include "client/core/tool_arguments.hpp"

namespace torvel::client::wire {

using base::Json;

// Every token that produces a value starts here. It writes a comma unless this is the first token
// after an opener or a key.
void JsonWriter::separate() {
  if (!first_) out_.push_back(',');
  first_ = false;
}
// An opener is itself a value of its container, so it may take a comma. It then resets first_ for
// its own members.
void JsonWriter::open(char c) {
  separate();
  out_.push_back(c);
  first_ = true;
}
// After a close, the next sibling needs a comma. An empty container comes out as [] or {} because
// close adds no comma.
void JsonWriter::close(char c) {
  out_.push_back(c);
  first_ = false;
}
void JsonWriter::key(std::string_view name) {
  separate();
  out_ += base::quote_json_string(name);
  out_.push_back(':');
  first_ = true;  // the value that follows takes no comma
}
void JsonWriter::string(std::string_view value) {
  separate();
  out_ += base::quote_json_string(value);
}
void JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
}
// Raw JSON values, such as tool parameters and schemas, are embedded whole in compact form.
void JsonWriter::value(const Json& value) {
  separate();
  out_ += base::dump_compact(value);
}

void write(JsonWriter& w, const ResponsesContent& content) {
  w.begin_object();
  std::visit(base::Overloaded{[&](const ResponsesInputText& c) {
                          w.key("type"), w.string("input_text");
                          w.key("text"), w.string(c.text);
                        },
                        [&](const ResponsesInputImage& c) {
                          w.key("type"), w.string("input_image");
                          w.key("image_url"), w.string(c.image_url);
                        },
                        [&](const ResponsesOutputText& c) {
                          w.key("type"), w.string("output_text");
                          w.key("text"), w.string(c.text);
                        }},
             content);
  w.end_object();
}

void write(JsonWriter& w, const ResponsesToolDef& tool) {
  w.begin_object();
  w.key("type"), w.string(tool.type);
  w.key("name"), w.string(tool.name);
  w.key("description"), w.string(tool.description);
  w.key("parameters"), w.value(tool.parameters);
  w.end_object();
}

void write(JsonWriter& w, const ResponsesTextConfig& text) {
  w.begin_object();
  w.key("format");
  w.begin_object();
  w.key("type"), w.string("json_schema");
  w.key("name"), w.string(text.format.name);
  w.key("schema"), w.value(text.format.schema);
  w.key("strict"), w.boolean(text.format.strict);
  w.end_object();
  w.end_object();
}

void write_members(JsonWriter& w, const ResponsesMessageItem& item) {
  w.key("role"), w.string(item.role);
  w.key("content");
  w.begin_array();
  for (const auto& c : item.content) write(w, c);
  w.end_array();
}

void write_members(JsonWriter& w, const ResponsesFunctionCallItem& item) {
  w.key("name"), w.string(item.name);
  w.key("arguments"), w.string(item.arguments);
  w.key("call_id"), w.string(item.call_id);
}

void write_members(JsonWriter& w, const ResponsesFunctionCallOutputItem& item) {
  w.key("call_id"), w.string(item.call_id);
  w.key("output"), w.string(item.output);
}

// An empty outer optional means the member has the wrong type, and the read fails. An empty inner
// optional leaves out unchanged, so a default set earlier survives.
bool read_optional_string(const Json& object, std::string_view name, std::optional<std::string>& out) {
  auto v = base::optional_member<std::string>(object, name);
  if (!v) return false;
  if (*v) out = std::move(*v);
  return true;
}

bool read_u64(const Json& object, std::string_view name, std::uint64_t& out) {
  auto v = base::optional_member<std::uint64_t>(object, name);
  if (!v) return false;
  if (*v) out = **v;
  return true;
}

// An absent member succeeds and leaves out unchanged, and a present non-array fails. An array
// replaces out with copies of its elements.
bool read_json_array(const Json& object, std::string_view name, std::vector<Json>& out) {
  const Json* v = base::member(object, name);
  if (!v) return true;
  if (!v->is_array()) return false;
  out.assign(v->begin(), v->end());
  return true;
}

// Token counts may be missing. A count of the wrong type, or a details member that is not an
// object, rejects the whole usage.
std::optional<ResponseUsage> decode_usage(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ResponseUsage u;
  if (!read_u64(value, "input_tokens", u.input_tokens) || !read_u64(value, "output_tokens", u.output_tokens))
    return std::nullopt;
  if (const Json* d = base::member(value, "input_tokens_details")) {
    if (!d->is_object()) return std::nullopt;
    InputTokensDetails details;
    if (!read_u64(*d, "cached_tokens", details.cached_tokens)) return std::nullopt;
    u.input_tokens_details = details;
  }
  if (const Json* d = base::member(value, "output_tokens_details")) {
    if (!d->is_object()) return std::nullopt;
    OutputTokensDetails details;
    if (!read_u64(*d, "reasoning_tokens", details.reasoning_tokens)) return std::nullopt;
    u.output_tokens_details = details;
  }
  return u;
}

std::optional<ResponseError> decode_response_error(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ResponseError e;
  if (!read_optional_string(value, "code", e.code) || !read_optional_string(value, "message", e.message))
    return std::nullopt;
  return e;
}

std::optional<ResponseIncompleteDetails> decode_incomplete_details(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ResponseIncompleteDetails d;
  if (!read_optional_string(value, "reason", d.reason)) return std::nullopt;
  return d;
}

// Only output_text parts keep their text, and absent text becomes empty. Every other part becomes
// OtherOutputContent, so the number and order of parts match the wire.
std::optional<OutputMessage> decode_output_message(const Json& item) {
  OutputMessage m;
  if (!read_optional_string(item, "role", m.role)) return std::nullopt;
  if (const Json* content = base::member(item, "content")) {
    if (!content->is_array()) return std::nullopt;
    for (const Json& element : *content) {
      if (!element.is_object()) return std::nullopt;
      const Json* type = base::member(element, "type");
      if (!type || !type->is_string()) return std::nullopt;
      if (*type == "output_text") {
        std::optional<std::string> text;
        if (!read_optional_string(element, "text", text)) return std::nullopt;
        m.content.emplace_back(OutputTextContent{text.value_or("")});
      } else {
        m.content.emplace_back(OtherOutputContent{});
      }
    }
  }
  return m;
}

std::optional<OutputFunctionCall> decode_output_function_call(const Json& item) {
  OutputFunctionCall call;
  std::optional<std::string> name, arguments;
  if (!read_optional_string(item, "id", call.id) || !read_optional_string(item, "name", name) ||
      !read_optional_string(item, "arguments", arguments) || !read_optional_string(item, "call_id", call.call_id))
    return std::nullopt;
  // name and arguments are required, while id and call_id may be absent.
  if (!name || !arguments) return std::nullopt;
  call.name = std::move(*name);
  call.arguments = std::move(*arguments);
  return call;
}

}  // namespace torvel::client::wire

namespace torvel::client::wire {

// Maps parts one to one. Text becomes input_text, and any non-text part is read as an image URL.
std::vector<ResponsesContent> user_content(const ChatMessage& message) {
  std::vector<ResponsesContent> out;
  out.reserve(message.content.size());
  for (const auto& part : message.content) {
    if (const std::string* text = part.as_text())
      out.emplace_back(ResponsesInputText{*text});
    else
      out.emplace_back(ResponsesInputImage{std::get<ChatContentPart::ImageUrl>(part.part).url});
  }
  return out;
}

std::vector<ResponsesToolDef> tool_defs(const std::vector<ToolDefinition>& tools) {
  std::vector<ResponsesToolDef> out;
  out.reserve(tools.size());
  for (const auto& t : tools)
    out.push_back(ResponsesToolDef{"function", t.function.name, t.function.description, t.function.parameters});
  return out;
}

// Arguments are normalised with the function name before sending, and the ToolCall id becomes
// call_id.
std::vector<ResponsesFunctionCallItem> function_call_items(const std::vector<ToolCall>& calls) {
  std::vector<ResponsesFunctionCallItem> out;
  out.reserve(calls.size());
  for (const auto& call : calls)
    out.push_back(ResponsesFunctionCallItem{
        call.function.name, normalize_request_tool_arguments(call.function.arguments, call.function.name), call.id});
  return out;
}

ResponsesTextConfig text_config(const StructuredOutputRequest& request) {
  NativeJsonSchemaFormat format = native_response_format(request);
  return ResponsesTextConfig{ResponsesTextFormat{std::move(format.name), std::move(format.schema), format.strict}};
}

// Texts "a" and "b" give "a\n\nb". No texts give nullopt, so the instructions member is left out.
std::optional<std::string> join_instructions(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += "\n\n";
    out += texts[i];
  }
  return out;
}

}  // namespace torvel::client::wire
