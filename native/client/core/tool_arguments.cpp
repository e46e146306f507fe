/*
 * Repairs tool-call arguments that are almost JSON and tells cut-off text from merely malformed
 * text. normalize_tool_arguments first tries the text as is. It then collects candidates: the
 * trimmed text, the body of a ``` fence, and each of those run through quote_bare_keys,
 * single_to_double_quotes and drop_trailing_commas in that order. The first candidate that parses
 * wins. All three passes use copy_string_literal, so text inside quotes is never rewritten.
 */
#include "client/core/tool_arguments.hpp"

#include <cstdint>
#include <fmt/format.h>

#include "base/diagnostics.hpp"
#include "base/unicode.hpp"
#include "client/core/backend.hpp"

namespace torvel::client {
namespace {

// Byte length of the Unicode White_Space character at text[i], or 0.
std::size_t white_space_len(std::string_view text, std::size_t i) {
  // Two- and three-byte UTF-8 is decoded without checking the continuation bytes. ASCII white
  // space is 0x09 to 0x0D plus space. Example: C2 A0 decodes to 0xA0 (no-break space), so the
  // result is 2.
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return (b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20 ? 1 : 0;
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (i + len > text.size()) return 0;
  std::uint32_t cp = 0;
  if (len == 2)
    cp = ((b0 & 0x1Fu) << 6) | (text[i + 1] & 0x3F);
  else if (len == 3)
    cp = ((b0 & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3F);
  else
    return 0;  // no four-byte or stray continuation byte is white space
  const bool ws = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                  cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return ws ? len : 0;
}

std::size_t skip_white_space(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const std::size_t n = white_space_len(text, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// Digits and '-' may continue a key but not start one, so in {1a: 2} the key stays unquoted.
bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '$' || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '-'; }

// Truncation is recognised only by the reader's message prefix.
bool is_end_of_input_error(const base::Error& error) { return error.display().starts_with("EOF while parsing "); }

// Object means a key is expected next; ObjectValue means a value is, after the colon.
enum class Container { Object, ObjectValue, Array };

}  // namespace

void push_candidate(std::vector<std::string>& list, std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  if (trimmed.empty()) return;
  for (const auto& c : list)
    if (c == trimmed) return;
  list.emplace_back(trimmed);
}

std::size_t copy_string_literal(std::string_view chars, std::size_t start, std::string& out) {
  const char quote = chars[start];
  out.push_back(quote);
  std::size_t i = start + 1;
  while (i < chars.size()) {
    const char c = chars[i++];
    out.push_back(c);
    if (c == '\\') {
      if (i < chars.size()) out.push_back(chars[i++]);
    } else if (c == quote) {
      break;
    }
  }
  return i;
}

namespace detail {

// Keeps a stack of open containers and quotes an identifier only in key position, when its next
// non-white-space byte is ':'. Example: {a: 1, b-c :[x]} becomes {"a": 1, "b-c" :[x]}, and x,
// inside an array, stays bare. A closer that does not match the top of the stack is ignored.
std::string quote_bare_keys(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::vector<Container> stack;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = copy_string_literal(text, i, out);
      continue;
    }
    if (!stack.empty() && stack.back() == Container::Object && is_key_start(c)) {
      std::size_t end = i;
      while (end < text.size() && is_key_char(text[end])) ++end;
      const std::size_t after_ws = skip_white_space(text, end);
      if (after_ws < text.size() && text[after_ws] == ':') {
        out.push_back('"');
        out.append(text.substr(i, end - i));
        out.push_back('"');
        // The white space and the colon are copied here. The switch below never sees that colon,
        // so the state is set directly.
        out.append(text.substr(end, after_ws + 1 - end));
        stack.back() = Container::ObjectValue;
        i = after_ws + 1;
      } else {
        out.append(text.substr(i, end - i));
        i = end;
      }
      continue;
    }
    switch (c) {
      case '{': stack.push_back(Container::Object); break;
      case '[': stack.push_back(Container::Array); break;
      case '}':
        if (!stack.empty() && stack.back() != Container::Array) stack.pop_back();
        break;
      case ']':
        if (!stack.empty() && stack.back() == Container::Array) stack.pop_back();
        break;
      case ':':
        if (!stack.empty() && stack.back() == Container::Object) stack.back() = Container::ObjectValue;
        break;
      case ',':
        if (!stack.empty() && stack.back() == Container::ObjectValue) stack.back() = Container::Object;
        break;
      default: break;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Rewrites single-quoted literals as JSON strings. Raw tab, newline, carriage return and double
// quotes get escaped, \' becomes a plain apostrophe, and other escapes pass through. Example:
// 'it\'s "x"' becomes "it's \"x\"". An unterminated literal gets no closing quote, which the
// reader then reports as end of input.
std::string single_to_double_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = copy_string_literal(text, i, out);
      continue;
    }
    if (c != '\'') {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back('"');
    ++i;
    bool closed = false;
    while (i < text.size() && !closed) {
      const char s = text[i++];
      switch (s) {
        case '\'':
          out.push_back('"');
          closed = true;
          break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': {
          // A backslash as the last byte ends the output here, still unterminated.
          if (i >= text.size()) return out;
          const char e = text[i++];
          switch (e) {
            case '"': out += "\\\""; break;
            case '\'': out.push_back('\''); break;
            case '\\': out += "\\\\"; break;
            case 'n': out += "\\n"; break;
            case 'r': out += "\\r"; break;
            case 't': out += "\\t"; break;
            default:
              out.push_back('\\');
              out.push_back(e);
          }
          break;
        }
        default: out.push_back(s);
      }
    }
  }
  return out;
}

// A comma followed, past white space, by } or ] is dropped: [1, 2, ] becomes [1, 2 ].
std::string drop_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = copy_string_literal(text, i, out);
      continue;
    }
    if (c == ',') {
      const std::size_t next = skip_white_space(text, i + 1);
      if (next < text.size() && (text[next] == '}' || text[next] == ']')) {
        ++i;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace detail

ToolArgumentsOutcome normalize_tool_arguments(std::string_view text) {
  auto direct = base::parse_json(text);
  // Valid input is returned byte for byte and counted as unrepaired.
  if (direct) return {NormalizedToolArguments{std::string(text), std::move(*direct), false}};
  const std::string first_error = direct.error().display();
  const bool first_incomplete = is_end_of_input_error(direct.error());

  std::vector<std::string> candidates;
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  push_candidate(candidates, trimmed);
  // For a fence, the body starts after the first newline; a closing fence is removed only if
  // present.
  if (trimmed.starts_with("```")) {
    const std::size_t newline = trimmed.find('\n', 3);
    if (newline != std::string_view::npos) {
      std::string_view body = base::trim_unicode_whitespace(trimmed.substr(newline + 1));
      if (body.ends_with("```")) body = base::trim_unicode_whitespace(body.substr(0, body.size() - 3));
      push_candidate(candidates, body);
    }
  }
  const std::size_t originals = candidates.size();
  // Only the original candidates are repaired, so repaired forms are never repaired again.
  for (std::size_t k = 0; k < originals; ++k) {
    // Copy: pushing may reallocate the list.
    const std::string source = candidates[k];
    push_candidate(candidates,
                   detail::drop_trailing_commas(detail::single_to_double_quotes(detail::quote_bare_keys(source))));
  }

  // Blank input also fails at end of input but counts as malformed. A candidate ending early marks
  // the arguments incomplete.
  bool incomplete = !trimmed.empty() && first_incomplete;
  for (const auto& candidate : candidates) {
    auto parsed = base::parse_json(candidate);
    if (parsed) {
      // Any candidate's success counts as repaired, even one that only needed trimming.
      std::string compact = base::dump_compact(*parsed);
      return {NormalizedToolArguments{std::move(compact), std::move(*parsed), true}};
    }
    if (is_end_of_input_error(parsed.error())) incomplete = true;
  }
  // The message always carries the raw text's error, never a candidate's.
  return {ToolArgumentParseError{fmt::format("parse tool arguments as JSON: {}", first_error), incomplete}};
}

std::string normalize_request_tool_arguments(std::string_view arguments, std::string_view tool_name) {
  auto outcome = normalize_tool_arguments(arguments);
  if (!outcome.ok()) {
    base::debug("leaving unrepaired assistant tool-call arguments in Responses request",
                {{"tool_name", std::string(tool_name)}, {"error", outcome.error().message}});
    return std::string(arguments);
  }
  if (!outcome.normalized().repaired) return std::string(arguments);
  base::warning("repaired malformed assistant tool-call arguments for Responses request",
                {{"tool_name", std::string(tool_name)}});
  return std::move(std::get<0>(outcome.value).arguments);
}

base::Result<std::string> normalize_streamed_tool_arguments(std::string_view tool_call_id, std::string_view tool_name,
                                                            std::string_view arguments, std::string_view protocol) {
  auto outcome = normalize_tool_arguments(arguments);
  if (outcome.ok()) {
    if (!outcome.normalized().repaired) return std::string(arguments);
    base::warning("repaired malformed streamed tool-call arguments",
                  {{"tool_call_id", std::string(tool_call_id)}, {"tool_name", std::string(tool_name)}});
    return std::move(std::get<0>(outcome.value).arguments);
  }
  // Malformed but complete text is passed on unchanged; only truncation becomes an error.
  if (!outcome.error().incomplete) {
    base::debug("leaving unrepaired malformed streamed tool-call arguments",
                {{"tool_call_id", std::string(tool_call_id)},
                 {"tool_name", std::string(tool_name)},
                 {"error", outcome.error().message}});
    return std::string(arguments);
  }
  return base::fail(base::Error::record(IncompleteStreamError(protocol, "complete tool-call arguments"))
                        .context(fmt::format("incomplete tool-call arguments for {}", tool_name)));
}

}  // namespace torvel::client
