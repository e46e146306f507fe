// The schema compiler and validator, and the structured-output check built
// on them. The input's first line is the schema, the rest the instance (the
// model's answer text). Whatever compiles must validate without crashing,
// the yes/no answer must agree with the error list, and an answer accepted
// or coerced by the structured-output check must really satisfy the schema.
#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "client/core/structured_output.hpp"
#include "common.hpp"
#include "schema/validator.hpp"

using namespace torvel;

namespace {

constexpr std::array<schema::Draft, 5> kDrafts = {schema::Draft::Draft4, schema::Draft::Draft6, schema::Draft::Draft7,
                                                  schema::Draft::Draft2019_09, schema::Draft::Draft2020_12};

void check_agrees(const schema::Validator& v, const base::Json& instance) {
  const bool valid = v.is_valid(instance);
  const auto errors = v.errors(instance);
  TORVEL_FUZZ_CHECK(valid == errors.empty(), "is_valid=%d but %zu errors", valid, errors.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view schema_text = input.substr(0, nl);
  const std::string_view answer = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);

  auto schema_doc = base::parse_json(schema_text);
  if (!schema_doc) return -1;  // nothing to learn from beyond the reader
  auto instance = base::parse_json(answer);

  // The draft a schema without "$schema" is read as: any of them.
  const schema::Draft draft = kDrafts[size % kDrafts.size()];
  auto v = schema::Validator::compile(*schema_doc, schema::Registry{}, draft);
  if (v) {
    // Every schema is also an instance, of itself among others.
    check_agrees(*v, *schema_doc);
    if (instance) check_agrees(*v, *instance);
  } else {
    TORVEL_FUZZ_CHECK(!v.error().display().empty(), "a compile error without text");
  }

  auto plain = schema::Validator::compile(*schema_doc);
  for (bool coerce : {false, true}) {
    client::StructuredOutputRequest request{"answer", *schema_doc, coerce, false};
    auto result = client::validate_response(request, answer);
    if (auto* ok = std::get_if<client::StructuredOutputValid>(&result)) {
      TORVEL_FUZZ_CHECK(plain && plain->is_valid(ok->value), "an accepted answer fails the schema");
    } else if (auto* co = std::get_if<client::StructuredOutputCoerced>(&result)) {
      TORVEL_FUZZ_CHECK(coerce, "coerced without coercion allowed");
      TORVEL_FUZZ_CHECK(!co->coercions.empty(), "coerced without a coercion listed");
      TORVEL_FUZZ_CHECK(plain && plain->is_valid(co->value), "a coerced answer fails the schema");
    } else {
      const auto& bad = std::get<client::StructuredOutputValidationError>(result);
      TORVEL_FUZZ_CHECK(!bad.errors.empty(), "rejected without an error");
      (void)client::validation_retry_prompt(bad);
      (void)client::debug_text(bad.errors);
    }
  }
  return 0;
}
