/*
 * Parses text through JsonReader and writes values back out, preferring a hand-written compact
 * writer (append_value with append_string) that returns false on the first string or member name
 * that is not UTF-8, so the caller switches to nlohmann's dump. to_json_text lets dump throw and
 * turns the exception into an error, while dump_compact and quote_json_string ask dump to replace
 * bad bytes instead. Pretty output always goes through dump. It also builds escaped JSON Pointer
 * tokens and resolves pointers against a parsed value.
 */
#include "base/json.hpp"

#include "base/json_reader.hpp"
#include "base/json_scan.hpp"
#include "base/utf8.hpp"

namespace torvel::base {

Result<Json> parse_json(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_value();
  // Returns the read error as it is, so finish's trailing-characters check never hides it.
  if (!value) return value;
  TORVEL_TRY(reader.finish());
  return value;
}

namespace {

// The compact writer. It writes exactly what nlohmann's dump() writes for
// valid UTF-8 (the same escapes, lowercase \u00XX for the other control
// characters, everything from 0x7F up as it is), but copies runs of plain
// bytes whole instead of decoding every byte. Numbers and literals are
// written by nlohmann itself, so their text cannot drift either.
void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0;; ++i) {
    // Jumps over the plain run; any byte left at i needs an escape, and run marks the first byte
    // not yet copied into out.
    i += plain_run_length(s.data() + i, s.size() - i);
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    // Pending plain bytes are flushed before the escape so the output keeps the input order; ++i
    // in the loop header then steps past the escaped byte.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// False (with `out` unfinished) at the first string or name that is not
// UTF-8: the caller then leaves the whole value to nlohmann, whose handling
// of those is the one callers know.
bool append_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      // A comma goes before every member except the first; an early false leaves out half written,
      // and the callers throw it away.
      bool first = true;
      for (const auto& [name, member] : v.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        // The name is checked before it is written, so a bad name fails as a bad string value
        // would.
        if (!is_valid_utf8(name)) return false;
        append_string(out, name);
        out.push_back(':');
        if (!append_value(out, member)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_value(out, element)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!is_valid_utf8(s)) return false;
      append_string(out, s);
      return true;
    }
    default:
      // Numbers, booleans and null have no strings inside, so dump cannot fail on them.
      out += v.dump();
      return true;
  }
}

}  // namespace

Result<std::string> to_json_text(const Json& value) {
  std::string out;
  // On false the partial text is dropped and dump redoes the whole value; with its default strict
  // handler dump throws on the invalid UTF-8, and that exception becomes the returned error.
  if (append_value(out, value)) return out;
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return fail(std::string(e.what()));
  }
}

Result<std::string> to_pretty_json_text(const Json& value) {
  try {
    return value.dump(2);
  } catch (const Json::exception& e) {
    return fail(std::string(e.what()));
  }
}

std::string dump_compact(const Json& value) {
  std::string out;
  if (append_value(out, value)) return out;
  // The replace handler substitutes U+FFFD for invalid bytes rather than throwing, so this never
  // fails.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string quote_json_string(std::string_view text) {
  if (is_valid_utf8(text)) {
    std::string out;
    out.reserve(text.size() + 2);
    append_string(out, text);
    return out;
  }
  // Text that is not UTF-8 is wrapped in a Json string so dump can replace the bad bytes.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_pointer_token(std::string& pointer, std::string_view token) {
  // Each character is handled once, so escapes are never doubled, e.g. token "a/b~c" appends
  // "/a~1b~0c".
  pointer.push_back('/');
  for (char c : token) {
    if (c == '~')
      pointer += "~0";
    else if (c == '/')
      pointer += "~1";
    else
      pointer.push_back(c);
  }
}

const Json* json_pointer_get(const Json& root, std::string_view pointer) {
  const Json* cur = &root;
  // The empty pointer names the whole document; any other pointer must start with a slash.
  if (pointer.empty()) return cur;
  if (pointer.front() != '/') return nullptr;
  std::size_t i = 1;
  while (true) {
    std::size_t end = pointer.find('/', i);
    if (end == std::string_view::npos) end = pointer.size();
    std::string token;
    for (std::size_t k = i; k < end; ++k) {
      if (pointer[k] == '~') {
        // A tilde must be followed by 0 or 1 within the same token, so "/a~2" and "/a~" both
        // resolve to nothing.
        if (k + 1 >= end) return nullptr;
        if (pointer[k + 1] == '0')
          token.push_back('~');
        else if (pointer[k + 1] == '1')
          token.push_back('/');
        else
          return nullptr;
        ++k;
      } else {
        token.push_back(pointer[k]);
      }
    }
    if (cur->is_object()) {
      auto it = cur->find(token);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      // Array tokens must be decimal digits without leading zeros: "0" and "12" pass, while "01",
      // "" and "-" fail.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t idx = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        idx = idx * 10 + static_cast<std::size_t>(c - '0');
        // Stopping as soon as the index passes the size keeps long digit strings from overflowing,
        // e.g. size 3 and token "99999999999999999999" fail at the first 9.
        if (idx > cur->size()) return nullptr;
      }
      if (idx >= cur->size()) return nullptr;
      cur = &(*cur)[idx];
    } else {
      return nullptr;
    }
    // After the last token the current value is the result; a trailing slash, as in "/a/", adds
    // one more token, the empty name.
    if (end == pointer.size()) return cur;
    i = end + 1;
  }
}

}  // namespace torvel::base
