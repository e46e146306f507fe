#include "client/core/schema_cache.hpp"

namespace torvel::client {

base::Result<schema::Validator> SchemaCache::get(const base::Json& schema) {
  auto found = lookup(schema, nullptr);
  TORVEL_TRY(found);
  return std::move(found->validator);
}

base::Result<SchemaCache::Shared> SchemaCache::get_shared(base::Json schema) {
  auto own = std::make_shared<const base::Json>(std::move(schema));
  return lookup(*own, own);
}

base::Result<SchemaCache::Shared> SchemaCache::lookup(const base::Json& schema, std::shared_ptr<const base::Json> own) {
  // Strict text: the lenient writer would give schemas that differ only in
  // invalid UTF-8 the same key. Those are compiled every time instead.
  auto text = base::to_json_text(schema);
  if (!text) {
    auto compiled = schema::Validator::compile(schema);
    TORVEL_TRY(compiled);
    return Shared{std::move(*compiled), std::move(own)};
  }
  std::string key = std::move(*text);
  {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      ++stats_.hits;
      Entry& e = *it->second;
      // An entry made by get() has no document yet; this caller's becomes it.
      if (!e.document) e.document = own;
      return Shared{e.validator, e.document ? e.document : std::move(own)};
    }
  }
  // Compiled outside the lock: another thread may compile the same schema at
  // the same time, and the second result simply replaces nothing.
  auto compiled = schema::Validator::compile(schema);
  std::lock_guard lock(mutex_);
  ++stats_.compiles;
  TORVEL_TRY(compiled);
  if (key.size() > max_bytes_ || max_entries_ == 0 || index_.contains(key))
    return Shared{std::move(*compiled), std::move(own)};
  order_.push_front(Entry{std::move(key), *compiled, own});
  index_.emplace(order_.front().key, order_.begin());
  stats_.bytes += order_.front().key.size();
  ++stats_.entries;
  evict_over_bounds();
  return Shared{std::move(*compiled), std::move(own)};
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
