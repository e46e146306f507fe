// Strict helpers over simdjson's On-Demand reader for the streamed-event
// decoders. The decoders read only the members they need, yet must accept
// exactly the documents base::parse_json accepts, or their callers would
// treat some broken events differently; so every value they do not read is
// still walked and checked here, and whatever the two readers might judge
// differently (lone surrogate escapes, deep nesting) sends the whole event
// to the general reader instead.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace torvel::client::ondemand_json {

namespace od = simdjson::ondemand;

// Deeper documents go to the general reader, whose own limit then applies.
inline constexpr std::size_t MAX_FAST_DEPTH = 64;

// Payloads up to this size are read with buffers kept per thread; a larger
// one (a final event carrying the whole answer) gets buffers of the stream's
// own, so no thread keeps a large parser for good.
inline constexpr std::size_t SHARED_BUFFER_LIMIT = 64 * 1024;

// The parser and a padded copy of the current payload, reused from event to
// event so that steady-state events allocate nothing.
struct Buffers {
  od::parser parser;
  std::string padded;
};

// One stream's reader. Its documents (and every view read from them) live
// until the next document starts on the same thread: decoding is
// synchronous, and the buffers are shared by every stream a thread serves,
// so a held call keeps none of them.
class Reader {
 public:
  // Starts a document over a copy of `payload`; false when the payload holds
  // anything the fast path leaves to the general reader.
  bool start(std::string_view payload, od::document& doc);

 private:
  std::unique_ptr<Buffers> own_;
};

// Whether the whole value is well-formed JSON (consumes it).
bool validate(od::value value, std::size_t depth);

// A string member that may be null: nullopt for null. False for any other type
// or a malformed value. The view lives until the next document starts.
bool read_nullable_string(od::value value, std::optional<std::string_view>& out);

// Whether nothing but whitespace is left after the root value.
bool at_end(od::document& doc);

// True only for a well-formed null (consumed).
bool read_null(od::value value);

}  // namespace torvel::client::ondemand_json
