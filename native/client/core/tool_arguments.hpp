// Repair of almost-JSON tool-call arguments (code fences, bare keys,
// single-quoted strings, trailing commas), telling truncated arguments apart
// from merely malformed ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvel::client {

struct NormalizedToolArguments {
  // The input unchanged when it parsed as is, else the repaired value as
  // compact JSON with sorted members.
  std::string arguments;
  base::Json value;
  bool repaired = false;
};

struct ToolArgumentParseError {
  // "parse tool arguments as JSON: {}" with the reader's message for the input.
  std::string message;
  // The text ended inside a JSON value (input or any candidate).
  bool incomplete = false;

  const std::string& display() const { return message; }
};

// Result-like: either the normalized arguments or the parse error.
struct ToolArgumentsOutcome {
  std::variant<NormalizedToolArguments, ToolArgumentParseError> value;

  bool ok() const { return value.index() == 0; }
  const NormalizedToolArguments& normalized() const { return std::get<0>(value); }
  const ToolArgumentParseError& error() const { return std::get<1>(value); }
};

ToolArgumentsOutcome normalize_tool_arguments(std::string_view text);

// For arguments replayed in a Responses request: never fails; unrepairable
// arguments are sent as they are.
std::string normalize_request_tool_arguments(std::string_view arguments, std::string_view tool_name);

// For arguments just received from a stream: fails only when they were cut
// off, with an IncompleteStreamError of `protocol` (static text) so the whole
// stream is retried.
base::Result<std::string> normalize_streamed_tool_arguments(std::string_view tool_call_id, std::string_view tool_name,
                                                            std::string_view arguments, std::string_view protocol);

// Appends the Unicode-trimmed text unless it is empty or already listed.
void push_candidate(std::vector<std::string>& list, std::string_view text);
// Copies the quoted literal starting at chars[start] (its quote included) up
// to and including its closing unescaped quote, or to the end; returns the
// index after the last byte copied.
std::size_t copy_string_literal(std::string_view chars, std::size_t start, std::string& out);

namespace detail {
// The three repair passes, exposed for tests.
std::string quote_bare_keys(std::string_view text);
std::string single_to_double_quotes(std::string_view text);
std::string drop_trailing_commas(std::string_view text);
}  // namespace detail

}  // namespace torvel::client
