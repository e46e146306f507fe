// Compiling a schema: index every document's identifiers, then turn each
// reachable subschema into a node of flat instructions.
#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "schema/compiler.hpp"
#include "schema/metaschemas.hpp"
#include "schema/uri.hpp"
#include "schema/validator.hpp"

namespace torvel::schema {

using base::Json;

// Short names for each draft; the trailing "?" is reached only for a value outside the
// enumerators.
std::string_view draft_name(Draft draft) {
  switch (draft) {
    case Draft::Draft4: return "draft-04";
    case Draft::Draft6: return "draft-06";
    case Draft::Draft7: return "draft-07";
    case Draft::Draft2019_09: return "2019-09";
    case Draft::Draft2020_12: return "2020-12";
  }
  return "?";
}

// The document is stored under its URI with the fragment removed, so "x#/a" and "x" name the same
// entry; a later add for the same document replaces the earlier one.
void Registry::add(std::string uri, Json document) {
  auto [doc, frag] = detail::split_fragment(uri);
  documents_.insert_or_assign(std::string(doc), std::move(document));
}

// Matches only the exact fragment-free URI, so callers strip any fragment before looking up; null
// when nothing was added under it.
const Json* Registry::find(std::string_view uri) const {
  auto it = documents_.find(uri);
  return it == documents_.end() ? nullptr : &it->second;
}

namespace detail {
namespace {

// Past these, a schema is refused rather than risk the stack (threads other
// than the main one may have as little as 512 KiB).
constexpr std::size_t MAX_SCHEMA_DEPTH = 128;
// Bounds how many $schema hops dialect_of follows through registry meta-schemas, which also stops
// a meta-schema whose $schema names itself.
constexpr int MAX_METASCHEMA_CHAIN = 8;

std::optional<Draft> known_draft(std::string_view uri) {
  if (uri.ends_with("#")) uri.remove_suffix(1);
  if (uri.starts_with("https://")) uri.remove_prefix(8);
  else if (uri.starts_with("http://")) uri.remove_prefix(7);
  else return std::nullopt;
  if (uri == "json-schema.org/draft-04/schema") return Draft::Draft4;
  if (uri == "json-schema.org/draft-06/schema") return Draft::Draft6;
  if (uri == "json-schema.org/draft-07/schema") return Draft::Draft7;
  if (uri == "json-schema.org/draft/2019-09/schema") return Draft::Draft2019_09;
  if (uri == "json-schema.org/draft/2020-12/schema") return Draft::Draft2020_12;
  return std::nullopt;
}

// The bundled meta-schema texts are parsed once, on first use, into a static map keyed by their
// listed URI; static local initialisation runs once even with concurrent first callers.
const std::unordered_map<std::string, Json>& metaschemas() {
  static const std::unordered_map<std::string, Json> docs = [] {
    std::unordered_map<std::string, Json> m;
    for (const auto& t : metaschema_texts()) m.emplace(std::string(t.uri), Json::parse(t.json));
    return m;
  }();
  return docs;
}

// The root schema is indexed under the empty URI, so errors name it generically instead of quoting
// an empty string.
std::string document_name(const std::string& uri) {
  return uri.empty() ? std::string("the schema") : "\"" + uri + "\"";
}

// MapSchemaOrStrings is the old dependencies keyword, where a value may be a schema or an array of
// property names.
enum class Sub { None, Single, Array, Map, SingleOrArray, MapSchemaOrStrings };

// Decides, per draft and vocabulary, where scan descends: definitions always holds a map of
// schemas, $defs only from 2019-09, and the other keywords only with V_APPLICATOR set. E.g. items
// is one schema in 2020-12 but one schema or an array before; unevaluatedItems and
// unevaluatedProperties need 2019-09, or in 2020-12 the unevaluated vocabulary.
Sub subschema_kind(Draft d, uint32_t vocab, std::string_view k) {
  bool app = vocab & V_APPLICATOR;
  bool d6 = at_least(d, Draft::Draft6), d7 = at_least(d, Draft::Draft7), d19 = at_least(d, Draft::Draft2019_09);
  bool d20 = d == Draft::Draft2020_12;
  if (k == "definitions") return Sub::Map;
  if (k == "$defs") return d19 ? Sub::Map : Sub::None;
  if (!app) return Sub::None;
  if (k == "properties" || k == "patternProperties") return Sub::Map;
  if (k == "additionalProperties" || k == "not") return Sub::Single;
  if (k == "allOf" || k == "anyOf" || k == "oneOf") return Sub::Array;
  if (k == "items") return d20 ? Sub::Single : Sub::SingleOrArray;
  if (k == "additionalItems") return d20 ? Sub::None : Sub::Single;
  if (k == "prefixItems") return d20 ? Sub::Array : Sub::None;
  if (k == "contains" || k == "propertyNames") return d6 ? Sub::Single : Sub::None;
  if (k == "if" || k == "then" || k == "else") return d7 ? Sub::Single : Sub::None;
  if (k == "dependencies") return d19 ? Sub::None : Sub::MapSchemaOrStrings;
  if (k == "dependentSchemas") return d19 ? Sub::Map : Sub::None;
  if (k == "unevaluatedItems" || k == "unevaluatedProperties") {
    return d19 && (d == Draft::Draft2019_09 || (vocab & V_UNEVALUATED)) ? Sub::Single : Sub::None;
  }
  return Sub::None;
}

}  // namespace

std::string pointer_token(std::string_view t) {
  std::string out;
  base::append_pointer_token(out, t);
  return out.substr(1);
}

// Numbers are named by their dumped text, so an error reads "found 3.5" rather than a type; any
// other value type falls to "a value".
std::string type_label(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return v.dump();
    default: return "a value";
  }
}

// Returns a document root by fragment-free URI, indexing it on first request. Lookup order:
// already indexed URIs, then URIs whose indexing already failed (null, so the document is not
// scanned twice), then the registry, then the bundled meta-schemas. Null means unknown or failed,
// and after a failure error_ is set.
const Json* Compiler::document(const std::string& uri, Draft inherited) {
  if (auto it = by_uri_.find(uri); it != by_uri_.end()) return it->second;
  if (indexed_docs_.contains(uri)) return nullptr;
  const Json* doc = registry_.find(uri);
  if (doc == nullptr) {
    auto& ms = metaschemas();
    std::string key = uri;
    if (key.starts_with("https://json-schema.org/draft-0")) key.replace(0, 5, "http");
    if (auto it = ms.find(key); it != ms.end()) doc = &it->second;
  }
  if (doc == nullptr) return nullptr;
  // index_document fails only on a bad $schema, before by_uri_ is filled; on success by_uri_ holds
  // the root under uri.
  if (!index_document(*doc, uri, inherited)) return nullptr;
  auto it = by_uri_.find(uri);
  return it == by_uri_.end() ? nullptr : it->second;
}

// A standard draft URI gives that draft with every vocabulary. Any other URI, resolved against
// base, must name an object in the registry, whose own $schema sets the draft (recursively,
// counted by chain) and whose $vocabulary, from 2019-09 on, narrows vocab.
bool Compiler::dialect_of(const Json& value, const std::string& base, std::string_view where, Draft& draft,
                          uint32_t& vocab, int chain) {
  if (!value.is_string()) {
    fail(std::string(where) + "/$schema", "expected a string, found " + type_label(value));
    return false;
  }
  const auto& uri = value.get_ref<const std::string&>();
  if (auto d = known_draft(uri)) {
    draft = *d;
    vocab = V_ALL;
    return true;
  }
  if (chain >= MAX_METASCHEMA_CHAIN) {
    fail_plain("meta-schema chain too long at \"" + uri + "\"");
    return false;
  }
  std::string target(split_fragment(resolve_uri(base, uri)).first);
  const Json* meta = registry_.find(target);
  if (meta == nullptr || !meta->is_object()) {
    fail_plain("unknown $schema \"" + uri + "\": not a supported draft and no such document");
    return false;
  }
  // A custom meta-schema without $schema falls back to the compiler's default draft.
  draft = default_draft_;
  if (auto it = meta->find("$schema"); it != meta->end()) {
    uint32_t ignored = 0;
    // Only the draft is taken from the next meta-schema up; its vocabulary result is discarded,
    // because the nearest $vocabulary decides.
    if (!dialect_of(*it, target, "", draft, ignored, chain + 1)) return false;
  }
  vocab = V_ALL;
  auto voc = meta->find("$vocabulary");
  // Before 2019-09, or with no $vocabulary object, every vocabulary stays enabled.
  if (!at_least(draft, Draft::Draft2019_09) || voc == meta->end() || !voc->is_object()) return true;
  vocab = 0;
  std::string prefix = draft == Draft::Draft2019_09 ? "https://json-schema.org/draft/2019-09/vocab/"
                                                    : "https://json-schema.org/draft/2020-12/vocab/";
  for (const auto& [name, required] : voc->items()) {
    std::string_view n = name;
    if (n.starts_with(prefix)) {
      n.remove_prefix(prefix.size());
      // In 2019-09 the applicator vocabulary also covers unevaluatedItems and
      // unevaluatedProperties, so it sets V_UNEVALUATED as well.
      if (n == "applicator") vocab |= V_APPLICATOR | (draft == Draft::Draft2019_09 ? uint32_t{V_UNEVALUATED} : 0u);
      else if (n == "validation") vocab |= V_VALIDATION;
      else if (n == "unevaluated") vocab |= V_UNEVALUATED;
      // Other standard vocabularies, such as core or format, are accepted whatever their required
      // flag and add no bit.
      continue;
    }
    // A foreign vocabulary marked true is refused; one marked false, or with a non-boolean value,
    // is skipped.
    if (required.is_boolean() && required.get<bool>()) {
      fail_plain("unsupported required vocabulary \"" + name + "\" in meta-schema \"" + target + "\"");
      return false;
    }
  }
  return true;
}

// The URI is recorded as tried before anything can fail, so document() never retries it. The
// dialect comes from $schema, then the document opens a new resource and is scanned. The root
// passes an empty URI, which gives an empty location prefix rather than "#".
bool Compiler::index_document(const Json& doc, const std::string& uri, Draft inherited) {
  indexed_docs_.insert(uri);
  SchemaInfo info;
  info.base = uri;
  info.draft = inherited;
  info.vocab = V_ALL;
  info.location = uri.empty() ? "" : uri + "#";
  if (doc.is_object()) {
    if (auto it = doc.find("$schema"); it != doc.end()) {
      if (!dialect_of(*it, uri, info.location, info.draft, info.vocab, 0)) return false;
    }
  }
  // The index is taken before push_back, so it names the entry being added.
  info.resource = static_cast<uint32_t>(resources_.size());
  resources_.push_back(ResourceInfo{uri, &doc, {}, false});
  by_uri_[uri] = &doc;
  return scan(doc, std::move(info), true, 0);
}

// Walks a schema depth-first, recording each subschema's SchemaInfo in infos_ and each $id,
// $anchor and $dynamicAnchor in by_uri_, so a reference can later land on any of them. Non-object
// schemas such as booleans are recorded but have no keywords to follow.
bool Compiler::scan(const Json& s, SchemaInfo info, bool doc_root, std::size_t depth) {
  if (depth > MAX_SCHEMA_DEPTH) {
    fail(info.location, "schemas nested deeper than " + std::to_string(MAX_SCHEMA_DEPTH) + " levels");
    return false;
  }
  if (!s.is_object()) {
    infos_.emplace(&s, info);
    return true;
  }
  Draft d = info.draft;
  // Draft 4 spells the identifier keyword id.
  const char* id_key = d == Draft::Draft4 ? "id" : "$id";
  auto id_it = s.find(id_key);
  bool has_id = id_it != s.end() && id_it->is_string();
  // From 2019-09 an embedded resource with its own $id may declare its own $schema; the document
  // root's was already read by index_document.
  if (!doc_root && has_id && at_least(d, Draft::Draft2019_09)) {
    if (auto it = s.find("$schema"); it != s.end()) {
      if (!dialect_of(*it, info.base, info.location, info.draft, info.vocab, 0)) return false;
      d = info.draft;
    }
  }
  // Before 2019-09 a $ref makes its sibling keywords ignored, $id among them.
  bool ref_hides_siblings = !at_least(d, Draft::Draft2019_09) && s.contains("$ref");
  if (has_id && !ref_hides_siblings) {
    const auto& id = id_it->get_ref<const std::string&>();
    // An older-draft id made only of a fragment acts as an anchor on the current base, e.g. base
    // "x" with id "#foo" registers "x#foo"; emplace keeps the first such entry.
    if (!at_least(d, Draft::Draft2019_09) && id.starts_with("#")) {
      by_uri_.emplace(info.base + id, &s);
    } else {
      std::string resolved = resolve_uri(info.base, id);
      std::string uri(split_fragment(resolved).first);
      // A root $id renames the document's existing resource, while its earlier URI stays in
      // by_uri_; a nested $id opens a new resource. Either way it becomes the base for the
      // subschemas below.
      if (doc_root) {
        by_uri_[uri] = &s;
        resources_[info.resource].uri = uri;
      } else {
        info.resource = static_cast<uint32_t>(resources_.size());
        resources_.push_back(ResourceInfo{uri, &s, {}, false});
        by_uri_[uri] = &s;
      }
      info.base = uri;
    }
  }
  if (at_least(d, Draft::Draft2019_09)) {
    if (auto it = s.find("$anchor"); it != s.end() && it->is_string()) {
      by_uri_[info.base + "#" + it->get<std::string>()] = &s;
    }
  }
  if (d == Draft::Draft2020_12) {
    if (auto it = s.find("$dynamicAnchor"); it != s.end() && it->is_string()) {
      const auto& name = it->get_ref<const std::string&>();
      // emplace leaves any earlier entry under the same URI in place, while $dynamicAnchor is
      // still listed for the resource.
      by_uri_.emplace(info.base + "#" + name, &s);
      resources_[info.resource].dynamic_anchors.emplace_back(name, &s);
    }
  }
  // $recursiveAnchor counts only on the root of its resource.
  if (d == Draft::Draft2019_09 && resources_[info.resource].root == &s) {
    if (auto it = s.find("$recursiveAnchor"); it != s.end() && it->is_boolean() && it->get<bool>()) {
      resources_[info.resource].recursive_anchor = true;
    }
  }
  infos_.emplace(&s, info);
  for (const auto& [key, value] : s.items()) {
    // V_APPLICATOR is forced on, so subschemas under applicator keywords are indexed whatever
    // vocabularies the dialect enables.
    Sub kind = subschema_kind(d, info.vocab | V_APPLICATOR, key);
    if (kind == Sub::None) continue;
    SchemaInfo ci = info;
    std::string kloc = info.location + "/" + pointer_token(key);
    auto visit = [&](const Json& sub, std::string loc) {
      ci.location = std::move(loc);
      return scan(sub, ci, false, depth + 1);
    };
    // A lone items schema is visited once; as an array, each element is visited with its index
    // added to the location.
    bool single = kind == Sub::Single || (kind == Sub::SingleOrArray && !value.is_array());
    if (single) {
      if (!visit(value, kloc)) return false;
    } else if ((kind == Sub::Array || kind == Sub::SingleOrArray) && value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i)
        if (!visit(value[i], kloc + "/" + std::to_string(i))) return false;
    } else if ((kind == Sub::Map || kind == Sub::MapSchemaOrStrings) && value.is_object()) {
      for (const auto& [name, sub] : value.items()) {
        // Array values of dependencies list property names and are not schemas.
        if (kind == Sub::MapSchemaOrStrings && sub.is_array()) continue;
        if (!visit(sub, kloc + "/" + pointer_token(name))) return false;
      }
    }
  }
  return true;
}

