// Texts used in messages: durations, HTTP statuses, ASCII case folding.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/duration.hpp"

namespace torvel::base {

// The largest of s, ms, µs, ns in which the value is at least 1 (ns for
// zero), up to nine fractional digits without trailing zeros: 30s, 1.5s,
// 250ms, 1.024s, 0ns.
std::string format_duration(const Duration& d);
std::string format_duration(std::chrono::nanoseconds d);

// The standard reason phrase, or "<unknown status code>".
std::string_view status_reason(int code);
// "429 Too Many Requests".
std::string status_text(int code);

std::string ascii_lower(std::string_view text);
bool contains(std::string_view haystack, std::string_view needle);

}  // namespace torvel::base
