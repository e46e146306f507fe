// JSON Schema validation for drafts 4, 6, 7, 2019-09 and 2020-12.
//
// A schema is compiled once into a flat program; validating runs that program
// over an instance. Nothing is ever fetched: a reference to a document that
// is neither in the schema, nor in the caller's registry, nor one of the
// drafts' meta-schemas, fails compilation.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvel::schema {

enum class Draft { Draft4, Draft6, Draft7, Draft2019_09, Draft2020_12 };

std::string_view draft_name(Draft draft);

struct ValidationError {
  std::string instance_location;  // JSON Pointer into the instance
  std::string schema_location;    // JSON Pointer of the failing keyword
  std::string message;

  bool operator==(const ValidationError&) const = default;
};

// Documents a schema may reference, by absolute URI (without fragment).
class Registry {
 public:
  void add(std::string uri, base::Json document);
  const base::Json* find(std::string_view uri) const;

 private:
  std::map<std::string, base::Json, std::less<>> documents_;
};

namespace detail {
struct Program;
}

class Validator {
 public:
  static base::Result<Validator> compile(const base::Json& schema);
  static base::Result<Validator> compile(const base::Json& schema, const Registry& documents);
  // A schema without "$schema" is read as `default_draft`.
  static base::Result<Validator> compile(const base::Json& schema, const Registry& documents,
                                         Draft default_draft);

  bool is_valid(const base::Json& instance) const;
  // Every error, in schema order within each instance location, depth first.
  std::vector<ValidationError> errors(const base::Json& instance) const;

  Draft draft() const;

 private:
  explicit Validator(std::shared_ptr<const detail::Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const detail::Program> program_;
};

}  // namespace torvel::schema
