// Racing several waits. The first branch to end wins; every other branch is
// cancelled (its pending asio operation aborted, so e.g. an HTTP exchange in
// progress is closed) and has ended, cleanup included, before race() returns.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace torvel::runtime {

// How the branches are checked on every wake-up when several have ended
// together: Fixed, the first listed wins; Random, any of them may.
enum class RaceOrder { Fixed, Random };

// The end of a wait written to be a race branch (deadline(), cancelled()
// below). Most such waits lose, and a loser stopped by the race ends quietly
// (`fired` false) instead of unwinding through every frame above it; the race
// turns a quiet stop into operation_aborted only if that branch is the one
// it reports.
struct Waited {
  bool fired = false;
};

// Ends when the deadline passes.
Task<Waited> deadline(Clock::time_point at);
// Ends when the token is cancelled (at once if it is already).
Task<Waited> cancelled(CancellationToken token);

namespace detail {

class Waiter;

// The type-independent part of a race: who ended, who won, who must stop.
class RaceCore : public std::enable_shared_from_this<RaceCore> {
 public:
  RaceCore(std::size_t branches, RaceOrder order, asio::any_io_executor ex);
  RaceCore(const RaceCore&) = delete;
  RaceCore& operator=(const RaceCore&) = delete;
  virtual ~RaceCore();

  const asio::any_io_executor& executor() const { return ex_; }
  asio::cancellation_slot slot(std::size_t i) { return signals_[i].slot(); }
  // Branch i ended, with its exception if it threw.
  void finished(std::size_t i, std::exception_ptr e);
  // Branch i's body threw: kept here rather than rethrown, since each
  // rethrow walks the unwinder again.
  void failed(std::size_t i, std::exception_ptr e);
  // Branch i was a Waited wait stopped before its event came.
  void stopped(std::size_t i);
  // Called by branch i as it begins and as its body ends. In a fixed-order
  // race a branch listed after one that has already ended could only lose,
  // so it is not begun at all: whatever it would start (a build, a send)
  // must not happen.
  bool may_begin(std::size_t i) const;
  void body_ended(std::size_t i);
  // Waits until a winner is chosen and every loser has ended; returns the
  // winner's index or rethrows the winner's exception.
  Task<std::size_t> settle();

 private:
  void decide();
  void cancel_all();
  void emit(std::size_t i);

  asio::any_io_executor ex_;
  RaceOrder order_;
  std::mutex m_;
  std::unique_ptr<asio::cancellation_signal[]> signals_;
  std::vector<bool> ended_;
  std::vector<std::exception_ptr> errors_;
  std::vector<bool> stopped_;
  std::size_t remaining_;
  bool decide_posted_ = false;
  bool decided_ = false;
  std::size_t winner_ = 0;
  // The lowest index whose body has ended; set before the branch's
  // completion handler runs, which asio may defer to a later turn.
  std::atomic<std::size_t> first_ended_{SIZE_MAX};
  std::shared_ptr<Waiter> settled_;
};

// Branches of one race run on one strand, so cancelling losers never races
// their own completion.
asio::any_io_executor race_executor(const asio::any_io_executor& current);

// operation_aborted at once when the calling coroutine is already cancelled.
Task<void> throw_if_cancelled();

template <std::size_t I, class State, class T>
Task<void> store_branch(std::shared_ptr<State> st, Task<T> t) {
  if (!st->may_begin(I)) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      std::get<I>(st->values).emplace();
    } else if constexpr (std::is_same_v<T, Waited>) {
      const Waited w = co_await std::move(t);
      if (w.fired)
        std::get<I>(st->values).emplace(w);
      else
        st->stopped(I);
    } else {
      std::get<I>(st->values).emplace(co_await std::move(t));
    }
  } catch (...) {
    st->failed(I, std::current_exception());
  }
  st->body_ended(I);
}

template <class Result, std::size_t I, class Values>
Result take_value(Values& v) {
  return Result(std::in_place_index<I>, std::move(*std::get<I>(v)));
}

}  // namespace detail

// Runs every branch; the result holds the winner's value at the winner's
// index (std::monostate for a void branch). A winner that threw is rethrown.
// Cancelling the awaiting coroutine cancels every branch.
template <class... T>
Task<std::variant<Unit<T>...>> race(RaceOrder order, Task<T>... branches) {
  static_assert(sizeof...(T) > 0, "a race needs at least one branch");
  using Result = std::variant<Unit<T>...>;
  struct State : detail::RaceCore {
    using detail::RaceCore::RaceCore;
    std::tuple<std::optional<Unit<T>>...> values;
  };

  co_await detail::throw_if_cancelled();
  auto st = std::make_shared<State>(sizeof...(T), order,
                                    detail::race_executor(co_await asio::this_coro::executor));
  auto launch_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    (asio::co_spawn(st->executor(), detail::store_branch<I>(st, std::move(branches)),
                    asio::bind_cancellation_slot(
                        st->slot(I),
                        [core = std::shared_ptr<detail::RaceCore>(st)](std::exception_ptr e) {
                          core->finished(I, e);
                        })),
     ...);
  };
  launch_all(std::index_sequence_for<T...>{});
  const std::size_t w = co_await st->settle();
  auto take = []<std::size_t... I>(std::index_sequence<I...>) {
    using Take = Result (*)(decltype(State::values)&);
    return std::array<Take, sizeof...(I)>{&detail::take_value<Result, I, decltype(State::values)>...};
  };
  co_return take(std::index_sequence_for<T...>{})[w](st->values);
}

// A race's branches are read by name, never by position: each call site
// lists its branches in an enum, in race() order, and asks
// `won(r, Branch::Timer)` or `branch<Branch::Reply>(r)`.
template <class E, class... T>
  requires std::is_enum_v<E>
bool won(const std::variant<T...>& r, E b) {
  return r.index() == static_cast<std::size_t>(b);
}
template <auto B, class... T>
  requires std::is_enum_v<decltype(B)>
auto& branch(std::variant<T...>& r) {
  return std::get<static_cast<std::size_t>(B)>(r);
}

// The task's value, or nothing when the token is cancelled first. With the
// default Fixed order cancellation wins a tie, and a token cancelled before
// the call means the task is never started.
template <class T>
Task<std::optional<Unit<T>>> until_cancelled(CancellationToken token, Task<T> task,
                                             RaceOrder order = RaceOrder::Fixed) {
  if (order == RaceOrder::Fixed && token.is_cancelled()) co_return std::nullopt;
  enum class Branch { Cancelled, Task };
  auto r = co_await race(order, cancelled(std::move(token)), std::move(task));
  if (won(r, Branch::Cancelled)) co_return std::nullopt;
  co_return std::move(branch<Branch::Task>(r));
}

// The task's value, or nothing when the deadline passes first. The task is
// checked first, so one that ends on the same wake-up as the deadline wins.
template <class T>
Task<std::optional<Unit<T>>> timeout_at(Clock::time_point deadline, Task<T> task) {
  enum class Branch { Task, Deadline };
  auto r = co_await race(RaceOrder::Fixed, std::move(task), runtime::deadline(deadline));
  if (won(r, Branch::Deadline)) co_return std::nullopt;
  co_return std::move(branch<Branch::Task>(r));
}

template <class T>
Task<std::optional<Unit<T>>> timeout_after(Clock::duration limit, Task<T> task) {
  return timeout_at(deadline_after(limit), std::move(task));
}

}  // namespace torvel::runtime
