/*
 * A one-shot flag in shared state: set() raises it and wakes every waiter registered so far, and
 * wait_on() returns at once if the flag is up, else queues a Waiter.
 */
#include "runtime/event.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "runtime/waiter.hpp"

namespace torvel::runtime {

struct Event::State {
  std::mutex m;
  bool set = false;
  std::vector<std::shared_ptr<detail::Waiter>> waiters;
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() const {
  std::vector<std::shared_ptr<detail::Waiter>> waiters;
  {
    std::lock_guard lock(state_->m);
    state_->set = true;
    // Swapping the list out lets the wakes run after the lock is released.
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) w->wake();
}

bool Event::is_set() const {
  std::lock_guard lock(state_->m);
  return state_->set;
}

Task<void> Event::wait() const { return wait_on(state_); }

Task<void> Event::wait_on(std::shared_ptr<State> st) {
  auto w = std::make_shared<detail::Waiter>();
  {
    std::lock_guard lock(st->m);
    // This is checked under the lock set() takes, so no waiter misses the wake.
    if (st->set) co_return;
    // Waiters that gave up are dropped here rather than kept until set().
    std::erase_if(st->waiters, [](const auto& x) { return x->aborted(); });
    st->waiters.push_back(w);
  }
  co_await detail::wait(w);
}

}  // namespace torvel::runtime
