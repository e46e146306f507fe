#pragma once

#include <string>
#include <string_view>

namespace torvel::base {

bool is_valid_utf8(std::string_view bytes);
// Replaces every ill-formed sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// Length of the longest prefix that ends on a complete UTF-8 sequence
// (for decoding a stream block by block).
std::size_t complete_utf8_prefix(std::string_view bytes);

}  // namespace torvel::base
