/*
 * Checks how a `StreamChatRequest` becomes a chat-completion body. `build_chat_completion_request`
 * takes per-client options (reasoning style, json_object format) and fills a
 * `ChatCompletionRequest`, and `to_json_text` writes its members in declaration order. The
 * tool-schema tests follow the rewrites applied to tool parameters before sending:
 * `provider_compatible_tools` picks one by style and model, `project_schema` prunes `required` and
 * combinators, and the Kimi path dereferences local `$ref`s and then fills missing property types.
 */
#include "client/chat/chat_request.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace torvel::client {
namespace {

using base::Json;

// Parsing the expected text lets the structural tests compare values without depending on key
// order.
Json parse(std::string_view text) { return Json::parse(text); }

StreamChatRequest basic_request() {
  StreamChatRequest r;
  r.model = "kimi-for-coding";
  r.messages = {ChatMessage::system("be brief"), ChatMessage::user("hi")};
  return r;
}

ChatMessage bare(std::string role) {
  ChatMessage m;
  m.role = std::move(role);
  return m;
}

ToolDefinition tool(std::string name, Json parameters) {
  // Each test tool has an empty description and the given parameter schema.
  return ToolDefinition{"function", FunctionDef{std::move(name), "", std::move(parameters)}};
}

TEST(ChatRequestBody, MinimalBodyHasFixedOrderAndNoOptionalMembers) {
  StreamChatRequest r = basic_request();
  // Fields the chat-completion body does not carry, such as this one, must not appear in the
  // output.
  r.service_tier = "flex";  // not part of this wire
  // A plain request always adds streaming and asks for usage in the stream; unset optional members
  // are left out entirely.
  EXPECT_EQ(to_json_text(build_chat_completion_request(r, {})),
            R"({"model":"kimi-for-coding","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})");
}

TEST(ChatRequestBody, EveryMemberInDeclarationOrder) {
  ChatCompletionRequest body;
  body.model = "m";
  body.stream_options = StreamOptions{true};
  body.temperature = 0.25;
  body.max_tokens = 77;
  // Schema keys come out sorted ("a", "b", "type"), while the request's own members keep
  // declaration order.
  body.tools = std::vector<ToolDefinition>{tool("f", parse(R"({"type":"object","b":1,"a":2})"))};
  body.tool_choice = "auto";
  body.reasoning = ReasoningConfig{"low"};
  // `thinking` gains "type":"enabled" when written, even though only `effort` is set here.
  body.thinking = ThinkingConfig{.effort = "high"};
  body.reasoning_effort = "max";
  body.response_format = NativeJsonSchemaFormat{"person", parse(R"({"type":"object"})"), true};
  EXPECT_EQ(to_json_text(body),
            R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":true},)"
            R"("temperature":0.25,"max_tokens":77,"tools":[{"type":"function","function":{"name":"f",)"
            R"("description":"","parameters":{"a":2,"b":1,"type":"object"}}}],"tool_choice":"auto",)"
            R"("reasoning":{"effort":"low"},"thinking":{"type":"enabled","effort":"high"},)"
            R"("reasoning_effort":"max","response_format":{"type":"json_schema","json_schema":)"
            R"({"name":"person","schema":{"type":"object"},"strict":true}}})");
}

TEST(ChatRequestBody, ToolsAndToolChoiceTravelTogether) {
  struct Case {
    const char* name;
    std::optional<std::vector<ToolDefinition>> tools;
    bool expect_tools;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false, 0},
      {"empty list", std::vector<ToolDefinition>{}, true, 0},
      {"one tool", std::vector<ToolDefinition>{tool("lookup", parse(R"({"type":"object"})"))}, true, 1},
  };
  for (const auto& c : cases) {
    StreamChatRequest r = basic_request();
    r.tools = c.tools;
    // The body is parsed back so presence and size can be checked without matching the full text.
    Json body = parse(to_json_text(build_chat_completion_request(r, {})));
    EXPECT_EQ(body.contains("tools"), c.expect_tools) << c.name;
    EXPECT_EQ(body.contains("tool_choice"), c.expect_tools) << c.name;
    if (c.expect_tools) {
      // Whenever tools are sent, even as an empty list, `tool_choice` is "auto". With no tools,
      // neither member is present.
      EXPECT_EQ(body["tool_choice"], "auto") << c.name;
      EXPECT_EQ(body["tools"].size(), c.count) << c.name;
    }
  }
}

