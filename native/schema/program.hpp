// The compiled form of a schema: nodes made of flat instruction ranges; the
// texts needed only to report errors live apart in `locations`.
#pragma once

#include <cstdint>
#include <cstring>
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
  Type,
  Enum,
  Const,
  Minimum,
  Maximum,
  ExclusiveMinimum,
  ExclusiveMaximum,
  MultipleOf,
  MinLength,
  MaxLength,
  Pattern,
  MinItems,
  MaxItems,
  UniqueItems,
  PrefixItems,
  ItemsFrom,
  Contains,
  MinProperties,
  MaxProperties,
  Required,
  Members,
  PropertyNames,
  DependentRequired,
  DependentSchemas,
  Ref,
  DynamicRef,
  AllOf,
  AnyOf,
  OneOf,
  Not,
  IfThenElse,
  UnevaluatedItems,
  UnevaluatedProperties,
};

// One compiled keyword. The operands are three plain slots and a number so
// that every instruction has the same small size; what a slot holds depends
// on the op, and is read and written only through the names below.
class Instr {
 public:
  Op op = Op::False;
  uint32_t loc = 0;  // into Program::locations

  // Without operands: False, UniqueItems.
  static Instr plain(Op op) { return Instr(op); }
  static Instr type(uint32_t mask) { return with(Op::Type, mask); }
  static Instr enumeration(uint32_t enum_index) { return with(Op::Enum, enum_index); }
  static Instr constant(uint32_t value_index) { return with(Op::Const, value_index); }
  // Minimum, Maximum, ExclusiveMinimum, ExclusiveMaximum.
  static Instr bound(Op op, long double limit) { return with(op, 0, 0, 0, limit); }
  static Instr multiple_of(long double divisor, bool integer_divisor) {
    return with(Op::MultipleOf, 0, integer_divisor ? 1 : 0, 0, divisor);
  }
  // MinLength, MaxLength, MinItems, MaxItems, MinProperties, MaxProperties.
  static Instr count_limit(Op op, uint32_t count) { return with(op, count); }
  static Instr pattern(uint32_t regex_index) { return with(Op::Pattern, regex_index); }
  static Instr required(uint32_t names_index) { return with(Op::Required, names_index); }
  // The Members instruction of the same node counts these names while it
  // walks the object, so a pure validity check need not look them up again.
  void set_required_counted_by_members() { b_ = 1; }
  static Instr members(uint32_t members_index) { return with(Op::Members, members_index); }
  static Instr dependent_required(uint32_t spec_index) { return with(Op::DependentRequired, spec_index); }
  static Instr dependent_schemas(uint32_t spec_index) { return with(Op::DependentSchemas, spec_index); }
  // PrefixItems, AllOf, AnyOf, OneOf: subschemas held in Program::lists.
  static Instr subschema_list(Op op, uint32_t first, uint32_t size) { return with(op, first, size); }
  // Ref, Not, PropertyNames, UnevaluatedItems, UnevaluatedProperties.
  static Instr applies(Op op, uint32_t subschema) { return with(op, subschema); }
  static Instr items_from(uint32_t subschema, uint32_t first_item) { return with(Op::ItemsFrom, subschema, first_item); }
  static Instr contains(uint32_t subschema, uint32_t min_matches, uint32_t max_matches, bool marks_matches) {
    Instr in = with(Op::Contains, subschema, min_matches, max_matches);
    in.marks_matches_ = marks_matches;
    return in;
  }
  static Instr dynamic_ref(uint32_t static_target, uint32_t anchor_name) {
    return with(Op::DynamicRef, static_target, anchor_name);
  }
  static Instr if_then_else(uint32_t if_schema, uint32_t then_schema, uint32_t else_schema) {
    return with(Op::IfThenElse, if_schema, then_schema, else_schema);
  }

  uint32_t type_mask() const { return a_; }
  uint32_t enum_index() const { return a_; }
  uint32_t value_index() const { return a_; }
  long double limit() const { return x_; }
  long double divisor() const { return x_; }
  bool integer_divisor() const { return b_ != 0; }
  uint32_t count() const { return a_; }
  uint32_t regex_index() const { return a_; }
  uint32_t names_index() const { return a_; }
  bool required_counted_by_members() const { return b_ != 0; }
  uint32_t members_index() const { return a_; }
  uint32_t spec_index() const { return a_; }
  uint32_t list_first() const { return a_; }
  uint32_t list_size() const { return b_; }
  // The one subschema of Ref, Not, PropertyNames, ItemsFrom, Contains and the
  // unevaluated keywords; for DynamicRef the target when no anchor overrides it.
  uint32_t subschema() const { return a_; }
  uint32_t first_item() const { return b_; }
  uint32_t min_matches() const { return b_; }
  uint32_t max_matches() const { return c_; }  // NONE: unbounded
  // Whether the matches of Contains count as evaluated items.
  bool marks_matches() const { return marks_matches_; }
  uint32_t anchor_name() const { return b_; }
  uint32_t if_schema() const { return a_; }
  uint32_t then_schema() const { return b_; }  // NONE: absent
  uint32_t else_schema() const { return c_; }  // NONE: absent

