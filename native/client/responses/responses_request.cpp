/*
 * Builds the shared Responses request from chat messages, writes it as compact JSON in a fixed
 * member order, and decodes streamed event payloads and output items. build_responses_request maps
 * each chat message by role into input items and collects system text into instructions.
 * to_json_text then writes that record with JsonWriter and emits each optional member only when it
 * is set. decode_stream_event keeps "item" as raw JSON, so only handlers that need it call
 * decode_output_item. Any decode failure rejects the whole event or item with nullopt instead of
 * returning a partial record.
 */
#include "client/responses/responses_request.hpp"

#include "base/json_member.hpp"
#include "base/overloaded.hpp"

namespace torvel::client::responses {

using base::Json;
using wire::JsonWriter;

namespace {

// Each input item becomes its own object with "type" written first, so the tag always comes before
// the members that write_members adds.
void write_item(JsonWriter& w, const ResponsesInputItem& item) {
  w.begin_object();
  std::visit(base::Overloaded{[&](const ResponsesMessageItem& m) {
                          // The comma operator runs key then value in one statement, and
                          // to_json_text uses the same pattern for every member.
                          w.key("type"), w.string("message");
                          wire::write_members(w, m);
                        },
                        [&](const ResponsesFunctionCallItem& c) {
                          w.key("type"), w.string("function_call");
                          wire::write_members(w, c);
                        },
                        [&](const ResponsesFunctionCallOutputItem& o) {
                          w.key("type"), w.string("function_call_output");
                          wire::write_members(w, o);
                        }},
             item);
  w.end_object();
}

}  // namespace

std::string to_json_text(const ResponsesRequest& r) {
  std::string out;
  out.reserve(256);
  JsonWriter w(out);
  w.begin_object();
  w.key("model"), w.string(r.model);
  // An absent optional member is left out entirely rather than written as null; the three booleans
  // further down are always written.
  if (r.instructions) w.key("instructions"), w.string(*r.instructions);
  // "input" is always present and is written as [] when no message produced an item.
  w.key("input");
  w.begin_array();
  for (const auto& item : r.input) write_item(w, item);
  w.end_array();
  if (r.tools) {
    w.key("tools");
    w.begin_array();
    for (const auto& t : *r.tools) wire::write(w, t);
    w.end_array();
  }
  if (r.tool_choice) w.key("tool_choice"), w.string(*r.tool_choice);
  w.key("parallel_tool_calls"), w.boolean(r.parallel_tool_calls);
  w.key("stream"), w.boolean(r.stream);
  w.key("store"), w.boolean(r.store);
  if (r.previous_response_id) w.key("previous_response_id"), w.string(*r.previous_response_id);
  if (r.reasoning) {
    w.key("reasoning");
    w.begin_object();
    if (r.reasoning->effort) w.key("effort"), w.string(*r.reasoning->effort);
    if (r.reasoning->summary) w.key("summary"), w.string(*r.reasoning->summary);
    w.end_object();
  }
  // build_responses_request never sets include, so this array appears only when a caller fills it
  // in directly.
  if (r.include) {
    w.key("include");
    w.begin_array();
    for (const auto& s : *r.include) w.string(s);
    w.end_array();
  }
  if (r.text) w.key("text"), wire::write(w, *r.text);
  w.end_object();
  return out;
}

std::optional<StreamEvent> decode_stream_event(std::string_view payload) {
  auto doc = base::parse_json(payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  StreamEvent ev;
  std::optional<std::string> type;
  // read_optional_string succeeds on a missing or null member and leaves type empty, so the second
  // check is what rejects an event without a usable type.
  if (!wire::read_optional_string(*doc, "type", type) || !type) return std::nullopt;
  ev.type = std::move(*type);
  if (!wire::read_optional_string(*doc, "delta", ev.delta)) return std::nullopt;
  // The item is moved out of the parsed document without validation, and a null item counts as
  // absent.
  if (auto it = doc->find("item"); it != doc->end() && !it->is_null()) ev.item = std::move(*it);
  if (const Json* response = base::member(*doc, "response")) {
    // A response that is present but not an object rejects the whole event, and so does any nested
    // error, incomplete_details or usage that fails to decode.
    if (!response->is_object()) return std::nullopt;
    ResponseFinal final;
    if (!wire::read_optional_string(*response, "id", final.id)) return std::nullopt;
    if (const Json* e = base::member(*response, "error")) {
      if (!(final.error = wire::decode_response_error(*e))) return std::nullopt;
    }
    if (const Json* d = base::member(*response, "incomplete_details")) {
      if (!(final.incomplete_details = wire::decode_incomplete_details(*d))) return std::nullopt;
    }
    if (const Json* u = base::member(*response, "usage")) {
      if (!(final.usage = wire::decode_usage(*u))) return std::nullopt;
    }
    ev.response = std::move(final);
  }
  return ev;
}

std::optional<OutputItem> decode_output_item(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const Json* type = base::member(item, "type");
  if (!type || !type->is_string()) return std::nullopt;
  // Only message and function_call are decoded in depth, and a malformed one fails. Any other
  // string type succeeds as OtherOutputItem.
  if (*type == "message") {
    if (auto m = wire::decode_output_message(item)) return OutputItem{std::move(*m)};
    return std::nullopt;
  }
  if (*type == "function_call") {
    if (auto c = wire::decode_output_function_call(item)) return OutputItem{std::move(*c)};
    return std::nullopt;
  }
  return OutputItem{OtherOutputItem{}};
}

ResponsesRequest build_responses_request(const BuildRequestArgs& args) {
  ResponsesRequest r;
  r.model = args.model;
  std::vector<std::string> instructions;
  // Input items keep the conversation order. System messages never become items; their text goes
  // to instructions wherever they appear, and roles other than these four are ignored.
  for (const ChatMessage& m : args.messages) {
    if (m.role == "user") {
      if (m.content.empty()) continue;
      r.input.emplace_back(ResponsesMessageItem{"user", wire::user_content(m)});
    } else if (m.role == "tool") {
      // A tool result without tool_call_id is dropped, because a function_call_output item needs a
      // call id to refer to.
      if (!m.tool_call_id) continue;
      r.input.emplace_back(ResponsesFunctionCallOutputItem{*m.tool_call_id, m.content_text()});
    } else if (m.role == "system") {
      std::string text = m.content_text();
      if (!text.empty()) instructions.push_back(std::move(text));
    } else if (m.role == "assistant") {
      // An assistant message with tool_calls produces only function_call items, and any text it
      // also carries is not sent.
      if (m.tool_calls) {
        for (auto& call : wire::function_call_items(*m.tool_calls)) r.input.emplace_back(std::move(call));
      } else if (!m.content.empty()) {
        r.input.emplace_back(ResponsesMessageItem{"assistant", {ResponsesOutputText{m.content_text()}}});
      }
    }
  }
  // join_instructions returns nullopt for an empty list, which leaves "instructions" out of the
  // body.
  r.instructions = wire::join_instructions(instructions);
  if (args.tools) {
    r.tools = wire::tool_defs(*args.tools);
    // tool_choice is set only together with tools, including when the tools list is present but
    // empty.
    r.tool_choice = "auto";
  }
  r.parallel_tool_calls = true;
  r.stream = true;
  r.store = args.store;
  r.previous_response_id = args.previous_response_id;
  // The summary is left unset, so the body carries "reasoning":{"effort":...} only.
  if (args.reasoning_effort) r.reasoning = ReasoningConfig{args.reasoning_effort, std::nullopt};
  if (args.structured_output) r.text = wire::text_config(*args.structured_output);
  return r;
}

}  // namespace torvel::client::responses
