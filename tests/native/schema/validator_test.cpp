/*
 * Checks the schema validator from compile to answer: the exact text of compile errors, which
 * draft `$schema` selects, error lists with both locations, number and string semantics,
 * ECMAScript patterns, limits against hostile input, agreement between `is_valid` and `errors`,
 * and use from several threads. Most tests are tables of cases run in one loop, with the schema
 * text streamed into each failure so the failing row can be found. The helpers `compiled` and
 * `compile_error` wrap `Validator::compile`. The property and enum lookup tests share one
 * generated name list and check both answers through `expect_agreement`.
 */
#include <thread>

#include <gtest/gtest.h>

#include "schema/program.hpp"
#include "schema/regex.hpp"
#include "schema/validator.hpp"

namespace torvel::schema {
// Lets gtest print a ValidationError in failure output as instance location, schema location and
// message, so a mismatched list in EXPECT_EQ shows which entry differs.
void PrintTo(const ValidationError& e, std::ostream* os) {
  *os << "{" << e.instance_location << " | " << e.schema_location << " | " << e.message << "}";
}
}  // namespace torvel::schema

namespace {

using torvel::base::Json;
using torvel::schema::Draft;
using torvel::schema::Registry;
using torvel::schema::ValidationError;
using torvel::schema::Validator;

// Compiles with the default registry. On failure it records a non-fatal failure carrying the full
// compile error text, so the reason shows beside the test that needed the schema.
Validator compiled(const Json& schema) {
  auto v = Validator::compile(schema);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().full_text());
  return std::move(*v);
}

// Gives "<compiled>" on success, so a table row can expect success in the same column as an error
// text. The default registry is empty, so any reference to an outside document cannot resolve.
std::string compile_error(const Json& schema, const Registry& registry = {}) {
  auto v = Validator::compile(schema, registry);
  return v ? "<compiled>" : v.error().full_text();
}

// Each row pairs schema text with the whole expected error, compared exactly. Locations are JSON
// pointers into the schema, and "<root>" stands for the empty pointer.
TEST(SchemaCompile, RefusesSchemasInvalidForTheirDraft) {
  struct Case {
    const char* schema;
    const char* error;
  } cases[] = {
      {R"({"type": 5})", "invalid schema at /type: expected a type name or an array of distinct type names, found 5"},
      {R"({"type": ["string", "string"]})",
       R"(invalid schema at /type: expected a type name or an array of distinct type names, found ["string","string"])"},
      {R"({"minLength": -1})", "invalid schema at /minLength: expected a non-negative integer, found -1"},
      {R"({"maxItems": 1.5})", "invalid schema at /maxItems: expected a non-negative integer, found 1.5"},
      {R"({"properties": {"a": {"minimum": "1"}}})",
       "invalid schema at /properties/a/minimum: expected a number, found a string"},
      {R"({"multipleOf": 0})", "invalid schema at /multipleOf: expected a number greater than 0, found 0"},
      {R"({"required": "a"})", R"(invalid schema at /required: expected an array of strings, found "a")"},
      {R"({"allOf": []})", "invalid schema at /allOf: expected a non-empty array of schemas, found an array"},
      {R"({"items": {"not": 3}})", "invalid schema at /items/not: expected a schema (an object or a boolean), found 3"},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "exclusiveMinimum": 3})",
       "invalid schema at /exclusiveMinimum: expected a boolean, found 3"},
      {R"({"$schema": "https://example.com/my-dialect"})",
       R"(unknown $schema "https://example.com/my-dialect": not a supported draft and no such document)"},
      {R"({"$ref": "#/$defs/missing"})",
       R"(invalid schema at /$ref: cannot resolve reference "#/$defs/missing": "/$defs/missing" does not exist in the schema)"},
      {R"({"$ref": "#nowhere"})",
       R"(invalid schema at /$ref: cannot resolve reference "#nowhere": no anchor "nowhere" in the schema)"},
      // Nothing is fetched: an outside document must be in the registry.
      {R"({"$ref": "https://example.com/other.json#/a"})",
       R"(invalid schema at /$ref: cannot resolve reference "https://example.com/other.json#/a": no schema is known as "https://example.com/other.json")"},
      {R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"anyOf": [{"$ref": "#/$defs/a"}]}}, "$ref": "#/$defs/a"})",
       "invalid schema: the schema at /$defs/a refers to itself without descending into the instance"},
      {R"({"$ref": "#"})", "invalid schema: the schema at <root> refers to itself without descending into the instance"},
      {"5", "invalid schema at <root>: expected a schema (an object or a boolean), found 5"},
  };
  // The schema text is streamed with the failure so the mismatched row is identifiable.
  for (const auto& c : cases) EXPECT_EQ(compile_error(Json::parse(c.schema)), c.error) << c.schema;
}

