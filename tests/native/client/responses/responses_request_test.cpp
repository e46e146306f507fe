/*
 * Checks how the Codex and shared builders turn a chat history of system, user, assistant and tool
 * messages into a Responses request. The request is then encoded, and either its exact text or its
 * parsed keys are compared. Helpers build ChatMessage values and call each builder with the same
 * messages. The tables assert that both builders produce the same instructions and input while
 * differing in defaults such as include, prompt_cache_key, store and previous_response_id.
 * DiagnosticsCapture records what a build logs, so each case also fixes which drops and repairs
 * are reported and at which level.
 */
#include <gtest/gtest.h>

#include "client/responses/codex_request.hpp"
#include "client/responses/responses_request.hpp"
#include "diagnostics_capture.hpp"

using namespace torvel::client;
using torvel::base::Json;
using torvel::base::Level;
using torvel::testing::DiagnosticsCapture;

namespace {

ChatMessage message(std::string role, std::vector<ChatContentPart> parts) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(parts);
  return m;
}

ChatMessage tool_result(std::optional<std::string> id, std::vector<ChatContentPart> parts) {
  ChatMessage m = message("tool", std::move(parts));
  m.tool_call_id = std::move(id);
  return m;
}

ChatMessage assistant_calls(std::vector<ToolCall> calls, std::string text = "") {
  ChatMessage m = ChatMessage::assistant(std::move(text));
  m.tool_calls = std::move(calls);
  return m;
}

// Attaches a Codex reasoning record with one content value "c", an empty summary and no encrypted
// content. When replayed it encodes as a reasoning item with content ["c"] and summary [].
ChatMessage with_reasoning(ChatMessage m, std::string id) {
  m.codex_reasoning = CodexReasoningItem{std::move(id), {Json("c")}, {}, std::nullopt};
  return m;
}

// The empty first value means no reasoning is replayed. The first string of the pair ends up as
// prompt_cache_key (sess-1).
const ResponsesContinuation fresh_session{std::nullopt, {"sess-1", "thread-1"}};

// Builds with the Codex builder and re-parses the text, so callers compare keys and values without
// depending on key order.
Json codex_body(const std::vector<ChatMessage>& messages, const std::optional<std::vector<ToolDefinition>>& tools = {},
                const ResponsesContinuation& continuation = fresh_session, std::optional<std::string> effort = {},
                const std::optional<StructuredOutputRequest>& structured = {}, std::optional<std::string> tier = {}) {
  auto r = codex::build_responses_request({"gpt-5", messages, tools, effort, structured, tier, continuation});
  return Json::parse(codex::to_json_text(r));
}

// The same for the shared builder. store and previous_response_id are its own inputs, where the
// Codex builder takes a service tier and a continuation instead.
Json shared_body(const std::vector<ChatMessage>& messages, const std::optional<std::vector<ToolDefinition>>& tools = {},
                 std::optional<std::string> effort = {}, const std::optional<StructuredOutputRequest>& structured = {},
                 bool store = false, std::optional<std::string> previous = {}) {
  auto r = responses::build_responses_request({"m", messages, tools, effort, structured, store, previous});
  return Json::parse(responses::to_json_text(r));
}

// Its type string is not "function", yet every expected body writes "type":"function". The
// definition's own type is therefore not carried into the tool entry.
const std::vector<ToolDefinition> lookup_tool = {
    {"not-function", {"lookup", "Finds things", Json::parse(R"({"type":"object"})")}}};

}  // namespace

