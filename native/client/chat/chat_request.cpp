/*
 * Turns a streaming chat request into a provider-shaped completion body and serializes it.
 * build_chat_completion_request copies the request, turns on streaming with usage, and applies the
 * ChatShaping choices for tool schemas, reasoning fields and response format. to_json_text then
 * writes the body member by member with ObjectWriter, so the wire order is fixed. Tool schemas go
 * through either the Kimi normalization (reference expansion and property type filling) or
 * project_schema, depending on the style and the model.
 */
#include "client/chat/chat_request.hpp"

#include <utility>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace torvel::client {

using base::Json;

namespace {

// The document type sorts members, but the wire order is fixed, so the body
// is written as text; embedded documents (schemas) keep their sorted order.
class ObjectWriter {
 public:
  // Each writer emits '{' when it is built and '}' when it is destroyed, so a nested writer must
  // go out of scope before its parent writes another member or closes.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }

  // Returns the buffer placed right after the colon; the caller must append exactly one value, or
  // the text is not valid JSON.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);  // member names here are fixed ASCII
    out_ += "\":";
    return out_;
  }
  void string(std::string_view name, std::string_view value) { key(name) += base::quote_json_string(value); }
  void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  void document(std::string_view name, const Json& value) { key(name) += base::dump_compact(value); }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_part(std::string& out, const ChatContentPart& part) {
  ObjectWriter o(out);
  if (const std::string* t = part.as_text()) {
    o.string("type", "text");
    o.string("text", *t);
  } else {
    o.string("type", "image_url");
    ObjectWriter url(o.key("image_url"));
    url.string("url", std::get<ChatContentPart::ImageUrl>(part.part).url);
  }
}

void write_tool_call(std::string& out, const ToolCall& call) {
  ObjectWriter o(out);
  o.string("id", call.id);
  o.string("type", call.type);
  // Declared after `o`, so it is destroyed first and the function object's '}' comes before the
  // outer one.
  ObjectWriter f(o.key("function"));
  f.string("name", call.function.name);
  f.string("arguments", call.function.arguments);
}

void write_tool(std::string& out, const ToolDefinition& tool) {
  ObjectWriter o(out);
  o.string("type", tool.type);
  ObjectWriter f(o.key("function"));
  f.string("name", tool.function.name);
  f.string("description", tool.function.description);
  f.document("parameters", tool.function.parameters);
}

template <class T, class F>
void write_array(std::string& out, const std::vector<T>& items, F write_item) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write_item(out, items[i]);
  }
  out.push_back(']');
}

void write_message(std::string& out, const ChatMessage& m) {
  ObjectWriter o(out);
  o.string("role", m.role);
  // A lone text part is sent as a plain string, while several parts or any image become an array
  // of part objects; empty content leaves the member out.
  if (m.content.size() == 1 && m.content[0].as_text())
    o.string("content", *m.content[0].as_text());
  else if (!m.content.empty())
    write_array(o.key("content"), m.content, write_part);
  if (m.tool_calls) write_array(o.key("tool_calls"), *m.tool_calls, write_tool_call);
  if (m.tool_call_id) o.string("tool_call_id", *m.tool_call_id);
  if (m.name) o.string("name", *m.name);
  if (m.reasoning_content) {
    // The same text is written under both member names.
    o.string("reasoning_content", *m.reasoning_content);
    o.string("reasoning", *m.reasoning_content);
  }
}

