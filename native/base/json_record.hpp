// Strict JSON records read by a table of fields: missing, duplicate and
// unknown members are found and reported in one place, in the reader's forms.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_reader.hpp"

namespace torvel::base {

struct RecordField {
  std::string_view name;
  bool required = false;
  // Reads the member's value; the reader stands at it.
  std::function<Result<void>(JsonReader&)> read;
};

// A member the table does not list: its name, with the reader at its value,
// which the function must consume.
using UnknownMember = std::function<Result<void>(std::string name, JsonReader&)>;

enum class Duplicates { Refused, LastWins };

struct RecordOptions {
  // Takes the members the table does not list; without it they are
  // unknown-field errors naming the table's fields.
  UnknownMember unknown;
  Duplicates duplicates = Duplicates::Refused;
  // The record is the whole text: what follows its '}' is checked (finish())
  // before any missing field is reported.
  bool whole_text = false;
};

// Reads the members of an object whose '{' has been consumed, through its
// '}': each listed member by its field's reader, at most once unless
// duplicates are allowed. After the '}', the first required field (in table
// order) never seen is a missing-field error.
Result<void> read_record_fields(JsonReader& r, std::span<const RecordField> fields, const RecordOptions& options = {});

}  // namespace torvel::base
