/*
 * Frames a server-sent-events body into lines and backs the unfinished line with a store that
 * moves from the heap into an anonymous mapping once the line grows large. LineFramer::next_line
 * scans the current block for a line feed. A line that ends inside its block is handed out in
 * place; an unfinished tail is appended to the LineStore until a later block ends it or finish()
 * closes the body. A store handed out is emptied only at the start of the following call, so each
 * returned view lasts until then.
 */
#include "net/sse.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace torvel::net::sse {

namespace detail {

namespace {

std::size_t page_rounded(std::size_t n) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to a whole page: with 4096-byte pages, 1048577 becomes 1052672.
  return (n + page - 1) / page * page;
}

}  // namespace

// cap_ is copied rather than cleared, so a moved-from store can still grow to the same cap.
LineStore::LineStore(LineStore&& o) noexcept
    : cap_(o.cap_), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)), mapped_(std::exchange(o.mapped_, false)) {}

LineStore& LineStore::operator=(LineStore&& o) noexcept {
  if (this != &o) {
    // This store's own bytes are freed, or unmapped, before it takes over the other's.
    release();
    cap_ = o.cap_;
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    mapped_ = std::exchange(o.mapped_, false);
  }
  return *this;
}

LineStore::~LineStore() { release(); }

void LineStore::release() {
  if (data_ != nullptr) {
    if (mapped_)
      ::munmap(data_, capacity_);
    else
      std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  mapped_ = false;
}

void LineStore::clear() {
  // A mapping is given back at once, while a heap buffer keeps its capacity for the next line.
  if (mapped_)
    release();
  else
    size_ = 0;
}

void LineStore::grow(std::size_t need) {
  // Heap growth stops at 1 MiB, or at the cap when that is smaller. Past that, a single mapping of
  // the full cap is made: with a 64 MiB cap, a need of 1.5 MiB maps 64 MiB.
  const std::size_t heap_limit = std::min(BIG_LINE_BYTES, cap_);
  if (need > heap_limit) {
    // One mapping for the rest of this line: pages become resident only as
    // bytes are written, and nothing is ever copied again.
    const std::size_t length = page_rounded(std::max(need, cap_));
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
      if (size_ > 0) std::memcpy(mapped, data_, size_);
      const std::size_t size = size_;
      release();
      data_ = static_cast<char*>(mapped);
      size_ = size;
      capacity_ = length;
      mapped_ = true;
      return;
    }
    // No address space for a mapping: grow on the heap, still never past the cap.
  }
  // Because limit is at least need, the clamp bounds stay ordered. For example, capacity 256, need
  // 300 and a 1 MiB heap limit give clamp(512, 300, 1 MiB) = 512.
  const std::size_t limit = std::max(need, need > heap_limit ? cap_ : heap_limit);
  const std::size_t wanted = std::clamp(std::max<std::size_t>(capacity_ * 2, 256), need, limit);
  void* grown = std::realloc(data_, wanted);
  // realloc leaves the old block in place on failure, so the store is unchanged when bad_alloc is
  // thrown.
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = wanted;
}

}  // namespace detail

void LineFramer::push(std::string_view block) { block_ = block; }

void LineFramer::finish() { finished_ = true; }

base::Error LineFramer::too_long() const {
  return base::Error::message(fmt::format("server-sent event line exceeds {} bytes without a line feed", max_));
}

std::string_view LineFramer::decode(std::string_view raw) {
  // Valid input is trimmed without a copy; only invalid input is rebuilt into repaired_.
  if (base::is_valid_utf8(raw)) return base::trim_unicode_whitespace(raw);
  repaired_ = base::to_valid_utf8(raw);
  return base::trim_unicode_whitespace(repaired_);
}

base::Result<std::optional<std::string_view>> LineFramer::next_line() {
  // The previous call handed out the store's line, so it is dropped only now, which keeps that
  // view valid until this call.
  if (store_handed_out_) {
    store_.clear();
    store_handed_out_ = false;
  }
  // A repaired giant line would otherwise keep its copy for the whole stream.
  if (repaired_.capacity() > detail::LineStore::BIG_LINE_BYTES) std::string().swap(repaired_);

  if (block_.empty()) {
    // After finish(), an unterminated tail comes out once; the flag makes the next call clear it,
    // so that call returns nullopt.
    if (finished_ && !store_.empty()) {
      store_handed_out_ = true;
      return std::optional(decode(store_.view()));
    }
    return std::optional<std::string_view>();
  }

  const auto* nl = static_cast<const char*>(std::memchr(block_.data(), '\n', block_.size()));
  if (nl == nullptr) {
    // With no line feed, the whole block joins the line, so the cap is checked before the store
    // grows.
    if (store_.size() + block_.size() > max_) {
      block_ = {};
      store_.clear();
      return base::fail(too_long());
    }
    store_.append(block_);
    block_ = {};
    return std::optional<std::string_view>();
  }

  const std::string_view head = block_.substr(0, static_cast<std::size_t>(nl - block_.data()));
  block_.remove_prefix(head.size() + 1);
  if (store_.size() + head.size() > max_) {
    block_ = {};
    store_.clear();
    return base::fail(too_long());
  }
  // A line lying wholly inside this block is a view of the block itself.
  if (store_.empty()) return std::optional(decode(head));
  store_.append(head);
  store_handed_out_ = true;
  return std::optional(decode(store_.view()));
}

std::optional<std::string_view> data_payload(std::string_view line, DataPrefix prefix) {
  constexpr std::string_view spaced = "data: ";
  constexpr std::string_view bare = "data:";
  // With SpaceRequired, "data:hi" yields nullopt, while "data:  hi" yields "hi" because of the
  // trim.
  if (line.starts_with(spaced)) return base::trim_unicode_whitespace(line.substr(spaced.size()));
  if (prefix == DataPrefix::SpaceOptional && line.starts_with(bare))
    return base::trim_unicode_whitespace(line.substr(bare.size()));
  return std::nullopt;
}

}  // namespace torvel::net::sse
