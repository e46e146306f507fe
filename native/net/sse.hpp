// Server-sent-events line framing, shared by every streamed answer.
//
//   sse::LineFramer lines;
//   lines.push(block);                      // each block of the body, in order
//   while (auto line = lines.next_line()) { // Result: an overlong line fails
//     if (!*line) break;                    // block used up: push the next one
//     if (auto payload = sse::data_payload(**line, sse::DataPrefix::SpaceOptional)) ...
//   }
//   lines.finish();                         // the body ended: a last unterminated line comes out
//
// The framer knows nothing of any provider: what a line means, and which
// "data:" spelling counts, is the caller's business.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvel::net::sse {

// A line this long is a broken or hostile stream, not a big event.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{64} << 20;

namespace detail {

// The bytes of one unfinished line. Small lines live on the heap and are
// reused; a line that outgrows BIG_LINE_BYTES moves into an anonymous
// mapping sized once for the whole cap, so it never reallocates (no doubling
// past the cap, no copy at twice the size) and is unmapped as soon as the
// line is consumed, which gives its pages back to the system at once. Freed
// heap blocks of that size would otherwise stay resident in malloc's arenas.
class LineStore {
 public:
  static constexpr std::size_t BIG_LINE_BYTES = std::size_t{1} << 20;

  explicit LineStore(std::size_t cap) : cap_(cap) {}
  LineStore(const LineStore&) = delete;
  LineStore& operator=(const LineStore&) = delete;
  LineStore(LineStore&& o) noexcept;
  LineStore& operator=(LineStore&& o) noexcept;
  ~LineStore();

  // The caller keeps size() + bytes.size() within the cap.
  void append(std::string_view bytes) {
    if (bytes.size() > capacity_ - size_) grow(size_ + bytes.size());
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  // Empties the store; a mapping goes back to the system.
  void clear();
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes of memory held for the line (heap capacity or mapping length).
  std::size_t reserved() const { return capacity_; }

 private:
  void grow(std::size_t need);
  void release();

  std::size_t cap_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace detail

// Splits a body into lines at line feeds. A line comes out decoded as UTF-8
// (invalid sequences become U+FFFD) and trimmed of white space at both ends,
// which also drops the carriage return of a CRLF ending.
//
// Each byte is searched once: a line that ends inside the block it started in
// is handed out in place, and only an unfinished tail is copied, once, into
// the store. A line longer than the cap (its line feed not counted) fails the
// stream as soon as that is certain, before the store grows past the cap, so
// the outcome does not depend on how the body was split into blocks.
class LineFramer {
 public:
  explicit LineFramer(std::size_t max_line_bytes = MAX_LINE_BYTES) : max_(max_line_bytes), store_(max_line_bytes) {}

  // The next block of the body. It must stay alive and unchanged until
  // next_line() has returned nullopt (or failed), and every line of the
  // previous block must have been taken first.
  void push(std::string_view block);
  // The body ended; what remains of an unterminated line becomes the last line.
  void finish();
  // The next complete line, valid until the next call; nullopt when the
  // block is used up (or, after finish(), the body is). Fails once a line
  // exceeds the cap; the framer is then done.
  base::Result<std::optional<std::string_view>> next_line();

  std::size_t max_line_bytes() const { return max_; }
  // Bytes of the unfinished line waiting for its line feed.
  std::size_t pending() const { return store_.size(); }
  // Memory held for that line (see detail::LineStore).
  std::size_t reserved() const { return store_.reserved(); }

 private:
  std::string_view decode(std::string_view raw);
  base::Error too_long() const;

  std::size_t max_;
  detail::LineStore store_;
  std::string_view block_;  // the part of the current block not yet framed
  std::string repaired_;    // a line that was not valid UTF-8, repaired
  bool store_handed_out_ = false;
  bool finished_ = false;
};

// How strictly a "data" field is recognised.
enum class DataPrefix {
  SpaceRequired,  // only "data: payload"; "data:payload" is ignored
  SpaceOptional,  // "data: payload" and "data:payload"
};

// The payload of a data line, trimmed; nullopt for blank lines, ":" comments,
// other fields ("event:", "id:", "retry:") and a bare "data" without a colon.
std::optional<std::string_view> data_payload(std::string_view line, DataPrefix prefix);

}  // namespace torvel::net::sse
