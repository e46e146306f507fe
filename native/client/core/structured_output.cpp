/*
 * Judges a model's structured answer against a JSON Schema. The text is parsed, checked by a
 * validator from the shared schema cache and, when the request allows it, coerced toward the
 * schema's declared types before a second check. Both validate_response overloads end in judge,
 * which picks one of the three outcomes: valid, coerced, or an error list tagged with the schema
 * name. That list also feeds validation_retry_prompt and debug_text.
 */
#include "client/core/structured_output.hpp"

#include <charconv>
#include <cmath>

#include "base/diagnostics.hpp"
#include "client/core/schema_cache.hpp"
#include "schema/validator.hpp"

namespace torvel::client {
namespace {

using base::Json;

void append_debug_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  auto hex = [&](uint32_t cp) {
    std::string digits;
    do {
      digits.insert(digits.begin(), HEX[cp & 0xF]);
      cp >>= 4;
    } while (cp);
    out += "\\u{" + digits + "}";
  };
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      hex(c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // The C1 controls, U+0080 to U+009F.
      hex(static_cast<unsigned char>(s[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

StructuredOutputValidationError invalid(const StructuredOutputRequest& request,
                                        std::vector<StructuredOutputSchemaError> errors) {
  return StructuredOutputValidationError{request.schema_name, std::move(errors)};
}

std::vector<StructuredOutputSchemaError> convert(std::vector<schema::ValidationError> errors) {
  std::vector<StructuredOutputSchemaError> out;
  out.reserve(errors.size());
  for (auto& e : errors)
    out.push_back({std::move(e.instance_location), std::move(e.schema_location), std::move(e.message)});
  return out;
}

// --- Coercion -------------------------------------------------------------

Json effective_node(const Json& root, const Json& node) {
  // Follows one local "$ref": the text after '#' is read as a JSON pointer into root. A missing or
  // external ref, or a pointer that finds nothing, leaves the node unchanged. A non-object target
  // replaces the node. An object target is copied and gains only the sibling keywords it lacks, so
  // the target's own keywords win. A $ref inside the target is not followed.
  if (!node.is_object()) return node;
  auto ref = node.find("$ref");
  if (ref == node.end() || !ref->is_string()) return node;
  const auto& text = ref->get_ref<const std::string&>();
  if (!text.starts_with("#")) return node;
  const Json* target = base::json_pointer_get(root, std::string_view(text).substr(1));
  if (target == nullptr) return node;
  if (!target->is_object()) return *target;
  Json merged = *target;
  for (const auto& [name, value] : node.items())
    if (name != "$ref" && !merged.contains(name)) merged[name] = value;
  return merged;
}

// A string "type" gives one entry and an array gives its string entries in order. Anything else
// gives none, which makes coerce return the value untouched.
std::vector<std::string> listed_types(const Json& node) {
  std::vector<std::string> out;
  if (!node.is_object()) return out;
  auto t = node.find("type");
  if (t == node.end()) return out;
  if (t->is_string()) {
    out.push_back(t->get<std::string>());
  } else if (t->is_array()) {
    for (const auto& e : *t)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

bool held_as_integer(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Only an optional sign followed by ASCII digits is accepted, so " 12", "1.0" and "1e3" are
// refused. from_chars reads '-' but not '+', hence the stripped copy. A non-negative value beyond
// int64 is retried as uint64. Example: "18446744073709551615" comes back unsigned, while
// "-9223372036854775809" gives nullopt.
std::optional<Json> parse_whole_number(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::string_view signed_text = s.front() == '+' ? s.substr(1) : s;
  int64_t i = 0;
  auto [p, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), i);
  if (ec == std::errc() && p == signed_text.data() + signed_text.size()) return Json(i);
  if (s.front() != '-') {
    uint64_t u = 0;
    auto [pu, ecu] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (ecu == std::errc() && pu == digits.data() + digits.size()) return Json(u);
  }
  return std::nullopt;
}

// The whole string must be consumed. Hex forms are refused, and so are "inf", "nan" and
// overflowing text such as "1e999".
std::optional<double> parse_finite_number(std::string_view s) {
  if (s.starts_with("+")) {
    s.remove_prefix(1);
    if (s.starts_with("-") || s.starts_with("+")) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Numbers go through the JSON dump, so 2.5 becomes "2.5". Null, arrays and objects give nullopt,
// and the callers exclude them beforehand.
std::optional<std::string> scalar_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

// Rebuilds value along the schema and records each change as "<path> <from> -> <to>". A node typed
// only array or object is descended into: its items, or the properties present in the value.
// Otherwise the first of string, integer, number and boolean found in the type list decides the
// single conversion tried. Because string comes first, 5 under ["string","number"] still becomes
// "5".
Json coerce(Json value, const Json& root, const Json& node_in, const std::string& path,
            std::vector<std::string>& coercions) {
  Json node = effective_node(root, node_in);
  auto types = listed_types(node);
  if (types.empty()) return value;
  auto listed = [&](std::string_view t) { return std::find(types.begin(), types.end(), t) != types.end(); };

  if (types.size() == 1 && types[0] == "array") {
    auto items = node.find("items");
    if (!value.is_array() || items == node.end()) return value;
    for (std::size_t i = 0; i < value.size(); ++i)
      value[i] = coerce(std::move(value[i]), root, *items, path + "[" + std::to_string(i) + "]", coercions);
    return value;
  }
  if (types.size() == 1 && types[0] == "object") {
    auto props = node.find("properties");
    if (!value.is_object() || props == node.end() || !props->is_object()) return value;
    for (const auto& [name, sub] : props->items()) {
      auto member = value.find(name);
      if (member == value.end()) continue;
      *member = coerce(std::move(*member), root, sub, path + "." + name, coercions);
    }
    return value;
  }
  if (listed("string") && !node.contains("enum") && !value.is_null()) {
    if (value.is_boolean() || value.is_number()) {
      const char* from = value.is_boolean() ? "boolean" : held_as_integer(value) ? "integer" : "number";
      coercions.push_back(path + " " + from + " -> string");
      return Json(*scalar_text(value));
    }
    // An array of scalars becomes one string joined by newlines: [1, true, "a"] becomes
    // "1\ntrue\na".
    if (value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& e) {
          return e.is_boolean() || e.is_number() || e.is_string();
        })) {
      std::string joined;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) joined.push_back('\n');
        joined += *scalar_text(value[i]);
      }
      coercions.push_back(path + " array -> string");
      return Json(std::move(joined));
    }
    return value;
  }
  // "42" becomes 42 and "4.2" stays a string. Once integer is listed, the number branch is never
  // reached.
  if (listed("integer")) {
    if (value.is_string()) {
      if (auto n = parse_whole_number(value.get_ref<const std::string&>())) {
        coercions.push_back(path + " string -> integer");
        return *n;
      }
    }
    return value;
  }
  if (listed("number")) {
    if (value.is_string()) {
      if (auto d = parse_finite_number(value.get_ref<const std::string&>())) {
        coercions.push_back(path + " string -> number");
        return Json(*d);
      }
    }
    return value;
  }
  // Only the exact lowercase words convert; "True" or "1" stay strings.
  if (listed("boolean") && value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "true" || s == "false") {
      coercions.push_back(path + " string -> boolean");
      return Json(s == "true");
    }
  }
  return value;
}

// Declared ahead because validate_response, defined first, calls it.
StructuredOutputResult judge(const StructuredOutputRequest& request, Json parsed, const schema::Validator& validator);

}  // namespace

std::string debug_text(const StructuredOutputSchemaError& error) {
  std::string out = "StructuredOutputSchemaError { instance_location: ";
  append_debug_string(out, error.instance_location);
  out += ", schema_location: ";
  append_debug_string(out, error.schema_location);
  out += ", message: ";
  append_debug_string(out, error.message);
  out += " }";
  return out;
}

std::string debug_text(const std::vector<StructuredOutputSchemaError>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += debug_text(errors[i]);
  }
  out += "]";
  return out;
}

// A parse failure and a schema that does not compile each become one error with empty locations,
// so both reach the retry prompt like any violation.
StructuredOutputResult validate_response(const StructuredOutputRequest& request, std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return invalid(request, {{"", "", "response is not valid JSON: " + parsed.error().full_text()}});
  auto validator = shared_schema_cache().get(request.schema);
  if (!validator) return invalid(request, {{"", "", "schema compilation failed: " + validator.error().full_text()}});
  return judge(request, std::move(*parsed), *validator);
}

StructuredOutputResult validate_response(const StructuredOutputRequest& request, std::string_view text,
                                         const schema::Validator& validator) {
  auto parsed = base::parse_json(text);
  if (!parsed) return invalid(request, {{"", "", "response is not valid JSON: " + parsed.error().full_text()}});
  return judge(request, std::move(*parsed), validator);
}

namespace {

// The first error list is reported when coercion is not allowed or changed nothing. If coercion
// changed something and the result still fails, the coerced value's errors are reported instead. A
// coerced value is accepted only after a second full validation.
StructuredOutputResult judge(const StructuredOutputRequest& request, Json parsed, const schema::Validator& validator) {
  if (validator.is_valid(parsed)) return StructuredOutputValid{std::move(parsed)};
  auto errors = convert(validator.errors(parsed));
  if (!request.allow_coercion) return invalid(request, std::move(errors));

  std::vector<std::string> coercions;
  // The root is named "response", so records read like "response.age string -> integer".
  Json coerced = coerce(std::move(parsed), request.schema, request.schema, "response", coercions);
  if (coercions.empty()) return invalid(request, std::move(errors));
  if (!validator.is_valid(coerced)) return invalid(request, convert(validator.errors(coerced)));
  base::warning("structured output coerced after validation failure",
                {{"schema_name", request.schema_name}, {"coercions", base::dump_compact(Json(coercions))}});
  return StructuredOutputCoerced{std::move(coerced), std::move(coercions)};
}

}  // namespace

// Writes one "- location: message" line per error, with "<root>" for an empty location.
std::string validation_retry_prompt(const StructuredOutputValidationError& error) {
  std::string lines;
  for (std::size_t i = 0; i < error.errors.size(); ++i) {
    const auto& e = error.errors[i];
    if (i) lines.push_back('\n');
    lines += "- " + (e.instance_location.empty() ? std::string("<root>") : e.instance_location) + ": " + e.message;
  }
  return "Your previous response failed JSON Schema validation:\n" + lines +
         "\nReturn a corrected response matching the requested schema exactly. Return only the JSON value, with no "
         "markdown or explanation.";
}

// The strict flag is set regardless of the request.
NativeJsonSchemaFormat native_response_format(const StructuredOutputRequest& request) {
  return NativeJsonSchemaFormat{request.schema_name, request.schema, true};
}

base::Result<schema::Validator> compile_schema(const base::Json& schema) { return shared_schema_cache().get(schema); }

base::Result<void> check_schema_compiles(const base::Json& schema) {
  auto validator = shared_schema_cache().get(schema);
  TORVEL_TRY(validator);
  return {};
}

}  // namespace torvel::client
