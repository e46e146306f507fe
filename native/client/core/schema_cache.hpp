// Compiled structured-output schemas, shared by every call in the process.
// A call checks its schema once and validates every answer (retries
// included) against it; callers usually pass the same few schemas again and
// again, so compiling each one once pays off across calls too.
//
// Keyed by the schema's canonical text (compact, members sorted), so equal
// schemas share an entry whatever order their members were written in.
// Bounded both in entries and in key bytes; the least recently used entry
// goes first. A schema whose text alone exceeds the byte bound is compiled
// but never kept. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "base/json.hpp"
#include "schema/validator.hpp"

namespace torvel::client {

class SchemaCache {
 public:
  SchemaCache(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}
  SchemaCache(const SchemaCache&) = delete;
  SchemaCache& operator=(const SchemaCache&) = delete;

  // The compiled schema, or the compiler's error (errors are not kept).
  base::Result<schema::Validator> get(const base::Json& schema);

  // As get(), and the schema document itself, shared: the cached entry's
  // when there is one (the caller's copy then goes), else the caller's. A
  // call that keeps its schema for retries keeps no tree of its own.
  struct Shared {
    schema::Validator validator;
    std::shared_ptr<const base::Json> document;
  };
  base::Result<Shared> get_shared(base::Json schema);

  struct Stats {
    std::size_t entries = 0;
    std::size_t bytes = 0;   // key bytes held
    std::size_t hits = 0;
    std::size_t compiles = 0;
  };
  Stats stats() const;

 private:
  struct Entry {
    std::string key;
    schema::Validator validator;
    std::shared_ptr<const base::Json> document;
  };
  void evict_over_bounds();
  // The entry for the schema (compiled and kept if new), or the compiled
  // schema alone when it cannot be kept; `document` is set from `own` when
  // the entry is new.
  base::Result<Shared> lookup(const base::Json& schema, std::shared_ptr<const base::Json> own);

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views into order_'s keys
  Stats stats_;
};

// The process-wide cache used by structured-output validation.
SchemaCache& shared_schema_cache();

}  // namespace torvel::client
