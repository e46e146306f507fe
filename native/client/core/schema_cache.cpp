#include "client/core/schema_cache.hpp"

namespace torvel::client {

base::Result<schema::Validator> SchemaCache::get(const base::Json& schema) {
  // Strict text: the lenient writer would give schemas that differ only in
  // invalid UTF-8 the same key. Those are compiled every time instead.
  auto text = base::to_json_text(schema);
  if (!text) return schema::Validator::compile(schema);
  std::string key = std::move(*text);
  {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      ++stats_.hits;
      return it->second->validator;
    }
  }
  // Compiled outside the lock: another thread may compile the same schema at
  // the same time, and the second result simply replaces nothing.
  auto compiled = schema::Validator::compile(schema);
  std::lock_guard lock(mutex_);
  ++stats_.compiles;
  if (!compiled || key.size() > max_bytes_ || max_entries_ == 0) return compiled;
  if (index_.contains(key)) return compiled;
  order_.push_front(Entry{std::move(key), *compiled});
  index_.emplace(order_.front().key, order_.begin());
  stats_.bytes += order_.front().key.size();
  ++stats_.entries;
  evict_over_bounds();
  return compiled;
}

void SchemaCache::evict_over_bounds() {
  while (!order_.empty() && (stats_.entries > max_entries_ || stats_.bytes > max_bytes_)) {
    Entry& last = order_.back();
    index_.erase(last.key);
    stats_.bytes -= last.key.size();
    --stats_.entries;
    order_.pop_back();
  }
}

SchemaCache::Stats SchemaCache::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

SchemaCache& shared_schema_cache() {
  // Enough for the handful of schemas a program uses; a few MiB at most.
  static SchemaCache cache(64, std::size_t{4} << 20);
  return cache;
}

}  // namespace torvel::client