TEST(ChatRequestBody, ReasoningEffortIsShapedByStyle) {
  struct Case {
    ReasoningStyle style;
    std::optional<std::string> effort;
    const char* expected;  // the reasoning-related members, as one JSON object
  };
  const std::vector<Case> cases = {
      {ReasoningStyle::None, "high", "{}"},
      {ReasoningStyle::ReasoningObject, "high", R"({"reasoning":{"effort":"high"}})"},
      {ReasoningStyle::KimiThinking, " High ", R"({"thinking":{"type":"enabled","effort":" High "}})"},
      {ReasoningStyle::DeepSeekThinking, " XHigh ", R"({"thinking":{"type":"enabled"},"reasoning_effort":"max"})"},
      {ReasoningStyle::DeepSeekThinking, "medium", R"({"thinking":{"type":"enabled"},"reasoning_effort":"high"})"},
      {static_cast<ReasoningStyle>(9), "max", R"({"thinking":{"type":"enabled"},"reasoning_effort":"max"})"},
      {ReasoningStyle::KimiThinking, std::nullopt, "{}"},
      {ReasoningStyle::DeepSeekThinking, std::nullopt, "{}"},
  };
  for (const auto& c : cases) {
    StreamChatRequest r = basic_request();
    r.reasoning_effort = c.effort;
    Json body = parse(to_json_text(build_chat_completion_request(r, {.reasoning_style = c.style})));
    Json got = Json::object();
    for (const char* k : {"reasoning", "thinking", "reasoning_effort"})
      if (body.contains(k)) got[k] = body[k];
    EXPECT_EQ(got, parse(c.expected)) << static_cast<int>(c.style) << " " << c.effort.value_or("<none>");
  }
}

TEST(ChatRequestBody, StructuredOutputFormat) {
  struct Case {
    bool client_json_object;
    bool request_json_object;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {false, false,
       R"({"type":"json_schema","json_schema":{"name":"person","schema":{"type":"object"},"strict":true}})"},
      {true, false, R"({"type":"json_object"})"},
      {false, true, R"({"type":"json_object"})"},
  };
  for (const auto& c : cases) {
    StreamChatRequest r = basic_request();
    // The json_object form is chosen if either the client option or the request's own flag asks
    // for it; otherwise the named schema is sent with strict set to true, even though the request
    // passes false.
    r.structured_output = StructuredOutputRequest{"person", parse(R"({"type":"object"})"), false, c.request_json_object};
    std::string text = to_json_text(build_chat_completion_request(r, {.json_object_response_format = c.client_json_object}));
    auto at = text.find(R"("response_format":)");
    ASSERT_NE(at, std::string::npos) << text;
    // 18 is the length of the "response_format": prefix, and the extra 1 in 19 drops the closing
    // brace of the outer body, leaving only the member's value.
    EXPECT_EQ(text.substr(at + 18, text.size() - at - 19), c.expected);
  }
  Json without = parse(to_json_text(build_chat_completion_request(basic_request(), {})));
  // Without a structured-output request, no `response_format` member is written.
  EXPECT_FALSE(without.contains("response_format"));
}

