#include "client/core/ondemand_json.hpp"

#include <cstring>

namespace torvel::client::ondemand_json {

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A "\uD800".."\uDFFF" escape anywhere (even one that is really an escaped
// backslash followed by text): the readers differ on lone halves, and such
// escapes are too rare to be worth telling apart.
bool has_surrogate_escape(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const auto* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (bs == nullptr) return false;
    if (end - bs >= 4 && bs[1] == 'u' && (bs[2] == 'd' || bs[2] == 'D') && hex_digit(bs[3]) &&
        !(bs[3] >= '0' && bs[3] <= '7'))
      return true;
    p = bs + 2;
  }
  return false;
}

}  // namespace

bool Reader::start(std::string_view payload, od::document& doc) {
  if (has_surrogate_escape(payload)) return false;
  const std::size_t need = payload.size() + simdjson::SIMDJSON_PADDING;
  if (padded_.capacity() < need) padded_.reserve(need);
  padded_.assign(payload);
  return parser_.iterate(padded_.data(), payload.size(), padded_.capacity()).get(doc) == simdjson::SUCCESS;
}

bool validate(od::value value, std::size_t depth) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  switch (type) {
    case od::json_type::object: {
      if (depth >= MAX_FAST_DEPTH) return false;
      od::object object;
      if (value.get_object().get(object) != simdjson::SUCCESS) return false;
      for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
        od::value member;
        if (field.value().get(member) != simdjson::SUCCESS) return false;
        if (!validate(member, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::array: {
      if (depth >= MAX_FAST_DEPTH) return false;
      od::array array;
      if (value.get_array().get(array) != simdjson::SUCCESS) return false;
      for (auto element : array) {
        od::value item;
        if (element.get(item) != simdjson::SUCCESS) return false;
        if (!validate(item, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::number: {
      double d;
      return value.get_double().get(d) == simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      return value.get_string().get(s) == simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b;
      return value.get_bool().get(b) == simdjson::SUCCESS;
    }
    case od::json_type::null: return read_null(value);
  }
  return false;
}

bool at_end(od::document& doc) {
  const char* where = nullptr;
  return doc.current_location().get(where) == simdjson::OUT_OF_BOUNDS;
}

bool read_null(od::value value) {
  bool is_null = false;
  return value.is_null().get(is_null) == simdjson::SUCCESS && is_null;
}

bool read_nullable_string(od::value value, std::optional<std::string_view>& out) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  if (type == od::json_type::null) {
    out.reset();
    return read_null(value);
  }
  if (type != od::json_type::string) return false;
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) return false;
  out = s;
  return true;
}

}  // namespace torvel::client::ondemand_json