// Resolves ref against the referring schema's base, finds the target document (indexing it if
// needed), then follows the percent-decoded fragment: a plain name through the anchors in by_uri_,
// a JSON pointer token by token. Gives the target with its SchemaInfo, or nullopt once an error is
// reported.
std::optional<std::pair<const Json*, SchemaInfo>> Compiler::resolve(const std::string& ref, const SchemaInfo& from,
                                                                    const std::string& loc) {
  std::string full = resolve_uri(from.base, ref);
  auto [doc_part, frag_part] = split_fragment(full);
  std::string doc_uri(doc_part);
  std::string frag = percent_decode(frag_part);
  const Json* root = document(doc_uri, from.draft);
  // A failure while indexing the document is already recorded, so no second message is added.
  if (error_) return std::nullopt;
  if (root == nullptr) {
    fail(loc, "cannot resolve reference \"" + ref + "\": no schema is known as \"" + doc_uri + "\"");
    return std::nullopt;
  }
  const Json* target = root;
  if (!frag.empty() && frag.front() != '/') {
    auto it = by_uri_.find(doc_uri + "#" + frag);
    if (it == by_uri_.end()) {
      fail(loc, "cannot resolve reference \"" + ref + "\": no anchor \"" + frag + "\" in " + document_name(doc_uri));
      return std::nullopt;
    }
    target = it->second;
  }
  SchemaInfo info = infos_.at(target);
  // Each token is unescaped, ~0 to ~ and ~1 to /, then used as a key on objects and as an index on
  // arrays.
  if (!frag.empty() && frag.front() == '/') {
    std::size_t pos = 1;
    while (true) {
      std::size_t next = frag.find('/', pos);
      std::string token = frag.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      std::string key;
      for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
          key.push_back(token[i + 1] == '0' ? '~' : '/');
          ++i;
        } else {
          key.push_back(token[i]);
        }
      }
      const Json* step = nullptr;
      if (target->is_object()) {
        if (auto it = target->find(key); it != target->end()) step = &*it;
      } else if (target->is_array() && !key.empty() && key.size() < 10 &&
                 std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                 (key == "0" || key.front() != '0')) {
        std::size_t i = std::stoul(key);
        if (i < target->size()) step = &(*target)[i];
      }
      if (step == nullptr) {
        fail(loc, "cannot resolve reference \"" + ref + "\": \"" + frag + "\" does not exist in " + document_name(doc_uri));
        return std::nullopt;
      }
      target = step;
      // A step landing on an indexed subschema takes its recorded base, resource and draft;
      // otherwise the location only grows, as for a value scan never visited, such as one under an
      // unknown keyword.
      if (auto it = infos_.find(target); it != infos_.end()) {
        info = it->second;
      } else {
        info.location += "/" + pointer_token(key);
      }
      if (next == std::string::npos) break;
      pos = next + 1;
    }
  }
  return std::make_pair(target, std::move(info));
}

