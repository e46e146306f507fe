// Compiling a schema: index every document's identifiers, then turn each
// reachable subschema into a node of flat instructions.
#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "schema/metaschemas.hpp"
#include "schema/program.hpp"
#include "schema/uri.hpp"
#include "schema/validator.hpp"

namespace torvel::schema {

using base::Json;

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

void Registry::add(std::string uri, Json document) {
  auto [doc, frag] = detail::split_fragment(uri);
  documents_.insert_or_assign(std::string(doc), std::move(document));
}

const Json* Registry::find(std::string_view uri) const {
  auto it = documents_.find(uri);
  return it == documents_.end() ? nullptr : &it->second;
}

namespace detail {
namespace {

// Past these, a schema is refused rather than risk the stack (threads other
// than the main one may have as little as 512 KiB).
constexpr std::size_t MAX_SCHEMA_DEPTH = 128;
constexpr int MAX_METASCHEMA_CHAIN = 8;

enum Vocab : uint32_t {
  V_APPLICATOR = 1,
  V_VALIDATION = 2,
  V_UNEVALUATED = 4,
  V_ALL = 0xff,
};

bool at_least(Draft d, Draft min) { return static_cast<int>(d) >= static_cast<int>(min); }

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

const std::unordered_map<std::string, Json>& metaschemas() {
  static const std::unordered_map<std::string, Json> docs = [] {
    std::unordered_map<std::string, Json> m;
    for (const auto& t : metaschema_texts()) m.emplace(std::string(t.uri), Json::parse(t.json));
    return m;
  }();
  return docs;
}

// The escaped token alone, without its leading "/".
std::string pointer_token(std::string_view t) {
  std::string out;
  base::append_pointer_token(out, t);
  return out.substr(1);
}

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

std::string document_name(const std::string& uri) {
  return uri.empty() ? std::string("the schema") : "\"" + uri + "\"";
}

struct SchemaInfo {
  std::string base;
  uint32_t resource = 0;
  Draft draft = Draft::Draft2020_12;
  uint32_t vocab = V_ALL;
  std::string location;
};

struct ResourceInfo {
  std::string uri;
  const Json* root = nullptr;
  std::vector<std::pair<std::string, const Json*>> dynamic_anchors;
  bool recursive_anchor = false;
};

enum class Sub { None, Single, Array, Map, SingleOrArray, MapSchemaOrStrings };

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

class Compiler {
 public:
  Compiler(const Registry& registry, Draft default_draft) : registry_(registry), default_draft_(default_draft) {}

  base::Result<Program> run(const Json& root);

 private:
  // Indexing.
  bool index_document(const Json& doc, const std::string& uri, Draft inherited);
  bool dialect_of(const Json& schema_uri_value, const std::string& base, std::string_view where, Draft& draft,
                  uint32_t& vocab, int chain);
  bool scan(const Json& s, SchemaInfo info, bool doc_root, std::size_t depth);
  const Json* document(const std::string& uri, Draft inherited);

  // Compiling.
  uint32_t node_for(const Json* s, const SchemaInfo& info, bool now);
  void compile_node(uint32_t id, const Json& s, const SchemaInfo& info);
  uint32_t child(const Json& s, const SchemaInfo& parent, std::string_view suffix);
  std::optional<std::pair<const Json*, SchemaInfo>> resolve(const std::string& ref, const SchemaInfo& from,
                                                            const std::string& loc);
  uint32_t dynamic_name(const std::string& name);
  uint32_t location(std::string loc);
  uint32_t regex(const std::string& pattern, const std::string& loc);
  uint32_t list(const std::vector<uint32_t>& nodes);
  void compile_dynamic_anchors();
  void check_cycles();

  void fail(const std::string& loc, const std::string& what) {
    if (!error_) error_ = base::Error::message("invalid schema at " + (loc.empty() ? std::string("<root>") : loc) + ": " + what);
  }
  void fail_plain(std::string what) {
    if (!error_) error_ = base::Error::message(std::move(what));
  }