void write_response_format(std::string& out, const ChatCompletionResponseFormat& format) {
  ObjectWriter o(out);
  if (const auto* schema = std::get_if<NativeJsonSchemaFormat>(&format)) {
    o.string("type", "json_schema");
    ObjectWriter s(o.key("json_schema"));
    s.string("name", schema->name);
    s.document("schema", schema->schema);
    s.boolean("strict", schema->strict);
  } else {
    o.string("type", "json_object");
  }
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string to_json_text(const ChatMessage& message) {
  std::string out;
  write_message(out, message);
  return out;
}

std::string to_json_text(const ChatCompletionRequest& r) {
  std::string out;
  {
    // The inner block makes sure the closing '}' is appended before the return, whether `out` is
    // copied or built in place.
    ObjectWriter o(out);
    o.string("model", r.model);
    write_array(o.key("messages"), r.messages, write_message);
    o.boolean("stream", r.stream);
    if (r.stream_options) {
      ObjectWriter s(o.key("stream_options"));
      s.boolean("include_usage", r.stream_options->include_usage);
    }
    // Temperature goes through the document type, so its number text comes from dump_compact.
    if (r.temperature) o.document("temperature", Json(*r.temperature));
    if (r.max_tokens) o.key("max_tokens") += std::to_string(*r.max_tokens);
    if (r.tools) write_array(o.key("tools"), *r.tools, write_tool);
    if (r.tool_choice) o.string("tool_choice", *r.tool_choice);
    if (r.reasoning) {
      ObjectWriter s(o.key("reasoning"));
      s.string("effort", r.reasoning->effort);
    }
    if (r.thinking) {
      ObjectWriter s(o.key("thinking"));
      s.string("type", r.thinking->type);
      if (r.thinking->effort) s.string("effort", *r.thinking->effort);
    }
    if (r.reasoning_effort) o.string("reasoning_effort", *r.reasoning_effort);
    if (r.response_format) write_response_format(o.key("response_format"), *r.response_format);
  }
  return out;
}

ChatCompletionRequest build_chat_completion_request(const StreamChatRequest& request, const ChatShaping& shaping) {
  ChatCompletionRequest body;
  body.model = request.model;
  body.messages = request.messages;
  // Every body built here streams and asks for usage in the stream.
  body.stream = true;
  body.stream_options = StreamOptions{.include_usage = true};
  body.temperature = request.temperature;

  body.tools = provider_compatible_tools(shaping.tool_schema_style, request.model, request.tools);
  // tool_choice is set only when tools remain after shaping; with no tools the member is left out.
  if (body.tools) body.tool_choice = "auto";

  if (request.reasoning_effort) {
    const std::string& effort = *request.reasoning_effort;
    switch (shaping.reasoning_style) {
      case ReasoningStyle::None:
        break;
      case ReasoningStyle::ReasoningObject:
        body.reasoning = ReasoningConfig{effort};
        break;
      case ReasoningStyle::KimiThinking:
        body.thinking = ThinkingConfig{.effort = effort};
        break;
      default:  // DeepSeekThinking and every larger value
        // Gets a thinking object with its default members, plus the effort mapped to "max" or
        // "high" in a separate member.
        body.thinking = ThinkingConfig{};
        body.reasoning_effort = std::string(deepseek_reasoning_effort(effort));
        break;
    }
  }

  if (request.structured_output) {
    // Either the shaping or the request can force plain json_object output; otherwise the
    // request's schema is converted to the native json_schema form.
    if (shaping.json_object_response_format || request.structured_output->json_object_format)
      body.response_format = JsonObjectResponseFormat{};
    else
      body.response_format = native_response_format(*request.structured_output);
  }
  return body;
}

std::string_view deepseek_reasoning_effort(std::string_view effort) {
  // Trimmed and lowered before comparing: " XHigh " becomes "xhigh" and maps to "max"; every other
  // value, empty included, maps to "high". The result views a literal, not `lowered`.
  const std::string lowered = base::ascii_lower(base::trim_unicode_whitespace(effort));
  return lowered == "xhigh" || lowered == "max" ? "max" : "high";
}

std::optional<std::vector<ToolDefinition>> provider_compatible_tools(ToolSchemaStyle style, std::string_view model,
                                                                     std::optional<std::vector<ToolDefinition>> tools) {
  // `tools` is a copy that is edited and returned; nullopt stays nullopt.
  if (!tools) return tools;
  if (style == ToolSchemaStyle::Kimi) {
    for (auto& tool : *tools) tool.function.parameters = normalize_kimi_tool_schema(tool.function.parameters);
    return tools;
  }
  // Unchanged returns the tools as sent; the remaining styles edit schemas only for the two model
  // prefixes below.
  if (style == ToolSchemaStyle::Unchanged) return tools;
  std::optional<bool> drop_required;
  if (starts_with(model, "google/gemini-"))
    drop_required = true;
  else if (starts_with(model, "moonshotai/kimi-"))
    drop_required = false;
  if (drop_required)
    for (auto& tool : *tools) project_schema(tool.function.parameters, *drop_required);
  return tools;
}

// Works bottom-up: members are projected first, then the node loses anyOf, oneOf and allOf, and
// its required list is either removed or filtered against properties.
void project_schema(Json& node, bool drop_required) {
  if (!node.is_object()) return;
  for (auto& [key, value] : node.items()) {
    if (value.is_object()) {
      project_schema(value, drop_required);
    } else if (value.is_array()) {
      for (auto& element : value) project_schema(element, drop_required);
    }
  }
  node.erase("anyOf");
  node.erase("oneOf");
  node.erase("allOf");
  if (drop_required) {
    node.erase("required");
    return;
  }
  auto it = node.find("required");
  if (it == node.end()) return;
  // Moved out and erased first, so every early return below leaves the node with no required
  // member.
  Json required = std::move(*it);
  node.erase(it);
  auto props = node.find("properties");
  if (props == node.end() || !props->is_object() || !required.is_array()) return;
  Json kept = Json::array();
  // Keeps only string names that appear in properties: properties {a} with required ["a", "b"]
  // keeps ["a"]; an empty result is not written back.
  for (auto& name : required)
    if (name.is_string() && props->contains(name.get_ref<const std::string&>())) kept.push_back(std::move(name));
  if (!kept.empty()) node["required"] = std::move(kept);
}

Json normalize_kimi_tool_schema(const Json& schema) {
  std::set<std::string> visiting;
  // `visiting` holds the references that are being expanded, which stops self-referencing schemas
  // from recursing forever.
  Json out = dereference(schema, schema, visiting);
  fill_property_types(out, false);
  return out;
}

Json dereference(const Json& node, const Json& root, std::set<std::string>& visiting) {
  if (node.is_array()) {
    Json out = Json::array();
    for (const auto& element : node) out.push_back(dereference(element, root, visiting));
    return out;
  }
  if (!node.is_object()) return node;

  auto ref = node.find("$ref");
  if (ref != node.end() && ref->is_string()) {
    const std::string& text = ref->get_ref<const std::string&>();
    // Only local references are expanded; a reference already being expanded is left in place, so
    // a recursive definition keeps its inner $ref as a plain member.
    if (!text.empty() && text.front() == '#' && !visiting.contains(text)) {
      visiting.insert(text);
      // An unresolvable reference stays in `visiting`, as a resolved one
      // would while it is being expanded.
      if (const Json* target = base::json_pointer_get(root, std::string_view(text).substr(1))) {
        Json resolved = dereference(*target, root, visiting);
        // Erased before the siblings are processed and before returning, so the same reference
        // elsewhere in the schema expands again.
        visiting.erase(text);
        // Members beside $ref are dereferenced and overwrite same-named members of the expanded
        // target; a target that is not an object drops them.
        if (resolved.is_object())
          for (const auto& [key, value] : node.items())
            if (key != "$ref") resolved[key] = dereference(value, root, visiting);
        return resolved;
      }
    }
  }
  Json out = Json::object();
  for (const auto& [key, value] : node.items()) out[key] = dereference(value, root, visiting);
  return out;
}

// Walks property schemas, items, additionalProperties and the composition arrays; only a node
// reached as a property that lacks "type" gets one, inferred from properties, items, const or the
// first enum entry, and otherwise "string".
void fill_property_types(Json& node, bool is_property) {
  if (!node.is_object()) return;
  if (auto props = node.find("properties"); props != node.end() && props->is_object())
    for (auto& [key, value] : props->items()) fill_property_types(value, true);
  for (const char* member : {"items", "additionalProperties"})
    if (auto it = node.find(member); it != node.end()) fill_property_types(*it, false);
  for (const char* member : {"anyOf", "oneOf", "allOf"})
    if (auto it = node.find(member); it != node.end() && it->is_array())
      for (auto& element : *it) fill_property_types(element, false);
  if (!is_property || node.contains("type")) return;

  std::string_view type = "string";
  auto konst = node.find("const");
  auto enumeration = node.find("enum");
  // For example {"enum": [1, 2]} becomes integer, and {"enum": [null]} falls back to string.
  if (node.contains("properties"))
    type = "object";
  else if (node.contains("items"))
    type = "array";
  else if (konst != node.end() && !konst->is_null())
    type = *infer_type(*konst);
  else if (enumeration != node.end() && enumeration->is_array() && !enumeration->empty() &&
           !enumeration->front().is_null())
    type = *infer_type(enumeration->front());
  node["type"] = std::string(type);
}

// Maps to JSON Schema type names, so floats give "number" rather than json_kind's wording; null
// and other kinds give nullopt.
std::optional<std::string_view> infer_type(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return std::nullopt;
  }
}

}  // namespace torvel::client
