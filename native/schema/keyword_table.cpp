// Compiling one schema object: the keyword families run in a fixed order,
// and the helpers they share.
#include <algorithm>
#include <cmath>

#include "schema/compiler.hpp"

namespace torvel::schema::detail {

using base::Json;

namespace {

constexpr uint32_t ANY_VOCAB = 0;

struct KeywordFamily {
  uint32_t vocab;  // the vocabulary that must be on for these keywords to count
  bool (Compiler::*compile)(NodeDraft&);
};

}  // namespace

void Compiler::compile_node(uint32_t id, const Json& s, const SchemaInfo& info) {
  // The order is the order the instructions run in: cheap assertions before
  // applicators, and the unevaluated keywords last because they read what
  // every other keyword of the schema evaluated.
  static constexpr KeywordFamily families[] = {
      {ANY_VOCAB, &Compiler::compile_ref},
      {ANY_VOCAB, &Compiler::compile_recursive_ref},
      {ANY_VOCAB, &Compiler::compile_dynamic_ref},
      {V_VALIDATION, &Compiler::compile_type},
      {V_VALIDATION, &Compiler::compile_enum_and_const},
      {V_VALIDATION, &Compiler::compile_numeric_bounds},
      {V_VALIDATION, &Compiler::compile_size_limits},
      {V_VALIDATION, &Compiler::compile_pattern},
      {V_VALIDATION, &Compiler::compile_unique_items},
      {V_VALIDATION, &Compiler::compile_required},
      {V_VALIDATION, &Compiler::compile_dependent_required},
      {V_APPLICATOR, &Compiler::compile_items},
      {V_APPLICATOR, &Compiler::compile_contains},
      {V_APPLICATOR, &Compiler::compile_members},
      {V_APPLICATOR, &Compiler::compile_property_names},
      {V_APPLICATOR, &Compiler::compile_dependencies},
      {V_APPLICATOR, &Compiler::compile_combinators},
      {V_APPLICATOR, &Compiler::compile_conditional},
      {V_APPLICATOR, &Compiler::compile_unevaluated},
      {ANY_VOCAB, &Compiler::check_definitions_and_format},
  };

  NodeDraft n(s, info);
  n.node.resource = info.resource;
  n.node.loc = location(info.location);
  // Draft 4 has no boolean schemas, but its additionalItems and
  // additionalProperties take booleans with the same meaning.
  if (s.is_boolean()) {
    if (!s.get<bool>()) {
      n.node.is_false = true;
      Instr in = Instr::plain(Op::False);
      in.loc = n.node.loc;
      n.code.push_back(in);
    }
  } else if (!s.is_object()) {
    fail(info.location, "expected a schema (an object or a boolean), found " + type_label(s));
  } else {
    for (const auto& family : families) {
      if (family.vocab != ANY_VOCAB && !n.has_vocab(static_cast<Vocab>(family.vocab))) continue;
      if (!(this->*family.compile)(n) || error_) break;
    }
  }
  fold_required_into_members(n);
  n.node.begin = static_cast<uint32_t>(prog_.code.size());
  prog_.code.insert(prog_.code.end(), n.code.begin(), n.code.end());
  n.node.end = static_cast<uint32_t>(prog_.code.size());
  prog_.nodes[id] = n.node;
}

// When every required name is also a declared property, walking the
// object's members finds them all anyway: counting them there spares a
// look-up per name when only validity is asked for.
void Compiler::fold_required_into_members(NodeDraft& n) {
  Instr* required = nullptr;
  Instr* members = nullptr;
  for (auto& in : n.code) {
    if (in.op == Op::Required) required = &in;
    if (in.op == Op::Members) members = &in;
  }
  if (!required || !members) return;
  MembersSpec& spec = prog_.members[members->members_index()];
  const auto& names = prog_.string_lists[required->names_index()];
  std::vector<uint32_t> found;
  for (const auto& name : names) {
    uint32_t i = spec.find(name);
    if (i == NONE) return;
    found.push_back(i);
  }
  for (uint32_t i : found) spec.required[i] = 1;
  spec.required_count = static_cast<uint32_t>(found.size());
  required->set_required_counted_by_members();
}

Instr& Compiler::emit(NodeDraft& n, std::string_view keyword, Instr in) {
  in.loc = location(n.keyword_location(keyword));
  n.code.push_back(in);
  return n.code.back();
}

uint32_t Compiler::schema_child(NodeDraft& n, const Json& sub, std::string_view keyword) {
  return child(sub, n.info, "/" + pointer_token(keyword));
}

std::optional<std::vector<uint32_t>> Compiler::schema_array(NodeDraft& n, const char* keyword, bool nonempty) {
  const Json* v = n.get(keyword);
  if (!v->is_array() || (nonempty && v->empty())) {
    fail(n.keyword_location(keyword),
         std::string(nonempty ? "expected a non-empty array of schemas" : "expected an array of schemas") +
             ", found " + type_label(*v));
    return std::nullopt;
  }
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i < v->size(); ++i) {
    out.push_back(child((*v)[i], n.info, "/" + pointer_token(keyword) + "/" + std::to_string(i)));
    if (error_) return std::nullopt;
  }
  return out;
}