  const Registry& registry_;
  Draft default_draft_;
  Program prog_;
  std::unordered_map<const Json*, SchemaInfo> infos_;
  std::vector<ResourceInfo> resources_;
  std::unordered_map<std::string, const Json*> by_uri_;
  std::unordered_set<std::string> indexed_docs_;
  std::unordered_map<const Json*, uint32_t> node_of_;
  std::vector<std::tuple<uint32_t, const Json*, SchemaInfo>> pending_;
  std::unordered_map<std::string, uint32_t> regex_cache_;
  std::unordered_map<std::string, uint32_t> dyn_names_;
  std::optional<base::Error> error_;
};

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
  if (!index_document(*doc, uri, inherited)) return nullptr;
  auto it = by_uri_.find(uri);
  return it == by_uri_.end() ? nullptr : it->second;
}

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
  draft = default_draft_;
  if (auto it = meta->find("$schema"); it != meta->end()) {
    uint32_t ignored = 0;
    if (!dialect_of(*it, target, "", draft, ignored, chain + 1)) return false;
  }
  vocab = V_ALL;
  auto voc = meta->find("$vocabulary");
  if (!at_least(draft, Draft::Draft2019_09) || voc == meta->end() || !voc->is_object()) return true;
  vocab = 0;
  std::string prefix = draft == Draft::Draft2019_09 ? "https://json-schema.org/draft/2019-09/vocab/"
                                                    : "https://json-schema.org/draft/2020-12/vocab/";
  for (const auto& [name, required] : voc->items()) {
    std::string_view n = name;
    if (n.starts_with(prefix)) {
      n.remove_prefix(prefix.size());
      if (n == "applicator") vocab |= V_APPLICATOR | (draft == Draft::Draft2019_09 ? uint32_t{V_UNEVALUATED} : 0u);
      else if (n == "validation") vocab |= V_VALIDATION;
      else if (n == "unevaluated") vocab |= V_UNEVALUATED;
      continue;
    }
    if (required.is_boolean() && required.get<bool>()) {
      fail_plain("unsupported required vocabulary \"" + name + "\" in meta-schema \"" + target + "\"");
      return false;
    }
  }
  return true;
}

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
  info.resource = static_cast<uint32_t>(resources_.size());
  resources_.push_back(ResourceInfo{uri, &doc, {}, false});
  by_uri_[uri] = &doc;
  return scan(doc, std::move(info), true, 0);
}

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
  const char* id_key = d == Draft::Draft4 ? "id" : "$id";
  auto id_it = s.find(id_key);
  bool has_id = id_it != s.end() && id_it->is_string();
  if (!doc_root && has_id && at_least(d, Draft::Draft2019_09)) {
    if (auto it = s.find("$schema"); it != s.end()) {
      if (!dialect_of(*it, info.base, info.location, info.draft, info.vocab, 0)) return false;
      d = info.draft;
    }
  }
  bool ref_hides_siblings = !at_least(d, Draft::Draft2019_09) && s.contains("$ref");
  if (has_id && !ref_hides_siblings) {
    const auto& id = id_it->get_ref<const std::string&>();
    if (!at_least(d, Draft::Draft2019_09) && id.starts_with("#")) {
      by_uri_.emplace(info.base + id, &s);
    } else {
      std::string resolved = resolve_uri(info.base, id);
      std::string uri(split_fragment(resolved).first);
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
      by_uri_.emplace(info.base + "#" + name, &s);
      resources_[info.resource].dynamic_anchors.emplace_back(name, &s);
    }
  }
  if (d == Draft::Draft2019_09 && resources_[info.resource].root == &s) {
    if (auto it = s.find("$recursiveAnchor"); it != s.end() && it->is_boolean() && it->get<bool>()) {
      resources_[info.resource].recursive_anchor = true;
    }
  }
  infos_.emplace(&s, info);
  for (const auto& [key, value] : s.items()) {
    Sub kind = subschema_kind(d, info.vocab | V_APPLICATOR, key);
    if (kind == Sub::None) continue;
    SchemaInfo ci = info;
    std::string kloc = info.location + "/" + pointer_token(key);
    auto visit = [&](const Json& sub, std::string loc) {
      ci.location = std::move(loc);
      return scan(sub, ci, false, depth + 1);
    };
    bool single = kind == Sub::Single || (kind == Sub::SingleOrArray && !value.is_array());
    if (single) {
      if (!visit(value, kloc)) return false;
    } else if ((kind == Sub::Array || kind == Sub::SingleOrArray) && value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i)
        if (!visit(value[i], kloc + "/" + std::to_string(i))) return false;
    } else if ((kind == Sub::Map || kind == Sub::MapSchemaOrStrings) && value.is_object()) {
      for (const auto& [name, sub] : value.items()) {
        if (kind == Sub::MapSchemaOrStrings && sub.is_array()) continue;
        if (!visit(sub, kloc + "/" + pointer_token(name))) return false;
      }
    }
  }
  return true;
}

