// $ref, $recursiveRef and $dynamicRef. Their targets are compiled later
// (queued), so that a schema may refer to itself.
#include "schema/compiler.hpp"
#include "schema/uri.hpp"

namespace torvel::schema::detail {

using base::Json;

bool Compiler::compile_ref(NodeDraft& n) {
  const Json* ref = string_keyword(n, "$ref");
  if (!ref) return !error_;
  auto target = resolve(ref->get<std::string>(), n.info, n.keyword_location("$ref"));
  if (!target) return false;
  emit(n, "$ref", Instr::applies(Op::Ref, node_for(target->first, target->second, false)));
  // Before 2019-09 a "$ref" hides every keyword beside it.
  return n.since(Draft::Draft2019_09);
}

bool Compiler::compile_recursive_ref(NodeDraft& n) {
  if (n.draft != Draft::Draft2019_09) return true;
  const Json* ref = n.get("$recursiveRef");
  if (!ref) return true;
  if (!ref->is_string() || ref->get<std::string>() != "#") {
    fail(n.keyword_location("$recursiveRef"), "only \"#\" is supported");
    return false;
  }
  auto target = resolve("#", n.info, n.keyword_location("$recursiveRef"));
  if (!target) return false;
  uint32_t node = node_for(target->first, target->second, false);
  const auto& res = resources_[target->second.resource];
  if (res.recursive_anchor && res.root == target->first) {
    emit(n, "$recursiveRef", Instr::dynamic_ref(node, dynamic_name("")));
    prog_.uses_dynamic_scope = true;
  } else {
    emit(n, "$recursiveRef", Instr::applies(Op::Ref, node));
  }
  return true;
}

bool Compiler::compile_dynamic_ref(NodeDraft& n) {
  if (n.draft != Draft::Draft2020_12) return true;
  const Json* ref = string_keyword(n, "$dynamicRef");
  if (!ref) return !error_;
  const auto& text = ref->get_ref<const std::string&>();
  auto target = resolve(text, n.info, n.keyword_location("$dynamicRef"));
  if (!target) return false;
  uint32_t node = node_for(target->first, target->second, false);
  // Dynamic only when the fragment names a $dynamicAnchor of the schema it
  // lands on; otherwise it is an ordinary reference.
  std::string frag = percent_decode(split_fragment(text).second);
  bool dynamic = false;
  if (!frag.empty() && frag.front() != '/' && target->first->is_object()) {
    auto da = target->first->find("$dynamicAnchor");
    dynamic = da != target->first->end() && da->is_string() && da->get<std::string>() == frag;
  }
  if (dynamic) {
    emit(n, "$dynamicRef", Instr::dynamic_ref(node, dynamic_name(frag)));
    prog_.uses_dynamic_scope = true;
  } else {
    emit(n, "$dynamicRef", Instr::applies(Op::Ref, node));
  }
  return true;
}

}  // namespace torvel::schema::detail