std::optional<uint32_t> Compiler::subschema_keyword(NodeDraft& n, const char* keyword) {
  const Json* v = n.get(keyword);
  if (!v) return std::nullopt;
  uint32_t sub = schema_child(n, *v, keyword);
  if (error_) return std::nullopt;
  return sub;
}

std::optional<uint32_t> Compiler::count_keyword(NodeDraft& n, const char* keyword) {
  const Json* v = n.get(keyword);
  if (!v) return std::nullopt;
  auto count = count_value(*v);
  if (!count) {
    fail(n.keyword_location(keyword), "expected a non-negative integer, found " + base::dump_compact(*v).substr(0, 100));
    return std::nullopt;
  }
  // No instance has UINT32_MAX items or members, so larger counts need no exact value.
  return static_cast<uint32_t>(std::min<uint64_t>(*count, UINT32_MAX - 1));
}

const Json* Compiler::string_keyword(NodeDraft& n, const char* keyword) {
  const Json* v = n.get(keyword);
  if (v && !v->is_string()) {
    fail(n.keyword_location(keyword), "expected a string, found " + type_label(*v));
    return nullptr;
  }
  return v;
}

const Json* Compiler::number_keyword(NodeDraft& n, const char* keyword) {
  const Json* v = n.get(keyword);
  if (v && !v->is_number()) {
    fail(n.keyword_location(keyword), "expected a number, found " + type_label(*v));
    return nullptr;
  }
  return v;
}

bool Compiler::bool_keyword(NodeDraft& n, const char* keyword) {
  const Json* v = n.get(keyword);
  if (v && !v->is_boolean()) {
    fail(n.keyword_location(keyword), "expected a boolean, found " + type_label(*v));
    return false;
  }
  return v && v->get<bool>();
}

std::optional<uint64_t> count_value(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    return i < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(i));
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 0 && std::floor(d) == d && d < 1.8e19) return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

// Definitions are compiled only when referenced, but must still be schemas.
bool Compiler::check_definitions_and_format(NodeDraft& n) {
  for (const char* kw : {"$defs", "definitions"}) {
    if (std::string_view(kw) == "$defs" && !n.since(Draft::Draft2019_09)) continue;
    if (const Json* defs = n.get(kw); defs && !defs->is_object()) {
      fail(n.keyword_location(kw), "expected an object of schemas, found " + type_label(*defs));
    }
  }
  if (const Json* f = n.get("format"); f && !f->is_string()) {
    fail(n.keyword_location("format"), "expected a string, found " + type_label(*f));
  }
  return true;
}

}  // namespace torvel::schema::detail