// Every keyword family checks its own values; when several are wrong, the
// one compiled first is reported, in the order the instructions run.
TEST(SchemaCompile, RefusesEachBrokenKeywordFamily) {
  struct Case {
    const char* schema;
    const char* error;
  } cases[] = {
      {R"({"$ref": 5})", "invalid schema at /$ref: expected a string, found 5"},
      {R"({"$schema": "https://json-schema.org/draft/2019-09/schema", "$recursiveRef": "#/x"})",
       R"(invalid schema at /$recursiveRef: only "#" is supported)"},
      {R"({"$dynamicRef": true})", "invalid schema at /$dynamicRef: expected a string, found a boolean"},
      {R"({"enum": {"a": 1}})", "invalid schema at /enum: expected an array, found an object"},
      {R"({"maximum": null})", "invalid schema at /maximum: expected a number, found null"},
      {R"({"pattern": 1})", "invalid schema at /pattern: expected a string, found 1"},
      {R"({"uniqueItems": "yes"})", "invalid schema at /uniqueItems: expected a boolean, found a string"},
      {R"({"dependentRequired": {"a": [1]}})", "invalid schema at /dependentRequired: expected an object of string arrays"},
      {R"({"prefixItems": {}})", "invalid schema at /prefixItems: expected an array of schemas, found an object"},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#", "items": [{}], "additionalItems": 3})",
       "invalid schema at /additionalItems: expected a schema (an object or a boolean), found 3"},
      {R"({"contains": {}, "maxContains": -2})", "invalid schema at /maxContains: expected a non-negative integer, found -2"},
      {R"({"properties": []})", "invalid schema at /properties: expected an object of schemas, found an array"},
      {R"({"patternProperties": 1})", "invalid schema at /patternProperties: expected an object of schemas, found 1"},
      {R"({"additionalProperties": "no"})",
       "invalid schema at /additionalProperties: expected a schema (an object or a boolean), found a string"},
      {R"({"propertyNames": 1})", "invalid schema at /propertyNames: expected a schema (an object or a boolean), found 1"},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#", "dependencies": {"a~b": [1]}})",
       "invalid schema at /dependencies/a~0b: expected an array of strings"},
      {R"({"dependentSchemas": []})", "invalid schema at /dependentSchemas: expected an object, found an array"},
      {R"({"oneOf": {}})", "invalid schema at /oneOf: expected a non-empty array of schemas, found an object"},
      {R"({"not": []})", "invalid schema at /not: expected a schema (an object or a boolean), found an array"},
      {R"({"then": 1})", "invalid schema at /then: expected a schema (an object or a boolean), found 1"},
      {R"({"unevaluatedItems": 1})", "invalid schema at /unevaluatedItems: expected a schema (an object or a boolean), found 1"},
      {R"({"$defs": []})", "invalid schema at /$defs: expected an object of schemas, found an array"},
      {R"({"format": 1})", "invalid schema at /format: expected a string, found 1"},
      // Several broken keywords: assertions before applicators, unevaluated last.
      {R"({"not": 1, "minLength": -1, "type": 5})",
       "invalid schema at /type: expected a type name or an array of distinct type names, found 5"},
      {R"({"unevaluatedProperties": 1, "allOf": [], "maxItems": "x"})",
       R"(invalid schema at /maxItems: expected a non-negative integer, found "x")"},
      {R"({"format": 1, "unevaluatedProperties": 1, "allOf": []})",
       "invalid schema at /allOf: expected a non-empty array of schemas, found an array"},
      // Before 2019-09 nothing beside "$ref" is read, so its broken siblings pass.
      {R"({"$schema": "http://json-schema.org/draft-07/schema#", "definitions": {"s": {}},
          "$ref": "#/definitions/s", "type": 5, "format": 1})", "<compiled>"},
  };
  // The rows are compared in table order; each row compiles on its own, so one mismatch does not
  // hide the others.
  for (const auto& c : cases) EXPECT_EQ(compile_error(Json::parse(c.schema)), c.error) << c.schema;
}

// Only the prefix is fixed: the text after it is the regex engine's own message. "(" needs no
// pointer escaping because it holds neither "~" nor "/".
TEST(SchemaCompile, ReportsBadPatternsWithTheEngineMessage) {
  std::string error = compile_error(Json::parse(R"({"patternProperties": {"(": {}}})"));
  EXPECT_TRUE(error.starts_with("invalid schema at /patternProperties/(: invalid regular expression (: ")) << error;
}

// With no `$schema` the draft is 2020-12. The rows show both http and https forms, with and
// without a trailing "#", being recognised.
TEST(SchemaCompile, PicksTheDraftFromDollarSchema) {
  struct Case {
    const char* schema;
    Draft draft;
  } cases[] = {
      {R"({})", Draft::Draft2020_12},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#"})", Draft::Draft4},
      {R"({"$schema": "http://json-schema.org/draft-06/schema"})", Draft::Draft6},
      {R"({"$schema": "https://json-schema.org/draft-07/schema#"})", Draft::Draft7},
      {R"({"$schema": "https://json-schema.org/draft/2019-09/schema"})", Draft::Draft2019_09},
      {R"({"$schema": "https://json-schema.org/draft/2020-12/schema"})", Draft::Draft2020_12},
  };
  // `compiled` reports any compile failure before `draft()` is compared.
  for (const auto& c : cases) EXPECT_EQ(compiled(Json::parse(c.schema)).draft(), c.draft) << c.schema;
}

// The same keyword means different things depending on the draft that `$schema` selects. Each row
// compiles its schema and checks one instance.
TEST(SchemaCompile, KeywordMeaningFollowsTheDraft) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  } cases[] = {
      // Before 2019-09 "$ref" hides its siblings.
      {R"({"$schema": "http://json-schema.org/draft-07/schema#", "$defs": {}, "definitions": {"s": {}},
          "$ref": "#/definitions/s", "type": "string"})", "5", true},
      {R"({"$defs": {"s": {}}, "$ref": "#/$defs/s", "type": "string"})", "5", false},
      // Array-form items with additionalItems, as before 2020-12.
      {R"({"$schema": "http://json-schema.org/draft-07/schema#", "items": [{"type": "integer"}],
          "additionalItems": false})", "[1, 2]", false},
      {R"({"prefixItems": [{"type": "integer"}], "items": false})", "[1, 2]", false},
      {R"({"prefixItems": [{"type": "integer"}], "items": false})", "[1]", true},
      // Draft 4's boolean exclusiveMaximum.
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "maximum": 3, "exclusiveMaximum": true})", "3", false},
      {R"({"exclusiveMaximum": 3})", "2.5", true},
      // "format" only annotates.
      {R"({"format": "email"})", R"("not an email")", true},
  };
  for (const auto& c : cases) {
    auto v = Validator::compile(Json::parse(c.schema));
    // ASSERT ends the test at the first schema that fails to compile, since `v` cannot then be
    // used.
    ASSERT_TRUE(v) << c.schema << ": " << v.error().full_text();
    EXPECT_EQ(v->is_valid(Json::parse(c.instance)), c.valid) << c.schema << " / " << c.instance;
  }
}

