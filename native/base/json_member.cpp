/*
 * Looks up members of parsed objects, with member folding a null member into an absent one and
 * find_member keeping them apart. describe names only a value's kind, which the optional_member
 * specializations for strings and unsigned 64-bit integers put into their type errors so a wrong
 * value's content never reaches the message.
 */
#include "base/json_member.hpp"

#include <fmt/format.h>

namespace torvel::base {

namespace {

Error wrong_member_type(const Json& value, std::string_view expected, std::string_view name) {
  return Error::message(fmt::format("invalid type: {}, expected {} or null for `{}`", describe(value), expected, name));
}

}  // namespace

const Json* find_member(const Json& object, std::string_view name) {
  // nlohmann's find returns end() on a value that is not an object, so such a value yields nullptr
  // here as well.
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const Json* member(const Json& object, std::string_view name) {
  const Json* v = find_member(object, name);
  return v && !v->is_null() ? v : nullptr;
}

std::string_view describe(const Json& value) {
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

template <>
Result<std::optional<std::string>> optional_member<std::string>(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  if (!v) return std::nullopt;
  // e.g. "port": "80" gives "invalid type: string, expected a string or null for `port`" only if
  // it is not a string; here a number 80 gives "invalid type: integer, expected a string or null
  // for `port`".
  if (!v->is_string()) return fail(wrong_member_type(*v, "a string", name));
  return v->get<std::string>();
}

template <>
Result<std::optional<std::uint64_t>> optional_member<std::uint64_t>(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  if (!v) return std::nullopt;
  // JsonReader stores non-negative integers as unsigned, so -1 or 1.5 fail here, e.g. -1 gives
  // "invalid type: integer, expected an unsigned integer or null for `n`".
  if (!v->is_number_unsigned()) return fail(wrong_member_type(*v, "an unsigned integer", name));
  return v->get<std::uint64_t>();
}

}  // namespace torvel::base
