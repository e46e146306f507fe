// Cancellation tokens: a tree (client root, call, stream/wait/send) where
// cancelling a node cancels everything below it.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "runtime/task.hpp"

namespace torvel::runtime {

class CancellationToken {
 public:
  // A new root.
  CancellationToken();

  // Cancelled when this one is; a child of a cancelled token starts cancelled.
  CancellationToken child() const;
  // Idempotent; cancels every descendant.
  void cancel() const;
  bool is_cancelled() const;

  // Keeps a callback registered; destroying (or reset()) unregisters it, and
  // waits for it if it is running on another thread at that moment.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration() = default;
    void reset() { callback_.reset(); }

   private:
    friend class CancellationToken;
    std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
  };

  // fn runs once: on cancel(), on the cancelling thread, or at once (on this
  // thread) when the token is already cancelled.
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  // Completes when the token is cancelled. Awaitable from any coroutine; when
  // that coroutine is cancelled first it ends with operation_aborted.
  Task<void> cancelled() const;

  // Two tokens are equal when they are copies of the same node.
  bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Cancels its token when it goes out of scope, unless disarmed: ties a call's
// token to the lifetime of the task that owns it.
class DropGuard {
 public:
  explicit DropGuard(CancellationToken t) : token_(std::move(t)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  DropGuard(DropGuard&& o) noexcept : token_(std::move(o.token_)), armed_(o.armed_) { o.armed_ = false; }
  ~DropGuard() {
    if (armed_) token_.cancel();
  }
  void disarm() { armed_ = false; }
  const CancellationToken& token() const { return token_; }

 private:
  CancellationToken token_;
  bool armed_ = true;
};

}  // namespace torvel::runtime
