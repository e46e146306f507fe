// ECMA-262 patterns on PCRE2, compiled once and matched with bounded effort.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvel::schema::detail {

enum class MatchResult { Match, NoMatch, Failed };

class Regex {
 public:
  static base::Result<std::shared_ptr<const Regex>> compile(std::string_view ecma_pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Unanchored search, as "pattern" and "patternProperties" want it. Failed
  // means the match or depth limit was hit, or the subject is not UTF-8.
  MatchResult search(std::string_view subject) const;

 private:
  Regex() = default;
  void* code_ = nullptr;  // pcre2_code_8*
  bool jit_ = false;
};

// The ECMA-262 pattern rewritten in PCRE2 syntax where the two differ.
std::string translate_ecma_pattern(std::string_view pattern);

}  // namespace torvel::schema::detail
