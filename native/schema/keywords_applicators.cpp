// Keywords that apply subschemas: to array items, to object members, or to
// the instance itself (allOf, anyOf, oneOf, not, if/then/else), and the
// unevaluated keywords that apply to whatever the others left over.
#include <algorithm>

#include "schema/compiler.hpp"

namespace torvel::schema::detail {

using base::Json;

// Before 2020-12 "items" is either one schema for every item or an array of
// per-position schemas followed by "additionalItems"; 2020-12 splits that
// into "prefixItems" and "items".
bool Compiler::compile_items(NodeDraft& n) {
  // In 2020-12 the tuple part comes from "prefixItems", and its length becomes the index where
  // "items" starts applying.
  if (n.draft == Draft::Draft2020_12) {
    uint32_t prefix = 0;
    if (n.get("prefixItems")) {
      // On failure schema_array yields nothing, and the node stops compiling.
      auto nodes = schema_array(n, "prefixItems", false);
      if (!nodes) return false;
      // For example, prefixItems with 2 schemas gives prefix = 2, so "items" checks items 2, 3 and
      // so on.
      prefix = static_cast<uint32_t>(nodes->size());
      // list() places the subschema nodes in Program::lists, and the instruction keeps the first
      // index and the count.
      emit(n, "prefixItems", Instr::subschema_list(Op::PrefixItems, list(*nodes), prefix));
    }
    auto items = subschema_keyword(n, "items");
    // Without "prefixItems" the prefix stays 0, so "items" applies to every item.
    if (items) emit(n, "items", Instr::items_from(*items, prefix));
    // subschema_keyword yields nothing both when the keyword is absent and when it fails, so
    // error_ tells the two apart.
    return !error_;
  }
  // Earlier drafts: without "items" nothing is emitted, and "additionalItems" is never read.
  const Json* it = n.get("items");
  if (!it) return true;
  // In the single-schema form it covers every item from index 0, and "additionalItems" is not
  // compiled.
  if (!it->is_array()) {
    auto items = subschema_keyword(n, "items");
    if (items) emit(n, "items", Instr::items_from(*items, 0));
    return !error_;
  }
  auto nodes = schema_array(n, "items", false);
  if (!nodes) return false;
  // In the array form, "items" with 3 schemas gives prefix = 3, and "additionalItems" then applies
  // from index 3.
  auto prefix = static_cast<uint32_t>(nodes->size());
  emit(n, "items", Instr::subschema_list(Op::PrefixItems, list(*nodes), prefix));
  auto additional = subschema_keyword(n, "additionalItems");
  if (additional) emit(n, "additionalItems", Instr::items_from(*additional, prefix));
  return !error_;
}

bool Compiler::compile_contains(NodeDraft& n) {
  // Before Draft 6 "contains" is ignored.
  if (!n.since(Draft::Draft6)) return true;
  auto sub = subschema_keyword(n, "contains");
  if (!sub) return !error_;
  // Without the bounds, at least one match is required and the maximum is unbounded (NONE).
  uint32_t min = 1, max = NONE;
  // minContains/maxContains belong to the validation vocabulary.
  if (n.since(Draft::Draft2019_09) && n.has_vocab(V_VALIDATION)) {
    // Each pair points at the local it fills, so a present keyword overwrites that default.
    for (auto [kw, bound] : {std::pair{"minContains", &min}, std::pair{"maxContains", &max}}) {
      auto count = count_keyword(n, kw);
      // A malformed count stops the node here, before "contains" is emitted.
      if (error_) return false;
      if (count) *bound = *count;
    }
  }
  // Only from 2020-12 do the items "contains" matched count as evaluated.
  emit(n, "contains", Instr::contains(*sub, min, max, n.draft == Draft::Draft2020_12));
  return true;
}

// properties, patternProperties and additionalProperties become one
// instruction, since additionalProperties depends on what the others matched.
bool Compiler::compile_members(NodeDraft& n) {
  const Json* props = n.get("properties");
  const Json* pats = n.get("patternProperties");
  const Json* add = n.get("additionalProperties");
  // None of the three present: no Members instruction at all.
  if (!props && !pats && !add) return true;
  MembersSpec spec;
  if (props) {
    if (!props->is_object()) {
      fail(n.keyword_location("properties"), "expected an object of schemas, found " + type_label(*props));
      return false;
    }
    // Each property schema becomes a child node located at "/properties/" plus the escaped name,
    // and an error stops the loop at once.
    for (const auto& [name, sub] : props->items()) {
      spec.properties.emplace_back(name, child(sub, n.info, "/properties/" + pointer_token(name)));
      if (error_) return false;
    }
  }
  if (pats) {
    if (!pats->is_object()) {
      fail(n.keyword_location("patternProperties"), "expected an object of schemas, found " + type_label(*pats));
      return false;
    }
    for (const auto& [pattern, sub] : pats->items()) {
      // The regex is compiled with the location of the pattern itself, so a bad pattern is
      // reported at its own key.
      uint32_t r = regex(pattern, n.keyword_location("patternProperties") + "/" + pointer_token(pattern));
      if (error_) return false;
      spec.patterns.emplace_back(r, child(sub, n.info, "/patternProperties/" + pointer_token(pattern)));
      if (error_) return false;
    }
  }
  if (add) {
    spec.additional = schema_child(n, *add, "additionalProperties");
    // The location is kept beside the node so errors from additionalProperties can name the
    // keyword.
    spec.additional_loc = location(n.keyword_location("additionalProperties"));
    if (error_) return false;
  }
  // Must follow every emplace_back: the hash index is built over the current property list, and
  // the required flags are reset to one per property.
  spec.index_properties();
  prog_.members.push_back(std::move(spec));
  // The instruction is filed under the first keyword present, e.g. "patternProperties" when only
  // it and "additionalProperties" appear.
  emit(n, props ? "properties" : pats ? "patternProperties" : "additionalProperties",
       Instr::members(static_cast<uint32_t>(prog_.members.size() - 1)));
  return true;
}

bool Compiler::compile_property_names(NodeDraft& n) {
  // "propertyNames" exists only from Draft 6.
  if (!n.since(Draft::Draft6)) return true;
  auto sub = subschema_keyword(n, "propertyNames");
  if (sub) emit(n, "propertyNames", Instr::applies(Op::PropertyNames, *sub));
  return !error_;
}

// Before 2019-09 "dependencies" mixes required-name lists and schemas; from
// 2019-09 the schemas alone are "dependentSchemas".
bool Compiler::compile_dependencies(NodeDraft& n) {
  bool d19 = n.since(Draft::Draft2019_09);
  // From 2019-09 "dependencies" is not read here at all, and every value of "dependentSchemas" is
  // compiled as a schema, arrays included.
  const char* kw = d19 ? "dependentSchemas" : "dependencies";
  const Json* deps = n.get(kw);
  if (!deps) return true;
  if (!deps->is_object()) {
    fail(n.keyword_location(kw), "expected an object, found " + type_label(*deps));
    return false;
  }
  DependentSchemasSpec schemas;
  DependentRequiredSpec required;
  for (const auto& [name, v] : deps->items()) {
    // In older drafts an array value lists names that become required when the key is present.
    if (!d19 && v.is_array()) {
      if (!std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_string(); })) {
        fail(n.keyword_location(kw) + "/" + pointer_token(name), "expected an array of strings");
        return false;
      }
      required.entries.emplace_back(name, v.get<std::vector<std::string>>());
    } else {
      // Any other value, including a boolean, is compiled as a child schema at
      // "/<keyword>/<name>".
      schemas.entries.emplace_back(name, child(v, n.info, "/" + std::string(kw) + "/" + pointer_token(name)));
      if (error_) return false;
    }
  }
  // Both groups are emitted under the same keyword, and an empty group emits nothing;
  // {"a":["b"],"c":{}} yields one DependentRequired and one DependentSchemas.
  if (!required.entries.empty()) {
    prog_.dependent_required.push_back(std::move(required));
    emit(n, kw, Instr::dependent_required(static_cast<uint32_t>(prog_.dependent_required.size() - 1)));
  }
  if (!schemas.entries.empty()) {
    prog_.dependent_schemas.push_back(std::move(schemas));
    emit(n, kw, Instr::dependent_schemas(static_cast<uint32_t>(prog_.dependent_schemas.size() - 1)));
  }
  return true;
}

