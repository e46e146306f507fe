/*
 * Pins the exact JSON text that the shared (responses) and Codex request encoders produce. It also
 * pins which payloads each variant's stream-event and output-item decoders accept or reject. Each
 * test builds records or raw JSON and runs the encoder or decoder of each namespace on the same
 * input. It then compares the result with a literal or with an expected outcome per variant, so a
 * difference between the two variants shows up as a differing column in the case tables. Encoded
 * bodies are compared as strings, not as parsed JSON, so key order and escaping matter.
 */
#include <gtest/gtest.h>

#include "client/responses/codex_request.hpp"
#include "client/responses/responses_request.hpp"

using namespace torvel::client;
using torvel::base::Json;

namespace {

// Shared by both encoder tests. The schema is given with type before required, yet the expected
// bodies list required first: the schema's own keys are re-ordered on output while the request's
// top-level keys keep a fixed order.
ResponsesTextConfig schema_format() {
  return ResponsesTextConfig{ResponsesTextFormat{"answer", Json::parse(R"({"type":"object","required":["a"]})"), true}};
}

}  // namespace

// Runs with every optional field set, then with none, then with some present but empty. Together
// the three cases show that the shared encoder always emits parallel_tool_calls, stream and store,
// and that an engaged but empty reasoning or include still appears as {} or [].
TEST(ResponsesRequestEncoding, SharedVariantKeyOrderAndOmissions) {
  struct Case {
    const char* name;
    responses::ResponsesRequest request;
    std::string body;
  };
  responses::ResponsesRequest full;
  full.model = "m";
  full.instructions = "be brief";
  // One message mixes input_text and input_image parts and the assistant message uses output_text.
  // The function call's arguments stay a JSON-encoded string, so they come out escaped inside the
  // body.
  full.input = {ResponsesMessageItem{"user", {ResponsesInputText{"hi"}, ResponsesInputImage{"data:image/png;base64,AA=="}}},
                ResponsesMessageItem{"assistant", {ResponsesOutputText{"ok"}}},
                ResponsesFunctionCallItem{"f", R"({"x":1})", "c1"}, ResponsesFunctionCallOutputItem{"c1", "out"}};
  full.tools = std::vector<ResponsesToolDef>{{"function", "f", "", Json::parse(R"({"type":"object"})")}};
  full.tool_choice = "auto";
  full.store = true;
  full.previous_response_id = "resp_1";
  full.reasoning = responses::ReasoningConfig{"high", "auto"};
  full.include = std::vector<std::string>{"reasoning.encrypted_content"};
  full.text = schema_format();

  responses::ResponsesRequest minimal;
  minimal.model = "m";
  // Copied from minimal so that only reasoning and include differ. An engaged but default
  // ReasoningConfig encodes as an empty object rather than being left out.
  responses::ResponsesRequest empty_reasoning = minimal;
  empty_reasoning.reasoning = responses::ReasoningConfig{};
  empty_reasoning.include = std::vector<std::string>{};

  // In the minimal case store is written as false, while instructions, tools, tool_choice,
  // previous_response_id and text are left out entirely rather than written as null.
  const Case cases[] = {
      {"every key", full,
       R"({"model":"m","instructions":"be brief","input":[)"
       R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"},{"type":"input_image","image_url":"data:image/png;base64,AA=="}]},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]},)"
       R"({"type":"function_call","name":"f","arguments":"{\"x\":1}","call_id":"c1"},)"
       R"({"type":"function_call_output","call_id":"c1","output":"out"}],)"
       R"("tools":[{"type":"function","name":"f","description":"","parameters":{"type":"object"}}],"tool_choice":"auto",)"
       R"("parallel_tool_calls":true,"stream":true,"store":true,"previous_response_id":"resp_1",)"
       R"("reasoning":{"effort":"high","summary":"auto"},"include":["reasoning.encrypted_content"],)"
       R"("text":{"format":{"type":"json_schema","name":"answer","schema":{"required":["a"],"type":"object"},"strict":true}}})"},
      {"no tools still has parallel_tool_calls", minimal,
       R"({"model":"m","input":[],"parallel_tool_calls":true,"stream":true,"store":false})"},
      {"empty reasoning object and present empty include", empty_reasoning,
       R"({"model":"m","input":[],"parallel_tool_calls":true,"stream":true,"store":false,"reasoning":{},"include":[]})"},
  };
  // Compared as strings so that key order and escaping are both checked; the case name labels any
  // failing row.
  for (const auto& c : cases) EXPECT_EQ(responses::to_json_text(c.request), c.body) << c.name;
}

