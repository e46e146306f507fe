// Running a compiled program over an instance.
#include <algorithm>
#include <cmath>

#include "schema/program.hpp"
#include "schema/validator.hpp"

namespace torvel::schema {

using base::Json;

namespace detail {
namespace {

// A hostile schema can make evaluation exponential or cyclic without ever
// descending into the instance; these bounds turn that into a failed result.
// A level costs under 1 KiB of stack, so MAX_DEPTH fits a 512 KiB thread stack.
constexpr uint64_t MAX_STEPS = 20'000'000;
// Counts nested node evaluations rather than instance depth, so a schema that refers to itself on
// the same value stops here even though the instance never gets deeper.
constexpr uint32_t MAX_DEPTH = 300;
// Byte budget for a value quoted in a message; longer dumps are cut to this many bytes and given a
// trailing "...".
constexpr std::size_t MAX_VALUE_TEXT = 80;

// Which members or items of one instance value some keyword has evaluated,
// as unevaluatedProperties/unevaluatedItems need to know.
struct Evaluated {
  // One byte per member or item, indexed by its position in iteration order rather than by key;
  // grown lazily to the value's size.
  std::vector<uint8_t> marks;
  // Set when every member or item counts as evaluated; once set, the marks are ignored and may be
  // cleared.
  bool all = false;