TEST(SchemaCompile, ResolvesReferencesOnlyThroughTheRegistry) {
  Registry registry;
  registry.add("https://example.com/defs.json",
               Json::parse(R"({"$defs": {"id": {"type": "string", "pattern": "^[a-z]+$"}}})"));
  auto v = Validator::compile(Json::parse(R"({"$id": "https://example.com/root.json",
                                              "properties": {"id": {"$ref": "defs.json#/$defs/id"}}})"),
                              registry);
  // The error text is streamed only when compilation failed; the test stops there.
  ASSERT_TRUE(v) << v.error().full_text();
  EXPECT_TRUE(v->is_valid(Json::parse(R"({"id": "abc"})")));
  // "ABC" fails the lowercase pattern, so exactly one error is expected.
  auto errors = v->errors(Json::parse(R"({"id": "ABC"})"));
  ASSERT_EQ(errors.size(), 1u);
  // The schema location is the absolute URI of the referenced document plus a pointer inside it,
  // not a path through the root schema's `$ref`.
  EXPECT_EQ(errors[0], (ValidationError{"/id", "https://example.com/defs.json#/$defs/id/pattern",
                                        R"("ABC" does not match "^[a-z]+$")"}));
}

// A typical structured-output schema: nested "$defs", enum, required,
// additionalProperties false.
const char* ORDER_SCHEMA = R"({
  "type": "object",
  "properties": {
    "name": {"type": "string", "minLength": 1},
    "kind": {"enum": ["a", "b"]},
    "lines": {"type": "array", "items": {"$ref": "#/$defs/Line"}, "maxItems": 3}
  },
  "required": ["kind", "name"],
  "additionalProperties": false,
  "$defs": {
    "Line": {"type": "object", "properties": {"qty": {"type": "integer", "minimum": 1}}, "required": ["qty"]}
  }
})";

// EXPECT_EQ compares the vectors element by element, so each expected list is written in the order
// the validator must report it, here by instance location. Errors reached through the `$ref` in
// "lines" carry the location inside "/$defs/Line".
TEST(SchemaErrors, ListsEveryErrorWithBothLocations) {
  auto v = compiled(Json::parse(ORDER_SCHEMA));
  struct Case {
    const char* instance;
    std::vector<ValidationError> errors;
  } cases[] = {
      {R"({"name": "x", "kind": "a", "lines": [{"qty": 2}]})", {}},
      {"5", {{"", "/type", R"(5 is not of type "object")"}}},
      {R"({"name": "", "kind": "c", "extra": 1, "lines": [{"qty": 0}, {}]})",
       {
           {"", "/additionalProperties", R"(Additional properties are not allowed ("extra" was unexpected))"},
           {"/kind", "/properties/kind/enum", R"("c" is not one of ["a", "b"])"},
           {"/lines/0/qty", "/$defs/Line/properties/qty/minimum", "0 is less than the minimum of 1"},
           {"/lines/1", "/$defs/Line/required", R"("qty" is a required property)"},
           {"/name", "/properties/name/minLength", R"("" is shorter than 1 characters)"},
       }},
      {R"({"lines": [{"qty": 1.5}, {"qty": 1}, {"qty": 1}, {"qty": 1}]})",
       {
           {"", "/required", R"("kind" is a required property)"},
           {"", "/required", R"("name" is a required property)"},
           {"/lines", "/properties/lines/maxItems", R"([{"qty":1.5},{"qty":1},{"qty":1},{"qty":1}] has more than 3 items)"},
           {"/lines/0/qty", "/$defs/Line/properties/qty/type", R"(1.5 is not of type "integer")"},
       }},
  };
  // Both calls get the same instance: every error must be listed, and validity must be true
  // exactly when the list is empty.
  for (const auto& c : cases) {
    Json instance = Json::parse(c.instance);
    EXPECT_EQ(v.errors(instance), c.errors) << c.instance;
    EXPECT_EQ(v.is_valid(instance), c.errors.empty()) << c.instance;
  }
}

