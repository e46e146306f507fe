// Error values: a base error (message or typed record, with its causes) plus
// context layers. Errors are returned, never thrown across module boundaries.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace torvel::base {

// A typed record carried by an error, found again by type with the searches below.
class ErrorRecord {
 public:
  virtual ~ErrorRecord() = default;
  virtual std::string text() const = 0;
};

class Error {
 public:
  // A plain message as the base error.
  static Error message(std::string text);
  // A typed record as the base error.
  template <class R>
    requires std::derived_from<R, ErrorRecord>
  static Error record(R r) {
    return Error(std::make_shared<const R>(std::move(r)), {});
  }
  // A record with its own causes (HTTP client and file system errors).
  template <class R>
    requires std::derived_from<R, ErrorRecord>
  static Error record_with_causes(R r, std::vector<Error> causes) {
    return Error(std::make_shared<const R>(std::move(r)), std::move(causes));
  }
  static Error from_record_ptr(std::shared_ptr<const ErrorRecord> r, std::vector<Error> causes = {});

  // A message layer over this error; it becomes the outermost message.
  Error context(std::string text) const&;
  Error context(std::string text) &&;
  // A typed record layer over this error.
  template <class R>
    requires std::derived_from<R, ErrorRecord>
  Error context_record(R r) const {
    Error e = *this;
    e.push_layer(Layer{std::make_shared<const R>(std::move(r)), {}});
    return e;
  }

  // The outermost layer's text alone.
  std::string display() const;
  // Every layer and cause from the outside in, joined by ": ".
  std::string full_text() const;
  // The texts of full_text(), outermost first.
  std::vector<std::string> chain() const;

  // Cause search: the base record and, recursively, its causes; context
  // layers are not seen.
  template <class R>
  const R* find_cause() const {
    if (auto* r = dynamic_cast<const R*>(node_->base.get())) return r;
    for (const auto& c : node_->causes)
      if (auto* r = c.template find_cause<R>()) return r;
    return nullptr;
  }
  // Layer search: every context layer's record, outermost first, then the
  // base record; causes of the base are not seen.
  template <class R>
  const R* find_layer() const {
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it)
      if (it->record)
        if (auto* r = dynamic_cast<const R*>(it->record.get())) return r;
    return dynamic_cast<const R*>(node_->base.get());
  }

  const ErrorRecord* base_record() const { return node_->base.get(); }
  const std::vector<Error>& causes() const { return node_->causes; }

 private:
  struct Node {
    std::shared_ptr<const ErrorRecord> base;
    std::vector<Error> causes;
  };
  struct Layer {
    std::shared_ptr<const ErrorRecord> record;  // null for a message layer
    std::string text;
  };
  Error(std::shared_ptr<const ErrorRecord> base, std::vector<Error> causes);
  void push_layer(Layer l);
  void append_chain(std::vector<std::string>& out) const;

  std::shared_ptr<const Node> node_;
  std::vector<Layer> layers_;  // innermost first
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error::message(std::move(message)));
}

// Forwarding an error: `TORVEL_TRY(expr)` returns the error of a failed
// Result; `TORVEL_TRY_ASSIGN(lhs, expr)` also moves the value into `lhs`,
// which may declare it (`TORVEL_TRY_ASSIGN(auto body, read(path))`). The CO_
// forms co_return instead. The result is held in a named local first (a
// value for a temporary, a reference for a named Result): g++ 12 mishandles
// temporaries inside co_await expressions, so `TORVEL_CO_TRY(co_await f())`
// must not leave one there.
#define TORVEL_TRY(expr) TORVEL_TRY_IMPL_(return, TORVEL_TRY_NAME_(torvel_try_), expr)
#define TORVEL_CO_TRY(expr) TORVEL_TRY_IMPL_(co_return, TORVEL_TRY_NAME_(torvel_try_), expr)
#define TORVEL_TRY_ASSIGN(lhs, expr) TORVEL_TRY_ASSIGN_IMPL_(return, TORVEL_TRY_NAME_(torvel_try_), lhs, expr)
#define TORVEL_CO_TRY_ASSIGN(lhs, expr) TORVEL_TRY_ASSIGN_IMPL_(co_return, TORVEL_TRY_NAME_(torvel_try_), lhs, expr)

#define TORVEL_TRY_CONCAT_INNER_(a, b) a##b
#define TORVEL_TRY_CONCAT_(a, b) TORVEL_TRY_CONCAT_INNER_(a, b)
#define TORVEL_TRY_NAME_(prefix) TORVEL_TRY_CONCAT_(prefix, __COUNTER__)
#define TORVEL_TRY_IMPL_(ret, tmp, expr)                                       \
  do {                                                                         \
    decltype(auto) tmp = (expr);                                               \
    if (!tmp) ret ::torvel::base::fail(std::move(tmp).error());                \
  } while (0)
#define TORVEL_TRY_ASSIGN_IMPL_(ret, tmp, lhs, expr)                           \
  decltype(auto) tmp = (expr);                                                 \
  if (!tmp) ret ::torvel::base::fail(std::move(tmp).error());                  \
  lhs = std::move(*tmp)

// The record behind a plain message.
class MessageRecord final : public ErrorRecord {
 public:
  explicit MessageRecord(std::string t) : text_(std::move(t)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

// A file-system failure with its errno.
class IoError final : public ErrorRecord {
 public:
  IoError(std::string what, int err) : what_(std::move(what)), errno_(err) {}
  std::string text() const override;
  int error_number() const { return errno_; }

 private:
  std::string what_;
  int errno_;
};

}  // namespace torvel::base
