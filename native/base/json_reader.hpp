// A pull reader over JSON text with positioned error messages, used for
// strict records (unknown, duplicate and missing members are errors) and
// for plain documents.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvel::base {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Any JSON value as a document.
  Result<Json> read_value();
  // Only whitespace may follow ("trailing characters").
  Result<void> finish();

  // Objects: begin_object, then next_key until it yields nullopt (the '}'
  // was consumed), reading each member's value in between.
  Result<void> begin_object(std::string_view expected);
  Result<std::optional<std::string>> next_key();
  // Arrays: begin_array, then next_element until false (the ']' was consumed).
  Result<void> begin_array(std::string_view expected);
  Result<bool> next_element();

  Result<std::string> read_string(std::string_view expected = "a string");
  // null gives nullopt.
  Result<std::optional<std::string>> read_optional_string(std::string_view expected = "a string");
  Result<double> read_f64();
  Result<std::uint64_t> read_u64();
  // A string that must be one of `variants`; returns its index.
  Result<std::size_t> read_variant(std::span<const std::string_view> variants);

  // Errors at the current position, in the reader's own forms.
  Error error_here(std::string_view message) const;
  Error missing_field(std::string_view name) const;
  Error duplicate_field(std::string_view name) const;
  Error unknown_field(std::string_view name, std::span<const std::string_view> expected) const;

  std::size_t offset() const { return pos_; }

 private:
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  Result<Json> parse_any(std::size_t depth);
  Result<std::string> parse_string_body();  // after the opening quote
  Result<Json> parse_number();
  Result<void> expect_literal(std::string_view word);
  Error eof_error(std::string_view what) const;
  // Reads the next value only to describe it in an "invalid type" error.
  Error invalid_type(std::string_view expected);
  Result<void> enter();
  void leave() { --depth_; }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // Per open strict container: whether no member was read yet.
  std::vector<bool> first_;
};

// "one of `a`, `b`" / "`a` or `b`" / "`a`" as in the reader's messages.
std::string expected_one_of(std::span<const std::string_view> names);

}  // namespace torvel::base
