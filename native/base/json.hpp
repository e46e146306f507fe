// JSON documents: objects keep members in ascending byte order of their names
// (std::map), a duplicate member keeps its last value, nesting is limited to
// 128 levels, integers within 64 bits stay exact and other numbers are doubles.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace torvel::base {

using Json = nlohmann::json;

inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// Parses exactly one JSON value (surrounding whitespace allowed). Errors read
// like "expected value at line 1 column 1" or "recursion limit exceeded at
// line 1 column 129"; they always end with the line and column.
Result<Json> parse_json(std::string_view text);

// Compact text; fails (instead of throwing) on strings that are not UTF-8.
Result<std::string> to_json_text(const Json& value);
// Two-space indented text.
Result<std::string> to_pretty_json_text(const Json& value);
// Compact text, with invalid UTF-8 replaced; for values known to be valid.
std::string dump_compact(const Json& value);

// A JSON string literal for `text`, with the usual escapes.
std::string quote_json_string(std::string_view text);

// RFC 6901 look-up; null when the pointer is malformed or does not resolve.
const Json* json_pointer_get(const Json& root, std::string_view pointer);
// Appends one escaped reference token ("~" -> "~0", "/" -> "~1").
void append_pointer_token(std::string& pointer, std::string_view token);

}  // namespace torvel::base