// Appends unconditionally, so equal strings get separate indices into prog_.locations.
uint32_t Compiler::location(std::string loc) {
  prog_.locations.push_back(std::move(loc));
  return static_cast<uint32_t>(prog_.locations.size() - 1);
}

// Each distinct pattern is compiled once and shared by index. For a bad pattern the error is
// recorded and 0 is returned; run then returns error_ instead of a program.
uint32_t Compiler::regex(const std::string& pattern, const std::string& loc) {
  if (auto it = regex_cache_.find(pattern); it != regex_cache_.end()) return it->second;
  auto r = Regex::compile(pattern);
  if (!r) {
    fail(loc, r.error().display());
    return 0;
  }
  prog_.regexes.push_back(std::move(*r));
  prog_.regex_sources.push_back(pattern);
  uint32_t id = static_cast<uint32_t>(prog_.regexes.size() - 1);
  regex_cache_.emplace(pattern, id);
  return id;
}

// Appends the node ids to the shared list pool and returns where they start; the caller keeps the
// count.
uint32_t Compiler::list(const std::vector<uint32_t>& nodes) {
  uint32_t at = static_cast<uint32_t>(prog_.lists.size());
  prog_.lists.insert(prog_.lists.end(), nodes.begin(), nodes.end());
  return at;
}