// Each row breaks exactly one keyword, so the expected error list holds one entry. The rows show
// how instance and schema locations are formed. "propertyNames" errors sit at the offending name
// ("/abc"), and JSON pointer escaping turns "a/b~c" into "a~1b~0c" in both locations.
TEST(SchemaErrors, NamesTheFailingKeyword) {
  struct Case {
    const char* schema;
    const char* instance;
    ValidationError error;
  } cases[] = {
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", "1",
       {"", "/anyOf", "1 is not valid under any of the given schemas"}},
      {R"({"oneOf": [{"minimum": 0}, {"maximum": 10}]})", "5",
       {"", "/oneOf", "5 is valid under more than one of the given schemas"}},
      {R"({"not": {"type": "integer"}})", "5", {"", "/not", R"(5 should not be valid under the "not" schema)"}},
      {R"({"const": {"a": [1]}})", R"({"a": [2]})", {"", "/const", R"({"a":[2]} does not equal the constant {"a":[1]})"}},
      {R"({"type": ["string", "null"]})", "true", {"", "/type", R"(true is not of any of the types "null", "string")"}},
      {R"({"multipleOf": 0.01})", "0.125", {"", "/multipleOf", "0.125 is not a multiple of 0.01"}},
      {R"({"exclusiveMinimum": 0})", "0", {"", "/exclusiveMinimum", "0 is less than or equal to the exclusive minimum of 0"}},
      {R"({"uniqueItems": true})", "[1, 1.0]", {"", "/uniqueItems", "[1,1.0] has non-unique elements"}},
      {R"({"contains": {"type": "string"}, "minContains": 2})", R"(["a", 1])",
       {"", "/contains", R"(["a",1] contains fewer than 2 matching items)"}},
      {R"({"dependentRequired": {"a": ["b"]}})", R"({"a": 1})", {"", "/dependentRequired", R"("b" is a dependency of "a")"}},
      {R"({"propertyNames": {"maxLength": 2}})", R"({"abc": 1})",
       {"/abc", "/propertyNames/maxLength", R"("abc" is longer than 2 characters)"}},
      {R"({"properties": {"a": true}, "unevaluatedProperties": false})", R"({"a": 1, "b": 2, "c~/": 3})",
       {"", "/unevaluatedProperties", R"(Unevaluated properties are not allowed ("b", "c~/" were unexpected))"}},
      {R"({"prefixItems": [true], "unevaluatedItems": false})", "[1, 2]",
       {"", "/unevaluatedItems", "Unevaluated items are not allowed (2 was unexpected)"}},
      {R"({"properties": {"a/b~c": false}})", R"({"a/b~c": 1})", {"/a~1b~0c", "/properties/a~1b~0c", "False schema does not allow 1"}},
  };
  for (const auto& c : cases) {
    auto v = compiled(Json::parse(c.schema));
    // The expected error is wrapped in a one-element vector, so an extra or missing error also
    // fails.
    EXPECT_EQ(v.errors(Json::parse(c.instance)), std::vector<ValidationError>{c.error}) << c.schema;
  }
}

// Numbers compare by value, not by their text or JSON type. For example, 1.0 is an integer and
// equals 1 in an enum, while false never equals 0. 9007199254740993 is 2^53+1, which is odd but
// rounds to an even double, so `multipleOf` 2 must not be judged in double precision.
// 18446744073709551615 is 2^64-1, one above the maximum, and -9223372036854775808 is the smallest
// int64. The two objects {"a":2.0} and {"a":2} are equal and so break `uniqueItems`. Lengths count
// code points: "😀😀" is two, so `minLength` 3 fails.
TEST(SchemaValues, ComparesNumbersByValue) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  } cases[] = {
      {R"({"type": "integer"})", "1.0", true},
      {R"({"type": "integer"})", "1.5", false},
      {R"({"enum": [1, "a"]})", "1.0", true},
      {R"({"const": [0]})", "[false]", false},
      {R"({"multipleOf": 0.01})", "19.99", true},
      {R"({"multipleOf": 2})", "9007199254740993", false},
      {R"({"maximum": 18446744073709551614})", "18446744073709551615", false},
      {R"({"minimum": -9223372036854775808})", "-9223372036854775808", true},
      {R"({"uniqueItems": true})", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,{\"a\":2.0},{\"a\":2}]", false},
      {R"({"uniqueItems": true})", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,{\"a\":2.5},{\"a\":2}]", true},
      {R"({"maxLength": 2})", R"("éé")", true},
      {R"({"minLength": 3})", R"("😀😀")", false},
  };
  // A temporary validator is compiled per row; `compiled` flags any compile failure before
  // `is_valid` runs.
  for (const auto& c : cases)
    EXPECT_EQ(compiled(Json::parse(c.schema)).is_valid(Json::parse(c.instance)), c.valid) << c.schema << " " << c.instance;
}

// The patterns follow ECMAScript rules. \d and \w are ASCII only, while \s covers Unicode spaces
// such as no-break, em, BOM and ideographic space. \p{...} property escapes work, and "$" does not
// match before a trailing newline. "." takes an astral code point as one character, "[^]" matches
// any character, and a pattern matches anywhere in the string unless anchored.
TEST(SchemaPatterns, FollowEcmaScriptSemantics) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  } cases[] = {
      {"^\\d+$", "0123", true},
      {"^\\d+$", "\u0661\u0662", false},  // Arabic-Indic digits are not \d
      {"^\\w+$", "caf\u00e9", false},
      {"^\\s$", "\u00a0", true},
      {"^\\s$", "\u2003", true},
      {"^[\\s]$", "\ufeff", true},
      {"^\\S$", "\u3000", false},
      {"^\\p{Letter}+$", "caf\u00e9", true},
      {"^\\p{Lu}$", "a", false},
      {"^\\u0041$", "A", true},
      {"^\\u{1F600}$", "\U0001F600", true},
      {"a$", "a\n", false},
      {"^.$", "\U0001F600", true},
      {"^[^]$", "x", true},
      {"b", "abc", true},  // not anchored
  };
  for (const auto& c : cases) {
    // The schema is built as the object {"pattern": ...}, and the subject becomes a JSON string
    // instance.
    auto v = Validator::compile(Json{{"pattern", c.pattern}});
    ASSERT_TRUE(v) << c.pattern << ": " << v.error().full_text();
    EXPECT_EQ(v->is_valid(Json(c.subject)), c.matches) << c.pattern << " on " << c.subject;
  }
}

