// The compiled form of a schema: nodes made of flat instruction ranges; the
// texts needed only to report errors live apart in `locations`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "schema/regex.hpp"
#include "schema/validator.hpp"

namespace torvel::schema::detail {

inline constexpr uint32_t NONE = UINT32_MAX;

enum TypeBit : uint8_t {
  T_NULL = 1,
  T_BOOLEAN = 2,
  T_OBJECT = 4,
  T_ARRAY = 8,
  T_NUMBER = 16,
  T_STRING = 32,
  T_INTEGER = 64,
};

enum class Op : uint8_t {
  False,
  Type,              // a: mask
  Enum,              // a: enum
  Const,             // a: value
  Minimum,           // x: limit
  Maximum,
  ExclusiveMinimum,
  ExclusiveMaximum,
  MultipleOf,        // x: divisor, b: 1 when the divisor is an integer
  MinLength,         // a: count
  MaxLength,
  Pattern,           // a: regex
  MinItems,
  MaxItems,
  UniqueItems,
  PrefixItems,       // a: first of `lists`, b: count
  ItemsFrom,         // a: node, b: first index it applies to
  Contains,          // a: node, b: minimum, c: maximum (NONE: unbounded)
  MinProperties,
  MaxProperties,
  Required,          // a: string list
  Members,           // a: members spec
  PropertyNames,     // a: node
  DependentRequired, // a: dependent-required spec
  DependentSchemas,  // a: dependent-schemas spec
  Ref,               // a: node
  DynamicRef,        // a: node it resolves to statically, b: anchor name
  AllOf,             // a: first of `lists`, b: count
  AnyOf,
  OneOf,
  Not,               // a: node
  IfThenElse,        // a: if, b: then, c: else
  UnevaluatedItems,  // a: node
  UnevaluatedProperties,
};

struct Instr {
  Op op;
  bool marks_all = false;  // Contains: whether its matches count as evaluated
  uint32_t loc = 0;        // into Program::locations
  uint32_t a = 0, b = 0, c = 0;
  long double x = 0;  // exact for every 64-bit integer and every double
};

struct Node {
  uint32_t begin = 0, end = 0;  // instruction range
  uint32_t resource = 0;
  uint32_t loc = 0;             // the schema's own location
  bool is_false = false;        // the schema `false`
  bool collects = false;        // has unevaluatedItems/unevaluatedProperties
};

struct MembersSpec {
  std::vector<std::pair<std::string, uint32_t>> properties;  // sorted by name
  std::vector<std::pair<uint32_t, uint32_t>> patterns;       // regex, node
  uint32_t additional = NONE;                                 // node
  uint32_t additional_loc = 0;
};

struct EnumSpec {
  std::vector<base::Json> values;
  std::vector<std::string> sorted_strings;  // when every value is a string
  bool all_strings = false;
};

struct DependentRequiredSpec {
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
};

struct DependentSchemasSpec {
  std::vector<std::pair<std::string, uint32_t>> entries;
};

struct Resource {
  std::vector<std::pair<uint32_t, uint32_t>> dynamic_anchors;  // name, node
};

struct Program {
  Draft draft = Draft::Draft2020_12;
  uint32_t root = 0;
  bool uses_dynamic_scope = false;
  std::vector<Node> nodes;
  std::vector<Instr> code;
  std::vector<uint32_t> lists;
  std::vector<MembersSpec> members;
  std::vector<EnumSpec> enums;
  std::vector<base::Json> values;
  std::vector<std::vector<std::string>> string_lists;
  std::vector<DependentRequiredSpec> dependent_required;
  std::vector<DependentSchemasSpec> dependent_schemas;
  std::vector<std::shared_ptr<const Regex>> regexes;
  std::vector<std::string> regex_sources;
  std::vector<Resource> resources;
  std::vector<std::string> locations;
};

}  // namespace torvel::schema::detail
