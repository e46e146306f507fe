/*
 * Wraps simdjson's on-demand parser. Reader::start refuses payloads with lone surrogate escapes,
 * copies the payload into padded storage and begins a document. validate walks a value fully
 * within a depth limit, and small helpers read null and nullable strings and test for the
 * document's end. Buffers are thread-local for payloads up to SHARED_BUFFER_LIMIT and owned by the
 * Reader beyond that. The parsed document depends on whichever buffers were used.
 */
#include "client/core/ondemand_json.hpp"

#include <cstring>

namespace torvel::client::ondemand_json {

namespace {

// -1 marks any non-hex byte, which makes escape_unit reject the whole escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `p` (which must have 6 bytes), or -1.
long escape_unit(const char* p) {
  if (p[0] != '\\' || p[1] != 'u') return -1;
  long v = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = hex_value(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// A "\uD800".."\uDFFF" escape that is not half of a well-formed pair: the
// readers word and judge those differently, and they are too rare to matter.
bool has_lone_surrogate_escape(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // memchr jumps straight to each backslash, so text without escapes is passed over in one call.
    const auto* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (bs == nullptr) return false;
    // Every escape is at least two bytes, so an escaped backslash is skipped whole.
    p = bs + 2;
    if (end - bs < 6) continue;
    const long unit = escape_unit(bs);
    if (unit < 0xD800 || unit > 0xDFFF) continue;
    if (unit >= 0xDC00 || end - bs < 12) return true;
    const long low = escape_unit(bs + 6);
    if (low < 0xDC00 || low > 0xDFFF) return true;
    // A well-formed pair is skipped whole, all twelve bytes, so its low half is not rescanned as a
    // lone low surrogate.
    p = bs + 12;
  }
  return false;
}

}  // namespace

bool Reader::start(std::string_view payload, od::document& doc) {
  if (has_lone_surrogate_escape(payload)) return false;
  // One Buffers per thread is reused by every Reader on that thread whose payloads fit the shared
  // limit. Starting another such parse therefore replaces the storage an earlier document used.
  thread_local Buffers shared;
  Buffers* b = &shared;
  // Larger payloads use buffers owned by this Reader, created on first need and kept, so the
  // thread-local buffer never grows past the limit.
  if (payload.size() > SHARED_BUFFER_LIMIT) {
    if (!own_) own_ = std::make_unique<Buffers>();
    b = own_.get();
  }
  // simdjson needs SIMDJSON_PADDING bytes beyond the payload. Storage only grows, and the reserved
  // capacity is what iterate is told is allocated.
  const std::size_t need = payload.size() + simdjson::SIMDJSON_PADDING;
  if (b->padded.capacity() < need) b->padded.reserve(need);
  b->padded.assign(payload);
  return b->parser.iterate(b->padded.data(), payload.size(), b->padded.capacity()).get(doc) == simdjson::SUCCESS;
}

bool validate(od::value value, std::size_t depth) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  switch (type) {
    case od::json_type::object: {
      // The check comes before descending: starting at depth 0, a value nested inside
      // MAX_FAST_DEPTH containers fails.
      if (depth >= MAX_FAST_DEPTH) return false;
      od::object object;
      if (value.get_object().get(object) != simdjson::SUCCESS) return false;
      for (auto field : object) {
        std::string_view key;
        // Keys are unescaped so that a bad escape in a key fails validation too.
        if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
        od::value member;
        if (field.value().get(member) != simdjson::SUCCESS) return false;
        if (!validate(member, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::array: {
      if (depth >= MAX_FAST_DEPTH) return false;
      od::array array;
      if (value.get_array().get(array) != simdjson::SUCCESS) return false;
      for (auto element : array) {
        od::value item;
        if (element.get(item) != simdjson::SUCCESS) return false;
        if (!validate(item, depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::number: {
      double d;
      return value.get_double().get(d) == simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      return value.get_string().get(s) == simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b;
      return value.get_bool().get(b) == simdjson::SUCCESS;
    }
    case od::json_type::null: return read_null(value);
  }
  return false;
}

bool at_end(od::document& doc) {
  const char* where = nullptr;
  // current_location reports OUT_OF_BOUNDS only once the whole input has been consumed, so
  // trailing content makes this false.
  return doc.current_location().get(where) == simdjson::OUT_OF_BOUNDS;
}

bool read_null(od::value value) {
  bool is_null = false;
  return value.is_null().get(is_null) == simdjson::SUCCESS && is_null;
}

// null resets out and succeeds. A string sets out to a view into the parser's storage. Any other
// type fails and leaves out unchanged.
bool read_nullable_string(od::value value, std::optional<std::string_view>& out) {
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return false;
  if (type == od::json_type::null) {
    out.reset();
    return read_null(value);
  }
  if (type != od::json_type::string) return false;
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) return false;
  out = s;
  return true;
}

}  // namespace torvel::client::ondemand_json