// System text moves to instructions, and the assistant's text is dropped because the message
// carries tool calls. Each call becomes a function_call item, and the tool results follow in
// message order. The Rome arguments are not valid JSON; they are rewritten to {"city":"Rome"} and
// logged once. The tool result with two text parts is joined with a line feed between sun and
// warm.
TEST(CodexBuildResponsesRequest, ToolConversationBecomesItemsInOrder) {
  const std::vector<ChatMessage> messages = {
      ChatMessage::system("rules"),
      ChatMessage::user("weather?"),
      assistant_calls({{"c1", "function", {"lookup", R"({"city":"Oslo"})"}}, {"c2", "function", {"lookup", "{city: 'Rome',}"}}},
                      "ignored text"),
      tool_result("c1", {ChatContentPart::text("rain")}),
      tool_result("c2", {ChatContentPart::text("sun"), ChatContentPart::text("warm")}),
  };
  DiagnosticsCapture diags;
  const std::string body = codex::to_json_text(
      codex::build_responses_request({"gpt-5", messages, lookup_tool, "high", std::nullopt, "flex", fresh_session}));
  EXPECT_EQ(body,
            R"({"model":"gpt-5","instructions":"rules","input":[)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"weather?"}]},)"
            R"({"type":"function_call","name":"lookup","arguments":"{\"city\":\"Oslo\"}","call_id":"c1"},)"
            R"({"type":"function_call","name":"lookup","arguments":"{\"city\":\"Rome\"}","call_id":"c2"},)"
            R"({"type":"function_call_output","call_id":"c1","output":"rain"},)"
            R"({"type":"function_call_output","call_id":"c2","output":"sun\nwarm"}],)"
            R"("tools":[{"type":"function","name":"lookup","description":"Finds things","parameters":{"type":"object"}}],)"
            R"("tool_choice":"auto","parallel_tool_calls":true,"stream":true,"store":false,)"
            R"("include":["reasoning.encrypted_content"],"prompt_cache_key":"sess-1","reasoning":{"effort":"high"},)"
            R"("service_tier":"flex"})");
  // The second call's arguments were repaired for replay.
  EXPECT_EQ(diags.with_message("repaired malformed assistant tool-call arguments for Responses request").size(), 1u);
}

// The system message comes after the user message and still becomes instructions. The shared
// builder writes store, previous_response_id and the text format, but no include or
// prompt_cache_key. The "{}" arguments are valid, so nothing is logged. The format has strict true
// even though both trailing flags of the structured request are false.
TEST(SharedBuildResponsesRequest, SameConversationWithSharedDefaults) {
  const std::vector<ChatMessage> messages = {
      ChatMessage::user("weather?"),
      ChatMessage::system("rules"),
      assistant_calls({{"c1", "function", {"lookup", "{}"}}}),
      tool_result("c1", {ChatContentPart::text("rain")}),
  };
  StructuredOutputRequest structured{"answer", Json::parse(R"({"type":"object"})"), false, false};
  DiagnosticsCapture diags;
  const std::string body = responses::to_json_text(responses::build_responses_request(
      {"deepseek-chat", messages, lookup_tool, "low", structured, true, std::string("resp_0")}));
  EXPECT_EQ(body,
            R"({"model":"deepseek-chat","instructions":"rules","input":[)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"weather?"}]},)"
            R"({"type":"function_call","name":"lookup","arguments":"{}","call_id":"c1"},)"
            R"({"type":"function_call_output","call_id":"c1","output":"rain"}],)"
            R"("tools":[{"type":"function","name":"lookup","description":"Finds things","parameters":{"type":"object"}}],)"
            R"("tool_choice":"auto","parallel_tool_calls":true,"stream":true,"store":true,"previous_response_id":"resp_0",)"
            R"("reasoning":{"effort":"low"},)"
            R"("text":{"format":{"type":"json_schema","name":"answer","schema":{"type":"object"},"strict":true}}})");
  EXPECT_TRUE(diags.events().empty());
}

