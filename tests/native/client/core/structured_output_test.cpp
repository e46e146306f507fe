#include "client/core/structured_output.hpp"

#include <gtest/gtest.h>

#include "diagnostics_capture.hpp"

namespace {

using namespace torvel;
using namespace torvel::client;
using base::Json;

const char* HEADING = "Your previous response failed JSON Schema validation:";
const char* INSTRUCTION =
    "Return a corrected response matching the requested schema exactly. Return only the JSON value, with no markdown "
    "or explanation.";

StructuredOutputRequest request_for(const char* schema, bool coercion = false) {
  return StructuredOutputRequest{"answer", Json::parse(schema), coercion, false};
}

const StructuredOutputValidationError& as_invalid(const StructuredOutputResult& r) {
  static const StructuredOutputValidationError none{"<not invalid>", {}};
  auto* e = std::get_if<StructuredOutputValidationError>(&r);
  EXPECT_NE(e, nullptr);
  return e ? *e : none;
}

std::string describe(const StructuredOutputResult& r) {
  if (auto* v = std::get_if<StructuredOutputValid>(&r)) return "valid " + v->value.dump();
  if (auto* c = std::get_if<StructuredOutputCoerced>(&r)) return "coerced " + c->value.dump() + " " + Json(c->coercions).dump();
  return "invalid " + debug_text(std::get<StructuredOutputValidationError>(r).errors);
}

TEST(StructuredOutputDebugText, WritesRecordLiteralsWithEscapes) {
  struct Case {
    std::vector<StructuredOutputSchemaError> errors;
    const char* text;
  } cases[] = {
      {{}, "[]"},
      {{{"", "", "plain"}},
       R"([StructuredOutputSchemaError { instance_location: "", schema_location: "", message: "plain" }])"},
      {{{"/a", "/properties/a/type", "say \"hi\"\n\t\r\\ \x01 \x7f \xc2\x85 \xc3\xa9"}, {"/b", "/x", "y"}},
       R"([StructuredOutputSchemaError { instance_location: "/a", schema_location: "/properties/a/type", message: "say \"hi\"\n\t\r\\ \u{1} \u{7f} \u{85} )"
       "\xc3\xa9"
       R"(" }, StructuredOutputSchemaError { instance_location: "/b", schema_location: "/x", message: "y" }])"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.errors), c.text);
}

TEST(StructuredOutputValidate, UnparsableTextIsOneLocationlessError) {
  std::string deep = std::string(129, '[') + std::string(129, ']');
  struct Case {
    std::string text;
    const char* message_part;
  } cases[] = {
      {"", ""},
      {"```json\n{\"a\": 1}\n```", ""},
      {"\xEF\xBB\xBF{\"a\": 1}", ""},
      {"{\"a\": 1} trailing", ""},
      {deep, "recursion limit exceeded"},
  };
  auto request = request_for("{}");
  for (const auto& c : cases) {
    auto result = validate_response(request, c.text);
    const auto& invalid = as_invalid(result);
    ASSERT_EQ(invalid.errors.size(), 1u) << c.text;
    const auto& e = invalid.errors[0];
    EXPECT_EQ(invalid.schema_name, "answer");
    EXPECT_EQ(e.instance_location, "");
    EXPECT_EQ(e.schema_location, "");
    EXPECT_TRUE(e.message.starts_with("response is not valid JSON: ")) << e.message;
    EXPECT_NE(e.message.find(c.message_part), std::string::npos) << e.message;
    EXPECT_NE(e.message.find(" at line "), std::string::npos) << e.message;
  }
}

TEST(StructuredOutputValidate, ValidAnswerIsReturnedAsParsed) {
  auto r = validate_response(request_for(R"({"type": "object", "required": ["b"]})"), " \n{\"b\": 1, \"a\": [1.5]}\t");
  auto* valid = std::get_if<StructuredOutputValid>(&r);
  ASSERT_NE(valid, nullptr) << describe(r);
  EXPECT_EQ(valid->value.dump(), R"({"a":[1.5],"b":1})");
}

