#include "runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/diagnostics.hpp"
#include "runtime/waiter.hpp"

namespace torvel::runtime {

namespace {

// Always running. Blocking jobs read files, and a file can hold its reader
// for as long as it likes (a FIFO, /dev/zero, a hung network mount): when
// every thread is busy and work is waiting, the pool grows, up to a ceiling,
// and the extra threads leave again once idle.
constexpr std::size_t BLOCKING_THREADS = 4;
constexpr std::size_t MAX_BLOCKING_THREADS = 64;
constexpr auto SPARE_THREAD_IDLE_LIMIT = std::chrono::seconds(10);

void name_thread(const char* name);

// Starts fn on a new detached thread with every signal blocked: signals
// belong to the host's main thread (Python's handlers).
void start_thread(std::function<void()> fn) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread(std::move(fn)).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

class BlockingPool {
 public:
  BlockingPool() {
    std::lock_guard lock(m_);
    threads_ = idle_ = BLOCKING_THREADS;
    for (std::size_t i = 0; i < BLOCKING_THREADS; ++i) start_thread([this] { serve(); });
  }

  void post(std::function<void()> job) {
    bool grow = false;
    {
      std::lock_guard lock(m_);
      jobs_.push_back(std::move(job));
      // Idle threads already waiting will take the queue; more jobs than
      // that means someone would wait behind a busy (maybe stuck) thread.
      if (jobs_.size() > idle_ && threads_ < MAX_BLOCKING_THREADS) {
        ++threads_;
        ++idle_;
        grow = true;
      }
    }
    if (grow) {
      try {
        start_thread([this] { serve(); });
        return;
      } catch (...) {
        std::lock_guard lock(m_);
        --threads_;
        --idle_;
      }
    }
    cv_.notify_one();
  }

 private:
  void serve() {
    name_thread("torvel-blocking");
    std::unique_lock lock(m_);
    for (;;) {
      const bool has_job = cv_.wait_for(lock, SPARE_THREAD_IDLE_LIMIT, [this] { return !jobs_.empty(); });
      if (!has_job) {
        if (threads_ > BLOCKING_THREADS) {
          --threads_;
          --idle_;
          return;
        }
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.unlock();
      try {
        job();
      } catch (...) {
        detail::report_task_exception(std::current_exception());
      }
      job = nullptr;  // whatever the job held goes before the thread waits again
      lock.lock();
      ++idle_;
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;  // threads not running a job, starting ones included
};

// Workers beyond the first serve only while the runtime is busy. With few
// tasks in flight one worker does everything: a call then wakes no second
// worker to start it while the first waits for its answer (on a small
// machine each such wake costs latency and CPU). Once enough tasks are in
// flight to keep more threads busy, every worker serves, until the runtime
// has been nearly idle for a while. A worker steps out by running a handler
// that waits here, so it never holds work of its own meanwhile; at most
// `spare` workers ever step out, so one always serves.
class WorkerGate {
 public:
  static constexpr std::size_t OPEN_AT = 4;  // tasks in flight
  static constexpr std::size_t CLOSE_AT = 1;
  static constexpr auto HOLD = std::chrono::milliseconds(200);

  WorkerGate(asio::io_context& io, std::size_t spare) : io_(io), spare_(spare) {}

  void close_at_start() {
    std::lock_guard lock(m_);
    open_ = true;
    opened_ = std::chrono::steady_clock::time_point{};
    close_locked();
  }

  void started() {
    const std::size_t n = in_flight_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n < OPEN_AT || open_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(m_);
    if (open_) return;
    open_ = true;
    opened_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }

  void ended() {
    const std::size_t n = in_flight_.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (n > CLOSE_AT || !open_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(m_);
    if (!open_ || std::chrono::steady_clock::now() - opened_ < HOLD) return;
    close_locked();
  }

 private:
  void close_locked() {
    open_ = false;
    for (; stepping_out_ < spare_; ++stepping_out_) {
      asio::post(io_, [this] {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return open_.load(std::memory_order_relaxed); });
        --stepping_out_;
      });
    }
  }

  asio::io_context& io_;
  const std::size_t spare_;
  std::atomic<std::size_t> in_flight_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> open_{true};
  std::chrono::steady_clock::time_point opened_{};
  std::size_t stepping_out_ = 0;  // posted or waiting
};

struct Pools {
  explicit Pools(std::size_t n) : workers(n), io(static_cast<int>(n)), gate(io, n - 1) {}
  std::size_t workers;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> io_work{io.get_executor()};
  WorkerGate gate;
  BlockingPool blocking;
};

void name_thread(const char* name) {
#if defined(__APPLE__)
  pthread_setname_np(name);
#elif defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#endif
}

// A handler that throws would end run(); report it and keep the thread serving,
// so the pool never shrinks.
void serve(asio::io_context& ctx, const char* name) {
  name_thread(name);
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
      detail::report_task_exception(std::current_exception());
    }
  }
}

Pools& pools() {
  // Leaked on purpose: the threads are detached and may still be inside a
  // handler while static destructors run at exit; nothing they use may die.
  static Pools* p = [] {
    auto* p = new Pools(std::max<std::size_t>(2, std::thread::hardware_concurrency()));
    for (std::size_t i = 0; i < p->workers; ++i) start_thread([p] { serve(p->io, "torvel-worker"); });
    p->gate.close_at_start();
    return p;
  }();
  return *p;
}

}  // namespace

asio::io_context& io() { return pools().io; }

asio::any_io_executor executor() { return pools().io.get_executor(); }

std::size_t worker_threads() { return pools().workers; }

std::size_t blocking_threads() {
  pools();
  return BLOCKING_THREADS;
}

void post_blocking(std::function<void()> fn) { pools().blocking.post(std::move(fn)); }

void spawn_detached(Task<void> task) {
  detail::task_started();
  asio::co_spawn(asio::make_strand(io()), std::move(task), [](std::exception_ptr e) {
    detail::task_ended();
    if (e) detail::report_task_exception(e);
  });
}

namespace detail {

void task_started() { pools().gate.started(); }
void task_ended() { pools().gate.ended(); }

Task<void> on_blocking_pool(std::function<void()> job) {
  auto w = std::make_shared<Waiter>();
  post_blocking([job = std::move(job), w] {
    struct WakeOnExit {
      Waiter& w;
      ~WakeOnExit() { w.wake(); }
    } wake{*w};
    job();
  });
  co_await wait(w);
}

void report_task_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    if (err.code() == std::errc::operation_canceled || err.code() == asio::error::operation_aborted)
      base::debug("spawned task cancelled");
    else
      base::warning("spawned task ended with an exception", {{"error", err.what()}});
  } catch (const std::exception& err) {
    base::warning("spawned task ended with an exception", {{"error", err.what()}});
  } catch (...) {
    base::warning("spawned task ended with an exception", {{"error", "unknown exception"}});
  }
}

JoinCore::~JoinCore() = default;

Task<void> JoinCore::finished() {
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(m_);
    if (is_finished()) co_return;
    // Joiners that gave up (a timed join) are dropped here rather than kept
    // until the task ends.
    std::erase_if(joiners_, [](const auto& j) { return j->aborted(); });
    joiners_.push_back(w);
  }
  co_await wait(w);
}

void JoinCore::mark_finished() {
  std::vector<std::shared_ptr<Waiter>> joiners;
  {
    std::lock_guard lock(m_);
    finished_.store(true, std::memory_order_release);
    joiners.swap(joiners_);
  }
  for (auto& j : joiners) j->wake();
}

}  // namespace detail

}  // namespace torvel::runtime
