// The schema side of a structured answer: validation of the model's text,
// optional coercion, the corrective prompt, and the native format record.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "schema/validator.hpp"

namespace torvel::client {

struct StructuredOutputRequest {
  std::string schema_name;
  base::Json schema;
  bool allow_coercion = false;
  bool json_object_format = false;
};

struct StructuredOutputSchemaError {
  std::string instance_location;
  std::string schema_location;
  std::string message;
};

// `StructuredOutputSchemaError { instance_location: "...", ... }`
std::string debug_text(const StructuredOutputSchemaError& error);
// `[StructuredOutputSchemaError { ... }, ...]`
std::string debug_text(const std::vector<StructuredOutputSchemaError>& errors);

struct StructuredOutputValidationError {
  std::string schema_name;
  std::vector<StructuredOutputSchemaError> errors;
};

struct StructuredOutputValid {
  base::Json value;
};
struct StructuredOutputCoerced {
  base::Json value;
  std::vector<std::string> coercions;
};
using StructuredOutputResult = std::variant<StructuredOutputValid, StructuredOutputCoerced, StructuredOutputValidationError>;

struct NativeJsonSchemaFormat {
  std::string name;
  base::Json schema;
  bool strict = true;
};

StructuredOutputResult validate_response(const StructuredOutputRequest& request, std::string_view text);
// The same, with the request's schema already compiled: a caller judging
// several answers against one schema looks it up once.
StructuredOutputResult validate_response(const StructuredOutputRequest& request, std::string_view text,
                                         const schema::Validator& validator);
std::string validation_retry_prompt(const StructuredOutputValidationError& error);
NativeJsonSchemaFormat native_response_format(const StructuredOutputRequest& request);

// Compiles `schema` only to check it; the error is the compiler's message.
base::Result<void> check_schema_compiles(const base::Json& schema);
// The compiled schema, from the shared cache; the error is the compiler's message.
base::Result<schema::Validator> compile_schema(const base::Json& schema);

}  // namespace torvel::client
