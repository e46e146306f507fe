#include "runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/diagnostics.hpp"
#include "runtime/waiter.hpp"

namespace torvel::runtime {

namespace {

constexpr std::size_t BLOCKING_THREADS = 4;

struct Pools {
  explicit Pools(std::size_t n)
      : workers(n), io(static_cast<int>(n)), blocking_io(static_cast<int>(BLOCKING_THREADS)) {}
  std::size_t workers;
  asio::io_context io;
  asio::io_context blocking_io;
  asio::executor_work_guard<asio::io_context::executor_type> io_work{io.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> blocking_work{blocking_io.get_executor()};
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
    // Signals belong to the host's main thread (Python's handlers); the pool
    // threads start with every signal blocked.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (std::size_t i = 0; i < p->workers; ++i)
      std::thread([p] { serve(p->io, "torvel-worker"); }).detach();
    for (std::size_t i = 0; i < BLOCKING_THREADS; ++i)
      std::thread([p] { serve(p->blocking_io, "torvel-blocking"); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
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

void post_blocking(std::function<void()> fn) {
  asio::post(pools().blocking_io, [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      detail::report_task_exception(std::current_exception());
    }
  });
}

void spawn_detached(Task<void> task) {
  asio::co_spawn(asio::make_strand(io()), std::move(task), [](std::exception_ptr e) {
    if (e) detail::report_task_exception(e);
  });
}

namespace detail {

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