// Hostile schemas and answers end in a result or an error, never a crash, a
// hang or unbounded memory.
TEST(SchemaHostile, BacktrackingPatternStopsAtTheMatchLimit) {
  // The nested quantifier against 5000 "a"s followed by "!" would backtrack without end. The
  // expected message shows the matcher stopping at its limits and counting the string as not
  // matching.
  auto v = compiled(Json::parse(R"({"pattern": "^(a+)+$"})"));
  Json subject(std::string(5000, 'a') + "!");
  EXPECT_FALSE(v.is_valid(subject));
  auto errors = v.errors(subject);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].message.ends_with(R"( could not be matched against "^(a+)+$" within the matching limits)"))
      << errors[0].message;
}

// The pattern alone would accept all "x"s; only the length limit separates the two strings.
TEST(SchemaHostile, VeryLongStringsAreCheckedAndQuotedShort) {
  auto v = compiled(Json::parse(R"({"pattern": "^[a-z]+$", "maxLength": 1000000})"));
  EXPECT_FALSE(v.is_valid(Json(std::string(2'000'000, 'x'))));
  // Exactly 1,000,000 characters passes, so `maxLength` is inclusive.
  EXPECT_TRUE(v.is_valid(Json(std::string(1'000'000, 'x'))));
  auto errors = v.errors(Json(std::string(2'000'000, 'x')));
  ASSERT_EQ(errors.size(), 1u);
  // The message quotes only the first 79 characters followed by "..."; no closing quote follows
  // the ellipsis.
  EXPECT_EQ(errors[0].message, "\"" + std::string(79, 'x') + "... is longer than 1000000 characters");
}

