// Keeping secrets out of texts meant for people: messages, diagnostics and
// the cause chains shown with an error.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace torvel::base {

inline constexpr std::string_view REDACTED = "[redacted]";
// A provider's body quoted in a message is cut here; the start says what
// went wrong, the rest only hides the message.
inline constexpr std::size_t MAX_QUOTED_BODY_BYTES = std::size_t{8} << 10;

// `text` with every occurrence of each non-empty secret, as it is or as it
// would appear inside a JSON string, replaced by "[redacted]". Longer secrets
// go first, so one that contains another is hidden whole.
std::string redact_secrets(std::string_view text, std::span<const std::string> secrets);

// `text` cut to at most `max_bytes` on a UTF-8 boundary, followed by
// " [... N more bytes cut]" when anything was cut.
std::string cut_for_message(std::string_view text, std::size_t max_bytes = MAX_QUOTED_BODY_BYTES);

// What kind of JSON value this is ("string", "integer", "floating point",
// "boolean", "null", "sequence", "map"), for errors about credential files:
// the value itself may be a secret and is never shown.
std::string_view json_kind(const Json& value);

}  // namespace torvel::base
