/*
 * Reads credential values through JsonReader by taking each value whole as a document and then
 * checking its kind here, so every type error is built from json_kind and never from the value.
 * begin_object_quietly peeks at the raw text to see whether an object follows before the reader
 * consumes it.
 */
#include "base/secret_json.hpp"

#include <fmt/format.h>

#include "base/redact.hpp"

namespace torvel::base {

namespace {

Error invalid_type(const JsonReader& reader, const Json& value, std::string_view expected) {
  return reader.error_here(fmt::format("invalid type: {}, expected {}", json_kind(value), expected));
}

// The value is taken by value so that a string can be moved out rather than copied; null is
// accepted only when nullable.
Result<std::optional<std::string>> string_of(const JsonReader& reader, Json value, bool nullable) {
  if (nullable && value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return fail(invalid_type(reader, value, "a string"));
  return std::optional<std::string>(std::move(value.get_ref<std::string&>()));
}

Result<std::optional<std::uint64_t>> u64_of(const JsonReader& reader, const Json& value, bool nullable) {
  if (nullable && value.is_null()) return std::optional<std::uint64_t>();
  if (value.is_number_unsigned()) return std::optional<std::uint64_t>(value.get<std::uint64_t>());
  // An integer that is not stored as unsigned is reported as negative rather than as a type error.
  if (value.is_number_integer()) return fail(reader.error_here("invalid value: negative integer, expected u64"));
  return fail(invalid_type(reader, value, "u64"));
}

}  // namespace

Result<void> begin_object_quietly(JsonReader& reader, std::string_view text, std::string_view expected) {
  std::size_t i = reader.offset();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i < text.size() && text[i] != '{') {
    auto v = reader.read_value();
    TORVEL_TRY(v);
    return fail(invalid_type(reader, *v, expected));
  }
  return reader.begin_object(expected);
}

Result<std::string> read_string_quietly(JsonReader& reader) {
  auto v = reader.read_value();
  TORVEL_TRY(v);
  auto s = string_of(reader, std::move(*v), false);
  TORVEL_TRY(s);
  return std::move(**s);
}

Result<std::optional<std::string>> read_optional_string_quietly(JsonReader& reader) {
  auto v = reader.read_value();
  TORVEL_TRY(v);
  return string_of(reader, std::move(*v), true);
}

Result<std::uint64_t> read_u64_quietly(JsonReader& reader) {
  auto v = reader.read_value();
  TORVEL_TRY(v);
  auto n = u64_of(reader, *v, false);
  TORVEL_TRY(n);
  return **n;
}

Result<std::optional<std::uint64_t>> read_optional_u64_quietly(JsonReader& reader) {
  auto v = reader.read_value();
  TORVEL_TRY(v);
  return u64_of(reader, *v, true);
}

}  // namespace torvel::base