// Interns a dynamic anchor name as a dense id in first-seen order: the id is the map size at
// insertion, so ids run 0, 1, 2 with no gaps, and a repeated name keeps its first id.
uint32_t Compiler::dynamic_name(const std::string& name) {
  auto [it, inserted] = dyn_names_.emplace(name, static_cast<uint32_t>(dyn_names_.size()));
  return it->second;
}

// Gives each schema value one node. The slot is reserved and recorded in node_of_ before
// compiling, so a reference back to a schema still being compiled gets its id instead of
// recursing. With now false the work waits in pending_.
uint32_t Compiler::node_for(const Json* s, const SchemaInfo& info, bool now) {
  if (auto it = node_of_.find(s); it != node_of_.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(prog_.nodes.size());
  prog_.nodes.emplace_back();
  node_of_.emplace(s, id);
  if (now) {
    compile_node(id, *s, info);
  } else {
    pending_.emplace_back(id, s, info);
  }
  return id;
}

// A subschema that scan indexed keeps its own info, since it may start a new resource or base;
// otherwise it takes the parent's info with suffix added to the location.
uint32_t Compiler::child(const Json& s, const SchemaInfo& parent, std::string_view suffix) {
  if (auto it = infos_.find(&s); it != infos_.end()) return node_for(&s, it->second, true);
  SchemaInfo info = parent;
  info.location += suffix;
  return node_for(&s, info, true);
}

// Repeats until a pass adds nothing: compiling anchor nodes can create nodes in further resources,
// which then need their anchors too. Only names some dynamic reference interned are compiled.
void Compiler::compile_dynamic_anchors() {
  // A resource can only be in the dynamic scope if one of its nodes runs,
  // so its dynamic anchors need compiling once it has any node.
  std::vector<std::vector<uint32_t>> seen(resources_.size());
  prog_.resources.assign(resources_.size(), {});
  bool progress = true;
  while (progress && !error_) {
    progress = false;
    std::vector<bool> touched(resources_.size(), false);
    for (const auto& n : prog_.nodes) touched[n.resource] = true;
    for (std::size_t r = 0; r < resources_.size(); ++r) {
      if (!touched[r]) continue;
      const auto& res = resources_[r];
      std::vector<std::pair<uint32_t, const Json*>> anchors;
      if (res.recursive_anchor) {
        // A resource with $recursiveAnchor set offers its root under the empty name, but only if a
        // reference interned that name.
        if (auto it = dyn_names_.find(""); it != dyn_names_.end()) anchors.emplace_back(it->second, res.root);
      }
      for (const auto& [name, s] : res.dynamic_anchors) {
        if (auto it = dyn_names_.find(name); it != dyn_names_.end()) anchors.emplace_back(it->second, s);
      }
      for (const auto& [name, s] : anchors) {
        // seen stops an anchor being added twice to one resource across passes.
        if (std::find(seen[r].begin(), seen[r].end(), name) != seen[r].end()) continue;
        seen[r].push_back(name);
        uint32_t n = node_for(s, infos_.at(s), false);
        prog_.resources[r].dynamic_anchors.emplace_back(name, n);
        progress = true;
      }
    }
    while (!pending_.empty() && !error_) {
      auto [id, s, info] = std::move(pending_.back());
      pending_.pop_back();
      compile_node(id, *s, info);
    }
    // Compiling may index more documents through references, adding resources, so both tables grow
    // to match before the next pass.
    if (prog_.resources.size() < resources_.size()) prog_.resources.resize(resources_.size());
    if (seen.size() < resources_.size()) seen.resize(resources_.size());
  }
}

// A cycle of references that never descends into the instance would recurse
// forever on any instance that reaches it, so it is refused here.
void Compiler::check_cycles() {
  const std::size_t n = prog_.nodes.size();
  // A dynamic reference may land on any resource's anchor of that name, so each such anchor counts
  // as an edge.
  std::vector<std::vector<uint32_t>> dynamic_candidates(dyn_names_.size());
  for (const auto& r : prog_.resources)
    for (const auto& [name, node] : r.dynamic_anchors) dynamic_candidates[name].push_back(node);
  // Only instructions that apply a subschema to the same instance location are edges; those that
  // move into items or properties are left out, since recursion through them ends with the
  // instance.
  auto edges = [&](uint32_t id, std::vector<uint32_t>& out) {
    out.clear();
    const Node& node = prog_.nodes[id];
    for (uint32_t i = node.begin; i < node.end; ++i) {
      const Instr& in = prog_.code[i];
      switch (in.op) {
        case Op::Ref:
        case Op::Not:
          out.push_back(in.subschema());
          break;
        case Op::DynamicRef: {
          out.push_back(in.subschema());
          const auto& candidates = dynamic_candidates[in.anchor_name()];
          out.insert(out.end(), candidates.begin(), candidates.end());
          break;
        }
        case Op::AllOf:
        case Op::AnyOf:
        case Op::OneOf: {
          auto first = prog_.lists.begin() + in.list_first();
          out.insert(out.end(), first, first + in.list_size());
          break;
        }
        case Op::IfThenElse:
          for (uint32_t c : {in.if_schema(), in.then_schema(), in.else_schema()})
            if (c != NONE) out.push_back(c);
          break;
        case Op::DependentSchemas:
          for (const auto& [name, sub] : prog_.dependent_schemas[in.spec_index()].entries) out.push_back(sub);
          break;
        default:
          break;
      }
    }
  };
  // Iterative three-colour depth-first search: reaching a GREY node means a path back into the
  // current stack. E.g. A with $ref to B, and B with allOf [A]: from A, B turns GREY, then A is
  // found GREY.
  enum : uint8_t { WHITE, GREY, BLACK };
  std::vector<uint8_t> color(n, WHITE);
  struct Frame {
    uint32_t node;
    std::vector<uint32_t> next;
    std::size_t at;
  };
  for (uint32_t start = 0; start < n; ++start) {
    if (color[start] != WHITE) continue;
    // An explicit stack keeps native stack depth independent of how long reference chains are.
    std::vector<Frame> stack;
    stack.push_back({start, {}, 0});
    edges(start, stack.back().next);
    color[start] = GREY;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.at == f.next.size()) {
        color[f.node] = BLACK;
        stack.pop_back();
        continue;
      }
      uint32_t to = f.next[f.at++];
      if (color[to] == GREY) {
        const std::string& where = prog_.locations[prog_.nodes[to].loc];
        fail_plain("invalid schema: the schema at " + (where.empty() ? std::string("<root>") : where) +
                   " refers to itself without descending into the instance");
        return;
      }
      if (color[to] == WHITE) {
        color[to] = GREY;
        stack.push_back({to, {}, 0});
        edges(to, stack.back().next);
      }
    }
  }
}

