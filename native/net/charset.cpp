// Body text decoding. Charset labels follow the WHATWG Encoding Standard, so
// "iso-8859-1", "latin1" and "us-ascii" all mean windows-1252, as browsers
// and most HTTP stacks treat them. Labels we do not know fall back to UTF-8.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "net/http.hpp"

namespace torvel::net {
namespace {

// The decoder decode_text picks for a body; Utf8 also covers an empty or unknown label, where
// invalid bytes go through base::to_valid_utf8.
enum class Charset { Utf8, Windows1252, Utf16Le, Utf16Be };

// Matched exactly against the label charset_label returns, which is already trimmed and
// lower-cased, so every entry must be lower-case.
constexpr std::string_view WINDOWS_1252_LABELS[] = {
    "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",      "csisolatin1", "ibm819",
    "iso-8859-1",     "iso-ir-100",      "iso8859-1",  "iso88591",   "iso_8859-1",  "iso_8859-1:1987",
    "l1",             "latin1",          "us-ascii",   "windows-1252", "x-cp1252",
};

// windows-1252 differs from latin-1 only in 0x80..0x9F; five of those are
// unassigned and decode to the C1 control of the same value.
constexpr std::array<char32_t, 32> WINDOWS_1252_HIGH = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Only spaces and tabs count as whitespace here.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a media type, lower-cased, or "".
std::string charset_label(std::string_view content_type) {
  // The search starts after the first ';', so the media type itself is never taken for a
  // parameter. Example: "text/html; Charset=\"ISO-8859-1\"" yields the parameter
  // `Charset="ISO-8859-1"`, whose name lower-cases to "charset"; the quotes are stripped and
  // "iso-8859-1" is returned.
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    size_t eq = param.find('=');
    // The first charset parameter wins; later ones are never looked at.
    if (eq != std::string_view::npos && base::ascii_lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return base::ascii_lower(trim(value));
    }
    // `next` is an offset into `rest`, which begins at pos + 1, so the next ';' sits at pos + 1 +
    // next in content_type.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

Charset charset_for(std::string_view label) {
  for (auto l : WINDOWS_1252_LABELS)
    if (label == l) return Charset::Windows1252;
  // A bare "utf-16" label, with no byte order mark before it, is read as little-endian.
  if (label == "utf-16le" || label == "utf-16") return Charset::Utf16Le;
  if (label == "utf-16be") return Charset::Utf16Be;
  return Charset::Utf8;
}

// Encodes one code point as UTF-8. Example: 0x20AC gives 0xE2, 0x82, 0xAC. The decoders below only
// pass values up to 0x10FFFF and never a surrogate.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr char32_t REPLACEMENT = 0xFFFD;

std::string decode_windows_1252(std::string_view body) {
  std::string out;
  // Bytes from 0x80 up become two or three UTF-8 bytes, so the output is reserved a quarter larger
  // than the input.
  out.reserve(body.size() + body.size() / 4);
  for (unsigned char b : body) {
    // Only 0x80..0x9F goes through the table (0x80 becomes U+20AC); every other byte is its own
    // code point, as in latin-1.
    char32_t c = b >= 0x80 && b < 0xA0 ? WINDOWS_1252_HIGH[b - 0x80] : b;
    append_utf8(out, c);
  }
  return out;
}

std::string decode_utf16(std::string_view body, bool little_endian) {
  std::string out;
  out.reserve(body.size());
  // Builds one 16-bit unit from the two bytes at i, in the byte order asked for.
  auto unit = [&](size_t i) -> char32_t {
    auto lo = static_cast<unsigned char>(body[i + (little_endian ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(body[i + (little_endian ? 1 : 0)]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  size_t i = 0;
  for (; i + 1 < body.size(); i += 2) {
    char32_t u = unit(i);
    // A high surrogate followed by a low one forms one code point. Example: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The pair consumes four bytes, hence the extra i +=
    // 2.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < body.size()) {
      char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate that is not part of a valid pair becomes U+FFFD.
    append_utf8(out, u >= 0xD800 && u < 0xE000 ? REPLACEMENT : u);
  }
  // An odd trailing byte is not a whole unit and becomes one U+FFFD.
  if (i < body.size()) append_utf8(out, REPLACEMENT);
  return out;
}

}  // namespace

// The mark itself is stripped before decoding. With no content type, or none with a charset
// parameter, the label is empty and the body is read as UTF-8.
std::string decode_text(std::string_view body, std::optional<std::string_view> content_type) {
  // A byte order mark outranks the declared charset.
  if (body.starts_with("\xEF\xBB\xBF")) return base::to_valid_utf8(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), true);
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), false);
  switch (charset_for(content_type ? charset_label(*content_type) : std::string())) {
    case Charset::Windows1252: return decode_windows_1252(body);
    case Charset::Utf16Le: return decode_utf16(body, true);
    case Charset::Utf16Be: return decode_utf16(body, false);
    case Charset::Utf8: break;
  }
  return base::to_valid_utf8(body);
}

}  // namespace torvel::net
