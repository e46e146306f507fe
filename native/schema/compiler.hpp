// The schema compiler, shared by the files that build it: indexing and
// reference resolution in compiler.cpp, one compile function per keyword
// family in the keywords_*.cpp files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "schema/program.hpp"
#include "schema/validator.hpp"

namespace torvel::schema::detail {

enum Vocab : uint32_t {
  V_APPLICATOR = 1,
  V_VALIDATION = 2,
  V_UNEVALUATED = 4,
  V_ALL = 0xff,
};

inline bool at_least(Draft d, Draft min) { return static_cast<int>(d) >= static_cast<int>(min); }

// The escaped token alone, without its leading "/".
std::string pointer_token(std::string_view t);
// How a wrong keyword value is named in an error: its type, or the number itself.
std::string type_label(const base::Json& v);
// A count keyword: a non-negative integer, an integral float allowed.
std::optional<uint64_t> count_value(const base::Json& v);

struct SchemaInfo {
  std::string base;
  uint32_t resource = 0;
  Draft draft = Draft::Draft2020_12;
  uint32_t vocab = V_ALL;
  std::string location;
};

struct ResourceInfo {
  std::string uri;
  const base::Json* root = nullptr;
  std::vector<std::pair<std::string, const base::Json*>> dynamic_anchors;
  bool recursive_anchor = false;
};

// One schema object while its keywords are compiled. Its instructions are
// gathered here and appended to the program only when it is done, because its
// subschemas are compiled (and appended) in the meantime.
struct NodeDraft {
  NodeDraft(const base::Json& s, const SchemaInfo& i) : schema(s), info(i), draft(i.draft) {}

  const base::Json* get(const char* keyword) const {
    auto it = schema.find(keyword);
    return it == schema.end() ? nullptr : &*it;
  }
  std::string keyword_location(std::string_view keyword) const {
    return info.location + "/" + pointer_token(keyword);
  }
  bool since(Draft d) const { return at_least(draft, d); }
  bool has_vocab(Vocab v) const { return (info.vocab & v) != 0; }

  const base::Json& schema;
  const SchemaInfo& info;
  Draft draft;
  Node node;
  std::vector<Instr> code;
};

class Compiler {
 public:
  Compiler(const Registry& registry, Draft default_draft) : registry_(registry), default_draft_(default_draft) {}

  base::Result<Program> run(const base::Json& root);

 private:
  // Indexing.
  bool index_document(const base::Json& doc, const std::string& uri, Draft inherited);
  bool dialect_of(const base::Json& schema_uri_value, const std::string& base, std::string_view where, Draft& draft,
                  uint32_t& vocab, int chain);
  bool scan(const base::Json& s, SchemaInfo info, bool doc_root, std::size_t depth);
  const base::Json* document(const std::string& uri, Draft inherited);

  // Compiling a node: compile_node runs the keyword families in order; each
  // returns false when the rest of the schema's keywords are not to be read.
  void compile_node(uint32_t id, const base::Json& s, const SchemaInfo& info);
  bool compile_ref(NodeDraft& n);
  bool compile_recursive_ref(NodeDraft& n);
  bool compile_dynamic_ref(NodeDraft& n);
  bool compile_type(NodeDraft& n);
  bool compile_enum_and_const(NodeDraft& n);
  bool compile_numeric_bounds(NodeDraft& n);
  bool compile_size_limits(NodeDraft& n);
  bool compile_pattern(NodeDraft& n);
  bool compile_unique_items(NodeDraft& n);
  bool compile_required(NodeDraft& n);
  bool compile_dependent_required(NodeDraft& n);
  bool compile_items(NodeDraft& n);
  bool compile_contains(NodeDraft& n);
  bool compile_members(NodeDraft& n);
  bool compile_property_names(NodeDraft& n);
  bool compile_dependencies(NodeDraft& n);
  bool compile_combinators(NodeDraft& n);
  bool compile_conditional(NodeDraft& n);
  bool compile_unevaluated(NodeDraft& n);
  bool check_definitions_and_format(NodeDraft& n);

  void fold_required_into_members(NodeDraft& n);

  // Helpers for the keyword families.
  Instr& emit(NodeDraft& n, std::string_view keyword, Instr in);
  uint32_t schema_child(NodeDraft& n, const base::Json& sub, std::string_view keyword);
  std::optional<std::vector<uint32_t>> schema_array(NodeDraft& n, const char* keyword, bool nonempty);
  // Each of these reads one keyword; absent or broken gives nothing, and a
  // broken value has been reported.
  std::optional<uint32_t> subschema_keyword(NodeDraft& n, const char* keyword);
  std::optional<uint32_t> count_keyword(NodeDraft& n, const char* keyword);
  const base::Json* string_keyword(NodeDraft& n, const char* keyword);
  const base::Json* number_keyword(NodeDraft& n, const char* keyword);
  bool bool_keyword(NodeDraft& n, const char* keyword);

  uint32_t node_for(const base::Json* s, const SchemaInfo& info, bool now);
  uint32_t child(const base::Json& s, const SchemaInfo& parent, std::string_view suffix);
  std::optional<std::pair<const base::Json*, SchemaInfo>> resolve(const std::string& ref, const SchemaInfo& from,
                                                                  const std::string& loc);
  uint32_t dynamic_name(const std::string& name);
  uint32_t location(std::string loc);
  uint32_t regex(const std::string& pattern, const std::string& loc);
  uint32_t list(const std::vector<uint32_t>& nodes);
  void compile_dynamic_anchors();
  void check_cycles();
  void link_nodes();

  void fail(const std::string& loc, const std::string& what) {
    if (!error_) error_ = base::Error::message("invalid schema at " + (loc.empty() ? std::string("<root>") : loc) + ": " + what);
  }
  void fail_plain(std::string what) {
    if (!error_) error_ = base::Error::message(std::move(what));
  }

  const Registry& registry_;
  Draft default_draft_;
  Program prog_;
  std::unordered_map<const base::Json*, SchemaInfo> infos_;
  std::vector<ResourceInfo> resources_;
  std::unordered_map<std::string, const base::Json*> by_uri_;
  std::unordered_set<std::string> indexed_docs_;
  std::unordered_map<const base::Json*, uint32_t> node_of_;
  std::vector<std::tuple<uint32_t, const base::Json*, SchemaInfo>> pending_;
  std::unordered_map<std::string, uint32_t> regex_cache_;
  std::unordered_map<std::string, uint32_t> dyn_names_;
  std::optional<base::Error> error_;
};

}  // namespace torvel::schema::detail