// Settles what the evaluator would otherwise re-derive per node visited.
// Runs after check_cycles, so every chain of bare references ends.
void Compiler::link_nodes() {
  // A bare reference: a node whose only instruction is Op::Ref, that is neither marked collects
  // nor the false schema.
  auto bare_ref = [&](const Node& n) {
    return !n.collects && !n.is_false && n.end - n.begin == 1 && prog_.code[n.begin].op == Op::Ref;
  };
  for (auto& n : prog_.nodes) n.scoped = n.collects || prog_.uses_dynamic_scope;
  // With dynamic scope, entering a node may enter its resource: no node is skipped.
  if (prog_.uses_dynamic_scope) return;
  for (auto& n : prog_.nodes) {
    if (!bare_ref(n)) continue;
    uint32_t target = prog_.code[n.begin].subschema();
    while (bare_ref(prog_.nodes[target])) target = prog_.code[prog_.nodes[target].begin].subschema();
    n.alias = target;
  }
}

// Indexes the root under the empty URI, compiles its node and every queued one, then the dynamic
// anchors, then checks for cycles. link_nodes runs last, only on a program that passed. The first
// error recorded anywhere is the one returned.
base::Result<Program> Compiler::run(const Json& root) {
  if (!index_document(root, "", default_draft_)) return base::fail(*error_);
  const SchemaInfo& info = infos_.at(&root);
  prog_.draft = info.draft;
  prog_.root = node_for(&root, info, true);
  while (!pending_.empty() && !error_) {
    auto [id, s, i] = std::move(pending_.back());
    pending_.pop_back();
    compile_node(id, *s, i);
  }
  if (!error_) compile_dynamic_anchors();
  if (!error_) check_cycles();
  if (error_) return base::fail(*error_);
  link_nodes();
  return std::move(prog_);
}

}  // namespace detail

// With no registry or draft given, 2020-12 applies to schemas without $schema.
base::Result<Validator> Validator::compile(const Json& schema) { return compile(schema, Registry{}, Draft::Draft2020_12); }

base::Result<Validator> Validator::compile(const Json& schema, const Registry& documents) {
  return compile(schema, documents, Draft::Draft2020_12);
}

// The Compiler only borrows documents and lives within this call; the resulting Program is held
// through a shared_ptr to const. Any exception thrown while compiling, such as from parsing the
// bundled meta-schemas, becomes an error result.
base::Result<Validator> Validator::compile(const Json& schema, const Registry& documents, Draft default_draft) {
  try {
    detail::Compiler compiler(documents, default_draft);
    auto program = compiler.run(schema);
    TORVEL_TRY(program);
    return Validator(std::make_shared<const detail::Program>(std::move(*program)));
  } catch (const std::exception& e) {
    return base::fail(std::string("schema compilation failed unexpectedly: ") + e.what());
  }
}

Draft Validator::draft() const { return program_->draft; }

}  // namespace torvel::schema