// Each case runs both builders on the same messages under one DiagnosticsCapture and expects
// identical instructions and input from both. Only one diagnostic is allowed, so that single event
// comes from the Codex builder. When the diagnostic string is empty, the level is unused.
TEST(BuildResponsesRequest, MessageMappingAndDropsInBothBuilders) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    Json instructions;  // null when absent
    Json input;
    // The Codex builder's diagnostic (the shared builder emits none).
    Level level;
    std::string diagnostic;
  };
  // Two system messages give "a", a blank line, then "b", so messages are separated by two line
  // feeds. One system message with two empty text parts gives a single line feed, and it is kept
  // because it has text parts even though they are empty. An assistant with only an image keeps an
  // empty output_text. An assistant whose tool-call list is engaged but empty yields no item and
  // no diagnostic. A tool result without an id is the only drop logged as a warning.
  const std::vector<Case> cases = {
      {"two system messages, one after a user",
       {ChatMessage::system("a"), ChatMessage::user("u"), ChatMessage::system("b")},
       "a\n\nb",
       Json::parse(R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"u"}]}])"),
       Level::Debug, ""},
      {"system with only an image",
       {message("system", {ChatContentPart::image_url("http://i")})},
       nullptr, Json::array(), Level::Debug,
       "dropping system message with no text content when building Responses input"},
      {"system with two empty text parts is kept",
       {message("system", {ChatContentPart::text(""), ChatContentPart::text("")})},
       "\n", Json::array(), Level::Debug, ""},
      {"user images map one to one",
       {message("user", {ChatContentPart::text("see"), ChatContentPart::image_url("data:image/png;base64,AA")})},
       nullptr,
       Json::parse(R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"see"},{"type":"input_image","image_url":"data:image/png;base64,AA"}]}])"),
       Level::Debug, ""},
      {"user without content",
       {message("user", {})},
       nullptr, Json::array(), Level::Debug, "dropping user message with no content when building Responses input"},
      {"assistant with one image",
       {message("assistant", {ChatContentPart::image_url("http://i")})},
       nullptr,
       Json::parse(R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":""}]}])"),
       Level::Debug, ""},
      {"assistant without anything",
       {message("assistant", {})},
       nullptr, Json::array(), Level::Debug,
       "dropping assistant message with neither tool_calls nor content when building Responses input"},
      {"assistant with an empty tool-call list",
       {assistant_calls({}, "text")},
       nullptr, Json::array(), Level::Debug, ""},
      {"tool result without content",
       {tool_result("c9", {})},
       nullptr, Json::parse(R"([{"type":"function_call_output","call_id":"c9","output":""}])"), Level::Debug, ""},
      {"tool result without id",
       {tool_result(std::nullopt, {})},
       nullptr, Json::array(), Level::Warning,
       "dropping malformed tool message when building Responses input: tool_call_id_present=false content_present=false"},
      {"tool result without id but with content",
       {tool_result(std::nullopt, {ChatContentPart::text("x")})},
       nullptr, Json::array(), Level::Warning,
       "dropping malformed tool message when building Responses input: tool_call_id_present=false content_present=true"},
      {"unknown role",
       {message("developer", {ChatContentPart::text("x")})},
       nullptr, Json::array(), Level::Debug, "dropping unknown role \"developer\" when building Responses input"},
      {"unknown role with quote",
       {message("a\"b", {ChatContentPart::text("x")})},
       nullptr, Json::array(), Level::Debug, "dropping unknown role \"a\\\"b\" when building Responses input"},
  };
  for (const auto& c : cases) {
    DiagnosticsCapture diags;
    const Json codex = codex_body(c.messages);
    const Json shared = shared_body(c.messages);
    // Loops over both parsed bodies so one expectation checks each builder; value() yields null
    // when instructions is absent.
    for (const Json* body : {&codex, &shared}) {
      EXPECT_EQ(body->value("instructions", Json()), c.instructions) << c.name;
      EXPECT_EQ(body->at("input"), c.input) << c.name;
    }
    auto events = diags.events();
    if (c.diagnostic.empty()) {
      EXPECT_TRUE(events.empty()) << c.name;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].message, c.diagnostic) << c.name;
      EXPECT_EQ(events[0].level, c.level) << c.name;
    }
  }
}