  // The caller passes n as the size of the instance value so the vector is sized once for all
  // later marks; i must be below n.
  void mark(std::size_t i, std::size_t n) {
    if (all) return;
    if (marks.size() < n) marks.resize(n, 0);
    marks[i] = 1;
  }
  // Marks positions 0 to end-1, clamped to n; for example end 3 with n 2 marks only positions 0
  // and 1.
  void mark_range(std::size_t end, std::size_t n) {
    if (all || end == 0) return;
    if (marks.size() < n) marks.resize(n, 0);
    std::fill(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(std::min(end, n)), 1);
  }
  // Positions past the end of marks were never marked, so they read as unevaluated.
  bool has(std::size_t i) const { return all || (i < marks.size() && marks[i]); }
  // Unions another set into this one, so keywords applied to the same value add up what they
  // evaluated; an "all" on either side makes the result "all".
  void merge(const Evaluated& o) {
    if (all) return;
    if (o.all) {
      all = true;
      marks.clear();
      return;
    }
    if (marks.size() < o.marks.size()) marks.resize(o.marks.size(), 0);
    for (std::size_t i = 0; i < o.marks.size(); ++i) marks[i] |= o.marks[i];
  }
};

// The type bits of a value by its storage kind; a float is "integer" too
// when it has no fraction, which is settled only when a schema asks.
constexpr uint8_t STORED_TYPE_BITS[] = {
    T_NULL,                 // null
    T_OBJECT,               // object
    T_ARRAY,                // array
    T_STRING,               // string
    T_BOOLEAN,              // boolean
    T_NUMBER | T_INTEGER,   // number_integer
    T_NUMBER | T_INTEGER,   // number_unsigned
    T_NUMBER,               // number_float
    0,                      // binary
    0,                      // discarded
};
// The table above is indexed by the library's value_t, so this pins the enum layout it assumes.
static_assert(static_cast<uint8_t>(Json::value_t::number_float) == 7 &&
              static_cast<uint8_t>(Json::value_t::discarded) == 9);

// NaN and infinities are never integers; 3.0 is, 3.5 is not.
bool integral_float(const Json& v) {
  double d = *v.get_ptr<const double*>();
  return std::isfinite(d) && std::floor(d) == d;
}

// Integer and unsigned storage satisfy both "number" and "integer" straight from the table; a
// float satisfies "integer" only through the fraction test, e.g. 4.0 against mask T_INTEGER passes
// while 4.5 does not.
bool has_type(const Json& v, uint32_t mask) {
  uint8_t bits = STORED_TYPE_BITS[static_cast<uint8_t>(v.type())];
  if (bits & mask) return true;
  return bits == T_NUMBER && (mask & T_INTEGER) && integral_float(v);
}

// Callers must have checked that v is a number; anything not stored as an integer is read as a
// double.
long double number_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer: return static_cast<long double>(*v.get_ptr<const int64_t*>());
    case Json::value_t::number_unsigned: return static_cast<long double>(*v.get_ptr<const uint64_t*>());
    default: return static_cast<long double>(*v.get_ptr<const double*>());
  }
}

// These accessors assume the caller has already checked the type.
const std::string& string_of(const Json& v) { return *v.get_ptr<const std::string*>(); }
const Json::object_t& object_of(const Json& v) { return *v.get_ptr<const Json::object_t*>(); }
const Json::array_t& array_of(const Json& v) { return *v.get_ptr<const Json::array_t*>(); }

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx); "é" is stored as two bytes
// and counts as 1.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Quotes a value in compact JSON for messages. A cut at byte 80 that lands inside a multi-byte
// UTF-8 sequence is moved back to its lead byte so the text stays well formed.
std::string describe(const Json& v) {
  std::string text = base::dump_compact(v);
  if (text.size() > MAX_VALUE_TEXT) {
    std::size_t cut = MAX_VALUE_TEXT;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return text;
}

// Integral limits within the int64 range print without a fraction, so 5.0 becomes "5"; others go
// through a double, so 0.5 prints as a JSON number.
std::string number_text(long double x) {
  if (std::floor(x) == x && std::fabs(x) < 9.2e18L) return std::to_string(static_cast<int64_t>(x));
  return Json(static_cast<double>(x)).dump();
}

// Turns a type mask into message text, such as 'type "string"' or 'any of the types "null",
// "string"', following the order of the table below.
std::string type_names(uint32_t mask) {
  static const std::pair<uint8_t, const char*> names[] = {{T_NULL, "null"},     {T_BOOLEAN, "boolean"},
                                                           {T_OBJECT, "object"}, {T_ARRAY, "array"},
                                                           {T_NUMBER, "number"}, {T_STRING, "string"},
                                                           {T_INTEGER, "integer"}};
  // "number" already covers integers, so naming both would be redundant.
  if (mask & T_NUMBER) mask &= ~T_INTEGER;
  std::string out;
  int count = 0;
  for (auto [bit, name] : names) {
    if (!(mask & bit)) continue;
    if (count++) out += ", ";
    out += '"';
    out += name;
    out += '"';
  }
  return (count > 1 ? "any of the types " : "type ") + out;
}

// With an integral divisor and an integer instance, fmod gives an exact remainder, e.g. 10 and 3
// leave 1. Otherwise the quotient is tested for nearness to a whole number: 0.3 / 0.1 gives
// 2.9999999999999996, which lies within 1e-12 times 3 of 3 and so counts as a multiple.
bool is_multiple(const Json& inst, long double divisor, bool integral_divisor) {
  if (integral_divisor && (inst.is_number_integer() || inst.is_number_unsigned())) {
    return std::fmod(number_of(inst), divisor) == 0;
  }
  double q = static_cast<double>(number_of(inst)) / static_cast<double>(divisor);
  // The quotient overflows for a huge instance; fmod is exact there.
  if (!std::isfinite(q)) return std::fmod(number_of(inst), divisor) == 0;
  // Decimal divisors such as 0.0001 are inexact in binary; allow for that.
  return std::fabs(q - std::round(q)) <= 1e-12 * std::max(1.0, std::fabs(q));
}

// Up to 16 items, pairwise comparison is cheapest. Beyond that, pointers are sorted by the
// library's ordering so equal values sit next to each other, and only neighbours are compared.
bool all_unique(const Json& arr) {
  const std::size_t n = arr.size();
  if (n < 2) return true;
  if (n <= 16) {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        if (arr[i] == arr[j]) return false;
    return true;
  }
  std::vector<const Json*> items;
  items.reserve(n);
  for (const auto& v : arr) items.push_back(&v);
  std::sort(items.begin(), items.end(), [](const Json* a, const Json* b) { return *a < *b; });
  for (std::size_t i = 1; i < n; ++i)
    if (*items[i - 1] == *items[i]) return false;
  return true;
}

// key points at a member name owned by the instance or the program, and is only used while its
// entry is on the path.
struct PathEntry {
  const std::string* key;  // null for an array index
  std::size_t index;
};

// Holds the state of one run: where errors go, the instance path for messages, the stack of
// entered resources and the step and depth budgets. A null out_ means only validity is wanted, and
// the first failure ends each loop.
class Evaluation {
 public:
  Evaluation(const Program& p, std::vector<ValidationError>* out) : p_(p), out_(out) {}

  // ev receives what this node evaluated on inst, or is null when no enclosing schema reads that.
  bool node(uint32_t id, const Json& inst, Evaluated* ev);
  bool aborted() const { return aborted_; }

 private:
  bool scoped_node(const Node& n, const Json& inst, Evaluated* ev);
  bool instr(const Instr& in, const Json& inst, Evaluated* ev);
  bool instr_full(const Instr& in, const Json& inst, Evaluated* ev);
  // Runs a subschema whose failure is not itself an error (branches of anyOf and oneOf, contains,
  // not, if). Errors are switched off for the call and restored afterwards, which also lets the
  // inner loops stop at their first failure.
  bool quiet(uint32_t id, const Json& inst, Evaluated* ev) {
    auto* saved = out_;
    out_ = nullptr;
    bool ok = node(id, inst, ev);
    out_ = saved;
    return ok;
  }
  // Evaluates a member or item of the current value. The path entry is pushed only when errors are
  // collected, since only messages read it. Evaluated marks are per value, so the child never
  // shares the parent's.
  bool child(uint32_t id, const Json& value, const std::string* key, std::size_t index) {
    if (!out_) return node(id, value, nullptr);
    path_.push_back({key, index});
    bool ok = node(id, value, nullptr);
    path_.pop_back();
    return ok;
  }
  // The message is built only when errors are being collected.
  template <class MakeMessage>
  bool fail_with(uint32_t loc, MakeMessage&& make) {
    // The pointer to the current instance location is captured at the time of the failure.
    if (out_) out_->push_back(ValidationError{pointer(), p_.locations[loc], make()});
    return false;
  }
  bool fail(uint32_t loc, std::string message) {
    if (out_) out_->push_back(ValidationError{pointer(), p_.locations[loc], std::move(message)});
    return false;
  }
  // Reports an error at a member that is not itself on the path, such as a property name that
  // failed a pattern.
  bool fail_at(const std::string* key, std::size_t index, uint32_t loc, std::string message) {
    if (!out_) return false;
    path_.push_back({key, index});
    fail(loc, std::move(message));
    path_.pop_back();
    return false;
  }
  // Builds a JSON Pointer from the path: keys are added through base::append_pointer_token and
  // array indices as "/n"; the root is the empty string.
  std::string pointer() const {
    std::string s;
    for (const auto& e : path_) {
      if (e.key) {
        base::append_pointer_token(s, *e.key);
      } else {
        s.push_back('/');
        s += std::to_string(e.index);
      }
    }
    return s;
  }
  // Scans the entered resources from the first one entered and takes the first that declares a
  // dynamic anchor with this name; with none, the statically resolved target is used.
  uint32_t dynamic_target(uint32_t fallback, uint32_t name) const {
    for (uint32_t r : scope_) {
      for (const auto& [n, node] : p_.resources[r].dynamic_anchors)
        if (n == name) return node;
    }
    return fallback;
  }
  bool members(const Instr& in, const Json& inst, Evaluated* ev);
  bool members_valid(const MembersSpec& spec, const Json& inst, Evaluated* ev);
  bool unevaluated(const Instr& in, const Json& inst, Evaluated* ev);

  const Program& p_;
  // Not owned; the caller keeps the vector alive for the whole run.
  std::vector<ValidationError>* out_;
  std::vector<PathEntry> path_;
  std::vector<uint32_t> scope_;
  // Counts every node entered during the whole run, including quiet branches, so both validity
  // checks and error reports share the same budget.
  uint64_t steps_ = 0;
  uint32_t depth_ = 0;
  bool aborted_ = false;
};

// Limits are checked before anything else, and once aborted every later call fails at once, which
// unwinds the whole evaluation quickly.
bool Evaluation::node(uint32_t id, const Json& inst, Evaluated* ev) {
  if (aborted_) return false;
  if (++steps_ > MAX_STEPS || depth_ >= MAX_DEPTH) {
    aborted_ = true;
    return false;
  }
  const Node* np = &p_.nodes[id];
  // An alias node shares another node's code, so the real node is followed once.
  if (np->alias != NONE) np = &p_.nodes[np->alias];
  const Node& n = *np;
  // Scoped nodes take a slower path that maintains the resource stack and gathers evaluated marks.
  if (n.scoped) [[unlikely]]
    return scoped_node(n, inst, ev);
  ++depth_;
  bool ok = true;
  for (const Instr *in = p_.code.data() + n.begin, *end = p_.code.data() + n.end; in != end; ++in) {
    if (!instr(*in, inst, ev)) [[unlikely]] {
      ok = false;
      // Validity-only runs stop at the first failing keyword; error runs keep going to report
      // every failure unless the limits were hit.
      if (!out_ || aborted_) break;
    }
  }
  --depth_;
  return ok;
}

// A node that gathers what its keywords evaluated, or a program whose
// dynamic references need the scope of resources entered so far.
bool Evaluation::scoped_node(const Node& n, const Json& inst, Evaluated* ev) {
  bool pushed = false;
  // A resource is pushed only if it differs from the innermost one, so nested nodes of one
  // resource do not pile up duplicate entries; pushed records whether to pop it.
  if (p_.uses_dynamic_scope && (scope_.empty() || scope_.back() != n.resource)) {
    scope_.push_back(n.resource);
    pushed = true;
  }
  ++depth_;
  Evaluated local;
  // A node that collects gathers its keywords' marks locally. Otherwise it writes straight into
  // the caller's set, or skips marking when ev is null.
  Evaluated* target = n.collects ? &local : ev;
  bool ok = true;
  for (uint32_t i = n.begin; i < n.end; ++i) {
    if (!instr(p_.code[i], inst, target)) {
      ok = false;
      if (!out_ || aborted_) break;
    }
  }
  --depth_;
  if (pushed) scope_.pop_back();
  // What a failing schema evaluated is dropped, so only a valid node adds its marks to the
  // caller's set.
  if (ok && n.collects && ev) ev->merge(local);
  return ok;
}

// Only validity is wanted: members holding an object or an array are
// checked after the flat ones, and after the count of required names, so a
// wrong flat value or a missing name fails before any deep walk.
bool Evaluation::members_valid(const MembersSpec& spec, const Json& inst, Evaluated* ev) {
  // Up to 16 structured values are deferred; the 17th and later ones are checked on the spot.
  constexpr std::size_t MAX_DEFERRED = 16;
  struct Deferred {
    uint32_t node;
    const Json* value;
  };
  Deferred deferred[MAX_DEFERRED];
  std::size_t n_deferred = 0;
  auto check = [&](uint32_t sub, const Json& value) {
    if (value.is_structured() && n_deferred < MAX_DEFERRED) {
      deferred[n_deferred++] = Deferred{sub, &value};
      return true;
    }
    return node(sub, value, nullptr);
  };
  const auto& object = object_of(inst);
  std::size_t ordinal = 0, n = object.size();
  uint32_t required_seen = 0;
  for (auto it = object.begin(); it != object.end(); ++it, ++ordinal) {
    const std::string& key = it->first;
    const Json& value = it->second;
    bool matched = false;
    // required_seen adds 1 for each declared property flagged as required. Object keys are unique,
    // so each name counts once. For example, required ["a","b"] on {"a":1} leaves the count at 1,
    // below 2, and the object fails at the check after the loop.
    if (uint32_t pi = spec.find(key); pi != NONE) {
      matched = true;
      required_seen += spec.required[pi];
      if (!check(spec.properties[pi].second, value)) return false;
    }
    for (const auto& [re, sub] : spec.patterns) {
      MatchResult m = p_.regexes[re]->search(key);
      if (m == MatchResult::NoMatch) continue;
      // A regex that gave up within its limits makes the object invalid.
      if (m == MatchResult::Failed) return false;
      matched = true;
      if (!check(sub, value)) return false;
    }
    if (!matched && spec.additional != NONE) {
      matched = true;
      // A false additionalProperties rejects the member without running a node.
      if (p_.nodes[spec.additional].is_false) return false;
      if (!check(spec.additional, value)) return false;
    }
    if (matched && ev) ev->mark(ordinal, n);
  }
  // All flat members and names are settled before the deferred deep values are walked.
  if (required_seen < spec.required_count) return false;
  for (std::size_t i = 0; i < n_deferred; ++i)
    if (!node(deferred[i].node, *deferred[i].value, nullptr)) return false;
  return true;
}

// With errors being collected, every member is checked and reported. The required names are then
// checked by the Required instruction, which does not skip itself in this mode.
bool Evaluation::members(const Instr& in, const Json& inst, Evaluated* ev) {
  const MembersSpec& spec = p_.members[in.members_index()];
  if (!out_) return members_valid(spec, inst, ev);
  const auto& object = object_of(inst);
  std::size_t ordinal = 0, n = object.size();
  bool ok = true;
  for (auto it = object.begin(); it != object.end(); ++it, ++ordinal) {
    const std::string& key = it->first;
    const Json& value = it->second;
    bool matched = false;
    if (uint32_t pi = spec.find(key); pi != NONE) {
      matched = true;
      // The key is pushed onto the path so errors inside the value point at it.
      if (!child(spec.properties[pi].second, value, &key, 0)) {
        ok = false;
        if (!out_) return false;
      }
    }
    for (const auto& [re, sub] : spec.patterns) {
      MatchResult m = p_.regexes[re]->search(key);
      if (m == MatchResult::NoMatch) continue;
      if (m == MatchResult::Failed) {
        // A match that gave up is reported and skipped; the member is not counted as matched by
        // that pattern.
        ok = fail_at(&key, 0, in.loc, "property name could not be matched against \"" + p_.regex_sources[re] +
                                          "\" within the matching limits");
        if (!out_) return false;
        continue;
      }
      matched = true;
      if (!child(sub, value, &key, 0)) {
        ok = false;
        if (!out_) return false;
      }
    }
    if (!matched && spec.additional != NONE) {
      matched = true;
      if (p_.nodes[spec.additional].is_false) {
        ok = false;
        if (!out_) return false;
        // The error points at the object itself and names the unexpected key in the message.
        fail(spec.additional_loc, "Additional properties are not allowed (" + describe(Json(key)) + " was unexpected)");
      } else if (!child(spec.additional, value, &key, 0)) {
        ok = false;
        if (!out_) return false;
      }
    }
    // A member is evaluated when any of properties, patternProperties or additionalProperties
    // applied to it, even if it failed.
    if (matched && ev) ev->mark(ordinal, n);
  }
  return ok;
}

// Runs after every other keyword of the node, since those keywords fill ev. A non-array (for
// items) or non-object (for properties) passes untouched.
bool Evaluation::unevaluated(const Instr& in, const Json& inst, Evaluated* ev) {
  bool is_items = in.op == Op::UnevaluatedItems;
  if (is_items ? !inst.is_array() : !inst.is_object()) return true;
  // If an earlier keyword already covered every member or item, nothing is left to check.
  if (ev && ev->all) return true;
  std::size_t n = inst.size(), i = 0;
  bool ok = true;
  // A false subschema is handled by collecting the offending keys or items into one message
  // instead of running a node for each.
  bool is_false = p_.nodes[in.subschema()].is_false;
  std::vector<std::string> unexpected;
  for (auto it = inst.begin(); it != inst.end(); ++it, ++i) {
    if (ev && ev->has(i)) continue;
    if (is_false) {
      ok = false;
      if (!out_) return false;
      unexpected.push_back(describe(is_items ? *it : Json(it.key())));
      continue;
    }
    // Items are addressed by index and members by key, both for the path and for iteration order,
    // which matches the positions the marks use.
    bool good = is_items ? child(in.subschema(), *it, nullptr, i) : child(in.subschema(), it.value(), &it.key(), 0);
    if (!good) {
      ok = false;
      if (!out_) return false;
    }
  }
  if (!unexpected.empty()) {
    std::string list;
    // At most 20 offenders are listed; any beyond that become ", ...".
    for (std::size_t k = 0; k < unexpected.size() && k < 20; ++k) list += (k ? ", " : "") + unexpected[k];
    if (unexpected.size() > 20) list += ", ...";
    fail_with(in.loc, [&] { return std::string(is_items ? "Unevaluated items are not allowed (" : "Unevaluated properties are not allowed (") +
                     list + (unexpected.size() == 1 ? " was unexpected)" : " were unexpected)"); });
  }
  // Once checked successfully, every member or item counts as evaluated for any enclosing
  // unevaluated keyword.
  if (ok && ev) {
    ev->all = true;
    ev->marks.clear();
  }
  (void)n;
  return ok;
}

// The keywords a validity check meets most, kept small enough to inline
// into the node loop. Reporting errors, gathering evaluated members and
// everything rarer goes to instr_full, which has the complete semantics.
[[gnu::always_inline]] inline bool Evaluation::instr(const Instr& in, const Json& inst, Evaluated* ev) {
  // The fast path applies only when neither errors nor evaluated marks are wanted; every case it
  // does not settle falls through to instr_full.
  if (out_ || ev) return instr_full(in, inst, ev);
  switch (in.op) {
    case Op::Type:
      return has_type(inst, in.type_mask());
    case Op::Enum: {
      const EnumSpec& e = p_.enums[in.enum_index()];
      // Enums holding only strings use the string look-up; mixed enums are compared in instr_full.
      if (e.all_strings) return inst.is_string() && e.has_string(string_of(inst));
      break;
    }
    case Op::Minimum:
      // Keywords for one type pass any instance of another type, as in all the bound checks below.
      return !inst.is_number() || number_of(inst) >= in.limit();
    case Op::Maximum:
      return !inst.is_number() || number_of(inst) <= in.limit();
    case Op::ExclusiveMinimum:
      return !inst.is_number() || number_of(inst) > in.limit();
    case Op::ExclusiveMaximum:
      return !inst.is_number() || number_of(inst) < in.limit();
    case Op::Const:
      return p_.values[in.value_index()] == inst;
    case Op::MinLength:
      // Bytes are at least as many as characters: too few bytes settles it.
      return !inst.is_string() || (string_of(inst).size() >= in.count() && code_points(string_of(inst)) >= in.count());
    case Op::MaxLength:
      // A string with no more bytes than the limit cannot have more characters, so code points are
      // counted only when the bytes exceed it.
      return !inst.is_string() || string_of(inst).size() <= in.count() || code_points(string_of(inst)) <= in.count();
    case Op::Pattern:
      return !inst.is_string() || p_.regexes[in.regex_index()]->search(string_of(inst)) == MatchResult::Match;
    case Op::MinItems:
      return !inst.is_array() || array_of(inst).size() >= in.count();
    case Op::MaxItems:
      return !inst.is_array() || array_of(inst).size() <= in.count();
    case Op::Required:
      // When the members walk counts the required names, the members instruction decides.
      if (!inst.is_object() || in.required_counted_by_members()) return true;
      break;
    case Op::Members:
      return !inst.is_object() || members_valid(p_.members[in.members_index()], inst, nullptr);
    case Op::ItemsFrom: {
      if (!inst.is_array()) return true;
      // Items before first_item belong to prefixItems, which is compiled as its own instruction.
      const auto& items = array_of(inst);
      for (std::size_t i = in.first_item(); i < items.size(); ++i)
        if (!node(in.subschema(), items[i], nullptr)) return false;
      return true;
    }
    case Op::Ref:
      return node(in.subschema(), inst, nullptr);
    case Op::AnyOf:
      for (uint32_t i = 0; i < in.list_size(); ++i)
        if (node(p_.lists[in.list_first() + i], inst, nullptr)) return true;
      return false;
    default:
      break;
  }
  return instr_full(in, inst, ev);
}

// Each case passes values of other types, reports through fail_with when it fails, and marks ev
// when the keyword evaluates members or items.
[[gnu::noinline]] bool Evaluation::instr_full(const Instr& in, const Json& inst, Evaluated* ev) {
  switch (in.op) {
    case Op::False:
      return fail_with(in.loc, [&] { return "False schema does not allow " + describe(inst); });
    case Op::Type:
      if (has_type(inst, in.type_mask())) [[likely]]
        return true;
      return fail_with(in.loc, [&] { return describe(inst) + " is not of " + type_names(in.type_mask()); });
    case Op::Enum: {
      const EnumSpec& e = p_.enums[in.enum_index()];
      if (e.all_strings) {
        if (inst.is_string() && e.has_string(string_of(inst)))
          return true;
      } else {
        for (const auto& v : e.values)
          if (v == inst) return true;
      }
      return fail_with(in.loc, [&] {
        std::string options;
        for (std::size_t i = 0; i < e.values.size(); ++i) {
          if (i) options += ", ";
          options += describe(e.values[i]);
          // Stops adding options once the list passes 200 bytes, with ", ..." standing for the
          // rest.
          if (options.size() > 200 && i + 1 < e.values.size()) {
            options += ", ...";
            break;
          }
        }
        return describe(inst) + " is not one of [" + options + "]";
      });
    }
    case Op::Const:
      if (p_.values[in.value_index()] == inst) return true;
      return fail_with(in.loc, [&] { return describe(inst) + " does not equal the constant " + describe(p_.values[in.value_index()]); });
    case Op::Minimum:
      if (!inst.is_number() || number_of(inst) >= in.limit()) return true;
      return fail_with(in.loc, [&] { return describe(inst) + " is less than the minimum of " + number_text(in.limit()); });
    case Op::Maximum:
      if (!inst.is_number() || number_of(inst) <= in.limit()) return true;
      return fail_with(in.loc, [&] { return describe(inst) + " is greater than the maximum of " + number_text(in.limit()); });
    case Op::ExclusiveMinimum:
      if (!inst.is_number() || number_of(inst) > in.limit()) return true;
      return fail_with(in.loc, [&] { return describe(inst) + " is less than or equal to the exclusive minimum of " + number_text(in.limit()); });
    case Op::ExclusiveMaximum:
      if (!inst.is_number() || number_of(inst) < in.limit()) return true;
      return fail_with(in.loc, [&] { return describe(inst) + " is greater than or equal to the exclusive maximum of " + number_text(in.limit()); });
    case Op::MultipleOf:
      if (!inst.is_number() || is_multiple(inst, in.divisor(), in.integer_divisor())) return true;
      return fail_with(in.loc, [&] { return describe(inst) + " is not a multiple of " + number_text(in.divisor()); });
    case Op::MinLength:
      if (!inst.is_string()) return true;
      if (string_of(inst).size() >= in.count() && code_points(string_of(inst)) >= in.count())
        return true;
      return fail_with(in.loc, [&] { return describe(inst) + " is shorter than " + std::to_string(in.count()) + " characters"; });
    case Op::MaxLength:
      if (!inst.is_string()) return true;
      if (string_of(inst).size() <= in.count() || code_points(string_of(inst)) <= in.count())
        return true;
      return fail_with(in.loc, [&] { return describe(inst) + " is longer than " + std::to_string(in.count()) + " characters"; });
    case Op::Pattern: {
      if (!inst.is_string()) return true;
      MatchResult m = p_.regexes[in.regex_index()]->search(string_of(inst));
      if (m == MatchResult::Match) return true;
      if (m == MatchResult::Failed)
        return fail_with(in.loc, [&] { return describe(inst) + " could not be matched against \"" + p_.regex_sources[in.regex_index()] +
                                "\" within the matching limits"; });
      return fail_with(in.loc, [&] { return describe(inst) + " does not match \"" + p_.regex_sources[in.regex_index()] + "\""; });
    }
    case Op::MinItems:
      if (!inst.is_array() || inst.size() >= in.count()) return true;
      return fail_with(in.loc, [&] { return describe(inst) + " has fewer than " + std::to_string(in.count()) + " items"; });
    case Op::MaxItems:
      if (!inst.is_array() || inst.size() <= in.count()) return true;
      return fail_with(in.loc, [&] { return describe(inst) + " has more than " + std::to_string(in.count()) + " items"; });
    case Op::UniqueItems:
      if (!inst.is_array() || all_unique(inst)) return true;
      return fail_with(in.loc, [&] { return describe(inst) + " has non-unique elements"; });
    case Op::PrefixItems: {
      if (!inst.is_array()) return true;
      const auto& items = array_of(inst);
      // Only positions present in both the array and the schema list are checked; for a list of 3
      // and an array of 2, items 0 and 1 are checked and marked.
      std::size_t n = std::min<std::size_t>(in.list_size(), items.size());
      bool ok = true;
      for (std::size_t i = 0; i < n; ++i) {
        if (!child(p_.lists[in.list_first() + i], items[i], nullptr, i)) {
          ok = false;
          if (!out_) return false;
        }
      }
      if (ev) ev->mark_range(n, inst.size());
      return ok;
    }
    case Op::ItemsFrom: {
      if (!inst.is_array()) return true;
      const auto& items = array_of(inst);
      bool ok = true;
      for (std::size_t i = in.first_item(); i < items.size(); ++i) {
        if (!child(in.subschema(), items[i], nullptr, i)) {
          ok = false;
          if (!out_) return false;
        }
      }
      // items evaluates every position from first_item on; the array is marked fully evaluated
      // only when at least one such position exists, e.g. first_item 2 with 3 items sets it but
      // with 2 items does not.
      if (ev && inst.size() > in.first_item()) ev->all = true;
      return ok;
    }
    case Op::Contains: {
      if (!inst.is_array()) return true;
      uint32_t matches = 0;
      // Without marks to gather and without maxContains, counting can stop at minContains;
      // otherwise every item must be tried.
      bool early = !ev && in.max_matches() == NONE;
      for (std::size_t i = 0; i < inst.size(); ++i) {
        if (!quiet(in.subschema(), inst[i], nullptr)) continue;
        ++matches;
        // Matching items are marked only when the compiled instruction asks for it.
        if (ev && in.marks_matches()) ev->mark(i, inst.size());
        if (early && matches >= in.min_matches()) return true;
      }
      if (matches >= in.min_matches() && (in.max_matches() == NONE || matches <= in.max_matches())) return true;
      // A count cut short by the limits is not reported as a contains failure.
      if (aborted_) return false;
      // No matches at all gets the plain contains message; a positive count below the minimum gets
      // the "fewer than" message.
      if (matches < in.min_matches() && matches == 0)
        return fail_with(in.loc, [&] { return describe(inst) + " does not contain items matching the \"contains\" schema"; });
      if (matches < in.min_matches())
        return fail_with(in.loc, [&] { return describe(inst) + " contains fewer than " + std::to_string(in.min_matches()) + " matching items"; });
      return fail_with(in.loc, [&] { return describe(inst) + " contains more than " + std::to_string(in.max_matches()) + " matching items"; });
    }
    case Op::MinProperties:
      if (!inst.is_object() || inst.size() >= in.count()) return true;
      return fail_with(in.loc, [&] { return describe(inst) + " has fewer than " + std::to_string(in.count()) + " properties"; });
    case Op::MaxProperties:
      if (!inst.is_object() || inst.size() <= in.count()) return true;
      return fail_with(in.loc, [&] { return describe(inst) + " has more than " + std::to_string(in.count()) + " properties"; });
    case Op::Required: {
      // In validity runs the members walk may already have counted these names; in error runs each
      // missing name is reported separately.
      if (!inst.is_object() || (!out_ && in.required_counted_by_members())) return true;
      bool ok = true;
      for (const auto& name : p_.string_lists[in.names_index()]) {
        if (inst.contains(name)) continue;
        ok = false;
        if (!out_) return false;
        fail_with(in.loc, [&] { return describe(Json(name)) + " is a required property"; });
      }
      return ok;
    }
    case Op::Members:
      return !inst.is_object() || members(in, inst, ev);
    case Op::PropertyNames: {
      if (!inst.is_object()) return true;
      bool ok = true;
      for (auto it = inst.begin(); it != inst.end(); ++it) {
        // Each key is wrapped as a JSON string so the subschema sees it as an instance.
        Json name(it.key());
        if (!child(in.subschema(), name, &it.key(), 0)) {
          ok = false;
          if (!out_) return false;
        }
      }
      return ok;
    }
    case Op::DependentRequired: {
      if (!inst.is_object()) return true;
      bool ok = true;
      for (const auto& [prop, needed] : p_.dependent_required[in.spec_index()].entries) {
        if (!inst.contains(prop)) continue;
        for (const auto& name : needed) {
          if (inst.contains(name)) continue;
          ok = false;
          if (!out_) return false;
          fail_with(in.loc, [&] { return describe(Json(name)) + " is a dependency of " + describe(Json(prop)); });
        }
      }
      return ok;
    }
    case Op::DependentSchemas: {
      if (!inst.is_object()) return true;
      bool ok = true;
      for (const auto& [prop, sub] : p_.dependent_schemas[in.spec_index()].entries) {
        if (!inst.contains(prop)) continue;
        // The dependent schema applies to the whole object, so it shares ev and its marks count
        // for this object.
        if (!node(sub, inst, ev)) {
          ok = false;
          if (!out_) return false;
        }
      }
      return ok;
    }
    case Op::Ref:
      return node(in.subschema(), inst, ev);
    case Op::DynamicRef:
      // The anchor is looked up in the dynamic scope at run time, falling back to the statically
      // resolved target.
      return node(dynamic_target(in.subschema(), in.anchor_name()), inst, ev);
    case Op::AllOf: {
      bool ok = true;
      for (uint32_t i = 0; i < in.list_size(); ++i) {
        // Every branch applies to the same value and writes into the same ev.
        if (!node(p_.lists[in.list_first() + i], inst, ev)) {
          ok = false;
          if (!out_) return false;
        }
      }
      return ok;
    }
    case Op::AnyOf: {
      bool any = false;
      for (uint32_t i = 0; i < in.list_size(); ++i) {
        Evaluated branch;
        // When marks are wanted, every branch runs, because each valid branch adds what it
        // evaluated; a failing branch's marks are thrown away with its local set.
        if (!quiet(p_.lists[in.list_first() + i], inst, ev ? &branch : nullptr)) continue;
        any = true;
        if (!ev) break;
        ev->merge(branch);
      }
      if (any) return true;
      if (aborted_) return false;
      return fail_with(in.loc, [&] { return describe(inst) + " is not valid under any of the given schemas"; });
    }
    case Op::OneOf: {
      uint32_t valid = 0;
      Evaluated first;
      for (uint32_t i = 0; i < in.list_size(); ++i) {
        Evaluated branch;
        if (!quiet(p_.lists[in.list_first() + i], inst, ev ? &branch : nullptr)) continue;
        // Only the first valid branch's marks are kept; a second valid branch makes the whole
        // keyword fail, so its marks are never needed.
        if (++valid == 1 && ev) first = std::move(branch);
        if (valid > 1) break;
      }
      if (valid == 1) {
        if (ev) ev->merge(first);
        return true;
      }
      if (aborted_) return false;
      // Zero valid branches and more than one valid branch get different messages.
      if (valid == 0) return fail_with(in.loc, [&] { return describe(inst) + " is not valid under any of the given schemas"; });
      return fail_with(in.loc, [&] { return describe(inst) + " is valid under more than one of the given schemas"; });
    }
    case Op::Not:
      // The inner schema failing makes "not" pass, unless that failure came from the limits.
      if (!quiet(in.subschema(), inst, nullptr)) return !aborted_;
      return fail_with(in.loc, [&] { return describe(inst) + " should not be valid under the \"not\" schema"; });
    case Op::IfThenElse: {
      Evaluated cond;
      // The condition is checked quietly, and its marks count only when it holds.
      bool holds = quiet(in.if_schema(), inst, ev ? &cond : nullptr);
      if (aborted_) return false;
      if (holds) {
        if (ev) ev->merge(cond);
        // A missing then or else branch imposes nothing.
        return in.then_schema() == NONE || node(in.then_schema(), inst, ev);
      }
      return in.else_schema() == NONE || node(in.else_schema(), inst, ev);
    }
    case Op::UnevaluatedItems:
    case Op::UnevaluatedProperties:
      return unevaluated(in, inst, ev);
  }
  return true;
}

}  // namespace
}  // namespace detail

// Any exception during evaluation reads as invalid. The aborted test also rejects a run where some
// keyword, such as "not", turned the limit failure into a pass.
bool Validator::is_valid(const Json& instance) const {
  try {
    detail::Evaluation e(*program_, nullptr);
    return e.node(program_->root, instance, nullptr) && !e.aborted();
  } catch (...) {
    return false;
  }
}

// Returns every error found, so an empty vector means the instance is valid. Hitting the limits or
// an exception adds one final error with an empty pointer and location after whatever was already
// collected.
std::vector<ValidationError> Validator::errors(const Json& instance) const {
  std::vector<ValidationError> out;
  try {
    detail::Evaluation e(*program_, &out);
    e.node(program_->root, instance, nullptr);
    if (e.aborted()) {
      out.push_back(ValidationError{"", "", "validation stopped: the schema needs too many steps or too deep a recursion"});
    }
  } catch (const std::exception& ex) {
    out.push_back(ValidationError{"", "", std::string("validation failed unexpectedly: ") + ex.what()});
  }
  return out;
}

}  // namespace torvel::schema