// 200,000 distinct strings. The largest probe is 9999*17 = 169,983, so every looked-up value is
// present.
TEST(SchemaHostile, HugeEnumStaysFast) {
  Json values = Json::array();
  for (int i = 0; i < 200'000; ++i) values.push_back("v" + std::to_string(i));
  auto v = compiled(Json{{"enum", values}});
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(v.is_valid(Json("v" + std::to_string(i * 17))));
  auto errors = v.errors(Json("nope"));
  ASSERT_EQ(errors.size(), 1u);
  // A miss must not quote the whole enum: the message stays under 400 bytes and ends with ", ...]"
  // where the list was cut.
  EXPECT_LT(errors[0].message.size(), 400u);
  EXPECT_TRUE(errors[0].message.ends_with(", ...]")) << errors[0].message;
}

// Each pass wraps the previous schema under "items", giving 1000 levels against a limit of 128.
// The compile must fail rather than recurse that deep.
TEST(SchemaHostile, DeepSchemaNestingIsRefused) {
  Json schema = Json::object();
  for (int i = 0; i < 1000; ++i) schema = Json{{"items", schema}};
  std::string error = compile_error(schema);
  EXPECT_TRUE(error.ends_with("schemas nested deeper than 128 levels")) << error;
}

TEST(SchemaHostile, DeepInstanceEndsInAnError) {
  // "items" refers back to the root, so each level of the instance descends once more through the
  // same schema.
  auto v = compiled(Json::parse(R"({"items": {"$ref": "#"}})"));
  Json instance = Json::array();
  // Each step wraps the previous array as the sole element of a new one, giving 100,000 levels.
  for (int i = 0; i < 100'000; ++i) instance = Json::array({std::move(instance)});
  EXPECT_FALSE(v.is_valid(instance));
  auto errors = v.errors(instance);
  ASSERT_FALSE(errors.empty());
  // Only the last error is fixed, and it must be the stop message rather than a crash or a result
  // from a partial walk.
  EXPECT_EQ(errors.back().message, "validation stopped: the schema needs too many steps or too deep a recursion");
  // Keywords that do not descend are unaffected by depth.
  EXPECT_TRUE(compiled(Json::parse(R"({"type": "array"})")).is_valid(instance));
}

// Node n_i's anyOf tries n_{i+1} both bare and with "minimum": 0. The number 5 passes the minimum,
// but n40 demands a string, so every path fails. All 2^40 paths would be walked before the step
// limit ends the search.
TEST(SchemaHostile, ExponentialBranchingStopsAtTheStepLimit) {
  // Each level tries both branches: 2^40 paths without the step limit.
  Json defs = Json::object();
  for (int i = 0; i < 40; ++i) {
    std::string next = "#/$defs/n" + std::to_string(i + 1);
    // The second branch differs only by "minimum", which 5 satisfies, so neither branch can be
    // ruled out early.
    defs["n" + std::to_string(i)] = Json{{"anyOf", Json::array({Json{{"$ref", next}}, Json{{"$ref", next}, {"minimum", 0}}})}};
  }
  defs["n40"] = Json{{"type", "string"}};
  auto v = compiled(Json{{"$defs", defs}, {"$ref", "#/$defs/n0"}});
  EXPECT_FALSE(v.is_valid(Json(5)));
  auto errors = v.errors(Json(5));
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().message, "validation stopped: the schema needs too many steps or too deep a recursion");
}

// is_valid and errors must agree: a validity check takes shortcuts that
// the error walk does not, and the two may never disagree on an answer.
void expect_agreement(const Validator& v, const Json& instance, bool valid, const std::string& what) {
  // `what` labels both checks, so a failure names the case and shows which of the two answers was
  // wrong.
  EXPECT_EQ(v.is_valid(instance), valid) << what;
  EXPECT_EQ(v.errors(instance).empty(), valid) << what;
}

// Names of every length up to past two words, so that each way two names
// are compared (byte by byte, one word, two overlapping words, memcmp) is
// met, and a name differing from a declared one in any single byte.
std::vector<std::string> names_of_every_length() {
  // The 25 names have lengths 0 through 24, including the empty name. The letter at position i is
  // 'a' + (7i + n) mod 26, so names of different lengths start with different letters; for n = 3
  // this gives "dkr". All letters are lowercase, so writing 'Z' into a name always changes it.
  std::vector<std::string> names;
  for (std::size_t n = 0; n <= 24; ++n) {
    std::string name;
    for (std::size_t i = 0; i < n; ++i) name.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
    names.push_back(name);
  }
  return names;
}

// Look-ups compare names only when their hashes agree, which names that
// differ rarely do; so the comparison itself is checked here, byte by byte.
TEST(SchemaNames, DifferInAnySingleByte) {
  using torvel::schema::detail::same_text;
  // Each name is compared with a separately built copy, with every single-byte variant, and with
  // itself plus one byte.
  for (const auto& name : names_of_every_length()) {
    // The copy lives in its own buffer, so equality cannot come from comparing the same pointer.
    EXPECT_TRUE(same_text(name, std::string(name.begin(), name.end()))) << name;
    for (std::size_t at = 0; at < name.size(); ++at) {
      std::string near = name;
      near[at] = 'Z';
      EXPECT_FALSE(same_text(name, near)) << name << " / " << near;
    }
    EXPECT_FALSE(same_text(name, name + "a")) << name;
  }
}

// Each name's property requires the value equal to its index, and "additionalProperties" false
// rejects any undeclared name. There is one name per length, so a same-length variant with a 'Z'
// is never declared. name + "Z" is never declared either, since declared names hold no 'Z'.
TEST(SchemaValidity, FindsEachPropertyByItsExactName) {
  auto names = names_of_every_length();
  Json properties = Json::object();
  for (std::size_t i = 0; i < names.size(); ++i) properties[names[i]] = Json{{"const", i}};
  auto v = compiled(Json{{"properties", properties}, {"additionalProperties", false}});
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    expect_agreement(v, Json{{name, i}}, true, "own value of \"" + name + "\"");
    // A lookup that lands on another property's schema fails its const.
    expect_agreement(v, Json{{name, i + 100}}, false, "wrong value of \"" + name + "\"");
    for (std::size_t at = 0; at < name.size(); ++at) {
      std::string near = name;
      near[at] = 'Z';
      expect_agreement(v, Json{{near, i}}, false, "\"" + near + "\" taken for \"" + name + "\"");
    }
    expect_agreement(v, Json{{name + "Z", i}}, false, "\"" + name + "Z\" taken for \"" + name + "\"");
  }
}

// The enum includes the empty string. name + "a" is never another entry: the name one longer
// starts with a different letter.
TEST(SchemaValidity, FindsEachEnumStringByItsExactText) {
  auto names = names_of_every_length();
  auto v = compiled(Json{{"enum", names}});
  for (const auto& name : names) {
    expect_agreement(v, Json(name), true, "\"" + name + "\"");
    for (std::size_t at = 0; at < name.size(); ++at) {
      std::string near = name;
      near[at] = 'Z';
      expect_agreement(v, Json(near), false, "\"" + near + "\"");
    }
    expect_agreement(v, Json(name + "a"), false, "\"" + name + "a\"");
  }
  // A non-string must miss even though the enum is made only of strings.
  expect_agreement(v, Json(3), false, "a number");
}

// Properties p0 to p299 each require their own index, and every third one is required. Of the
// probes, 0 and 150 are required, while 1 and 299 are not (299 leaves remainder 2 by 3). So a
// missing p0 or p150 makes the object invalid and a missing p1 or p299 does not.
TEST(SchemaValidity, ManyPropertiesEachKeepTheirOwnSchema) {
  Json properties = Json::object();
  Json required = Json::array();
  for (int i = 0; i < 300; ++i) {
    properties["p" + std::to_string(i)] = Json{{"const", i}};
    if (i % 3 == 0) required.push_back("p" + std::to_string(i));
  }
  auto v = compiled(Json{{"properties", properties}, {"required", required}});
  Json all = Json::object();
  for (int i = 0; i < 300; ++i) all["p" + std::to_string(i)] = i;
  expect_agreement(v, all, true, "every property with its own value");
  for (int i : {0, 1, 150, 299}) {
    Json wrong = all;
    wrong["p" + std::to_string(i)] = i + 1;
    expect_agreement(v, wrong, false, "p" + std::to_string(i) + " wrong");
    Json missing = all;
    missing.erase("p" + std::to_string(i));
    // Validity after removal is exactly "not a required name", i % 3 != 0.
    expect_agreement(v, missing, i % 3 != 0, "p" + std::to_string(i) + " missing");
  }
}

// "required" names may or may not be declared properties; the members walk
// counts the declared ones, so each mix must still catch a missing name.
TEST(SchemaValidity, RequiredNamesDeclaredOrNot) {
  // The rows mix declared names, undeclared names ("z") and names matched only by
  // patternProperties ("ab"). They also cover a duplicated required name ("b" twice), which still
  // needs just one member.
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  } cases[] = {
      {R"({"properties": {"a": {}, "b": {}}, "required": ["a", "b"]})", R"({"a": 1, "b": 2})", true},
      {R"({"properties": {"a": {}, "b": {}}, "required": ["a", "b"]})", R"({"a": 1, "c": 2})", false},
      {R"({"properties": {"a": {}, "b": {}}, "required": ["a", "b"]})", R"({"b": 1, "c": 2, "d": 3})", false},
      {R"({"properties": {"a": {}, "b": {}}, "required": ["b", "a", "b"]})", R"({"a": 1, "b": 2})", true},
      {R"({"properties": {"a": {}}, "required": ["a", "z"]})", R"({"a": 1, "y": 2})", false},
      {R"({"properties": {"a": {}}, "required": ["a", "z"]})", R"({"a": 1, "z": 2})", true},
      {R"({"patternProperties": {"^a": {}}, "required": ["ab"]})", R"({"ac": 1})", false},
      {R"({"patternProperties": {"^a": {}}, "required": ["ab"]})", R"({"ab": 1})", true},
      {R"({"properties": {"a": {}}, "additionalProperties": false, "required": ["a"]})", "{}", false},
      {R"({"properties": {"a": {}}, "additionalProperties": false, "required": ["a"]})", R"({"a": [{"deep": 1}]})", true},
      // Not an object: "required" does not apply.
      {R"({"properties": {"a": {}}, "required": ["a"]})", "[1]", true},
      // A nested object is checked after the flat members; a missing name still fails.
      {R"({"properties": {"a": {"type": "object"}, "b": {}}, "required": ["a", "b"]})", R"({"a": {}})", false},
  };
  for (const auto& c : cases) {
    auto v = compiled(Json::parse(c.schema));
    expect_agreement(v, Json::parse(c.instance), c.valid, std::string(c.schema) + " / " + c.instance);
  }
  // Here "b" is declared, so its object value does not trigger "additionalProperties"; the only
  // error expected is the missing "a".
  auto v = compiled(Json::parse(R"({"properties": {"a": {}, "b": {}}, "required": ["a", "b"], "additionalProperties": false})"));
  EXPECT_EQ(v.errors(Json::parse(R"({"b": {"x": 1}})")),
            (std::vector<ValidationError>{{"", "/required", R"("a" is a required property)"}}));
}

// Members holding objects or arrays are checked last when only validity is
// asked; past the few that are held back, the rest are checked at once.
TEST(SchemaValidity, EveryNestedMemberIsCheckedWhereverItSits) {
  // 40 members named m100 to m139, each an array that must hold only integers; any undeclared
  // member must be an object.
  Json properties = Json::object();
  for (int i = 0; i < 40; ++i) properties["m" + std::to_string(100 + i)] = Json{{"items", {{"type", "integer"}}}};
  auto v = compiled(Json{{"properties", properties}, {"additionalProperties", {{"type", "object"}}}});
  Json good = Json::object();
  for (int i = 0; i < 40; ++i) good["m" + std::to_string(100 + i)] = Json::array({1, 2});
  expect_agreement(v, good, true, "all nested members good");
  // The bad member is placed at both ends and at three consecutive positions in the middle. This
  // way a nested failure is caught whether the member was held back or checked at once.
  for (int i : {0, 15, 16, 17, 39}) {
    Json bad = good;
    bad["m" + std::to_string(100 + i)] = Json::array({1, "two"});
    expect_agreement(v, bad, false, "nested member " + std::to_string(i) + " bad");
  }
  Json extra = good;
  // "zz" is undeclared, so "additionalProperties" applies and an array fails its object type.
  extra["zz"] = Json::array();
  expect_agreement(v, extra, false, "an additional member of the wrong type");
  extra["zz"] = Json::object();
  expect_agreement(v, extra, true, "an additional member of the right type");
}

// A schema that is only a "$ref" forwards to its target: the answer and
// the reported keyword location are those of the schema the chain ends at.
TEST(SchemaValidity, ChainsOfBareReferences) {
  // "a" forwards through "b" to "c", which requires an integer. "n" forwards to a false schema
  // that rejects everything.
  auto v = compiled(Json::parse(R"({
    "$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/c"}, "c": {"type": "integer"}, "no": false},
    "properties": {"x": {"$ref": "#/$defs/a"}, "n": {"$ref": "#/$defs/no"}},
    "items": {"$ref": "#/$defs/a"}
  })"));
  expect_agreement(v, Json::parse(R"({"x": 1})"), true, "x integer");
  expect_agreement(v, Json::parse("[1, 2, 3]"), true, "integer items");
  expect_agreement(v, Json::parse("[1, 2.5]"), false, "a fractional item");
  // The type error is reported at "/$defs/c/type", the end of the chain, not at the `$ref` that
  // started it. The false schema reports at its own location, "/$defs/no".
  EXPECT_EQ(v.errors(Json::parse(R"({"x": "1", "n": 0})")),
            (std::vector<ValidationError>{{"/n", "/$defs/no", "False schema does not allow 0"},
                                          {"/x", "/$defs/c/type", R"("1" is not of type "integer")"}}));
}