std::optional<std::pair<const Json*, SchemaInfo>> Compiler::resolve(const std::string& ref, const SchemaInfo& from,
                                                                    const std::string& loc) {
  std::string full = resolve_uri(from.base, ref);
  auto [doc_part, frag_part] = split_fragment(full);
  std::string doc_uri(doc_part);
  std::string frag = percent_decode(frag_part);
  const Json* root = document(doc_uri, from.draft);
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

uint32_t Compiler::location(std::string loc) {
  prog_.locations.push_back(std::move(loc));
  return static_cast<uint32_t>(prog_.locations.size() - 1);
}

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

uint32_t Compiler::list(const std::vector<uint32_t>& nodes) {
  uint32_t at = static_cast<uint32_t>(prog_.lists.size());
  prog_.lists.insert(prog_.lists.end(), nodes.begin(), nodes.end());
  return at;
}

uint32_t Compiler::dynamic_name(const std::string& name) {
  auto [it, inserted] = dyn_names_.emplace(name, static_cast<uint32_t>(dyn_names_.size()));
  return it->second;
}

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

uint32_t Compiler::child(const Json& s, const SchemaInfo& parent, std::string_view suffix) {
  if (auto it = infos_.find(&s); it != infos_.end()) return node_for(&s, it->second, true);
  SchemaInfo info = parent;
  info.location += suffix;
  return node_for(&s, info, true);
}

// Reads a count keyword: a non-negative integer, an integral float allowed.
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

long double number_value(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return static_cast<long double>(v.get<int64_t>());
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
  return static_cast<long double>(v.get<double>());
}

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

void Compiler::compile_node(uint32_t id, const Json& s, const SchemaInfo& info) {
  Node node;
  node.resource = info.resource;
  node.loc = location(info.location);
  Draft d = info.draft;
  std::vector<Instr> code;
  auto emit = [&](Op op, const std::string& kw, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0,
                  long double x = 0) -> Instr& {
    Instr in;
    in.op = op;
    in.loc = location(info.location + "/" + pointer_token(kw));
    in.a = a;
    in.b = b;
    in.c = c;
    in.x = x;
    code.push_back(in);
    return code.back();
  };
  auto finish = [&] {
    node.begin = static_cast<uint32_t>(prog_.code.size());
    prog_.code.insert(prog_.code.end(), code.begin(), code.end());
    node.end = static_cast<uint32_t>(prog_.code.size());
    prog_.nodes[id] = node;
  };
  auto kloc = [&](std::string_view kw) { return info.location + "/" + pointer_token(kw); };

  // Draft 4 has no boolean schemas, but its additionalItems and
  // additionalProperties take booleans with the same meaning.
  if (s.is_boolean()) {
    if (!s.get<bool>()) {
      node.is_false = true;
      Instr in;
      in.op = Op::False;
      in.loc = node.loc;
      code.push_back(in);
    }
    finish();
    return;
  }
  if (!s.is_object()) {
    fail(info.location, "expected a schema (an object or a boolean), found " + type_label(s));
    finish();
    return;
  }
  bool d6 = at_least(d, Draft::Draft6), d7 = at_least(d, Draft::Draft7), d19 = at_least(d, Draft::Draft2019_09);
  bool d20 = d == Draft::Draft2020_12;
  bool app = info.vocab & V_APPLICATOR, val = info.vocab & V_VALIDATION;
  auto get = [&](const char* k) -> const Json* {
    auto it = s.find(k);
    return it == s.end() ? nullptr : &*it;
  };
  auto schema_child = [&](const Json& sub, std::string_view kw) {
    return child(sub, info, "/" + pointer_token(kw));
  };
  auto schema_array = [&](const char* kw, bool nonempty) -> std::optional<std::vector<uint32_t>> {
    const Json* v = get(kw);
    if (!v->is_array() || (nonempty && v->empty())) {
      fail(kloc(kw), std::string(nonempty ? "expected a non-empty array of schemas" : "expected an array of schemas") +
                         ", found " + type_label(*v));
      return std::nullopt;
    }
    std::vector<uint32_t> out;
    for (std::size_t i = 0; i < v->size(); ++i) {
      out.push_back(child((*v)[i], info, "/" + pointer_token(kw) + "/" + std::to_string(i)));
      if (error_) return std::nullopt;
    }
    return out;
  };

  // $ref (and in older drafts nothing else beside it).
  if (const Json* ref = get("$ref")) {
    if (!ref->is_string()) {
      fail(kloc("$ref"), "expected a string, found " + type_label(*ref));
      return finish();
    }
    auto target = resolve(ref->get<std::string>(), info, kloc("$ref"));
    if (!target) return finish();
    emit(Op::Ref, "$ref", node_for(target->first, target->second, false));
    if (!d19) return finish();
  }
  if (d == Draft::Draft2019_09) {
    if (const Json* ref = get("$recursiveRef")) {
      if (!ref->is_string() || ref->get<std::string>() != "#") {
        fail(kloc("$recursiveRef"), "only \"#\" is supported");
        return finish();
      }
      auto target = resolve("#", info, kloc("$recursiveRef"));
      if (!target) return finish();
      uint32_t n = node_for(target->first, target->second, false);
      const auto& res = resources_[target->second.resource];
      if (res.recursive_anchor && res.root == target->first) {
        emit(Op::DynamicRef, "$recursiveRef", n, dynamic_name(""));
        prog_.uses_dynamic_scope = true;
      } else {
        emit(Op::Ref, "$recursiveRef", n);
      }
    }
  }
  if (d20) {
    if (const Json* ref = get("$dynamicRef")) {
      if (!ref->is_string()) {
        fail(kloc("$dynamicRef"), "expected a string, found " + type_label(*ref));
        return finish();
      }
      const auto& text = ref->get_ref<const std::string&>();
      auto target = resolve(text, info, kloc("$dynamicRef"));
      if (!target) return finish();
      uint32_t n = node_for(target->first, target->second, false);
      std::string frag = percent_decode(split_fragment(text).second);
      bool dynamic = false;
      if (!frag.empty() && frag.front() != '/' && target->first->is_object()) {
        auto da = target->first->find("$dynamicAnchor");
        dynamic = da != target->first->end() && da->is_string() && da->get<std::string>() == frag;
      }
      if (dynamic) {
        emit(Op::DynamicRef, "$dynamicRef", n, dynamic_name(frag));
        prog_.uses_dynamic_scope = true;
      } else {
        emit(Op::Ref, "$dynamicRef", n);
      }
    }
  }

  if (val) {
    if (const Json* t = get("type")) {
      uint32_t mask = 0;
      bool ok = true;
      if (t->is_string()) {
        mask = type_bit(t->get<std::string>());
        ok = mask != 0;
      } else if (t->is_array()) {
        for (const auto& e : *t) {
          uint8_t b = e.is_string() ? type_bit(e.get<std::string>()) : 0;
          if (b == 0 || (mask & b)) ok = false;
          mask |= b;
        }
      } else {
        ok = false;
      }
      if (!ok) {
        fail(kloc("type"), "expected a type name or an array of distinct type names, found " + base::dump_compact(*t).substr(0, 100));
        return finish();
      }
      if (mask & T_NUMBER) mask |= T_INTEGER;
      emit(Op::Type, "type", mask);
    }
    if (const Json* e = get("enum")) {
      if (!e->is_array()) {
        fail(kloc("enum"), "expected an array, found " + type_label(*e));
        return finish();
      }
      EnumSpec spec;
      spec.values.assign(e->begin(), e->end());
      spec.all_strings = std::all_of(e->begin(), e->end(), [](const Json& v) { return v.is_string(); });
      if (spec.all_strings) {
        for (const auto& v : *e) spec.sorted_strings.push_back(v.get<std::string>());
        std::sort(spec.sorted_strings.begin(), spec.sorted_strings.end());
      }
      prog_.enums.push_back(std::move(spec));
      emit(Op::Enum, "enum", static_cast<uint32_t>(prog_.enums.size() - 1));
    }
    if (d6) {
      if (const Json* c = get("const")) {
        prog_.values.push_back(*c);
        emit(Op::Const, "const", static_cast<uint32_t>(prog_.values.size() - 1));
      }
    }
    auto number_kw = [&](const char* kw) -> const Json* {
      const Json* v = get(kw);
      if (v && !v->is_number()) {
        fail(kloc(kw), "expected a number, found " + type_label(*v));
        return nullptr;
      }
      return v;
    };
    auto bool_kw = [&](const char* kw) -> bool {
      const Json* v = get(kw);
      if (v && !v->is_boolean()) {
        fail(kloc(kw), "expected a boolean, found " + type_label(*v));
        return false;
      }
      return v && v->get<bool>();
    };
    if (const Json* v = number_kw("minimum")) {
      bool excl = !d6 && bool_kw("exclusiveMinimum");
      emit(excl ? Op::ExclusiveMinimum : Op::Minimum, excl ? "exclusiveMinimum" : "minimum", 0, 0, 0, number_value(*v));
    }
    if (const Json* v = number_kw("maximum")) {
      bool excl = !d6 && bool_kw("exclusiveMaximum");
      emit(excl ? Op::ExclusiveMaximum : Op::Maximum, excl ? "exclusiveMaximum" : "maximum", 0, 0, 0, number_value(*v));
    }
    if (!d6) {
      bool_kw("exclusiveMinimum");
      bool_kw("exclusiveMaximum");
    } else {
      if (const Json* v = number_kw("exclusiveMinimum")) emit(Op::ExclusiveMinimum, "exclusiveMinimum", 0, 0, 0, number_value(*v));
      if (const Json* v = number_kw("exclusiveMaximum")) emit(Op::ExclusiveMaximum, "exclusiveMaximum", 0, 0, 0, number_value(*v));
    }
    if (const Json* v = number_kw("multipleOf")) {
      if (number_value(*v) <= 0) {
        fail(kloc("multipleOf"), "expected a number greater than 0, found " + v->dump());
        return finish();
      }
      emit(Op::MultipleOf, "multipleOf", 0, v->is_number_float() ? 0 : 1, 0, number_value(*v));
    }
    if (error_) return finish();
    auto count_kw = [&](const char* kw, Op op) {
      const Json* v = get(kw);
      if (!v) return;
      auto n = count_value(*v);
      if (!n) {
        fail(kloc(kw), "expected a non-negative integer, found " + base::dump_compact(*v).substr(0, 100));
        return;
      }
      emit(op, kw, static_cast<uint32_t>(std::min<uint64_t>(*n, UINT32_MAX - 1)), 0, 0, static_cast<long double>(*n));
    };
    count_kw("minLength", Op::MinLength);
    count_kw("maxLength", Op::MaxLength);
    count_kw("minItems", Op::MinItems);
    count_kw("maxItems", Op::MaxItems);
    count_kw("minProperties", Op::MinProperties);
    count_kw("maxProperties", Op::MaxProperties);
    if (error_) return finish();
    if (const Json* p = get("pattern")) {
      if (!p->is_string()) {
        fail(kloc("pattern"), "expected a string, found " + type_label(*p));
        return finish();
      }
      uint32_t r = regex(p->get<std::string>(), kloc("pattern"));
      if (error_) return finish();
      emit(Op::Pattern, "pattern", r);
    }
    if (bool_kw("uniqueItems")) emit(Op::UniqueItems, "uniqueItems");
    if (const Json* r = get("required")) {
      if (!r->is_array() || !std::all_of(r->begin(), r->end(), [](const Json& v) { return v.is_string(); })) {
        fail(kloc("required"), "expected an array of strings, found " + base::dump_compact(*r).substr(0, 100));
        return finish();
      }
      std::vector<std::string> names;
      for (const auto& v : *r) names.push_back(v.get<std::string>());
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      if (!names.empty()) {
        prog_.string_lists.push_back(std::move(names));
        emit(Op::Required, "required", static_cast<uint32_t>(prog_.string_lists.size() - 1));
      }
    }
    if (d19) {
      if (const Json* dr = get("dependentRequired")) {
        DependentRequiredSpec spec;
        bool ok = dr->is_object();
        if (ok) {
          for (const auto& [k, v] : dr->items()) {
            if (!v.is_array() || !std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_string(); })) {
              ok = false;
              break;
            }
            spec.entries.emplace_back(k, v.get<std::vector<std::string>>());
          }
        }
        if (!ok) {
          fail(kloc("dependentRequired"), "expected an object of string arrays");
          return finish();
        }
        prog_.dependent_required.push_back(std::move(spec));
        emit(Op::DependentRequired, "dependentRequired", static_cast<uint32_t>(prog_.dependent_required.size() - 1));
      }
    }
    if (error_) return finish();
  }

  if (app) {
    // Arrays.
    if (d20) {
      uint32_t prefix = 0;
      if (get("prefixItems")) {
        auto nodes = schema_array("prefixItems", false);
        if (!nodes) return finish();
        prefix = static_cast<uint32_t>(nodes->size());
        emit(Op::PrefixItems, "prefixItems", list(*nodes), prefix);
      }
      if (const Json* it = get("items")) {
        uint32_t n = schema_child(*it, "items");
        if (error_) return finish();
        emit(Op::ItemsFrom, "items", n, prefix);
      }
    } else if (const Json* it = get("items")) {
      if (it->is_array()) {
        auto nodes = schema_array("items", false);
        if (!nodes) return finish();
        emit(Op::PrefixItems, "items", list(*nodes), static_cast<uint32_t>(nodes->size()));
        if (const Json* add = get("additionalItems")) {
          uint32_t n = schema_child(*add, "additionalItems");
          if (error_) return finish();
          emit(Op::ItemsFrom, "additionalItems", n, static_cast<uint32_t>(nodes->size()));
        }
      } else {
        uint32_t n = schema_child(*it, "items");
        if (error_) return finish();
        emit(Op::ItemsFrom, "items", n, 0);
      }
    }
    if (d6) {
      if (const Json* c = get("contains")) {
        uint32_t n = schema_child(*c, "contains");
        if (error_) return finish();
        uint32_t min = 1, max = NONE;
        if (d19 && val) {
          for (const char* kw : {"minContains", "maxContains"}) {
            if (const Json* v = get(kw)) {
              auto cnt = count_value(*v);
              if (!cnt) {
                fail(kloc(kw), "expected a non-negative integer, found " + base::dump_compact(*v).substr(0, 100));
                return finish();
              }
              uint32_t clipped = static_cast<uint32_t>(std::min<uint64_t>(*cnt, UINT32_MAX - 1));
              (kw[1] == 'i' ? min : max) = clipped;
            }
          }
        }
        auto& in = emit(Op::Contains, "contains", n, min, max);
        in.marks_all = d20;
      }
    }
    // Objects.
    const Json* props = get("properties");
    const Json* pats = get("patternProperties");
    const Json* add = get("additionalProperties");
    if (props || pats || add) {
      MembersSpec spec;
      if (props) {
        if (!props->is_object()) {
          fail(kloc("properties"), "expected an object of schemas, found " + type_label(*props));
          return finish();
        }
        for (const auto& [name, sub] : props->items()) {
          spec.properties.emplace_back(name, child(sub, info, "/properties/" + pointer_token(name)));
          if (error_) return finish();
        }
      }
      if (pats) {
        if (!pats->is_object()) {
          fail(kloc("patternProperties"), "expected an object of schemas, found " + type_label(*pats));
          return finish();
        }
        for (const auto& [pattern, sub] : pats->items()) {
          std::string ploc = kloc("patternProperties") + "/" + pointer_token(pattern);
          uint32_t r = regex(pattern, ploc);
          if (error_) return finish();
          spec.patterns.emplace_back(r, child(sub, info, "/patternProperties/" + pointer_token(pattern)));
          if (error_) return finish();
        }
      }
      if (add) {
        spec.additional = schema_child(*add, "additionalProperties");
        spec.additional_loc = location(kloc("additionalProperties"));
        if (error_) return finish();
      }
      prog_.members.push_back(std::move(spec));
      emit(Op::Members, props ? "properties" : pats ? "patternProperties" : "additionalProperties",
           static_cast<uint32_t>(prog_.members.size() - 1));
    }
    if (d6) {
      if (const Json* pn = get("propertyNames")) {
        uint32_t n = schema_child(*pn, "propertyNames");
        if (error_) return finish();
        emit(Op::PropertyNames, "propertyNames", n);
      }
    }
    const char* dep_kw = d19 ? "dependentSchemas" : "dependencies";
    if (const Json* deps = get(dep_kw)) {
      if (!deps->is_object()) {
        fail(kloc(dep_kw), "expected an object, found " + type_label(*deps));
        return finish();
      }
      DependentSchemasSpec schemas;
      DependentRequiredSpec required;
      for (const auto& [name, v] : deps->items()) {
        if (!d19 && v.is_array()) {
          if (!std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_string(); })) {
            fail(kloc(dep_kw) + "/" + pointer_token(name), "expected an array of strings");
            return finish();
          }
          required.entries.emplace_back(name, v.get<std::vector<std::string>>());
        } else {
          schemas.entries.emplace_back(name, child(v, info, "/" + std::string(dep_kw) + "/" + pointer_token(name)));
          if (error_) return finish();
        }
      }
      if (!required.entries.empty()) {
        prog_.dependent_required.push_back(std::move(required));
        emit(Op::DependentRequired, dep_kw, static_cast<uint32_t>(prog_.dependent_required.size() - 1));
      }
      if (!schemas.entries.empty()) {
        prog_.dependent_schemas.push_back(std::move(schemas));
        emit(Op::DependentSchemas, dep_kw, static_cast<uint32_t>(prog_.dependent_schemas.size() - 1));
      }
    }
    // In-place applicators.
    for (auto [kw, op] : {std::pair{"allOf", Op::AllOf}, std::pair{"anyOf", Op::AnyOf}, std::pair{"oneOf", Op::OneOf}}) {
      if (!get(kw)) continue;
      auto nodes = schema_array(kw, true);
      if (!nodes) return finish();
      emit(op, kw, list(*nodes), static_cast<uint32_t>(nodes->size()));
    }
    if (const Json* n = get("not")) {
      uint32_t c = schema_child(*n, "not");
      if (error_) return finish();
      emit(Op::Not, "not", c);
    }
    if (d7) {
      if (const Json* i = get("if")) {
        uint32_t ifn = schema_child(*i, "if");
        uint32_t thenn = NONE, elsen = NONE;
        if (const Json* t = get("then")) thenn = schema_child(*t, "then");
        if (const Json* e = get("else")) elsen = schema_child(*e, "else");
        if (error_) return finish();
        // Kept even without "then"/"else": a passing "if" still marks what it evaluated.
        emit(Op::IfThenElse, "if", ifn, thenn, elsen);
      } else {
        // Still checked, so that a broken "then" is reported even without "if".
        if (const Json* t = get("then")) schema_child(*t, "then");
        if (const Json* e = get("else")) schema_child(*e, "else");
      }
    }
    // Last, because they read what every other keyword here evaluated.
    if (d19 && (d == Draft::Draft2019_09 || (info.vocab & V_UNEVALUATED))) {
      if (const Json* u = get("unevaluatedItems")) {
        uint32_t c = schema_child(*u, "unevaluatedItems");
        if (error_) return finish();
        emit(Op::UnevaluatedItems, "unevaluatedItems", c);
        node.collects = true;
      }
      if (const Json* u = get("unevaluatedProperties")) {
        uint32_t c = schema_child(*u, "unevaluatedProperties");
        if (error_) return finish();
        emit(Op::UnevaluatedProperties, "unevaluatedProperties", c);
        node.collects = true;
      }
    }
  }
  // Definitions are compiled only when referenced, but must still be schemas.
  for (const char* kw : {"$defs", "definitions"}) {
    if (std::string_view(kw) == "$defs" && !d19) continue;
    if (const Json* defs = get(kw); defs && !defs->is_object()) {
      fail(kloc(kw), "expected an object of schemas, found " + type_label(*defs));
    }
  }
  if (const Json* f = get("format"); f && !f->is_string()) {
    fail(kloc("format"), "expected a string, found " + type_label(*f));
  }
  finish();
}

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
        if (auto it = dyn_names_.find(""); it != dyn_names_.end()) anchors.emplace_back(it->second, res.root);
      }
      for (const auto& [name, s] : res.dynamic_anchors) {
        if (auto it = dyn_names_.find(name); it != dyn_names_.end()) anchors.emplace_back(it->second, s);
      }
      for (const auto& [name, s] : anchors) {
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
    if (prog_.resources.size() < resources_.size()) prog_.resources.resize(resources_.size());
    if (seen.size() < resources_.size()) seen.resize(resources_.size());
  }
}

