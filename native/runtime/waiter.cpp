#include "runtime/waiter.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace torvel::runtime::detail {

bool Waiter::wake() {
  std::unique_lock lock(m_);
  switch (state_) {
    case State::Idle:
      state_ = State::Woken;
      return true;
    case State::Waiting: {
      state_ = State::Completed;
      auto c = std::move(complete_);
      lock.unlock();
      c(false);
      return true;
    }
    default:
      return false;
  }
}

bool Waiter::woken() const {
  std::lock_guard lock(m_);
  return state_ == State::Woken || state_ == State::Completed;
}

bool Waiter::aborted() const {
  std::lock_guard lock(m_);
  return state_ == State::Aborted;
}

void Waiter::arm(Completion c) {
  std::unique_lock lock(m_);
  switch (state_) {
    case State::Idle:
      state_ = State::Waiting;
      complete_ = std::move(c);
      return;
    case State::Woken:
      state_ = State::Completed;
      lock.unlock();
      c(false);
      return;
    default:  // aborted before the wait began
      lock.unlock();
      c(true);
      return;
  }
}

void Waiter::abort() {
  std::unique_lock lock(m_);
  if (state_ == State::Idle) {
    state_ = State::Aborted;
  } else if (state_ == State::Waiting) {
    state_ = State::Aborted;
    auto c = std::move(complete_);
    lock.unlock();
    c(true);
  }
}

namespace {

struct Initiate {
  std::shared_ptr<Waiter> w;
  std::function<void()> on_cancel;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    // The slot handler goes in before the waiter is armed, so a completion
    // (which clears the slot) can never precede its installation.
    if (slot.is_connected()) {
      if (on_cancel)
        slot.assign([cb = std::move(on_cancel)](asio::cancellation_type) { cb(); });
      else
        slot.assign([w = w](asio::cancellation_type) { w->abort(); });
    }
    // Always resumed through post: wake() may run on any thread, in any
    // caller's stack, and must not resume the coroutine inside it.
    w->arm([h = std::forward<Handler>(handler), ex, slot](bool aborted) mutable {
      asio::post(ex, [h = std::move(h), slot, aborted]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(aborted ? std::error_code(asio::error::operation_aborted) : std::error_code());
      });
    });
  }
};

}  // namespace

Task<void> wait(std::shared_ptr<Waiter> w, std::function<void()> on_cancel) {
  // A named initiation, not a braced temporary: see the note in task.hpp.
  Initiate initiate{std::move(w), std::move(on_cancel)};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      std::move(initiate), asio::use_awaitable);
}

Task<bool> wait_quietly(std::shared_ptr<Waiter> w) {
  Initiate initiate{std::move(w), {}};
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(std::move(initiate), token);
  co_return !ec;
}

}  // namespace torvel::runtime::detail