// The Codex encoder differs from the shared one. Its parallel_tool_calls is left out unless set,
// and its minimal body has no include or reasoning. A reasoning item without encrypted_content
// omits that key, while empty content and summary still appear as [].
TEST(ResponsesRequestEncoding, CodexVariantKeyOrderAndOmissions) {
  codex::ResponsesRequest full;
  full.model = "gpt";
  full.instructions = "sys";
  // rs_2 has no encrypted_content and empty content and summary lists, to show which of the three
  // keys vanish when empty.
  full.input = {codex::ResponsesReasoningItem{"rs_1", {Json::parse(R"({"t":1})")}, "enc", {Json("s")}},
                codex::ResponsesReasoningItem{"rs_2", {}, std::nullopt, {}}};
  // An engaged but empty tool list is still written as "tools":[].
  full.tools = std::vector<ResponsesToolDef>{};
  full.tool_choice = "auto";
  full.parallel_tool_calls = true;
  full.include = {"reasoning.encrypted_content"};
  full.prompt_cache_key = "sess";
  full.reasoning = codex::ReasoningConfig{"low"};
  full.service_tier = "priority";
  full.text = schema_format();
  EXPECT_EQ(codex::to_json_text(full),
            R"({"model":"gpt","instructions":"sys","input":[)"
            R"({"type":"reasoning","id":"rs_1","content":[{"t":1}],"encrypted_content":"enc","summary":["s"]},)"
            R"({"type":"reasoning","id":"rs_2","content":[],"summary":[]}],)"
            R"("tools":[],"tool_choice":"auto","parallel_tool_calls":true,"stream":true,"store":false,)"
            R"("include":["reasoning.encrypted_content"],"prompt_cache_key":"sess","reasoning":{"effort":"low"},)"
            R"("service_tier":"priority",)"
            R"("text":{"format":{"type":"json_schema","name":"answer","schema":{"required":["a"],"type":"object"},"strict":true}}})");

  codex::ResponsesRequest minimal;
  minimal.model = "gpt";
  EXPECT_EQ(codex::to_json_text(minimal), R"({"model":"gpt","input":[],"stream":true,"store":false})");
}

TEST(ResponsesRequestEncoding, StringsAreEscaped) {
  responses::ResponsesRequest r;
  r.model = "m\"1";
  r.instructions = "line\nbreak \\ \x01 é";
  EXPECT_EQ(responses::to_json_text(r),
            R"({"model":"m\"1","instructions":"line\nbreak \\ \u0001 é","input":[],"parallel_tool_calls":true,"stream":true,"store":false})");
}

