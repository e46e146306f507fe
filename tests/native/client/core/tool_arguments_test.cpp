#include "client/core/tool_arguments.hpp"

#include <gtest/gtest.h>

#include "client/core/backend.hpp"
#include "diagnostics_capture.hpp"

using namespace torvel::client;
using torvel::base::Json;
using torvel::base::Level;
using torvel::testing::DiagnosticsCapture;

namespace {

struct RepairCase {
  const char* name;
  std::string input;
  std::string arguments;  // expected compact output
};

}  // namespace

TEST(NormalizeToolArguments, ValidJsonIsReturnedByteForByte) {
  for (std::string input : {"  {\"b\": 1, \"a\": [ 2 ]}\n", "[]", "\"text\"", "42"}) {
    auto out = normalize_tool_arguments(input);
    ASSERT_TRUE(out.ok()) << input;
    EXPECT_EQ(out.normalized().arguments, input);
    EXPECT_FALSE(out.normalized().repaired);
    EXPECT_EQ(out.normalized().value, Json::parse(input));
  }
}

TEST(NormalizeToolArguments, RepairsAlmostJson) {
  const RepairCase cases[] = {
      {"fenced block", "```json\n{\"a\": 1}\n```", R"({"a":1})"},
      {"fence without info string", "```\n[1, 2]\n```", "[1,2]"},
      {"fence never closed", "```json\n{\"a\": 1}", R"({"a":1})"},
      {"bare key", R"({city: "Paris"})", R"({"city":"Paris"})"},
      {"bare keys with digits, dash, dollar", R"({$id_2-x: 1, _y: 2})", R"({"$id_2-x":1,"_y":2})"},
      {"nested bare keys", R"({a: {b: [ {c: 1} ]}})", R"({"a":{"b":[{"c":1}]}})"},
      {"single-quoted strings", R"({'a': 'say "hi"'})", R"({"a":"say \"hi\""})"},
      {"trailing commas", "{\"a\": [1, 2 , ], }", R"({"a":[1,2]})"},
      {"comma inside a string kept", R"({"a": "x,}",})", R"({"a":"x,}"})"},
      {"members come out sorted", "{zeta: 1, alpha: 2,}", R"({"alpha":2,"zeta":1})"},
      {"everything at once", "```json\n{name: 'Bob', tags: ['x', 'y',],}\n```", R"({"name":"Bob","tags":["x","y"]})"},
      {"surrounded by Unicode white space", "\u00A0{\"a\":1}\u3000", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    auto out = normalize_tool_arguments(c.input);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message;
    EXPECT_EQ(out.normalized().arguments, c.arguments) << c.name;
    EXPECT_TRUE(out.normalized().repaired) << c.name;
    EXPECT_EQ(out.normalized().value, Json::parse(c.arguments)) << c.name;
  }
}

TEST(NormalizeToolArguments, FailuresTellTruncatedFromMalformed) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;
    bool incomplete;
  };
  const Case cases[] = {
      {"cut inside a string", R"({"city": "Par)", "parse tool arguments as JSON: EOF while parsing a string at line 1 column 13", true},
      {"cut after a key", "{city:", "parse tool arguments as JSON: key must be a string at line 1 column 2", true},
      {"cut inside an array", "[1, 2", "parse tool arguments as JSON: EOF while parsing a list at line 1 column 5", true},
      {"empty", "", "parse tool arguments as JSON: EOF while parsing a value at line 1 column 0", false},
      {"only white space", " \n ", "parse tool arguments as JSON: EOF while parsing a value at line 2 column 1", false},
      {"two objects", R"({"a":1}{"b":2})", "parse tool arguments as JSON: trailing characters at line 1 column 8", false},
      {"bare word", "hello", "parse tool arguments as JSON: expected value at line 1 column 1", false},
  };
  for (const auto& c : cases) {
    auto out = normalize_tool_arguments(c.input);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().message, c.message) << c.name;
    EXPECT_EQ(out.error().incomplete, c.incomplete) << c.name;
  }
}

