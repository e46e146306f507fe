/*
 * Translates ECMA-262 regular expressions into PCRE2 syntax, compiles them once in UTF mode (with
 * JIT when available), and runs unanchored searches under fixed effort limits.
 * translate_ecma_pattern rewrites \s, \S and long Unicode property names. Regex::compile passes
 * the result to pcre2_compile and owns the compiled code until destruction. Every search shares
 * one lazily created match context that carries the limits, and each thread has its own match data
 * block, so one Regex can be searched from several threads without allocating per call.
 */
#include "schema/regex.hpp"

#include <cstdint>
#include <cstring>

// Selects the 8-bit code unit API, so the pcre2_* names resolve to their UTF-8 variants; it must
// come before the include.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace torvel::schema::detail {
namespace {

// Generous for real patterns, small enough that catastrophic backtracking
// ends in milliseconds instead of hanging the caller.
constexpr uint32_t MATCH_LIMIT = 1'000'000;
constexpr uint32_t DEPTH_LIMIT = 10'000;
// pcre2_set_heap_limit counts kibibytes, so this allows 20 MiB of heap for backtracking.
constexpr uint32_t HEAP_LIMIT_KIB = 20 * 1024;

// ECMA-262 white space and line terminators; PCRE2's \s without UCP is ASCII only.
// Written with \u because PCRE2_ALT_BSUX (needed for ECMA's \u escapes) takes
// \x as exactly two hex digits.
constexpr std::string_view ECMA_SPACE =
    "\\t\\n\\x0b\\f\\r \\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff";

// PCRE2 before 10.43 knows general categories by their short names only.
constexpr std::pair<std::string_view, std::string_view> CATEGORY_NAMES[] = {
    {"Letter", "L"}, {"Cased_Letter", "L&"}, {"Uppercase_Letter", "Lu"}, {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"}, {"Modifier_Letter", "Lm"}, {"Other_Letter", "Lo"}, {"Mark", "M"},
    {"Combining_Mark", "M"}, {"Nonspacing_Mark", "Mn"}, {"Spacing_Mark", "Mc"}, {"Enclosing_Mark", "Me"},
    {"Number", "N"}, {"Decimal_Number", "Nd"}, {"digit", "Nd"}, {"Letter_Number", "Nl"}, {"Other_Number", "No"},
    {"Punctuation", "P"}, {"punct", "P"}, {"Connector_Punctuation", "Pc"}, {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"}, {"Close_Punctuation", "Pe"}, {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"}, {"Other_Punctuation", "Po"}, {"Symbol", "S"}, {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"}, {"Modifier_Symbol", "Sk"}, {"Other_Symbol", "So"}, {"Separator", "Z"},
    {"Space_Separator", "Zs"}, {"Line_Separator", "Zl"}, {"Paragraph_Separator", "Zp"}, {"Other", "C"},
    {"Control", "Cc"}, {"cntrl", "Cc"}, {"Format", "Cf"}, {"Surrogate", "Cs"}, {"Private_Use", "Co"},
    {"Unassigned", "Cn"},
};

// Strips at most one prefix, then maps a long general category name to its short form, and passes
// anything unrecognised through: "gc=Letter" gives "L", "Script=Greek" gives "Greek".
std::string_view property_name(std::string_view name) {
  for (std::string_view prefix : {"General_Category=", "gc=", "Script=", "sc=", "Script_Extensions=", "scx="}) {
    if (name.starts_with(prefix)) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  for (auto [long_name, short_name] : CATEGORY_NAMES)
    if (name == long_name) return short_name;
  return name;
}

// Created on first use and never freed; a function-local static is initialised once even under
// concurrent first calls, and after that the context is only read.
pcre2_match_context* match_context() {
  static pcre2_match_context* ctx = [] {
    auto* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, MATCH_LIMIT);
    pcre2_set_depth_limit(c, DEPTH_LIMIT);
    pcre2_set_heap_limit(c, HEAP_LIMIT_KIB);
    return c;
  }();
  return ctx;
}

// One ovector pair is enough because search reports only whether a match exists; with thread_local
// use, each thread gets its own block, freed at thread exit.
struct ThreadMatchData {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  ~ThreadMatchData() { pcre2_match_data_free(data); }
};

// Tests the high bit of eight bytes per 64-bit load, then the leftover bytes one at a time, so a
// 10-byte string costs one word check plus two byte checks; memcpy avoids unaligned reads.
bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  return true;
}

}  // namespace

std::string translate_ecma_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  // Inside [...], \s expands to a bare range list, and outside it to a bracketed class. Classes do
  // not nest, so a '[' inside one is copied as a literal.
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    // A final backslash with nothing after it falls through and is copied as is; an escaped ']' or
    // '[' is consumed here and never changes in_class.
    if (c == '\\' && i + 1 < p.size()) {
      char n = p[i + 1];
      ++i;
      if (n == 's') {
        if (in_class) {
          out.append(ECMA_SPACE);
        } else {
          out.append("[").append(ECMA_SPACE).append("]");
        }
        continue;
      }
      // Only \p{...} or \P{...} with a closing brace is rewritten; without one the escape is
      // copied verbatim below.
      if ((n == 'p' || n == 'P') && i + 1 < p.size() && p[i + 1] == '{') {
        auto close = p.find('}', i + 2);
        if (close != std::string_view::npos) {
          out.push_back('\\');
          out.push_back(n);
          out.push_back('{');
          out.append(property_name(p.substr(i + 2, close - i - 2)));
          out.push_back('}');
          i = close;
          continue;
        }
      }
      if (n == 'S' && !in_class) {
        out.append("[^").append(ECMA_SPACE).append("]");
        continue;
      }
      out.push_back('\\');
      out.push_back(n);
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      out.push_back(c);
      // A leading "^" or "]" belongs to the class itself.
      if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

base::Result<std::shared_ptr<const Regex>> Regex::compile(std::string_view ecma_pattern) {
  std::string translated = translate_ecma_pattern(ecma_pattern);
  auto* cctx = pcre2_compile_context_create(nullptr);
  pcre2_set_compile_extra_options(cctx, PCRE2_EXTRA_ALT_BSUX);
  int err = 0;
  PCRE2_SIZE offset = 0;
  // DOLLAR_ENDONLY keeps $ from matching before a final newline, and ALLOW_EMPTY_CLASS lets "[]"
  // compile as a class that matches nothing, as in ECMA-262.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                   PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS,
                                   &err, &offset, cctx);
  pcre2_compile_context_free(cctx);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    // Only the first 200 bytes of the pattern go into the message, which keeps errors short for
    // huge patterns.
    return base::fail("invalid regular expression " + std::string(ecma_pattern).substr(0, 200) + ": " +
                      reinterpret_cast<const char*>(buf));
  }
  // JIT is an optimisation only; the interpreter serves when it is unavailable.
  bool jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Regex> r(new Regex());
  r->code_ = code;
  r->jit_ = jit;
  return r;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

MatchResult Regex::search(std::string_view subject) const {
  thread_local ThreadMatchData md;
  auto* code = static_cast<const pcre2_code*>(code_);
  auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // ASCII is valid UTF-8, so the compiled code can run without the checks
  // pcre2_match makes first; any other subject goes through them.
  int rc = jit_ && is_ascii(subject) ? pcre2_jit_match(code, text, subject.size(), 0, 0, md.data, match_context())
                                     : pcre2_match(code, text, subject.size(), 0, 0, md.data, match_context());
  // On success the result is a positive pair count, or 0 when the ovector is too small. Hitting a
  // limit or meeting invalid UTF-8 gives other negative codes, all reported as Failed.
  if (rc >= 0) return MatchResult::Match;
  if (rc == PCRE2_ERROR_NOMATCH) return MatchResult::NoMatch;
  return MatchResult::Failed;
}

}  // namespace torvel::schema::detail
