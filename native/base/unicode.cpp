#include "base/unicode.hpp"

#include <cstdint>

namespace torvel::base {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at s[i]; sets len. A byte that does not
// start a well-formed sequence (cut off by the end of the text, a bad
// continuation byte, an overlong form) is one character that is not white
// space, so malformed text is never read past its end nor trimmed as space.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  constexpr std::uint32_t kMalformed = 0xFFFD;
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  std::uint32_t c = 0, min = 0;
  if (b0 >= 0xC2 && b0 < 0xE0) {
    n = 2, c = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 < 0xF0) {
    n = 3, c = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 < 0xF5) {
    n = 4, c = b0 & 0x07u, min = 0x10000;
  } else {
    return kMalformed;
  }
  if (s.size() - i < n) return kMalformed;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kMalformed;
    c = (c << 6) | (b & 0x3Fu);
  }
  if (c < min || c > 0x10FFFF) return kMalformed;
  len = n;
  return c;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(s, start, len))) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    std::size_t len = 1;
    // A sequence that does not end exactly at `end` is malformed: not space.
    if (!is_white_space(decode_at(s, begin, len)) || begin + len != end) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

}  // namespace torvel::base
