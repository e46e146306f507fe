// A one-shot signal any number of coroutines can wait for: once set, every
// waiter, present or future, goes on.
#pragma once

#include <memory>

#include "runtime/task.hpp"

namespace torvel::runtime {

class Event {
 public:
  Event();

  // Idempotent; safe from any thread.
  void set() const;
  bool is_set() const;
  // Completes once set() has been called; ends with operation_aborted when
  // the awaiting coroutine is cancelled first.
  Task<void> wait() const;

 private:
  struct State;
  // Holds the state by value: the awaitable may outlive the Event it came from.
  static Task<void> wait_on(std::shared_ptr<State> st);
  std::shared_ptr<State> state_;
};

}  // namespace torvel::runtime
