/*
 * JsonReader is a recursive-descent reader over a string_view, with a byte cursor pos_, a nesting
 * count depth_ and a stack first_. It can build a whole Json value through parse_any, or a caller
 * can steer it piece by piece with begin_object and next_key, begin_array and next_element, and
 * the read_ functions, reading straight into its own types. Every begin_ call pushes onto first_
 * and calls enter, and the matching next_ call pops and calls leave only when it sees the closing
 * bracket, so a caller must keep calling it until then. Errors report the line and byte column of
 * pos_, and most failures first step past the offending byte so the column points at it.
 */
#include "base/json_reader.hpp"

#include "base/json_scan.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "base/utf8.hpp"

namespace torvel::base {
namespace {

// Only the four JSON whitespace bytes count, so form feed or a non-breaking space is a syntax
// error.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes cp as one to four UTF-8 bytes, e.g. U+00E9 becomes C3 A9; the surrogate handling in the
// caller keeps cp below 0x110000.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Unlike describe, shows the value itself for scalars, for the errors of the piecewise reading
// functions.
std::string describe_with_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", dump_compact(v));
    case Json::value_t::string: return fmt::format("string {}", quote_json_string(v.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

// Backticks go round every name, e.g. {"a", "b", "c"} gives "one of `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Counts newlines up to pos_; the column is the byte count from the line start to pos_, so once
// pos_ has passed the bad byte it is that byte's 1-based column, e.g. "[1,x" fails at column 4.
Error JsonReader::error_here(std::string_view message) const {
  std::size_t line = 1, line_start = 0;
  const std::size_t end = std::min(pos_, text_.size());
  for (std::size_t i = 0; i < end; ++i)
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return Error::message(fmt::format("{} at line {} column {}", message, line, end - line_start));
}

Error JsonReader::missing_field(std::string_view name) const {
  return error_here(fmt::format("missing field `{}`", name));
}
Error JsonReader::duplicate_field(std::string_view name) const {
  return error_here(fmt::format("duplicate field `{}`", name));
}
Error JsonReader::unknown_field(std::string_view name, std::span<const std::string_view> expected) const {
  if (expected.empty()) return error_here(fmt::format("unknown field `{}`, there are no fields", name));
  return error_here(fmt::format("unknown field `{}`, expected {}", name, expected_one_of(expected)));
}

Error JsonReader::eof_error(std::string_view what) const { return error_here(fmt::format("EOF while parsing {}", what)); }

void JsonReader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

Result<void> JsonReader::enter() {
  if (++depth_ > MAX_JSON_DEPTH) return fail(error_here("recursion limit exceeded"));
  return {};
}

Result<void> JsonReader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return fail(eof_error("a value"));
    if (text_[pos_] != c) {
      // Stepping past the mismatch puts the column on it, e.g. "nulx" fails with "expected ident"
      // at column 4, while "nul" fails as EOF.
      ++pos_;
      return fail(error_here("expected ident"));
    }
    ++pos_;
  }
  return {};
}

Result<std::string> JsonReader::parse_string_body() {
  std::string out;
  std::size_t run = pos_;
  while (true) {
    // Copy runs of plain bytes at once; stop at quote, escape or control.
    pos_ += plain_run_length(text_.data() + pos_, text_.size() - pos_);
    if (at_end()) return fail(eof_error("a string"));
    // Copies the plain bytes between run and the stop byte, which is then taken and pos_ moved
    // past it.
    out.append(text_.substr(run, pos_ - run));
    char c = text_[pos_++];
    if (c == '"') break;
    // The plain run stops only at a quote, a backslash or a control byte, so anything that is
    // neither of the first two is a raw control byte.
    if (c != '\\') return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    if (at_end()) return fail(eof_error("a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto read_hex4 = [this]() -> Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail(eof_error("a string"));
            int h = hex_value(text_[pos_++]);
            if (h < 0) return fail(error_here("invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto cp = read_hex4();
        TORVEL_TRY(cp);
        std::uint32_t code = *cp;
        // A low surrogate with no high one before it is rejected.
        if (code >= 0xDC00 && code <= 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ + 1 >= text_.size()) return fail(eof_error("a string"));
            return fail(error_here("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto low = read_hex4();
          TORVEL_TRY(low);
          if (*low < 0xDC00 || *low > 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, code);
        break;
      }
      default: return fail(error_here("invalid escape"));
    }
    run = pos_;
  }
  // Escapes always decode to valid UTF-8, so this catches raw bytes that were copied unchecked in
  // the runs.
  if (!is_valid_utf8(out)) return fail(error_here("invalid unicode code point"));
  return out;
}

// Callers call this only with pos_ at a minus sign or a digit; the grammar is JSON's, with no
// leading zeros, no leading plus and at least one digit after a dot or exponent.
Result<Json> JsonReader::parse_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (at_end()) return fail(eof_error("a value"));
  // A zero may not be followed by another digit, e.g. "01" fails with "invalid number" at column
  // 2.
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      ++pos_;
      return fail(error_here("invalid number"));
    }
  } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  } else {
    ++pos_;
    return fail(error_here("invalid number"));
  }
  bool integral = true;
  if (!at_end() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (at_end()) return fail(eof_error("a value"));
    if (!(text_[pos_] >= '0' && text_[pos_] <= '9')) {
      ++pos_;
      return fail(error_here("invalid number"));
    }
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return fail(eof_error("a value"));
    if (!(text_[pos_] >= '0' && text_[pos_] <= '9')) {
      ++pos_;
      return fail(error_here("invalid number"));
    }
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // Integers are kept exact when they fit 64 bits, signed for negative text and unsigned
  // otherwise; e.g. 18446744073709551616 or -9223372036854775809 fall through to a double.
  if (integral) {
    if (negative) {
      std::int64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) return Json(v);
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) return Json(v);
    }
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  // from_chars reports both overflow and underflow as out of range; a minus sign right after the
  // exponent marks underflow, so "1e-400" becomes 0.0 and "-1e-400" becomes -0.0, while "1e400"
  // fails.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero; overflow is out of range.
    bool tiny = false;
    for (const char* p = first; p != last; ++p)
      if (*p == 'e' || *p == 'E') tiny = p + 1 != last && p[1] == '-';
    if (!tiny) return fail(error_here("number out of range"));
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) {
    return fail(error_here("number out of range"));
  }
  return Json(d);
}

Result<Json> JsonReader::parse_any(std::size_t) {
  skip_ws();
  if (at_end()) return fail(eof_error("a value"));
  const char c = text_[pos_];
  switch (c) {
    case 'n':
      // The literal is matched byte by byte, so "nulls" returns null here and the trailing "s"
      // then fails at the caller's comma or end check.
      TORVEL_TRY(expect_literal("null"));
      return Json(nullptr);
    case 't':
      TORVEL_TRY(expect_literal("true"));
      return Json(true);
    case 'f':
      TORVEL_TRY(expect_literal("false"));
      return Json(false);
    case '"': {
      ++pos_;
      auto s = parse_string_body();
      TORVEL_TRY(s);
      return Json(std::move(*s));
    }
    case '[': {
      ++pos_;
      TORVEL_TRY(enter());
      Json arr = Json::array();
      skip_ws();
      // An empty array closes at once; otherwise a value is required, so "[,]" fails with
      // "expected value".
      if (!at_end() && text_[pos_] == ']') {
        ++pos_;
        leave();
        return arr;
      }
      while (true) {
        auto v = parse_any(depth_);
        TORVEL_TRY(v);
        arr.push_back(std::move(*v));
        skip_ws();
        if (at_end()) return fail(eof_error("a list"));
        char d = text_[pos_++];
        if (d == ']') break;
        if (d != ',') return fail(error_here("expected `,` or `]`"));
        skip_ws();
        // A comma followed by the closing bracket, as in "[1,]", fails as a trailing comma.
        if (!at_end() && text_[pos_] == ']') {
          ++pos_;
          return fail(error_here("trailing comma"));
        }
      }
      leave();
      return arr;
    }
    case '{': {
      ++pos_;
      TORVEL_TRY(enter());
      Json obj = Json::object();
      skip_ws();
      if (!at_end() && text_[pos_] == '}') {
        ++pos_;
        leave();
        return obj;
      }
      while (true) {
        skip_ws();
        if (at_end()) return fail(eof_error("an object"));
        if (text_[pos_] != '"') {
          ++pos_;
          // An empty object was handled above, so a closing brace reached here follows a comma.
          return fail(error_here(text_[pos_ - 1] == '}' ? "trailing comma" : "key must be a string"));
        }
        ++pos_;
        auto key = parse_string_body();
        TORVEL_TRY(key);
        skip_ws();
        if (at_end()) return fail(eof_error("an object"));
        if (text_[pos_++] != ':') return fail(error_here("expected `:`"));
        auto v = parse_any(depth_);
        TORVEL_TRY(v);
        // Duplicate members keep their last value.
        obj[std::move(*key)] = std::move(*v);
        skip_ws();
        if (at_end()) return fail(eof_error("an object"));
        char d = text_[pos_++];
        if (d == '}') break;
        if (d != ',') return fail(error_here("expected `,` or `}`"));
      }
      leave();
      return obj;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
      ++pos_;
      return fail(error_here("expected value"));
  }
}

// Starts at the reader's current depth, so nesting counts from wherever the caller has placed the
// reader.
Result<Json> JsonReader::read_value() { return parse_any(depth_); }

// After the value only whitespace may remain, e.g. "1 2" fails with "trailing characters" at
// column 3.
Result<void> JsonReader::finish() {
  skip_ws();
  if (!at_end()) {
    ++pos_;
    return fail(error_here("trailing characters"));
  }
  return {};
}

Error JsonReader::invalid_type(std::string_view expected) {
  auto v = parse_any(depth_);
  if (!v) return v.error();
  return error_here(fmt::format("invalid type: {}, expected {}", describe_with_value(*v), expected));
}

Result<void> JsonReader::begin_object(std::string_view expected) {
  skip_ws();
  if (at_end()) return fail(eof_error("a value"));
  if (text_[pos_] != '{') return fail(invalid_type(expected));
  ++pos_;
  TORVEL_TRY(enter());
  // The new entry starts true so that no comma is required before the first key.
  first_.push_back(true);
  return {};
}

Result<std::optional<std::string>> JsonReader::next_key() {
  skip_ws();
  if (at_end()) return fail(eof_error("an object"));
  // The stack is read before the brace test, so next_key is valid only after begin_object.
  const bool first = first_.back();
  char c = text_[pos_];
  // A closing brace ends the object either at once or after a member, and pops the state that
  // begin_object pushed.
  if (c == '}') {
    ++pos_;
    first_.pop_back();
    leave();
    return std::optional<std::string>();
  }
  if (!first) {
    ++pos_;
    if (c != ',') return fail(error_here("expected `,` or `}`"));
    skip_ws();
    if (at_end()) return fail(eof_error("an object"));
    c = text_[pos_];
    if (c == '}') {
      ++pos_;
      return fail(error_here("trailing comma"));
    }
  }
  if (c != '"') {
    ++pos_;
    return fail(error_here("key must be a string"));
  }
  ++pos_;
  auto key = parse_string_body();
  TORVEL_TRY(key);
  skip_ws();
  if (at_end()) return fail(eof_error("an object"));
  if (text_[pos_++] != ':') return fail(error_here("expected `:`"));
  // After a key the caller must read that member's value before calling again, since the next call
  // then demands a comma or a brace.
  first_.back() = false;
  return std::optional<std::string>(std::move(*key));
}

Result<void> JsonReader::begin_array(std::string_view expected) {
  skip_ws();
  if (at_end()) return fail(eof_error("a value"));
  if (text_[pos_] != '[') return fail(invalid_type(expected));
  ++pos_;
  TORVEL_TRY(enter());
  first_.push_back(true);
  return {};
}

Result<bool> JsonReader::next_element() {
  skip_ws();
  if (at_end()) return fail(eof_error("a list"));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    leave();
    return false;
  }
  if (!first_.back()) {
    ++pos_;
    if (c != ',') return fail(error_here("expected `,` or `]`"));
    skip_ws();
    // Returning true leaves pos_ at the element, which the caller must read before the next call;
    // "[1,]" fails here as a trailing comma.
    if (!at_end() && text_[pos_] == ']') {
      ++pos_;
      return fail(error_here("trailing comma"));
    }
  }
  first_.back() = false;
  return true;
}

Result<std::string> JsonReader::read_string(std::string_view expected) {
  skip_ws();
  if (at_end()) return fail(eof_error("a value"));
  if (text_[pos_] != '"') return fail(invalid_type(expected));
  ++pos_;
  return parse_string_body();
}

Result<std::optional<std::string>> JsonReader::read_optional_string(std::string_view expected) {
  skip_ws();
  // Any leading n is taken as null, so "nope" fails with "expected ident" rather than a type
  // error.
  if (!at_end() && text_[pos_] == 'n') {
    TORVEL_TRY(expect_literal("null"));
    return std::optional<std::string>();
  }
  auto s = read_string(expected);
  TORVEL_TRY(s);
  return std::optional<std::string>(std::move(*s));
}

Result<double> JsonReader::read_f64() {
  skip_ws();
  if (at_end()) return fail(eof_error("a value"));
  const char c = text_[pos_];
  // The check first gives other kinds an "invalid type" error naming f64; an integer result
  // converts to a double, e.g. 3 reads as 3.0.
  if (!(c == '-' || (c >= '0' && c <= '9'))) return fail(invalid_type("f64"));
  auto v = parse_number();
  TORVEL_TRY(v);
  return v->get<double>();
}

Result<std::uint64_t> JsonReader::read_u64() {
  skip_ws();
  if (at_end()) return fail(eof_error("a value"));
  const char c = text_[pos_];
  if (!(c == '-' || (c >= '0' && c <= '9'))) return fail(invalid_type("u64"));
  auto v = parse_number();
  TORVEL_TRY(v);
  // A negative integer is an invalid value, e.g. -1, and a fraction or an integer too large for 64
  // bits, e.g. 1.5, is an invalid type.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer())
    return fail(error_here(fmt::format("invalid value: integer `{}`, expected u64", v->get<std::int64_t>())));
  return fail(error_here(fmt::format("invalid type: floating point `{}`, expected u64", dump_compact(*v))));
}

// Returns the index of the first equal name, e.g. variants {"a", "b"} and input "b" give 1; a
// non-string fails as an invalid type naming a string.
Result<std::size_t> JsonReader::read_variant(std::span<const std::string_view> variants) {
  skip_ws();
  if (at_end()) return fail(eof_error("a value"));
  if (text_[pos_] != '"') return fail(invalid_type("a string"));
  ++pos_;
  auto s = parse_string_body();
  TORVEL_TRY(s);
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (*s == variants[i]) return i;
  return fail(error_here(fmt::format("unknown variant `{}`, expected {}", *s, expected_one_of(variants))));
}

}  // namespace torvel::base