bool Compiler::compile_combinators(NodeDraft& n) {
  // Each combinator is compiled on its own, so a node may hold several of them.
  for (auto [kw, op] : {std::pair{"allOf", Op::AllOf}, std::pair{"anyOf", Op::AnyOf}, std::pair{"oneOf", Op::OneOf}}) {
    if (!n.get(kw)) continue;
    auto nodes = schema_array(n, kw, true);
    if (!nodes) return false;
    emit(n, kw, Instr::subschema_list(op, list(*nodes), static_cast<uint32_t>(nodes->size())));
  }
  auto sub = subschema_keyword(n, "not");
  if (sub) emit(n, "not", Instr::applies(Op::Not, *sub));
  return !error_;
}

bool Compiler::compile_conditional(NodeDraft& n) {
  // if/then/else start with Draft 7.
  if (!n.since(Draft::Draft7)) return true;
  const Json* i = n.get("if");
  if (!i) {
    // Still checked, so that a broken "then" is reported even without "if".
    if (const Json* t = n.get("then")) schema_child(n, *t, "then");
    if (const Json* e = n.get("else")) schema_child(n, *e, "else");
    return true;
  }
  uint32_t if_node = schema_child(n, *i, "if");
  // NONE marks a branch that is absent, and the evaluator then skips it.
  uint32_t then_node = NONE, else_node = NONE;
  if (const Json* t = n.get("then")) then_node = schema_child(n, *t, "then");
  if (const Json* e = n.get("else")) else_node = schema_child(n, *e, "else");
  // Errors are checked once, after every branch has been compiled.
  if (error_) return false;
  // Kept even without "then"/"else": a passing "if" still marks what it evaluated.
  emit(n, "if", Instr::if_then_else(if_node, then_node, else_node));
  return true;
}

bool Compiler::compile_unevaluated(NodeDraft& n) {
  if (!n.since(Draft::Draft2019_09)) return true;
  // In 2019-09 these keywords always apply, and in later drafts only when the unevaluated
  // vocabulary is active.
  if (n.draft != Draft::Draft2019_09 && !n.has_vocab(V_UNEVALUATED)) return true;
  for (auto [kw, op] : {std::pair{"unevaluatedItems", Op::UnevaluatedItems},
                        std::pair{"unevaluatedProperties", Op::UnevaluatedProperties}}) {
    auto sub = subschema_keyword(n, kw);
    // Checked before the absence test, since a failed subschema also yields nothing.
    if (error_) return false;
    if (!sub) continue;
    emit(n, kw, Instr::applies(op, *sub));
    // Marks the node as needing to track which items and properties other keywords evaluated.
    n.node.collects = true;
  }
  return true;
}

}  // namespace torvel::schema::detail