TEST(StructuredOutputValidate, SchemaThatDoesNotCompileIsReportedAsInvalid) {
  auto result = validate_response(request_for(R"({"type": 5})"), "{}");
  const auto& invalid = as_invalid(result);
  ASSERT_EQ(invalid.errors.size(), 1u);
  EXPECT_EQ(invalid.errors[0].message,
            "schema compilation failed: invalid schema at /type: expected a type name or an array of distinct type "
            "names, found 5");
  EXPECT_EQ(invalid.errors[0].instance_location, "");
  EXPECT_EQ(invalid.errors[0].schema_location, "");
}

TEST(StructuredOutputValidate, InvalidAnswerListsTheValidatorErrors) {
  const char* schema = R"({"type": "object", "properties": {"n": {"type": "integer"}, "k": {"enum": ["a"]}},
                           "required": ["n", "k"], "additionalProperties": false})";
  auto result = validate_response(request_for(schema), R"({"n": "1", "x": 0})");
  const auto& invalid = as_invalid(result);
  EXPECT_EQ(debug_text(invalid.errors),
            R"x([StructuredOutputSchemaError { instance_location: "", schema_location: "/required", message: "\"k\" is a required property" }, )x"
            R"x(StructuredOutputSchemaError { instance_location: "/n", schema_location: "/properties/n/type", message: "\"1\" is not of type \"integer\"" }, )x"
            R"x(StructuredOutputSchemaError { instance_location: "", schema_location: "/additionalProperties", message: "Additional properties are not allowed (\"x\" was unexpected)" }])x");
}

TEST(StructuredOutputCoercion, RepairsSimpleTypeMismatches) {
  struct Case {
    const char* schema;
    const char* text;
    const char* value;      // null: the result is invalid
    std::vector<std::string> coercions;
  } cases[] = {
      {R"({"type": "integer"})", R"("007")", "7", {"response string -> integer"}},
      {R"({"type": "integer"})", R"("+5")", "5", {"response string -> integer"}},
      {R"({"type": "integer"})", R"("18446744073709551615")", "18446744073709551615", {"response string -> integer"}},
      {R"({"type": "integer"})", R"("7.0")", nullptr, {}},
      {R"({"type": "integer"})", R"(" 5")", nullptr, {}},
      {R"({"type": "integer"})", R"("-9223372036854775809")", nullptr, {}},
      {R"({"type": "number"})", R"("1e3")", "1000.0", {"response string -> number"}},
      {R"({"type": "number"})", R"("42")", "42.0", {"response string -> number"}},
      {R"({"type": "number"})", R"("1e400")", nullptr, {}},
      {R"({"type": "number"})", R"("inf")", nullptr, {}},
      {R"({"type": "boolean"})", R"("false")", "false", {"response string -> boolean"}},
      {R"({"type": "boolean"})", R"("True")", nullptr, {}},
      {R"({"type": "string"})", "true", R"("true")", {"response boolean -> string"}},
      {R"({"type": "string"})", "42", R"("42")", {"response integer -> string"}},
      {R"({"type": "string"})", "1.5", R"("1.5")", {"response number -> string"}},
      {R"({"type": "string"})", R"([1, "a", true])", R"("1\na\ntrue")", {"response array -> string"}},
      {R"({"type": "string"})", R"([{"a": 1}])", nullptr, {}},
      {R"({"type": "string", "enum": ["1"]})", "1", nullptr, {}},
      {R"({"type": ["integer", "null"]})", R"("3")", "3", {"response string -> integer"}},
      // Depth first, properties in name order, elements in index order.
      {R"({"type": "object", "properties": {"b": {"type": "integer"}, "a": {"type": "array", "items": {"type": "number"}}}})",
       R"({"b": "1", "a": ["1", "2"], "c": "3"})", R"({"a":[1.0,2.0],"b":1,"c":"3"})",
       {"response.a[0] string -> number", "response.a[1] string -> number", "response.b string -> integer"}},
      // The referenced node wins over the referring node's own "type".
      {R"({"$schema": "http://json-schema.org/draft-07/schema#", "type": "object",
           "definitions": {"O": {"type": "object", "properties": {"n": {"type": "integer"}}}},
           "properties": {"o": {"$ref": "#/definitions/O", "type": "array"}}})",
       R"({"o": {"n": "3"}})", R"({"o":{"n":3}})", {"response.o.n string -> integer"}},
  };
  for (const auto& c : cases) {
    const auto request = request_for(c.schema, true);
    auto r = validate_response(request, c.text);
    // A caller that compiled the schema once gets the same verdict.
    auto compiled = compile_schema(request.schema);
    ASSERT_TRUE(compiled) << c.schema;
    EXPECT_EQ(describe(validate_response(request, c.text, *compiled)), describe(r)) << c.schema << " " << c.text;
    if (c.value == nullptr) {
      EXPECT_TRUE(std::holds_alternative<StructuredOutputValidationError>(r)) << c.schema << " " << c.text << ": " << describe(r);
      continue;
    }
    auto* coerced = std::get_if<StructuredOutputCoerced>(&r);
    ASSERT_NE(coerced, nullptr) << c.schema << " " << c.text << ": " << describe(r);
    EXPECT_EQ(coerced->value.dump(), c.value) << c.text;
    EXPECT_EQ(coerced->coercions, c.coercions) << c.text;
  }
}

