#include "diagnostics_capture.hpp"
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <optional>
#include <set>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/diagnostics.hpp"
#include "base/error.hpp"
#include "runtime/event.hpp"
#include "runtime/runtime.hpp"
#include "stoppable.hpp"

namespace torvel::runtime {
namespace {

using namespace std::chrono_literals;

using CollectDiagnostics = torvel::testing::DiagnosticsCapture;

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

Task<int> after(Clock::duration d, int v) {
  co_await sleep_for(d);
  co_return v;
}

Task<int> throws_after(Clock::duration d) {
  co_await sleep_for(d);
  throw std::runtime_error("task blew up");
}

TEST(Spawn, JoinGivesTheValueOnce) {
  auto h = spawn(after(1ms, 11));
  EXPECT_EQ(block_on(h.join()), 11);
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(block_on(h.join()), std::nullopt);  // already handed out
}

TEST(Spawn, TimedJoinGivesUpButTheTaskRunsOn) {
  auto h = spawn(after(50ms, 12));
  EXPECT_EQ(block_on(h.join(1ms)), std::nullopt);
  EXPECT_FALSE(h.is_finished());
  EXPECT_EQ(block_on(h.join(10s)), 12);
}

TEST(Spawn, AbortEndsTheTaskAtItsWait) {
  auto h = spawn(after(1h, 13));
  auto copy = h;  // copies share the task
  const auto began = Clock::now();
  copy.abort();
  EXPECT_EQ(block_on(h.join(10s)), std::nullopt);
  EXPECT_TRUE(h.is_finished());
  EXPECT_LT(Clock::now() - began, 10s);
}

TEST(Spawn, EscapingExceptionBecomesADiagnosticNotACrash) {
  CollectDiagnostics diagnostics;
  auto h = spawn(throws_after(1ms));
  EXPECT_EQ(block_on(h.join()), std::nullopt);
  auto event = diagnostics.wait_for("spawned task ended with an exception");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->level, base::Level::Warning);
  ASSERT_NE(event->field("error"), nullptr);
  EXPECT_EQ(*event->field("error"), "task blew up");

