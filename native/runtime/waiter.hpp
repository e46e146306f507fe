// A one-shot wake-up a coroutine can wait on from any thread: the building
// block of token waits, lock queues, joins and races.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "runtime/task.hpp"

namespace torvel::runtime::detail {

class Waiter {
 public:
  // Ends the wait, or lets a wait that has not begun yet return at once.
  // False when the wait already ended: by an earlier wake() or because the
  // waiting coroutine was cancelled.
  bool wake();
  // Whether a wake() got through (the waiter owns whatever it was woken for).
  bool woken() const;
  bool aborted() const;

  // Used by wait(): completes a waiting coroutine, by a wake or an abort.
  using Completion = std::move_only_function<void(bool aborted)>;
  void arm(Completion c);
  void abort();

 private:
  enum class State { Idle, Woken, Waiting, Completed, Aborted };
  mutable std::mutex m_;
  State state_ = State::Idle;
  Completion complete_;
};

// Suspends until w->wake(). If the awaiting coroutine is cancelled first: with
// no on_cancel the wait ends by throwing operation_aborted; with on_cancel,
// that runs (on the cancelling thread) instead and the wait goes on.
Task<void> wait(std::shared_ptr<Waiter> w, std::function<void()> on_cancel = {});

// As wait() with no on_cancel, but a cancellation ends it without an
// exception: true when woken, false when cancelled.
Task<bool> wait_quietly(std::shared_ptr<Waiter> w);

}  // namespace torvel::runtime::detail
