// One text per stream outcome, so two ways of feeding the same body can be
// compared whole.
#pragma once

#include <string>

#include <fmt/format.h>

#include "base/error.hpp"
#include "client/core/backend.hpp"

namespace torvel::fuzz {

// Puts every field the stream drivers fill into one line, so two runs compare by string equality;
// the {:?} specifier quotes and escapes strings, which keeps an empty content visible and stops
// separators inside values from blurring the fields.
inline std::string describe(const client::LlmResponse& r) {
  std::string s = fmt::format("content={:?} reasoning={:?} usage={},{},{},{},{}", r.content,
                              r.reasoning_content.value_or("<none>"), r.usage.input_tokens, r.usage.output_tokens,
                              r.usage.thought_tokens, r.usage.cached_read_tokens, r.usage.cached_write_tokens);
  if (r.tool_calls) {
    s += " tools=[";
    for (const auto& t : *r.tool_calls)
      s += fmt::format("({:?},{:?},{:?},{:?})", t.id, t.type, t.function.name, t.function.arguments);
    s += "]";
  }
  if (r.codex_reasoning) {
    const auto& c = *r.codex_reasoning;
    // Only the counts of content and summary entries are printed for the Codex reasoning record,
    // not their texts.
    s += fmt::format(" codex_reasoning={:?}/{}/{}/{:?}", c.id, c.content.size(), c.summary.size(),
                     c.encrypted_content.value_or("<none>"));
  }
  return s;
}

template <class T, class F>
std::string describe_result(const base::Result<T>& r, F&& ok) {
  // A failure becomes its whole error chain, so two failed runs match only when every layer's text
  // matches.
  if (!r) return "error: " + r.error().full_text();
  return ok(*r);
}

}  // namespace torvel::fuzz