// A cycle of references that never descends into the instance would recurse
// forever on any instance that reaches it, so it is refused here.
void Compiler::check_cycles() {
  const std::size_t n = prog_.nodes.size();
  std::vector<std::vector<uint32_t>> dynamic_candidates(dyn_names_.size());
  for (const auto& r : prog_.resources)
    for (const auto& [name, node] : r.dynamic_anchors) dynamic_candidates[name].push_back(node);
  auto edges = [&](uint32_t id, std::vector<uint32_t>& out) {
    out.clear();
    const Node& node = prog_.nodes[id];
    for (uint32_t i = node.begin; i < node.end; ++i) {
      const Instr& in = prog_.code[i];
      switch (in.op) {
        case Op::Ref:
        case Op::Not:
          out.push_back(in.a);
          break;
        case Op::DynamicRef:
          out.push_back(in.a);
          out.insert(out.end(), dynamic_candidates[in.b].begin(), dynamic_candidates[in.b].end());
          break;
        case Op::AllOf:
        case Op::AnyOf:
        case Op::OneOf:
          out.insert(out.end(), prog_.lists.begin() + in.a, prog_.lists.begin() + in.a + in.b);
          break;
        case Op::IfThenElse:
          for (uint32_t c : {in.a, in.b, in.c})
            if (c != NONE) out.push_back(c);
          break;
        case Op::DependentSchemas:
          for (const auto& [name, sub] : prog_.dependent_schemas[in.a].entries) out.push_back(sub);
          break;
        default:
          break;
      }
    }
  };
  enum : uint8_t { WHITE, GREY, BLACK };
  std::vector<uint8_t> color(n, WHITE);
  struct Frame {
    uint32_t node;
    std::vector<uint32_t> next;
    std::size_t at;
  };
  for (uint32_t start = 0; start < n; ++start) {
    if (color[start] != WHITE) continue;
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
  return std::move(prog_);
}

}  // namespace
}  // namespace detail

base::Result<Validator> Validator::compile(const Json& schema) { return compile(schema, Registry{}, Draft::Draft2020_12); }

base::Result<Validator> Validator::compile(const Json& schema, const Registry& documents) {
  return compile(schema, documents, Draft::Draft2020_12);
}

base::Result<Validator> Validator::compile(const Json& schema, const Registry& documents, Draft default_draft) {
  try {
    detail::Compiler compiler(documents, default_draft);
    auto program = compiler.run(schema);
    if (!program) return base::fail(program.error());
    return Validator(std::make_shared<const detail::Program>(std::move(*program)));
  } catch (const std::exception& e) {
    return base::fail(std::string("schema compilation failed unexpectedly: ") + e.what());
  }
}

Draft Validator::draft() const { return program_->draft; }

}  // namespace torvel::schema
