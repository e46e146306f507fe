/*
 * Turns a chat history into a Codex Responses request, writes it as JSON, and decodes the stream
 * events and output items that come back. build_responses_request maps each ChatMessage by its
 * role into input items and gathers system text into instructions. to_json_text then writes the
 * record with the shared JsonWriter, and write_item tags each input variant with its "type".
 * decode_stream_event and decode_output_item are the general readers: malformed input gives
 * nullopt instead of an error, and an unrecognised output item type is kept as OtherOutputItem.
 */
#include "client/responses/codex_request.hpp"

#include <fmt/format.h>

#include "base/diagnostics.hpp"
#include "base/json_member.hpp"
#include "base/overloaded.hpp"

namespace torvel::client::codex {

using base::Json;
using wire::JsonWriter;

namespace {

void write_json_array(JsonWriter& w, const std::vector<Json>& values) {
  w.begin_array();
  for (const auto& v : values) w.value(v);
  w.end_array();
}

void write_item(JsonWriter& w, const ResponsesInputItem& item) {
  w.begin_object();
  std::visit(base::Overloaded{[&](const ResponsesMessageItem& m) {
                          // The comma operator runs key before the value, so each key/value pair
                          // fits in one statement. key leaves the writer expecting a value, so
                          // that value gets no comma.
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
                        },
                        [&](const ResponsesReasoningItem& r) {
                          // Reasoning is written inline. The content and summary arrays are always
                          // emitted, even when empty, and encrypted_content only when it is
                          // present.
                          w.key("type"), w.string("reasoning");
                          w.key("id"), w.string(r.id);
                          w.key("content"), write_json_array(w, r.content);
                          if (r.encrypted_content) w.key("encrypted_content"), w.string(*r.encrypted_content);
                          w.key("summary"), write_json_array(w, r.summary);
                        }},
             item);
  w.end_object();
}

// A role in its debug form: quoted, with backslash escapes.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Model, input, stream and store are always written. Every optional member is written only when
// set, and include only when it is non-empty. The statement order is the wire order, so moving a
// statement changes the body text.
std::string to_json_text(const ResponsesRequest& r) {
  std::string out;
  out.reserve(256);
  JsonWriter w(out);
  w.begin_object();
  w.key("model"), w.string(r.model);
  if (r.instructions) w.key("instructions"), w.string(*r.instructions);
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
  if (r.parallel_tool_calls) w.key("parallel_tool_calls"), w.boolean(*r.parallel_tool_calls);
  w.key("stream"), w.boolean(r.stream);
  w.key("store"), w.boolean(r.store);
  if (!r.include.empty()) {
    w.key("include");
    w.begin_array();
    for (const auto& s : r.include) w.string(s);
    w.end_array();
  }
  if (r.prompt_cache_key) w.key("prompt_cache_key"), w.string(*r.prompt_cache_key);
  if (r.reasoning) {
    w.key("reasoning");
    w.begin_object();
    w.key("effort"), w.string(r.reasoning->effort);
    w.end_object();
  }
  if (r.service_tier) w.key("service_tier"), w.string(*r.service_tier);
  if (r.text) w.key("text"), wire::write(w, *r.text);
  w.end_object();
  return out;
}

// Gives nullopt when the payload is not a JSON object, lacks a string "type", or has a "delta" of
// the wrong type. It also gives nullopt when a "response" is not an object or its error,
// incomplete_details or usage fails to decode. A null "item" counts as absent, and other members
// of "response" are ignored.
std::optional<StreamEvent> decode_stream_event(std::string_view payload) {
  auto doc = base::parse_json(payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  StreamEvent ev;
  std::optional<std::string> type;
  if (!wire::read_optional_string(*doc, "type", type) || !type) return std::nullopt;
  ev.type = std::move(*type);
  if (!wire::read_optional_string(*doc, "delta", ev.delta)) return std::nullopt;
  if (auto it = doc->find("item"); it != doc->end() && !it->is_null()) ev.item = std::move(*it);
  if (const Json* response = base::member(*doc, "response")) {
    if (!response->is_object()) return std::nullopt;
    ResponseFinal final;
    if (const Json* e = base::member(*response, "error")) {
      // The decoded value is assigned and tested in one step, so a malformed error rejects the
      // whole event instead of becoming an empty one.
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

// A missing or non-string "type" rejects the item. An unrecognised type string gives
// OtherOutputItem, so the caller can skip it without an error.
std::optional<OutputItem> decode_output_item(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const Json* type = base::member(item, "type");
  if (!type || !type->is_string()) return std::nullopt;
  if (*type == "message") {
    if (auto m = wire::decode_output_message(item)) return OutputItem{std::move(*m)};
    return std::nullopt;
  }
  if (*type == "function_call") {
    if (auto c = wire::decode_output_function_call(item)) return OutputItem{std::move(*c)};
    return std::nullopt;
  }
  if (*type == "reasoning") {
    OutputReasoning r;
    std::optional<std::string> id;
    if (!wire::read_optional_string(item, "id", id) ||
        !wire::read_optional_string(item, "encrypted_content", r.encrypted_content) ||
        !wire::read_json_array(item, "content", r.content) || !wire::read_json_array(item, "summary", r.summary))
      return std::nullopt;
    // A reasoning item without an id is kept with an empty id instead of being rejected.
    r.id = id.value_or("");
    return OutputItem{std::move(r)};
  }
  return OutputItem{OtherOutputItem{}};
}

// Walks the messages once in order, so the input items keep the conversation order. System
// messages are lifted out of the input wherever they appear and joined into instructions.
ResponsesRequest build_responses_request(const BuildRequestArgs& args) {
  ResponsesRequest r;
  r.model = args.model;
  std::vector<std::string> instructions;
  const auto& replay_through = args.continuation.replay_through;
  for (std::size_t i = 0; i < args.messages.size(); ++i) {
    const ChatMessage& m = args.messages[i];
    if (m.role == "user") {
      // Emptiness is tested on the content parts, not the text, so a user message holding only an
      // image is kept.
      if (m.content.empty()) {
        base::debug("dropping user message with no content when building Responses input");
        continue;
      }
      r.input.emplace_back(ResponsesMessageItem{"user", wire::user_content(m)});
    } else if (m.role == "tool") {
      // A tool result without tool_call_id cannot be paired with its call. It is dropped at
      // warning level, while the other drops are only debug.
      if (!m.tool_call_id) {
        base::warning(fmt::format("dropping malformed tool message when building Responses input: "
                                  "tool_call_id_present={} content_present={}",
                                  false, !m.content.empty()));
        continue;
      }
      r.input.emplace_back(ResponsesFunctionCallOutputItem{*m.tool_call_id, m.content_text()});
    } else if (m.role == "system") {
      std::string text = m.content_text();
      if (text.empty()) {
        base::debug("dropping system message with no text content when building Responses input");
        continue;
      }
      instructions.push_back(std::move(text));
    } else if (m.role == "assistant") {
      if (const auto& reasoning = m.codex_reasoning) {
        // Encrypted reasoning is replayed only up to the continuation's replay_through index. With
        // replay_through 5, reasoning on messages 3 and 5 is sent and reasoning on message 7 is
        // dropped. Without a continuation none is sent.
        if (replay_through && i <= *replay_through)
          r.input.emplace_back(
              ResponsesReasoningItem{reasoning->id, reasoning->content, reasoning->encrypted_content, reasoning->summary});
        else
          base::debug(fmt::format("dropping codex reasoning item at message index {}", i));
      }
      // Tool calls take precedence. An assistant message with tool_calls emits only function_call
      // items, and its text content is not sent.
      if (m.tool_calls) {
        for (auto& call : wire::function_call_items(*m.tool_calls)) r.input.emplace_back(std::move(call));
      } else if (!m.content.empty()) {
        r.input.emplace_back(ResponsesMessageItem{"assistant", {ResponsesOutputText{m.content_text()}}});
      } else {
        base::debug("dropping assistant message with neither tool_calls nor content when building Responses input");
      }
    } else {
      base::debug(fmt::format("dropping unknown role {} when building Responses input", debug_quoted(m.role)));
    }
  }
  // When there are no system texts, instructions stays unset and is left out of the body.
  r.instructions = wire::join_instructions(instructions);
  // tool_choice and parallel_tool_calls are set only together with tools, so a request without
  // tools leaves all three out.
  if (args.tools) {
    r.tools = wire::tool_defs(*args.tools);
    r.tool_choice = "auto";
    r.parallel_tool_calls = true;
  }
  // Streaming, store off and the encrypted-reasoning include are the same for every request,
  // whatever args hold.
  r.stream = true;
  r.store = false;
  r.include = {"reasoning.encrypted_content"};
  // The identity's session id becomes the prompt cache key. A continued conversation reuses the
  // earlier key, and a cache miss brings fresh ids.
  r.prompt_cache_key = args.continuation.identity.session_id;
  if (args.reasoning_effort) r.reasoning = ReasoningConfig{*args.reasoning_effort};
  r.service_tier = args.service_tier;
  if (args.structured_output) r.text = wire::text_config(*args.structured_output);
  return r;
}

}  // namespace torvel::client::codex