 private:
  explicit Instr(Op o) : op(o) {}
  static Instr with(Op op, uint32_t a, uint32_t b = 0, uint32_t c = 0, long double x = 0) {
    Instr in(op);
    in.a_ = a;
    in.b_ = b;
    in.c_ = c;
    in.x_ = x;
    return in;
  }

  uint32_t a_ = 0, b_ = 0, c_ = 0;
  bool marks_matches_ = false;
  long double x_ = 0;  // exact for every 64-bit integer and every double
};

// The evaluator walks these in a tight loop; a new operand must not grow them.
static_assert(sizeof(Instr) <= 48);

struct Node {
  uint32_t begin = 0, end = 0;  // instruction range
  uint32_t resource = 0;
  uint32_t loc = 0;             // the schema's own location
  bool is_false = false;        // the schema `false`
  bool collects = false;        // has unevaluatedItems/unevaluatedProperties
  // Needs the evaluator's full bookkeeping: it collects, or the program
  // follows dynamic references and so tracks the resources entered.
  bool scoped = false;
  // A schema that is nothing but a "$ref" stands for the schema the chain of
  // such references ends at (NONE: itself); its own step would only forward.
  uint32_t alias = NONE;
};

// Whether two strings hold the same bytes; names are short, and loading
// them as overlapping words spares a call to memcmp.
inline bool same_text(const std::string& a, const std::string& b) {
  std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto word8 = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto word4 = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n > 16) return std::memcmp(x, y, n) == 0;
  if (n >= 8) return word8(x) == word8(y) && word8(x + n - 8) == word8(y + n - 8);
  if (n >= 4) return word4(x) == word4(y) && word4(x + n - 4) == word4(y + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// A name's hash, a word at a time: property names and enum strings are
// short, and a byte-at-a-time loop would cost more than the look-up.
inline uint32_t key_hash(const char* s, std::size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, s, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    s += 8;
    n -= 8;
  }
  uint64_t w = 0;
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, s, 4);
    std::memcpy(&hi, s + n - 4, 4);
    w = lo | (uint64_t{hi} << 32);
  } else if (n > 0) {
    w = static_cast<unsigned char>(s[0]) | (uint64_t{static_cast<unsigned char>(s[n / 2])} << 8) |
        (uint64_t{static_cast<unsigned char>(s[n - 1])} << 16);
  }
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Finds a string among a fixed set by its hash: an open-addressed table of
// index + 1 (0: empty) whose size is a power of two, and every name's hash
// so that a mismatch rarely costs a string comparison.
class NameIndex {
 public:
  template <class NameOf>
  void build(std::size_t count, NameOf&& name_of) {
    std::size_t size = 4;
    while (size < count * 2) size *= 2;
    slots_.assign(size, 0);
    hashes_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& name = name_of(i);
      uint32_t h = key_hash(name.data(), name.size());
      hashes_.push_back(h);
      std::size_t at = h & (size - 1);
      while (slots_[at] != 0) at = (at + 1) & (size - 1);
      slots_[at] = static_cast<uint32_t>(i + 1);
    }
  }

  // The index of `key`, or NONE.
  template <class NameOf>
  uint32_t find(const std::string& key, NameOf&& name_of) const {
    if (hashes_.empty()) return NONE;
    uint32_t h = key_hash(key.data(), key.size());
    std::size_t mask = slots_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      uint32_t s = slots_[at];
      if (s == 0) return NONE;
      if (hashes_[s - 1] == h && same_text(name_of(s - 1), key)) return s - 1;
    }
  }

 private:
  std::vector<uint32_t> slots_;
  std::vector<uint32_t> hashes_;
};

struct MembersSpec {
  std::vector<std::pair<std::string, uint32_t>> properties;  // sorted by name
  std::vector<std::pair<uint32_t, uint32_t>> patterns;       // regex, node
  uint32_t additional = NONE;                                 // node
  uint32_t additional_loc = 0;

  NameIndex index;
  // Which properties are among the node's "required" names; counted during
  // the walk when that instruction is folded in (required_count > 0).
  std::vector<uint8_t> required;
  uint32_t required_count = 0;

  void index_properties() {
    index.build(properties.size(), [this](std::size_t i) -> const std::string& { return properties[i].first; });
    required.assign(properties.size(), 0);
  }
  // The index of the property named `key`, or NONE.
  uint32_t find(const std::string& key) const {
    return index.find(key, [this](std::size_t i) -> const std::string& { return properties[i].first; });
  }
};

struct EnumSpec {
  std::vector<base::Json> values;
  std::vector<std::string> sorted_strings;  // when every value is a string
  NameIndex string_index;                   // over sorted_strings
  bool all_strings = false;

  bool has_string(const std::string& s) const {
    return string_index.find(s, [this](std::size_t i) -> const std::string& { return sorted_strings[i]; }) != NONE;
  }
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
