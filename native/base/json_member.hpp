// Members of parsed JSON objects, and what a wrong one is called in errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvel::base {

// The member `name` of an object, or nullptr when it is absent or null: both
// leave a field at its default.
const Json* member(const Json& object, std::string_view name);
// The same where a null member is there (and then of the wrong type).
const Json* find_member(const Json& object, std::string_view name);

// The kind of a value, never its content (it may be a secret): "null",
// "boolean", "integer", "floating point", "string", "sequence" or "map".
std::string_view describe(const Json& value);

// An optional member's value: nothing when absent or null; any other type is
// "invalid type: {kind}, expected {a string} or null for `{name}`".
template <class T>
Result<std::optional<T>> optional_member(const Json& object, std::string_view name);

template <>
Result<std::optional<std::string>> optional_member<std::string>(const Json& object, std::string_view name);
template <>
Result<std::optional<std::uint64_t>> optional_member<std::uint64_t>(const Json& object, std::string_view name);

}  // namespace torvel::base