// A branch of anyOf whose "type" rules the instance out is not tried; one
// that could pass must still be, whatever its position.
TEST(SchemaValidity, AnyOfBranchesByType) {
  // The rows show that an integer branch accepts 2.0. A failing first branch (5 above "maximum" 1)
  // must not stop a later branch that passes. A false branch is skipped and the boolean branch is
  // still tried. A `$ref` branch whose target is typed "object" still rejects an array.
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  } cases[] = {
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", "null", true},
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", "0", false},
      {R"({"anyOf": [{"type": "integer"}, {"type": "null"}]})", "2.0", true},
      {R"({"anyOf": [{"type": "integer"}, {"type": "null"}]})", "2.5", false},
      {R"({"anyOf": [{"type": "number", "maximum": 1}, {"type": "integer"}]})", "5", true},
      {R"({"anyOf": [false, {"type": "boolean"}]})", "true", true},
      {R"({"anyOf": [{"type": ["string", "object"]}, {"type": "array"}]})", "{}", true},
      // Two "type" keywords through allOf do not narrow the branch itself.
      {R"({"anyOf": [{"allOf": [{"type": "string"}]}, {"type": "null"}]})", R"("a")", true},
      {R"({"$defs": {"o": {"type": "object", "required": ["a"]}},
          "anyOf": [{"$ref": "#/$defs/o"}, {"type": "null"}]})", R"({"a": 1})", true},
      {R"({"$defs": {"o": {"type": "object", "required": ["a"]}},
          "anyOf": [{"$ref": "#/$defs/o"}, {"type": "null"}]})", "[]", false},
  };
  for (const auto& c : cases) {
    auto v = compiled(Json::parse(c.schema));
    expect_agreement(v, Json::parse(c.instance), c.valid, std::string(c.schema) + " / " + c.instance);
  }
}

