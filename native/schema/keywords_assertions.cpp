// Keywords that check the instance itself without applying subschemas:
// type, enum, const, numeric bounds, size limits, pattern, uniqueItems,
// required and dependentRequired.
#include <algorithm>

#include "schema/compiler.hpp"

namespace torvel::schema::detail {

using base::Json;

namespace {

long double number_value(const Json& v) {
  // Signed integers are read as int64_t, and unsigned ones separately as uint64_t, so values above
  // INT64_MAX keep their value.
  if (v.is_number_integer() && !v.is_number_unsigned()) return static_cast<long double>(v.get<int64_t>());
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
  return static_cast<long double>(v.get<double>());
}

// 0 means an unknown name, and the callers treat it as an error.
uint8_t type_bit(std::string_view name) {
  if (name == "null") return T_NULL;
  if (name == "boolean") return T_BOOLEAN;
  if (name == "object") return T_OBJECT;
  if (name == "array") return T_ARRAY;
  if (name == "number") return T_NUMBER;
  if (name == "string") return T_STRING;
  if (name == "integer") return T_INTEGER;
  return 0;
}

// True for an empty array.
bool all_strings(const Json& array) {
  return std::all_of(array.begin(), array.end(), [](const Json& v) { return v.is_string(); });
}

}  // namespace

bool Compiler::compile_type(NodeDraft& n) {
  const Json* t = n.get("type");
  if (!t) return true;
  uint32_t mask = 0;
  bool ok = true;
  if (t->is_string()) {
    mask = type_bit(t->get<std::string>());
    ok = mask != 0;
  } else if (t->is_array()) {
    // A repeated name is caught when its bit is already in the mask: ["string","string"] fails on
    // the second entry.
    for (const auto& e : *t) {
      uint8_t b = e.is_string() ? type_bit(e.get<std::string>()) : 0;
      if (b == 0 || (mask & b)) ok = false;
      mask |= b;
    }
  } else {
    ok = false;
  }
  if (!ok) {
    fail(n.keyword_location("type"),
         "expected a type name or an array of distinct type names, found " + base::dump_compact(*t).substr(0, 100));
    return false;
  }
  // "number" also admits integers: ["number"] gives the mask 16 | 64.
  if (mask & T_NUMBER) mask |= T_INTEGER;
  emit(n, "type", Instr::type(mask));
  return true;
}

bool Compiler::compile_enum_and_const(NodeDraft& n) {
  if (const Json* e = n.get("enum")) {
    if (!e->is_array()) {
      fail(n.keyword_location("enum"), "expected an array, found " + type_label(*e));
      return false;
    }
    EnumSpec spec;
    spec.values.assign(e->begin(), e->end());
    // When every value is a string, the values are also sorted and hashed, so has_string can test
    // membership with one hash look-up.
    spec.all_strings = all_strings(*e);
    if (spec.all_strings) {
      for (const auto& v : *e) spec.sorted_strings.push_back(v.get<std::string>());
      std::sort(spec.sorted_strings.begin(), spec.sorted_strings.end());
      spec.string_index.build(spec.sorted_strings.size(),
                              [&](std::size_t i) -> const std::string& { return spec.sorted_strings[i]; });
    }
    prog_.enums.push_back(std::move(spec));
    emit(n, "enum", Instr::enumeration(static_cast<uint32_t>(prog_.enums.size() - 1)));
  }
  // "const" exists only from Draft 6, and its value is stored in Program::values, which the
  // instruction indexes.
  if (n.since(Draft::Draft6)) {
    if (const Json* c = n.get("const")) {
      prog_.values.push_back(*c);
      emit(n, "const", Instr::constant(static_cast<uint32_t>(prog_.values.size() - 1)));
    }
  }
  return true;
}

// Draft 4 spells an exclusive bound as a boolean beside minimum/maximum;
// later drafts give exclusiveMinimum/exclusiveMaximum their own number.
bool Compiler::compile_numeric_bounds(NodeDraft& n) {
  bool d6 = n.since(Draft::Draft6);
  if (const Json* v = number_keyword(n, "minimum")) {
    // In Draft 4 a true boolean turns the bound exclusive and files it under that keyword: minimum
    // 5 with exclusiveMinimum true becomes ExclusiveMinimum 5.
    bool excl = !d6 && bool_keyword(n, "exclusiveMinimum");
    emit(n, excl ? "exclusiveMinimum" : "minimum",
         Instr::bound(excl ? Op::ExclusiveMinimum : Op::Minimum, number_value(*v)));
  }
  if (const Json* v = number_keyword(n, "maximum")) {
    bool excl = !d6 && bool_keyword(n, "exclusiveMaximum");
    emit(n, excl ? "exclusiveMaximum" : "maximum",
         Instr::bound(excl ? Op::ExclusiveMaximum : Op::Maximum, number_value(*v)));
  }
  if (!d6) {
    // These calls still run when minimum/maximum are absent; their results are discarded.
    bool_keyword(n, "exclusiveMinimum");
    bool_keyword(n, "exclusiveMaximum");
  } else {
    // From Draft 6 the exclusive keywords carry their own limits, which are independent of
    // minimum/maximum.
    if (const Json* v = number_keyword(n, "exclusiveMinimum")) {
      emit(n, "exclusiveMinimum", Instr::bound(Op::ExclusiveMinimum, number_value(*v)));
    }
    if (const Json* v = number_keyword(n, "exclusiveMaximum")) {
      emit(n, "exclusiveMaximum", Instr::bound(Op::ExclusiveMaximum, number_value(*v)));
    }
  }
  if (const Json* v = number_keyword(n, "multipleOf")) {
    // A divisor of 0 or below is rejected, e.g. 0 or -2.
    if (number_value(*v) <= 0) {
      fail(n.keyword_location("multipleOf"), "expected a number greater than 0, found " + v->dump());
      return false;
    }
    // The flag records whether the divisor was written as an integer (3) rather than a float
    // (0.5).
    emit(n, "multipleOf", Instr::multiple_of(number_value(*v), !v->is_number_float()));
  }
  return true;
}

bool Compiler::compile_size_limits(NodeDraft& n) {
  static constexpr std::pair<const char*, Op> limits[] = {
      {"minLength", Op::MinLength}, {"maxLength", Op::MaxLength},         {"minItems", Op::MinItems},
      {"maxItems", Op::MaxItems},   {"minProperties", Op::MinProperties}, {"maxProperties", Op::MaxProperties},
  };
  for (const auto& [kw, op] : limits) {
    auto count = count_keyword(n, kw);
    // The error is checked before presence, because count_keyword yields nothing both when the
    // keyword is absent and when the count is malformed.
    if (error_) return false;
    if (count) emit(n, kw, Instr::count_limit(op, *count));
  }
  return true;
}

bool Compiler::compile_pattern(NodeDraft& n) {
  const Json* p = string_keyword(n, "pattern");
  if (!p) return !error_;
  uint32_t r = regex(p->get<std::string>(), n.keyword_location("pattern"));
  if (error_) return false;
  emit(n, "pattern", Instr::pattern(r));
  return true;
}

bool Compiler::compile_unique_items(NodeDraft& n) {
  // Only a true value emits an instruction; false and absent emit none.
  if (bool_keyword(n, "uniqueItems")) emit(n, "uniqueItems", Instr::plain(Op::UniqueItems));
  return true;
}

bool Compiler::compile_required(NodeDraft& n) {
  const Json* r = n.get("required");
  if (!r) return true;
  // Every element must be a string, and an empty array passes.
  if (!r->is_array() || !all_strings(*r)) {
    fail(n.keyword_location("required"), "expected an array of strings, found " + base::dump_compact(*r).substr(0, 100));
    return false;
  }
  std::vector<std::string> names;
  for (const auto& v : *r) names.push_back(v.get<std::string>());
  // Sorted and deduplicated: ["b","a","b"] becomes ["a","b"].
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // An empty list emits no instruction.
  if (!names.empty()) {
    prog_.string_lists.push_back(std::move(names));
    emit(n, "required", Instr::required(static_cast<uint32_t>(prog_.string_lists.size() - 1)));
  }
  return true;
}

bool Compiler::compile_dependent_required(NodeDraft& n) {
  // "dependentRequired" exists only from 2019-09.
  if (!n.since(Draft::Draft2019_09)) return true;
  const Json* dr = n.get("dependentRequired");
  if (!dr) return true;
  DependentRequiredSpec spec;
  bool ok = dr->is_object();
  if (ok) {
    for (const auto& [k, v] : dr->items()) {
      // The first entry that is not an array of strings stops the scan and fails the whole
      // keyword.
      if (!v.is_array() || !all_strings(v)) {
        ok = false;
        break;
      }
      spec.entries.emplace_back(k, v.get<std::vector<std::string>>());
    }
  }
  if (!ok) {
    fail(n.keyword_location("dependentRequired"), "expected an object of string arrays");
    return false;
  }
  // Unlike "required", an empty object still emits an instruction, one that has no entries.
  prog_.dependent_required.push_back(std::move(spec));
  emit(n, "dependentRequired", Instr::dependent_required(static_cast<uint32_t>(prog_.dependent_required.size() - 1)));
  return true;
}

}  // namespace torvel::schema::detail