  spawn_detached([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::logic_error("detached blew up");
  }());
  post_blocking([] { throw std::logic_error("blocking job blew up"); });
  for (const char* what : {"detached blew up", "blocking job blew up"}) {
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
      for (const auto& e : diagnostics.events())
        if (e.field("error") && *e.field("error") == what) seen = true;
      if (!seen) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(seen) << what;
  }
}

TEST(Spawn, VoidTaskJoinsAsMonostate) {
  std::atomic<int> ran{0};
  auto h = spawn([](std::atomic<int>& ran) -> Task<void> {
    ++ran;
    co_return;
  }(ran));
  static_assert(std::is_same_v<decltype(h), JoinHandle<std::monostate>>);
  EXPECT_TRUE(block_on(h.join()).has_value());
  EXPECT_EQ(ran, 1);
}

TEST(RunBlocking, RunsOnTheBlockingPoolAndResumesOnAWorker) {
  struct Seen {
    std::string job, resumed;
  };
  auto seen = block_on([]() -> Task<Seen> {
    Seen s;
    s.job = co_await run_blocking([] { return thread_name(); });
    s.resumed = thread_name();
    co_return s;
  }());
  EXPECT_EQ(seen.job, "torvel-blocking");
  EXPECT_EQ(seen.resumed, "torvel-worker");
}

TEST(RunBlocking, ExceptionFromTheJobIsRethrownInTheCaller) {
  EXPECT_EQ(block_on(testing::error_text(run_blocking([]() -> int { throw std::runtime_error("lock file busy"); }))),
            "lock file busy");
  // A job that fails leaves a joinable task that gives nothing.
  auto h = spawn_blocking([]() -> int { throw std::runtime_error("read failed"); });
  EXPECT_EQ(block_on(h.join()), std::nullopt);
  EXPECT_EQ(block_on(spawn_blocking([] { return 3; }).join()), 3);
}

TEST(RunBlocking, CancelledCallerStopsWaitingWhileTheJobFinishes) {
  CancellationToken token;
  std::atomic<bool> started{false}, release{false}, job_done{false};
  // Cancels once the job runs: a token cancelled before the wait begins would
  // never start the job at all.
  std::thread canceller([token, &started] {
    while (!started) std::this_thread::sleep_for(1ms);
    token.cancel();
  });
  auto r = block_on(until_cancelled(token, run_blocking([&] {
                                      started = true;
                                      while (!release) std::this_thread::sleep_for(1ms);
                                      job_done = true;
                                      return 1;
                                    })));
  canceller.join();
  EXPECT_EQ(r, std::nullopt);
  EXPECT_FALSE(job_done);
  release = true;
  while (!job_done) std::this_thread::sleep_for(1ms);
}

TEST(Timers, SleepUntilHonoursAnAbsoluteDeadline) {
  struct Row {
    const char* name;
    Clock::duration offset;
  };
  const Row rows[] = {{"future", 30ms}, {"now", 0ms}, {"past", -1h}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto deadline = Clock::now() + row.offset;
    block_on(sleep_until(deadline));
    EXPECT_GE(Clock::now(), deadline);
  }
  // The deadline stays put however late the wait begins: a wait begun after
  // it passed does not wait its length again.
  const auto deadline = Clock::now() + 200ms;
  std::this_thread::sleep_for(250ms);
  const auto began = Clock::now();
  block_on(sleep_until(deadline));
  EXPECT_LT(Clock::now() - began, 150ms);
}

TEST(Timers, DeadlineAfterSaturates) {
  EXPECT_EQ(deadline_after(Clock::duration::max()), Clock::time_point::max());
  // The clock's epoch lies in the past, so now + min still fits: far in the past, no wrap.
  const auto past = deadline_after(Clock::duration::min());
  EXPECT_LE(past.time_since_epoch(), Clock::duration::min() + Clock::now().time_since_epoch());
  EXPECT_LT(past, Clock::now());
  const auto before = Clock::now();
  const auto d = deadline_after(5s);
  EXPECT_GE(d, before + 5s);
  EXPECT_LE(d, Clock::now() + 5s);
}

#if defined(__linux__)
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Runtime, ThreadCountStaysFixedWhileTenThousandTasksSleep) {
  const auto workers = worker_threads();
  EXPECT_GE(workers, 2u);
  EXPECT_GE(blocking_threads(), 1u);
  const auto baseline = process_threads();

  constexpr int tasks = 10'000;
  std::atomic<int> asleep{0}, done{0};
  // Long enough for all of them to be spawned first, even in a sanitizer
  // build on a busy machine (10,000 spawns took over 300ms there).
  const auto wake_at = Clock::now() + 3s;
  for (int i = 0; i < tasks; ++i) {
    spawn_detached([](std::atomic<int>& asleep, std::atomic<int>& done, Clock::time_point at) -> Task<void> {
      ++asleep;
      co_await sleep_until(at);
      ++done;
    }(asleep, done, wake_at));
  }
  while (asleep.load() < tasks) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 0) << "all tasks should be asleep at once";
  EXPECT_EQ(process_threads(), baseline);
  EXPECT_EQ(worker_threads(), workers);
  while (done.load() < tasks) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(process_threads(), baseline);
}
#endif

// One task at a time runs on one worker; many at once spread over all of
// them, and once the runtime is quiet again one worker serves alone.
TEST(Runtime, WorkersJoinInWhenManyTasksAreInFlight) {
  if (worker_threads() < 2) GTEST_SKIP() << "one worker";
  auto thread_of_one_task = [] {
    std::promise<std::thread::id> ran;
    auto on = ran.get_future();
    spawn_detached([](std::promise<std::thread::id>& ran) -> Task<void> {
      ran.set_value(std::this_thread::get_id());
      co_return;
    }(ran));
    return on.get();
  };
  auto one_at_a_time = [&] {
    // Quiet for longer than the workers stay on after a busy spell; the
    // first task's end lets the extra workers step out.
    std::this_thread::sleep_for(300ms);
    thread_of_one_task();
    std::this_thread::sleep_for(20ms);
    std::set<std::thread::id> seen;
    for (int i = 0; i < 30; ++i) seen.insert(thread_of_one_task());
    return seen.size();
  };
  EXPECT_EQ(one_at_a_time(), 1u);

  // Busy: tasks that each keep a worker for a while, more of them than the
  // workers, all in flight together.
  constexpr int tasks = 16;
  std::mutex m;
  std::set<std::thread::id> busy;
  std::atomic<int> done{0};
  for (int i = 0; i < tasks; ++i) {
    spawn_detached([](std::mutex& m, std::set<std::thread::id>& busy, std::atomic<int>& done) -> Task<void> {
      const auto until = std::chrono::steady_clock::now() + 20ms;
      while (std::chrono::steady_clock::now() < until) {
      }
      {
        std::lock_guard lock(m);
        busy.insert(std::this_thread::get_id());
      }
      ++done;
      co_return;
    }(m, busy, done));
  }
  while (done.load() < tasks) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lock(m);
    EXPECT_GE(busy.size(), 2u);
  }
  EXPECT_EQ(one_at_a_time(), 1u);
}

