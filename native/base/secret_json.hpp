// Reading credential files with JsonReader without ever quoting a value back:
// the reader's own "invalid type" errors show the offending value, and in a
// credential file that value is often a token pasted in the wrong place. The
// errors here name only the value's kind ("invalid type: string, expected
// u64").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_reader.hpp"

namespace torvel::base {

// begin_object, for a reader over `text`.
Result<void> begin_object_quietly(JsonReader& reader, std::string_view text, std::string_view expected);
Result<std::string> read_string_quietly(JsonReader& reader);
// null gives nullopt.
Result<std::optional<std::string>> read_optional_string_quietly(JsonReader& reader);
Result<std::uint64_t> read_u64_quietly(JsonReader& reader);
// null gives nullopt.
Result<std::optional<std::uint64_t>> read_optional_u64_quietly(JsonReader& reader);

}  // namespace torvel::base