// Shows which keys depend on tools, effort and structured output. Without tools, Codex omits
// tools, tool_choice and parallel_tool_calls but still sends include and prompt_cache_key. An
// engaged empty tool list adds tools:[], tool_choice auto and parallel_tool_calls true. An empty
// effort string is sent as an empty effort rather than dropped. The shared builder always sends
// parallel_tool_calls and store, and leaves include out.
TEST(BuildResponsesRequest, ToolsEffortAndFormatKeys) {
  const std::vector<ChatMessage> messages = {ChatMessage::user("q")};
  const std::optional<std::vector<ToolDefinition>> none, empty = std::vector<ToolDefinition>{};
  StructuredOutputRequest structured{"out", Json::parse(R"({"type":"string"})"), true, true};

  const Json codex_none = codex_body(messages, none);
  for (const char* key : {"tools", "tool_choice", "parallel_tool_calls", "reasoning", "service_tier", "text"})
    EXPECT_FALSE(codex_none.contains(key)) << key;
  EXPECT_EQ(codex_none.at("include"), Json::parse(R"(["reasoning.encrypted_content"])"));
  EXPECT_EQ(codex_none.at("prompt_cache_key"), "sess-1");

  const Json codex_empty = codex_body(messages, empty, fresh_session, "", structured);
  EXPECT_EQ(codex_empty.at("tools"), Json::array());
  EXPECT_EQ(codex_empty.at("tool_choice"), "auto");
  EXPECT_EQ(codex_empty.at("parallel_tool_calls"), true);
  EXPECT_EQ(codex_empty.at("reasoning"), Json::parse(R"({"effort":""})"));
  EXPECT_EQ(codex_empty.at("text"),
            Json::parse(R"({"format":{"type":"json_schema","name":"out","schema":{"type":"string"},"strict":true}})"));

  const Json shared_none = shared_body(messages, none);
  EXPECT_EQ(shared_none.at("parallel_tool_calls"), true);
  for (const char* key : {"tools", "tool_choice", "reasoning", "include", "previous_response_id", "text"})
    EXPECT_FALSE(shared_none.contains(key)) << key;
  EXPECT_EQ(shared_none.at("store"), false);
  const Json shared_empty = shared_body(messages, empty, "medium");
  EXPECT_EQ(shared_empty.at("tools"), Json::array());
  EXPECT_EQ(shared_empty.at("tool_choice"), "auto");
  EXPECT_EQ(shared_empty.at("reasoning"), Json::parse(R"({"effort":"medium"})"));
}

// The continuation's first value decides which reasoning records are replayed. With 3, the records
// on messages 1 and 3 are emitted just before those messages' own items, and the one on message 5
// is dropped with one Debug diagnostic. With fresh_session's empty value none are replayed, and
// all three drops are logged.
TEST(CodexBuildResponsesRequest, ReplaysReasoningItemsThroughTheContinuation) {
  const std::vector<ChatMessage> messages = {
      ChatMessage::user("u0"),
      with_reasoning(ChatMessage::assistant("a1"), "rs_1"),
      ChatMessage::user("u2"),
      with_reasoning(assistant_calls({{"c3", "function", {"f", "{}"}}}), "rs_3"),
      tool_result("c3", {ChatContentPart::text("r")}),
      with_reasoning(ChatMessage::assistant("a5"), "rs_5"),
      ChatMessage::user("u6"),
  };
  // Reduces each input item to its type, plus ":id" when the item has an id, so the position of
  // reasoning items among the others is compared in one vector.
  auto types_and_ids = [](const Json& body) {
    std::vector<std::string> out;
    for (const Json& item : body.at("input"))
      out.push_back(item.at("type").get<std::string>() + (item.contains("id") ? ":" + item.at("id").get<std::string>() : ""));
    return out;
  };
  {
    DiagnosticsCapture diags;
    const Json body = codex_body(messages, {}, ResponsesContinuation{3, {"s", "t"}});
    EXPECT_EQ(types_and_ids(body), (std::vector<std::string>{"message", "reasoning:rs_1", "message", "message",
                                                              "reasoning:rs_3", "function_call", "function_call_output",
                                                              "message", "message"}));
    EXPECT_EQ(body.at("input")[1], Json::parse(R"({"type":"reasoning","id":"rs_1","content":["c"],"summary":[]})"));
    auto dropped = diags.with_message("dropping codex reasoning item at message index 5");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, Level::Debug);
    EXPECT_EQ(diags.events().size(), 1u);
  }
  {
    DiagnosticsCapture diags;
    const Json body = codex_body(messages);
    for (const auto& t : types_and_ids(body)) EXPECT_FALSE(t.starts_with("reasoning")) << t;
    EXPECT_EQ(diags.events().size(), 3u);
  }
  // The shared builder never replays reasoning.
  const Json shared = shared_body(messages);
  for (const Json& item : shared.at("input")) EXPECT_NE(item.at("type"), "reasoning");
}
