/*
 * Builds the forms of each secret to hide, then replaces them in a single left-to-right scan; it
 * also cuts quoted bodies for messages and names JSON kinds without showing their values.
 */
#include "base/redact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"

namespace torvel::base {

std::string redact_secrets(std::string_view text, std::span<const std::string> secrets) {
  std::vector<std::string> forms;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    forms.push_back(s);
    std::string quoted = quote_json_string(s);
    // Strips the surrounding quotes to get the secret as it appears inside a JSON string; this
    // form is added only when escaping changed it, for example when the secret holds a quote or a
    // backslash.
    std::string escaped = quoted.substr(1, quoted.size() - 2);
    if (escaped != s) forms.push_back(std::move(escaped));
  }
  if (forms.empty()) return std::string(text);
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // One pass over the original text: a marker already written is never
  // searched again, so a short secret cannot match inside it.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool hit = false;
    for (const auto& f : forms)
      if (text[i] == f[0] && text.substr(i, f.size()) == f) {
        out += REDACTED;
        i += f.size();
        hit = true;
        break;
      }
    if (!hit) out.push_back(text[i++]);
  }
  return out;
}

std::string cut_for_message(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::size_t keep = complete_utf8_prefix(text.substr(0, max_bytes));
  // The cut count is taken from `keep`, so bytes of a split character count as cut: 10 bytes with
  // a three-byte character at 6..8 and max 8 give keep 6 and 4 cut.
  return fmt::format("{} [... {} more bytes cut]", text.substr(0, keep), text.size() - keep);
}

std::string_view json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace torvel::base