TEST(StructuredOutputCoercion, StillInvalidAfterCoercionReportsTheCoercedValue) {
  const char* schema = R"({"type": "object", "properties": {"n": {"type": "integer"}, "s": {"type": "string", "enum": ["x"]}}})";
  auto result = validate_response(request_for(schema, true), R"({"n": "5", "s": 5})");
  const auto& invalid = as_invalid(result);
  ASSERT_EQ(invalid.errors.size(), 2u) << debug_text(invalid.errors);
  EXPECT_EQ(invalid.errors[0].instance_location, "/s");
  EXPECT_EQ(invalid.errors[1].instance_location, "/s");
}

TEST(StructuredOutputCoercion, EmitsOneWarningOnlyWhenItCoerces) {
  torvel::testing::DiagnosticsCapture capture;
  auto off = validate_response(request_for(R"({"type": "integer"})", false), R"("5")");
  EXPECT_TRUE(std::holds_alternative<StructuredOutputValidationError>(off));
  EXPECT_TRUE(capture.events().empty());

  auto on = validate_response(request_for(R"({"type": "integer"})", true), R"("5")");
  ASSERT_TRUE(std::holds_alternative<StructuredOutputCoerced>(on)) << describe(on);
  auto events = capture.with_message("structured output coerced after validation failure");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::Level::Warning);
  ASSERT_NE(events[0].field("schema_name"), nullptr);
  EXPECT_EQ(*events[0].field("schema_name"), "answer");
  ASSERT_NE(events[0].field("coercions"), nullptr);
  EXPECT_EQ(*events[0].field("coercions"), R"(["response string -> integer"])");
}

TEST(StructuredOutputRetryPrompt, ListsEachErrorOnItsOwnLine) {
  struct Case {
    std::vector<StructuredOutputSchemaError> errors;
    std::string lines;
  } cases[] = {
      {{{"", "/type", "5 is not of type \"object\""}}, "- <root>: 5 is not of type \"object\""},
      {{{"/a/0", "/x", "first"}, {"", "", "second"}}, "- /a/0: first\n- <root>: second"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validation_retry_prompt(StructuredOutputValidationError{"answer", c.errors}),
              std::string(HEADING) + "\n" + c.lines + "\n" + INSTRUCTION);
  }
}

TEST(StructuredOutputFormat, NativeFormatIsStrictCopyOfTheSchema) {
  auto request = request_for(R"({"type": "object"})");
  auto format = native_response_format(request);
  EXPECT_EQ(format.name, "answer");
  EXPECT_EQ(format.schema, request.schema);
  EXPECT_TRUE(format.strict);
}

TEST(StructuredOutputSchemaCheck, ReturnsTheCompilerMessage) {
  EXPECT_TRUE(check_schema_compiles(Json::parse(R"({"type": "object"})")));
  auto bad = check_schema_compiles(Json::parse(R"({"minLength": -1})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full_text(), "invalid schema at /minLength: expected a non-negative integer, found -1");
}

}  // namespace