TEST(ChatRequestBody, MessageSerialisation) {
  ChatMessage two_texts = bare("user");
  two_texts.content = {ChatContentPart::text("a"), ChatContentPart::text("b")};
  ChatMessage image_only = bare("user");
  image_only.content = {ChatContentPart::image_url("data:image/png;base64,AA==")};
  ChatMessage assistant_calls = bare("assistant");
  assistant_calls.tool_calls = std::vector<ToolCall>{{"call_1", "function", {"lookup", R"({"q":1})"}}};
  ChatMessage empty_calls = bare("assistant");
  empty_calls.tool_calls = std::vector<ToolCall>{};
  ChatMessage tool_answer = ChatMessage::user("42");
  tool_answer.role = "tool";
  tool_answer.tool_call_id = "call_1";
  tool_answer.name = "lookup";
  ChatMessage reasoning = ChatMessage::assistant("done");
  reasoning.reasoning_content = "thought";
  // The Codex reasoning item is not part of this wire; the expected "reasoning" text shows it is
  // not written.
  reasoning.codex_reasoning = CodexReasoningItem{"rs_1", {}, {}, "secret"};
  ChatMessage bad_utf8 = ChatMessage::user(std::string("a\xff" "b"));

  struct Case {
    const char* name;
    ChatMessage message;
    const char* expected;
  };
  // A single text part is written as a plain string; several parts, or any image part, become an
  // array. A message with no parts has no `content` member. An empty `tool_calls` list is still
  // written. Tool answers keep `tool_call_id` and `name`. `reasoning_content` is also copied to
  // `reasoning`. Invalid UTF-8 becomes U+FFFD.
  const std::vector<Case> cases = {
      {"single text", ChatMessage::user("hi"), R"({"role":"user","content":"hi"})"},
      {"empty text", ChatMessage::user(""), R"({"role":"user","content":""})"},
      {"two texts", two_texts,
       R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"},
      {"image only", image_only,
       R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}]})"},
      {"no parts", bare("assistant"), R"({"role":"assistant"})"},
      {"tool calls", assistant_calls,
       R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":1}"}}]})"},
      {"empty tool calls", empty_calls, R"({"role":"assistant","tool_calls":[]})"},
      {"tool answer", tool_answer, R"({"role":"tool","content":"42","tool_call_id":"call_1","name":"lookup"})"},
      {"reasoning", reasoning,
       R"({"role":"assistant","content":"done","reasoning_content":"thought","reasoning":"thought"})"},
      {"invalid utf-8", bad_utf8, "{\"role\":\"user\",\"content\":\"a\xef\xbf\xbd" "b\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.message), c.expected) << c.name;
}

TEST(DeepSeekReasoningEffort, MapsToHighOrMax) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" XHigh ", "max"}, {"MAX", "max"}, {"max", "max"},   {"medium", "high"}, {"   ", "high"},
      {"", "high"},       {"low", "high"}, {"x high", "high"}, {"\u3000max\n", "max"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(deepseek_reasoning_effort(in), out) << '"' << in << '"';
}

TEST(ProviderCompatibleTools, StyleAndModelChooseTheRewrite) {
  // The same schema goes to both tools. Its `anyOf` and its "b" in `required`, which has no
  // property, are what the rewrites change.
  const char* schema = R"({"type":"object","properties":{"a":{"anyOf":[{"type":"string"}]}},"required":["a","b"]})";
  struct Case {
    ToolSchemaStyle style;
    const char* model;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {ToolSchemaStyle::Unchanged, "google/gemini-2.5", schema},
      {ToolSchemaStyle::RoutedProjection, "google/gemini-2.5", R"({"type":"object","properties":{"a":{}}})"},
      {ToolSchemaStyle::RoutedProjection, "moonshotai/kimi-k2",
       R"({"type":"object","properties":{"a":{}},"required":["a"]})"},
      {static_cast<ToolSchemaStyle>(7), "moonshotai/kimi-k2",
       R"({"type":"object","properties":{"a":{}},"required":["a"]})"},
      {ToolSchemaStyle::RoutedProjection, "Google/gemini-2.5", schema},
      {ToolSchemaStyle::RoutedProjection, "openai/gpt-5", schema},
      {ToolSchemaStyle::Kimi, "anything",
       R"({"type":"object","properties":{"a":{"type":"string","anyOf":[{"type":"string"}]}},"required":["a","b"]})"},
  };
  for (const auto& c : cases) {
    auto out = provider_compatible_tools(c.style, c.model,
                                         std::vector<ToolDefinition>{tool("one", parse(schema)), tool("two", parse(schema))});
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 2u);
    // Tool order and names are kept; only the parameter schemas change.
    EXPECT_EQ((*out)[0].function.name, "one");
    EXPECT_EQ((*out)[1].function.name, "two");
    for (const auto& t : *out)
      EXPECT_EQ(t.function.parameters, parse(c.expected)) << static_cast<int>(c.style) << " " << c.model;
  }
  // Absent tools stay absent rather than becoming an empty list.
  EXPECT_FALSE(provider_compatible_tools(ToolSchemaStyle::Kimi, "m", std::nullopt).has_value());
}