TEST(ToolArgumentRepairPasses, EachPassTransformsOnlyWhatItOwns) {
  struct Case {
    const char* name;
    std::string (*pass)(std::string_view);
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"key keeps white space before colon", detail::quote_bare_keys, R"({city : "x"})", R"({"city" : "x"})"},
      {"key with Unicode space before colon", detail::quote_bare_keys, "{a\u00A0: 1}", "{\"a\"\u00A0: 1}"},
      {"bare value is not a key", detail::quote_bare_keys, "{a: true, b: word}", R"({"a": true, "b": word})"},
      {"words in arrays untouched", detail::quote_bare_keys, "[a, b]", "[a, b]"},
      {"word without colon untouched", detail::quote_bare_keys, "{a b: 1}", R"({a "b": 1})"},
      {"quoted contents never inspected", detail::quote_bare_keys, R"({"k{": 'v: {x: 1}'})", R"({"k{": 'v: {x: 1}'})"},
      {"unbalanced closers ignored", detail::quote_bare_keys, "]}{a:1", R"(]}{"a":1)"},
      {"escapes inside single quotes", detail::single_to_double_quotes, R"('it\'s \"q\" \\ \n \x')", R"("it's \"q\" \\ \n \x")"},
      {"raw control characters escaped", detail::single_to_double_quotes, "'a\tb\nc\rd'", R"("a\tb\nc\rd")"},
      {"double-quoted strings copied", detail::single_to_double_quotes, R"("it's" 'x')", R"("it's" "x")"},
      {"unterminated single quote", detail::single_to_double_quotes, "['abc", "[\"abc"},
      {"ends after backslash", detail::single_to_double_quotes, "'ab\\", "\"ab"},
      {"comma before closer with space", detail::drop_trailing_commas, "[1,\n ]", "[1\n ]"},
      {"comma at the end kept", detail::drop_trailing_commas, "[1,  ", "[1,  "},
      {"comma before value kept", detail::drop_trailing_commas, "[1, 2]", "[1, 2]"},
      {"commas inside either quote kept", detail::drop_trailing_commas, R"(["a,]", 'b,}'])", R"(["a,]", 'b,}'])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pass(c.input), c.output) << c.name;
}

TEST(ToolArgumentHelpers, PushCandidateAndCopyStringLiteral) {
  std::vector<std::string> list;
  push_candidate(list, "  a ");
  push_candidate(list, "a");
  push_candidate(list, " \u2003 ");
  push_candidate(list, "b");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));

  struct Case {
    std::string chars;
    std::size_t start;
    std::string copied;
    std::size_t next;
  };
  const Case cases[] = {
      {R"(x"ab"c)", 1, R"("ab")", 5},
      {R"("a\"b" )", 0, R"("a\"b")", 6},
      {R"('a\'b' )", 0, R"('a\'b')", 6},
      {R"('a"b')", 0, R"('a"b')", 5},
      {R"("open)", 0, R"("open)", 5},
      {"\"ends\\", 0, "\"ends\\", 6},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(copy_string_literal(c.chars, c.start, out), c.next) << c.chars;
    EXPECT_EQ(out, c.copied) << c.chars;
  }
}

TEST(NormalizeRequestToolArguments, ReturnsRepairedOrInputWithDiagnostics) {
  struct Case {
    std::string input;
    std::string sent;
    Level level;
    const char* event;  // nullptr: no event
  };
  const Case cases[] = {
      {R"({"a": 1})", R"({"a": 1})", Level::Debug, nullptr},
      {"{a: 1,}", R"({"a":1})", Level::Warning, "repaired malformed assistant tool-call arguments for Responses request"},
      {R"({"a": "cut)", R"({"a": "cut)", Level::Debug, "leaving unrepaired assistant tool-call arguments in Responses request"},
  };
  for (const auto& c : cases) {
    DiagnosticsCapture diags;
    EXPECT_EQ(normalize_request_tool_arguments(c.input, "lookup"), c.sent) << c.input;
    auto events = diags.events();
    if (!c.event) {
      EXPECT_TRUE(events.empty()) << c.input;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.input;
    EXPECT_EQ(events[0].message, c.event);
    EXPECT_EQ(events[0].level, c.level);
    ASSERT_NE(events[0].field("tool_name"), nullptr);
    EXPECT_EQ(*events[0].field("tool_name"), "lookup");
  }
  DiagnosticsCapture diags;
  normalize_request_tool_arguments("{} {}", "t");
  ASSERT_EQ(diags.events().size(), 1u);
  EXPECT_EQ(*diags.events()[0].field("error"), "parse tool arguments as JSON: trailing characters at line 1 column 4");
}

TEST(NormalizeStreamedToolArguments, FailsOnlyForTruncatedArguments) {
  {
    DiagnosticsCapture diags;
    auto ok = normalize_streamed_tool_arguments("call_1", "f", R"({"x":1})", "Responses SSE");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, R"({"x":1})");
    EXPECT_TRUE(diags.events().empty());
  }
  {
    DiagnosticsCapture diags;
    auto repaired = normalize_streamed_tool_arguments("call_1", "f", "{x: 1,}", "Responses SSE");
    ASSERT_TRUE(repaired);
    EXPECT_EQ(*repaired, R"({"x":1})");
    auto ev = diags.with_message("repaired malformed streamed tool-call arguments");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, Level::Warning);
    EXPECT_EQ(*ev[0].field("tool_call_id"), "call_1");
    EXPECT_EQ(*ev[0].field("tool_name"), "f");
  }
  for (std::string kept : {"", R"({"a":1}{"b":2})"}) {
    DiagnosticsCapture diags;
    auto out = normalize_streamed_tool_arguments("c", "f", kept, "Responses SSE");
    ASSERT_TRUE(out) << kept;
    EXPECT_EQ(*out, kept);
    auto ev = diags.with_message("leaving unrepaired malformed streamed tool-call arguments");
    ASSERT_EQ(ev.size(), 1u) << kept;
    EXPECT_EQ(ev[0].level, Level::Debug);
    EXPECT_NE(ev[0].field("error"), nullptr);
  }
  auto cut = normalize_streamed_tool_arguments("c", "get_weather", R"({"city": "Par)", "Codex Responses SSE");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(), "incomplete tool-call arguments for get_weather");
  const auto* record = cut.error().find_cause<IncompleteStreamError>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->protocol(), "Codex Responses SSE");
  EXPECT_EQ(record->expected_marker(), "complete tool-call arguments");
  EXPECT_TRUE(is_incomplete_stream_error(cut.error()));
}