// A length limit counts characters, not bytes: "é" is two bytes.
TEST(SchemaValidity, LengthLimitsCountCharacters) {
  // The last row's instance is a number, so "minLength" does not apply and it is valid.
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  } cases[] = {
      {R"({"minLength": 3})", R"("éé")", false},  {R"({"minLength": 2})", R"("éé")", true},
      {R"({"minLength": 3})", R"("ab")", false},   {R"({"maxLength": 2})", R"("éé")", true},
      {R"({"maxLength": 1})", R"("éé")", false},   {R"({"maxLength": 3})", R"("abcd")", false},
      {R"({"minLength": 5})", "12", true},
  };
  for (const auto& c : cases) {
    auto v = compiled(Json::parse(c.schema));
    expect_agreement(v, Json::parse(c.instance), c.valid, std::string(c.schema) + " / " + c.instance);
  }
}

// One compiled validator is used from 4 threads at once, 2000 rounds each. Every round expects the
// good order valid, and the bad one invalid with exactly one error, since "z" is not an allowed
// kind.
TEST(SchemaValidator, IsSharedAcrossThreads) {
  auto v = compiled(Json::parse(ORDER_SCHEMA));
  Json good = Json::parse(R"({"name": "x", "kind": "a", "lines": [{"qty": 2}]})");
  Json bad = Json::parse(R"({"name": "x", "kind": "z"})");
  std::vector<std::thread> threads;
  // The counter is atomic because every thread may increment it concurrently.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (!v.is_valid(good) || v.is_valid(bad) || v.errors(bad).size() != 1) ++wrong;
    });
  }
  // All threads are joined before the count is read, so every increment is included.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