// Kept after the thread-count test: the extra threads started here linger a
// while before they leave.
TEST(RunBlocking, JobsStuckOnEveryStandingThreadDoNotHoldUpLaterOnes) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<std::size_t> stuck{0};
  const std::size_t n = blocking_threads() + 2;
  for (std::size_t i = 0; i < n; ++i)
    post_blocking([&] {
      ++stuck;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
      }
      // Counted out only once the lock is let go: the test's locals go as
      // soon as the count reaches zero.
      --stuck;
    });
  // The limit only keeps a broken pool from hanging the suite.
  auto r = block_on(timeout_after(30s, run_blocking([] { return thread_name(); })));
  EXPECT_EQ(r, std::optional<std::string>("torvel-blocking"));
  while (stuck.load() < n) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  while (stuck.load() > 0) std::this_thread::sleep_for(1ms);
}

TEST(Event, WakesWaitersBeforeAndAfterItIsSetAndLetsCancelledOnesGo) {
  Event event;
  std::atomic<int> woke{0};
  std::vector<JoinHandle<std::monostate>> early;
  for (int i = 0; i < 8; ++i)
    early.push_back(spawn([](Event e, std::atomic<int>& woke) -> Task<void> {
      co_await e.wait();
      ++woke;
    }(event, woke)));
  CancellationToken leave;
  auto leaver = spawn(until_cancelled(leave, event.wait()));
  leave.cancel();
  auto left = block_on(leaver.join());
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(left->has_value()) << "a cancelled waiter leaves without the event";
  EXPECT_FALSE(event.is_set());
  EXPECT_EQ(woke.load(), 0);

  event.set();
  event.set();
  for (auto& h : early) EXPECT_TRUE(block_on(h.join()).has_value());
  EXPECT_EQ(woke.load(), 8);
  block_on(event.wait());  // set already: no wait at all
  EXPECT_TRUE(event.is_set());
}

// The co_return forms of error forwarding, awaiting inside the macro.
Task<base::Result<int>> half(int v) {
  co_await sleep_for(0ms);
  if (v % 2 != 0) co_return base::fail(base::Error::message(std::to_string(v) + " is odd").context("halving"));
  co_return v / 2;
}

Task<base::Result<int>> quarter(int v) {
  auto first = half(v);
  TORVEL_CO_TRY_ASSIGN(const int h, co_await std::move(first));
  auto second = half(h);
  TORVEL_CO_TRY_ASSIGN(const int q, co_await std::move(second));
  co_return q;
}

Task<base::Result<void>> halves_twice(int v) {
  auto first = half(v);
  auto once = co_await std::move(first);
  TORVEL_CO_TRY(once);
  auto second = half(*once);
  TORVEL_CO_TRY(co_await std::move(second));
  co_return base::Result<void>{};
}

TEST(ErrorForwarding, CoroutineFormsForwardTheFirstFailure) {
  struct Case {
    int in;
    std::optional<int> quarter;
    const char* error;
  };
  const Case cases[] = {{8, 2, ""}, {6, std::nullopt, "halving: 3 is odd"}, {5, std::nullopt, "halving: 5 is odd"}};
  for (const auto& c : cases) {
    auto q = block_on(quarter(c.in));
    auto twice = block_on(halves_twice(c.in));
    if (c.quarter) {
      ASSERT_TRUE(q) << c.in;
      EXPECT_EQ(*q, *c.quarter);
      EXPECT_TRUE(twice) << c.in;
    } else {
      ASSERT_FALSE(q) << c.in;
      ASSERT_FALSE(twice) << c.in;
      EXPECT_EQ(q.error().full_text(), c.error);
      EXPECT_EQ(twice.error().full_text(), c.error);
    }
  }
}

}  // namespace
}  // namespace torvel::runtime
