// The process-wide asynchronous runtime: a fixed pool of worker threads
// running one io_context, a separate pool for blocking work, and task
// spawning. Started on first use; never stopped.
#pragma once

#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/lock.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace torvel::runtime {

// Created, and its worker threads started, on first use.
asio::io_context& io();
asio::any_io_executor executor();
// Fixed for the life of the process; never grows with calls in flight.
std::size_t worker_threads();
// The blocking pool's standing size. Only while jobs are queued behind busy
// threads (a file read that does not return) does it start more, up to a
// fixed ceiling; those leave again after a while idle.
std::size_t blocking_threads();

// Runs fn on the blocking pool. An exception fn throws is reported as a
// diagnostic and goes no further.
void post_blocking(std::function<void()> fn);

// Spawns the task on its own strand of the runtime. An exception escaping it
// is reported as a diagnostic; it never reaches a thread's top and so never
// ends the process.
void spawn_detached(Task<void> task);

namespace detail {
// Runs job on the blocking pool and resumes the caller on its own executor.
// When the caller is cancelled the wait ends (operation_aborted); the job
// itself still runs to its end.
Task<void> on_blocking_pool(std::function<void()> job);
void report_task_exception(std::exception_ptr e);
// A spawned task began / ended: how busy the runtime is decides how many
// workers serve.
void task_started();
void task_ended();

// The type-independent part of a spawned task's join state.
class JoinCore {
 public:
  virtual ~JoinCore();
  bool is_finished() const { return finished_.load(std::memory_order_acquire); }
  void abort() const { abort_.cancel(); }
  const CancellationToken& abort_token() const { return abort_; }
  // Completes once the task has ended.
  Task<void> finished();

 protected:
  // Marks the task ended and wakes every joiner; call with the value stored.
  void mark_finished();
  std::mutex m_;

 private:
  std::atomic<bool> finished_{false};
  CancellationToken abort_;
  std::vector<std::shared_ptr<Waiter>> joiners_;
};

template <class T>
class JoinState : public JoinCore {
 public:
  void finish(std::optional<T> v) {
    {
      std::lock_guard lock(m_);
      value_ = std::move(v);
    }
    mark_finished();
  }
  std::optional<T> take() {
    std::lock_guard lock(m_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::optional<T> value_;
};

template <class T>
Task<void> run_joined(std::shared_ptr<JoinState<T>> st, Task<T> task) {
  std::optional<T> out;
  try {
    out = co_await until_cancelled(st->abort_token(), std::move(task));
  } catch (...) {
    report_task_exception(std::current_exception());
  }
  st->finish(std::move(out));
}

template <class T>
Task<T> with_unit(Task<void> t) {
  co_await std::move(t);
  co_return T{};
}
}  // namespace detail

// The handle of a task from spawn(). Copies share the task; dropping every
// handle leaves the task running.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}

  // The task's value once it ends; nothing when it was aborted or threw. The
  // value is handed out once: a later join gets nothing.
  Task<std::optional<T>> join() const { return join_state(st_); }
  // As join(), but nothing also when the limit passes first; the task then
  // keeps running and can be joined again. A task ending on the same wake-up
  // as the limit still delivers its value.
  Task<std::optional<T>> join(Clock::duration limit) const { return join_state(st_, limit); }
  // Cancels the task at its next wait; join() then gives nothing.
  void abort() const { st_->abort(); }
  bool is_finished() const { return st_->is_finished(); }

 private:
  // Static, holding the state, so the awaitable outlives the handle it came from.
  static Task<std::optional<T>> join_state(std::shared_ptr<detail::JoinState<T>> st) {
    co_await st->finished();
    co_return st->take();
  }
  static Task<std::optional<T>> join_state(std::shared_ptr<detail::JoinState<T>> st,
                                           Clock::duration limit) {
    auto done = co_await timeout_after(limit, st->finished());
    if (!done) co_return std::nullopt;
    co_return st->take();
  }

  std::shared_ptr<detail::JoinState<T>> st_;
};

template <class T>
  requires(!std::is_void_v<T>)
JoinHandle<T> spawn(Task<T> task) {
  auto st = std::make_shared<detail::JoinState<T>>();
  spawn_detached(detail::run_joined<T>(st, std::move(task)));
  return JoinHandle<T>(std::move(st));
}

inline JoinHandle<std::monostate> spawn(Task<void> task) {
  return spawn(detail::with_unit<std::monostate>(std::move(task)));
}

namespace detail {
template <class T>
Task<void> fulfil(std::promise<Unit<T>>& promise, Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise.set_value({});
    } else {
      promise.set_value(co_await std::move(task));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}
}  // namespace detail

// Runs the task on the runtime and blocks the calling thread until it ends,
// rethrowing what it threw. For tests and tools outside the runtime: called on
// a runtime thread it can deadlock.
template <class T>
T block_on(Task<T> task) {
  std::promise<Unit<T>> promise;
  auto result = promise.get_future();
  spawn_detached(detail::fulfil<T>(promise, std::move(task)));
  if constexpr (std::is_void_v<T>)
    result.get();
  else
    return result.get();
}

// Runs fn on the blocking pool and resumes on the caller's executor with its
// result; an exception from fn is rethrown here. Cancelling the caller ends
// the wait with operation_aborted, but fn (already queued) still runs.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");
  struct Slot {
    F fn;
    std::optional<Unit<R>> value;
    std::exception_ptr error;
  };
  auto slot = std::make_shared<Slot>(Slot{std::move(fn), std::nullopt, nullptr});
  std::function<void()> job = [slot] {
    try {
      if constexpr (std::is_void_v<R>) {
        slot->fn();
        slot->value.emplace();
      } else {
        slot->value.emplace(slot->fn());
      }
    } catch (...) {
      slot->error = std::current_exception();
    }
  };
  co_await detail::on_blocking_pool(std::move(job));
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot->value);
}

// run_blocking as a separately joinable task: join() gives nothing when fn
// threw or the task was aborted.
template <class F>
JoinHandle<Unit<std::invoke_result_t<F>>> spawn_blocking(F fn) {
  return spawn(run_blocking(std::move(fn)));
}

}  // namespace torvel::runtime
