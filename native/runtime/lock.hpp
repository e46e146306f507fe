// An asynchronous single-permit lock, handed out strictly first-come first-served.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/task.hpp"

namespace torvel::runtime {

namespace detail {
class Waiter;
}

class AsyncMutex {
 public:
  // Holds the permit; releases it when destroyed or on unlock().
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits its turn behind everyone who asked earlier. A waiter whose coroutine
  // is cancelled leaves the queue (operation_aborted) without taking the permit.
  Task<Guard> lock();
  // The permit now, or nothing when it is held or others are queued for it.
  std::optional<Guard> try_lock();

 private:
  void release();

  std::mutex m_;
  bool locked_ = false;
  std::list<std::shared_ptr<detail::Waiter>> queue_;
};

}  // namespace torvel::runtime