TEST(ProjectSchema, RequiredAndCombinators) {
  struct Case {
    const char* input;
    bool drop_required;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"object","properties":{"a":{}},"required":["a","b",3]})", false,
       R"({"type":"object","properties":{"a":{}},"required":["a"]})"},
      {R"({"type":"object","properties":{"a":{}},"required":["b"]})", false,
       R"({"type":"object","properties":{"a":{}}})"},
      {R"({"properties":{"a":{},"b":{}},"required":["b","a","a"]})", false,
       R"({"properties":{"a":{},"b":{}},"required":["b","a","a"]})"},
      {R"({"type":"object","properties":{"a":{}},"required":["a"]})", true, R"({"type":"object","properties":{"a":{}}})"},
      {R"({"required":["a"]})", false, R"({})"},
      {R"({"properties":{"a":{}},"required":"a"})", false, R"({"properties":{"a":{}}})"},
      {R"({"properties":[],"required":["a"]})", false, R"({"properties":[]})"},
      // Combinators go at every depth, inside array items too; nested arrays are left alone.
      {R"({"items":[{"oneOf":[1],"x":1},[{"allOf":[]}]],"properties":{"p":{"properties":{"q":{}},"anyOf":[],"required":["q","z"]}}})",
       false, R"({"items":[{"x":1},[{"allOf":[]}]],"properties":{"p":{"properties":{"q":{}},"required":["q"]}}})"},
      {R"("just a string")", true, R"("just a string")"},
  };
  for (const auto& c : cases) {
    Json node = parse(c.input);
    project_schema(node, c.drop_required);
    EXPECT_EQ(node, parse(c.expected)) << c.input << " drop=" << c.drop_required;
  }
}

