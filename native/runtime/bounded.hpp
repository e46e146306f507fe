// One task bounded by a cancellation token and, optionally, a deadline: what
// race(cancelled(token), task, deadline(at)) gives in fixed order, with one
// coroutine where the race spawns three. A call in flight keeps this state
// for its whole life, so it is kept small. The token and the deadline stop
// the task as a race stops a loser (its pending operation aborted), and the
// task has ended, cleanup included, before the wait returns.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/cancel.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stopped.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace torvel::runtime {

namespace detail {

class Waiter;

// The type-independent part: who stopped the task, and whether it ended.
class BoundCore : public std::enable_shared_from_this<BoundCore> {
 public:
  // `awaited`: someone will settle() it (spawn_bounded's tasks are not awaited).
  explicit BoundCore(asio::any_io_executor ex, bool awaited = true);
  BoundCore(const BoundCore&) = delete;
  BoundCore& operator=(const BoundCore&) = delete;
  virtual ~BoundCore();

  const asio::any_io_executor& executor() const { return ex_; }
  asio::cancellation_slot slot() { return signal_.slot(); }
  // Starts watching the token and the deadline, on the strand. Called once
  // the task has been spawned: co_spawn connects the task to slot() there and
  // then, so a stop that comes at once (a deadline already passed) reaches it.
  void arm(const CancellationToken& token, std::optional<Clock::time_point> deadline);
  // The task's body threw (kept unless the task was stopped, whose abort it is).
  void failed(std::exception_ptr e);
  // The task's coroutine has ended.
  void ended();
  // Waits for the end; the task's exception is rethrown. Cancelling the
  // awaiting coroutine stops the task too.
  Task<StopReason> settle();
  // Once ended: who stopped the task, and the exception it ended by otherwise.
  std::pair<StopReason, std::exception_ptr> outcome();
  // Stops watching the token (the registration keeps the token's state).
  void disarm() { registration_.reset(); }

 private:
  void stop(StopReason why);  // on the strand

  asio::any_io_executor ex_;
  asio::cancellation_signal signal_;
  std::optional<asio::steady_timer> timer_;  // touched on the strand only
  CancellationToken::Registration registration_;
  std::mutex m_;
  bool ended_ = false;
  bool stopping_ = false;
  StopReason why_ = StopReason::None;
  std::exception_ptr error_;
  std::shared_ptr<Waiter> done_;
};

template <class State, class T>
Task<void> store_bounded(std::shared_ptr<State> st, Task<T> t) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      st->value.emplace();
    } else {
      st->value.emplace(co_await std::move(t));
    }
  } catch (...) {
    st->failed(std::current_exception());
  }
}

}  // namespace detail

// The task's value, or why it was stopped. A token cancelled before the call
// means the task never starts; one cancelled by the time the task ends wins
// over the task's value, as the token's branch would in a fixed-order race.
// A task that ends on the same wake-up as the deadline keeps its value.
template <class T>
Task<Bounded<T>> bounded(CancellationToken token, std::optional<Clock::time_point> deadline, Task<T> task) {
  if (token.is_cancelled()) co_return Bounded<T>{StopReason::Cancelled, std::nullopt};
  co_await detail::throw_if_cancelled();
  struct State : detail::BoundCore {
    using detail::BoundCore::BoundCore;
    std::optional<Unit<T>> value;
  };
  auto st = std::make_shared<State>(detail::race_executor(co_await asio::this_coro::executor));
  asio::co_spawn(st->executor(), detail::store_bounded(st, std::move(task)),
                 asio::bind_cancellation_slot(st->slot(), [core = std::shared_ptr<detail::BoundCore>(st)](
                                                              std::exception_ptr e) {
                                                if (e) core->failed(e);
                                                core->ended();
                                              }));
  st->arm(token, deadline);
  const StopReason why = co_await st->settle();
  if (why != StopReason::None || token.is_cancelled())
    co_return Bounded<T>{why == StopReason::None ? StopReason::Cancelled : why, std::nullopt};
  co_return Bounded<T>{StopReason::None, std::move(st->value)};
}

// Runs the task on `ex` (a strand), bounded as bounded() bounds it, without
// anyone awaiting it: once the task has ended, cleanup included, `done` runs
// on `ex` with the outcome and the exception the task ended by (null when it
// ended normally or was stopped). A token cancelled before the call means the
// task never starts. For work that lives long and has no awaiting coroutine
// to keep (a call from Python): one coroutine frame fewer than
// spawn + bounded(), and no waiting frames.
template <class T>
void spawn_bounded(asio::any_io_executor ex, CancellationToken token, std::optional<Clock::time_point> deadline,
                   Task<T> task, std::move_only_function<void(Bounded<T>, std::exception_ptr)> done) {
  if (token.is_cancelled()) {
    asio::post(ex, [done = std::move(done)]() mutable {
      done(Bounded<T>{StopReason::Cancelled, std::nullopt}, nullptr);
    });
    return;
  }
  struct State : detail::BoundCore {
    State(asio::any_io_executor ex, CancellationToken t, std::move_only_function<void(Bounded<T>, std::exception_ptr)> d)
        : detail::BoundCore(std::move(ex), false), token(std::move(t)), done(std::move(d)) {}
    CancellationToken token;
    std::move_only_function<void(Bounded<T>, std::exception_ptr)> done;
    std::optional<Unit<T>> value;
  };
  auto st = std::make_shared<State>(ex, token, std::move(done));
  detail::task_started();
  asio::co_spawn(ex, detail::store_bounded(st, std::move(task)),
                 asio::bind_cancellation_slot(st->slot(), [st](std::exception_ptr e) {
                   detail::task_ended();
                   if (e) st->failed(e);
                   st->ended();
                   st->disarm();
                   auto [why, error] = st->outcome();
                   auto finish = std::move(st->done);
                   if (error) {
                     finish(Bounded<T>{StopReason::None, std::nullopt}, error);
                   } else if (why != StopReason::None || st->token.is_cancelled()) {
                     finish(Bounded<T>{why == StopReason::None ? StopReason::Cancelled : why, std::nullopt}, nullptr);
                   } else {
                     finish(Bounded<T>{StopReason::None, std::move(st->value)}, nullptr);
                   }
                 }));
  st->arm(token, deadline);
}

}  // namespace torvel::runtime
