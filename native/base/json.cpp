#include "base/json.hpp"

#include "base/json_reader.hpp"

namespace torvel::base {

Result<Json> parse_json(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  TORVEL_TRY(reader.finish());
  return value;
}

Result<std::string> to_json_text(const Json& value) {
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

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string quote_json_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_pointer_token(std::string& pointer, std::string_view token) {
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
  if (pointer.empty()) return cur;
  if (pointer.front() != '/') return nullptr;
  std::size_t i = 1;
  while (true) {
    std::size_t end = pointer.find('/', i);
    if (end == std::string_view::npos) end = pointer.size();
    std::string token;
    for (std::size_t k = i; k < end; ++k) {
      if (pointer[k] == '~') {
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
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t idx = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        idx = idx * 10 + static_cast<std::size_t>(c - '0');
        if (idx > cur->size()) return nullptr;
      }
      if (idx >= cur->size()) return nullptr;
      cur = &(*cur)[idx];
    } else {
      return nullptr;
    }
    if (end == pointer.size()) return cur;
    i = end + 1;
  }
}

}  // namespace torvel::base