// Each row gives the expected outcome of the shared and Codex stream-event decoders on the same
// payload. A null delta, null response or null item is treated as absent, and unknown members are
// ignored. type is required and must be a string, and usage counts must be non-negative integers.
// The numeric id row is the only one where the variants differ, because only the shared decoder
// reads response.id.
TEST(StreamEventDecoding, BothVariantsApplyDefaultsAndRejectWrongTypes) {
  struct Case {
    const char* name;
    std::string payload;
    bool shared_ok;
    bool codex_ok;
  };
  const Case cases[] = {
      {"minimal", R"({"type":"x"})", true, true},
      {"null delta", R"({"type":"x","delta":null})", true, true},
      {"unknown members", R"({"type":"x","sequence_number":3,"extra":{"a":[1]}})", true, true},
      {"missing type", R"({"delta":"a"})", false, false},
      {"null type", R"({"type":null})", false, false},
      {"numeric delta", R"({"type":"x","delta":5})", false, false},
      {"string usage count", R"({"type":"x","response":{"usage":{"input_tokens":"10"}}})", false, false},
      {"negative usage count", R"({"type":"x","response":{"usage":{"input_tokens":-1}}})", false, false},
      {"fractional usage count", R"({"type":"x","response":{"usage":{"output_tokens":1.5}}})", false, false},
      {"numeric id: shared reads it, Codex ignores it", R"({"type":"x","response":{"id":7}})", false, true},
      {"error code of wrong type", R"({"type":"x","response":{"error":{"code":1}}})", false, false},
      {"response not an object", R"({"type":"x","response":"r"})", false, false},
      {"not an object", R"(["type"])", false, false},
      {"not JSON", "{type: x}", false, false},
      {"null response", R"({"type":"x","response":null,"item":null})", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(responses::decode_stream_event(c.payload).has_value(), c.shared_ok) << c.name;
    EXPECT_EQ(codex::decode_stream_event(c.payload).has_value(), c.codex_ok) << c.name;
  }

  // A usage object with only input_tokens gets output_tokens 0 and leaves both detail objects
  // unset. An event with no delta or item leaves those optional too.
  auto completed = responses::decode_stream_event(
      R"({"type":"response.completed","response":{"id":"resp_9","status":"completed","output":[],"usage":{"input_tokens":10}}})");
  ASSERT_TRUE(completed && completed->response && completed->response->usage);
  EXPECT_EQ(completed->type, "response.completed");
  EXPECT_EQ(completed->response->id, "resp_9");
  EXPECT_EQ(completed->response->usage->input_tokens, 10u);
  EXPECT_EQ(completed->response->usage->output_tokens, 0u);
  EXPECT_FALSE(completed->response->usage->input_tokens_details);
  EXPECT_FALSE(completed->response->usage->output_tokens_details);
  EXPECT_FALSE(completed->delta);
  EXPECT_FALSE(completed->item);

  // incomplete_details.reason may be null, and an empty input_tokens_details object still decodes,
  // with cached_tokens defaulting to 0.
  auto failed = codex::decode_stream_event(
      R"({"type":"response.failed","response":{"error":{"code":"server_error","message":"boom"},)"
      R"("incomplete_details":{"reason":null},"usage":{"input_tokens":1,"output_tokens":2,)"
      R"("input_tokens_details":{},"output_tokens_details":{"reasoning_tokens":2}}}})");
  ASSERT_TRUE(failed && failed->response);
  EXPECT_EQ(failed->response->error->code, "server_error");
  EXPECT_EQ(failed->response->error->message, "boom");
  EXPECT_FALSE(failed->response->incomplete_details->reason);
  EXPECT_EQ(failed->response->usage->input_tokens_details->cached_tokens, 0u);
  EXPECT_EQ(failed->response->usage->output_tokens_details->reasoning_tokens, 2u);

  // An item is kept as raw Json whatever its type, and compares equal to the parsed original.
  auto with_item = responses::decode_stream_event(R"({"type":"response.output_item.done","item":{"type":"other","k":1}})");
  ASSERT_TRUE(with_item && with_item->item);
  EXPECT_EQ(*with_item->item, Json::parse(R"({"type":"other","k":1})"));
}

// Classifies what each variant's decode_output_item produced for the same JSON. A function_call
// needs both a name and string arguments. A message may lack content, but each content element
// needs a type and role must be a string. Unknown types decode as the Other alternative. Reasoning
// is where the variants differ: the shared decoder treats it as Other and never fails on it, while
// Codex decodes it and rejects a non-array summary.
TEST(OutputItemDecoding, VariantsDefaultsAndFailures) {
  enum Kind { Fails, Message, FunctionCall, Reasoning, Other };
  struct Case {
    const char* name;
    std::string item;
    Kind shared;
    Kind codex;
  };
  const Case cases[] = {
      {"function call with name and arguments", R"({"type":"function_call","name":"f","arguments":"{}"})", FunctionCall, FunctionCall},
      {"function call without arguments", R"({"type":"function_call","name":"f"})", Fails, Fails},
      {"function call without name", R"({"type":"function_call","arguments":"{}"})", Fails, Fails},
      {"function call arguments as object", R"({"type":"function_call","name":"f","arguments":{}})", Fails, Fails},
      {"reasoning with only an id", R"({"type":"reasoning","id":"rs"})", Other, Reasoning},
      {"reasoning with bad summary", R"({"type":"reasoning","summary":"s"})", Other, Fails},
      {"message without content", R"({"type":"message","role":"assistant"})", Message, Message},
      {"message content element without type", R"({"type":"message","content":[{"text":"x"}]})", Fails, Fails},
      {"message role of wrong type", R"({"type":"message","role":1})", Fails, Fails},
      {"unknown type", R"({"type":"web_search_call","id":"w"})", Other, Other},
      {"no type", R"({"id":"x"})", Fails, Fails},
      {"not an object", R"("message")", Fails, Fails},
  };
  // Generic so it accepts both decoders' optional variants. The OutputReasoning branch can only
  // match the Codex alternative; any other alternative, such as an unknown item, falls through to
  // Other.
  auto kind_of = [](const auto& decoded) -> Kind {
    if (!decoded) return Fails;
    return std::visit(
        [](const auto& v) -> Kind {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, OutputMessage>) return Message;
          if constexpr (std::is_same_v<T, OutputFunctionCall>) return FunctionCall;
          if constexpr (std::is_same_v<T, codex::OutputReasoning>) return Reasoning;
          return Other;
        },
        *decoded);
  };
  for (const auto& c : cases) {
    const Json item = Json::parse(c.item);
    EXPECT_EQ(kind_of(responses::decode_output_item(item)), c.shared) << c.name;
    EXPECT_EQ(kind_of(codex::decode_output_item(item)), c.codex) << c.name;
  }

  // Ids are optional on a decoded function call: with neither id nor call_id in the JSON, both
  // stay empty.
  auto call = responses::decode_output_item(Json::parse(R"({"type":"function_call","name":"f","arguments":"{\"a\":1}"})"));
  const auto& fc = std::get<OutputFunctionCall>(*call);
  EXPECT_EQ(fc.name, "f");
  EXPECT_EQ(fc.arguments, R"({"a":1})");
  EXPECT_FALSE(fc.id);
  EXPECT_FALSE(fc.call_id);

  // Reasoning with only an id decodes with empty content and summary and no encrypted_content.
  auto reasoning = codex::decode_output_item(Json::parse(R"({"type":"reasoning","id":"rs"})"));
  const auto& r = std::get<codex::OutputReasoning>(*reasoning);
  EXPECT_EQ(r.id, "rs");
  EXPECT_TRUE(r.content.empty());
  EXPECT_TRUE(r.summary.empty());
  EXPECT_FALSE(r.encrypted_content);

  // The refusal part becomes OtherOutputContent in place, so positions are kept. The output_text
  // part that lacks text decodes as an empty string rather than failing.
  auto message = responses::decode_output_item(Json::parse(
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hi"},{"type":"refusal","refusal":"no"},{"type":"output_text"}]})"));
  const auto& m = std::get<OutputMessage>(*message);
  ASSERT_EQ(m.content.size(), 3u);
  EXPECT_EQ(std::get<OutputTextContent>(m.content[0]).text, "Hi");
  EXPECT_TRUE(std::holds_alternative<OtherOutputContent>(m.content[1]));
  EXPECT_EQ(std::get<OutputTextContent>(m.content[2]).text, "");
}
