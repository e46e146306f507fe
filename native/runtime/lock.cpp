#include "runtime/lock.hpp"

#include <algorithm>

#include "runtime/waiter.hpp"

namespace torvel::runtime {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto w = std::make_shared<detail::Waiter>();
  {
    std::lock_guard lock(m_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    queue_.push_back(w);
  }
  try {
    co_await detail::wait(w);
  } catch (...) {
    // Cancelled: leave the queue, or, if release() already handed us the
    // permit, pass it on so it is not lost.
    bool pass_on = false;
    {
      std::lock_guard lock(m_);
      auto it = std::find(queue_.begin(), queue_.end(), w);
      if (it != queue_.end())
        queue_.erase(it);
      else
        pass_on = w->woken();
    }
    if (pass_on) release();
    throw;
  }
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(m_);
  if (locked_) return std::nullopt;  // the queue is empty whenever the permit is free
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::release() {
  for (;;) {
    std::shared_ptr<detail::Waiter> next;
    {
      std::lock_guard lock(m_);
      if (queue_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // The permit goes straight to the next in line; a waiter cancelled in the
    // meantime refuses it and the one after is asked.
    if (next->wake()) return;
  }
}

}  // namespace torvel::runtime
