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
  };
  void evict_over_bounds();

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