TEST(KimiSchema, DereferenceInlinesLocalReferences) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"siblings override the target",
       R"({"$defs":{"s":{"type":"string","description":"d"}},"properties":{"a":{"$ref":"#/$defs/s","description":"mine"}}})",
       R"({"$defs":{"s":{"type":"string","description":"d"}},"properties":{"a":{"type":"string","description":"mine"}}})"},
      {"dangling reference kept",
       R"({"properties":{"a":{"$ref":"#/$defs/missing","x":1}}})", R"({"properties":{"a":{"$ref":"#/$defs/missing","x":1}}})"},
      {"non-local reference kept", R"({"a":{"$ref":"other.json#/x"}})", R"({"a":{"$ref":"other.json#/x"}})"},
      {"non-object target loses siblings", R"({"$defs":{"n":3},"a":{"$ref":"#/$defs/n","x":1}})",
       R"({"$defs":{"n":3},"a":3})"},
      {"escaped pointer", R"({"$defs":{"a/b":{"type":"integer"}},"p":{"$ref":"#/$defs/a~1b"}})",
       R"({"$defs":{"a/b":{"type":"integer"}},"p":{"type":"integer"}})"},
      {"array elements", R"({"d":{"k":1},"list":[{"$ref":"#/d"},2]})", R"({"d":{"k":1},"list":[{"k":1},2]})"},
  };
  for (const auto& c : cases) {
    // `visiting` holds the references being expanded on the current path, and it is shared by the
    // recursive calls.
    std::set<std::string> visiting;
    Json root = parse(c.input);
    EXPECT_EQ(dereference(root, root, visiting), parse(c.expected)) << c.name;
  }
}

TEST(KimiSchema, RecursiveReferenceExpandsOnce) {
  Json root = parse(R"({"$ref":"#/$defs/N","$defs":{"N":{"type":"object","properties":{"next":{"$ref":"#/$defs/N"}}}}})");
  std::set<std::string> visiting;
  Json out = dereference(root, root, visiting);
  EXPECT_EQ(out["type"], "object");
  // On the second visit to N, which happens while N is still being expanded, the reference is kept
  // as written instead of recursing forever.
  EXPECT_EQ(out["properties"]["next"], parse(R"({"$ref":"#/$defs/N"})"));
  // The root's own "$defs" are dereferenced as siblings, expanding N once inside them.
  EXPECT_EQ(out["$defs"]["N"]["properties"]["next"]["properties"]["next"], parse(R"({"$ref":"#/$defs/N"})"));
  // Each reference is removed from `visiting` when its expansion finishes, so the set is empty
  // again at the end.
  EXPECT_TRUE(visiting.empty());
}

TEST(KimiSchema, FillPropertyTypes) {
  struct Case {
    const char* property;
    const char* type;  // nullptr: left without one
  };
  // A property with no type takes one from `const`, or else from the first element of `enum`. If
  // that value is null, or the enum is empty, it falls back to "string". `properties` implies
  // object and `items` implies array. An existing `type`, even an array of types, is left alone.
  const std::vector<Case> cases = {
      {R"({})", "string"},
      {R"({"const":1.5})", "number"},
      {R"({"const":2})", "integer"},
      {R"({"const":null})", "string"},
      {R"({"enum":[true]})", "boolean"},
      {R"({"enum":[null,1]})", "string"},
      {R"({"enum":[]})", "string"},
      {R"({"enum":[[1]]})", "array"},
      {R"({"const":{"a":1}})", "object"},
      {R"({"properties":{}})", "object"},
      {R"({"items":{}})", "array"},
      {R"({"type":["string","null"]})", nullptr},
  };
  for (const auto& c : cases) {
    Json schema = Json::object();
    schema["properties"]["p"] = parse(c.property);
    fill_property_types(schema, false);
    // The root is not a property, so it never gains a type.
    EXPECT_FALSE(schema.contains("type")) << "root gained a type";
    if (c.type)
      EXPECT_EQ(schema["properties"]["p"]["type"], c.type) << c.property;
    else
      EXPECT_EQ(schema["properties"]["p"], parse(c.property)) << c.property;
  }
}

TEST(KimiSchema, FillPropertyTypesWalksNestedSchemasButOnlyTypesProperties) {
  Json schema = parse(R"({
    "anyOf":[{"properties":{"x":{}}},{}],
    "items":{"properties":{"y":{"enum":["a"]}}},
    "additionalProperties":{"properties":{"z":{"items":{"properties":{"w":{}}}}}},
    "properties":{"outer":{"properties":{"inner":{}}}}
  })");
  // The walk goes through `anyOf` branches, `items`, `additionalProperties` and nested properties.
  // Only schemas under a `properties` map are typed, so the empty `{}` branch of `anyOf` stays
  // untyped.
  fill_property_types(schema, false);
  EXPECT_EQ(schema, parse(R"({
    "anyOf":[{"properties":{"x":{"type":"string"}}},{}],
    "items":{"properties":{"y":{"enum":["a"],"type":"string"}}},
    "additionalProperties":{"properties":{"z":{"type":"array","items":{"properties":{"w":{"type":"string"}}}}}},
    "properties":{"outer":{"type":"object","properties":{"inner":{"type":"string"}}}}
  })"));
}

TEST(KimiSchema, NormaliseDereferencesThenFillsTypes) {
  Json schema = parse(R"({"type":"object","$defs":{"Id":{"description":"an id"}},
    "properties":{"id":{"$ref":"#/$defs/Id"},"tags":{"items":{"const":"t"}}}})");
  // The normaliser works on a copy: it dereferences first, then fills types, so "id" gets "string"
  // after taking the description from its target.
  Json out = normalize_kimi_tool_schema(schema);
  EXPECT_EQ(out["properties"]["id"], parse(R"({"description":"an id","type":"string"})"));
  EXPECT_EQ(out["properties"]["tags"], parse(R"({"type":"array","items":{"const":"t"}})"));
  EXPECT_EQ(schema["properties"]["id"], parse(R"({"$ref":"#/$defs/Id"})")) << "input must stay untouched";
}

TEST(KimiSchema, InferType) {
  EXPECT_EQ(infer_type(Json(true)), "boolean");
  EXPECT_EQ(infer_type(Json(-3)), "integer");
  EXPECT_EQ(infer_type(Json(3u)), "integer");
  EXPECT_EQ(infer_type(Json(0.5)), "number");
  EXPECT_EQ(infer_type(Json("s")), "string");
  EXPECT_EQ(infer_type(Json::array()), "array");
  EXPECT_EQ(infer_type(Json::object()), "object");
  // Null has no type of its own, which is why null `const` and `enum` values fall back to "string"
  // above.
  EXPECT_EQ(infer_type(Json(nullptr)), std::nullopt);
}

}  // namespace
}  // namespace torvel::client
