// Tasks that record how they were stopped, and stopping a task from outside
// as an enclosing race or a cancelled parent would: its completion handler's
// cancellation slot is emitted while it runs.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "runtime/runtime.hpp"

namespace torvel::runtime::testing {

struct Trace {
  std::atomic<bool> started{false}, aborted{false}, cleaned{false};
};

// Returns `v` after `d` unless stopped first; records that it began, that it
// was aborted and that its cleanup ran.
inline Task<int> traced_sleep(Trace& t, Clock::duration d, int v) {
  struct Cleanup {
    Trace& t;
    ~Cleanup() { t.cleaned = true; }
  } cleanup{t};
  t.started = true;
  try {
    co_await sleep_for(d);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) t.aborted = true;
    throw;
  }
  co_return v;
}

// What `task` threw, as text, read on the runtime where it was caught: an
// exception object handed to the test's thread is shared by reference counts
// inside libstdc++, which the thread checker cannot see. "no exception" when
// it ended normally.
template <class T>
Task<std::string> error_text(Task<T> task) {
  try {
    co_await std::move(task);
    co_return "no exception";
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
}

// Runs `task` on a strand of its own, emits its slot after `after` (on that
// strand, never beside the task's own steps) and returns how it ended: "value"
// or the error's message.
template <class T>
std::string end_when_stopped_from_outside(Task<T> task,
                                          std::chrono::milliseconds after = std::chrono::milliseconds(10)) {
  auto strand = asio::make_strand(io());
  asio::cancellation_signal signal;
  auto f = asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  std::this_thread::sleep_for(after);
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  try {
    f.get();
    return "value";
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted ? "operation_aborted" : e.what();
  }
}

}  // namespace torvel::runtime::testing
