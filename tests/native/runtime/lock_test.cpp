#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <vector>

#include "runtime/runtime.hpp"

namespace torvel::runtime {
namespace {

using namespace std::chrono_literals;

// Lets everything already queued on the calling coroutine's strand run first.
Task<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Task<void> take_in_turn(AsyncMutex& m, int id, std::vector<int>& order) {
  auto guard = co_await m.lock();
  order.push_back(id);  // serialised by the permit itself
  co_await sleep_for(1ms);
}

TEST(AsyncMutex, HandsThePermitOutInArrivalOrder) {
  AsyncMutex m;
  std::vector<int> order;
  constexpr int waiters = 8;
  auto done = std::make_shared<std::atomic<int>>(0);
  block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto guard = co_await m.lock();
    for (int id = 0; id < waiters; ++id) {
      // Each waiter runs until it queues before the next one is started.
      asio::co_spawn(ex, take_in_turn(m, id, order), [done](std::exception_ptr) { ++*done; });
      co_await yield();
    }
    EXPECT_FALSE(m.try_lock().has_value());
  }());
  while (done->load() < waiters) std::this_thread::sleep_for(1ms);
  std::vector<int> expected;
  for (int id = 0; id < waiters; ++id) expected.push_back(id);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, OnePermitAcrossManyTasksOnManyThreads) {
  AsyncMutex m;
  std::atomic<int> holders{0}, most{0}, finished{0};
  constexpr int tasks = 200;
  for (int i = 0; i < tasks; ++i) {
    spawn_detached([](AsyncMutex& m, std::atomic<int>& holders, std::atomic<int>& most,
                      std::atomic<int>& finished) -> Task<void> {
      {
        auto guard = co_await m.lock();
        int now = ++holders;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        co_await sleep_for(100us);
        --holders;
      }
      ++finished;
    }(m, holders, most, finished));
  }
  while (finished.load() < tasks) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(holders.load(), 0);
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
  AsyncMutex m;
  auto first = m.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(m.try_lock().has_value());
  first->unlock();
  first->unlock();  // a second unlock of the same guard releases nothing more
  auto second = m.try_lock();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(m.try_lock().has_value());
  AsyncMutex::Guard moved = std::move(*second);
  second.reset();  // the moved-from guard holds nothing
  EXPECT_FALSE(m.try_lock().has_value());
}

// outcome: 1 when the permit was had, 0 when the token ended the wait.
Task<void> lock_until(AsyncMutex& m, CancellationToken token, int& outcome) {
  auto guard = co_await until_cancelled(token, m.lock());
  outcome = guard ? 1 : 0;
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutLosingThePermit) {
  AsyncMutex m;
  CancellationToken token;
  block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto guard = co_await m.lock();
    int cancelled = -1, patient = -1;
    // The waiter to be cancelled queues first, the patient one behind it.
    asio::co_spawn(ex, lock_until(m, token, cancelled), asio::detached);
    co_await yield();
    asio::co_spawn(ex, lock_until(m, CancellationToken(), patient), asio::detached);
    co_await yield();
    token.cancel();
    while (cancelled < 0) co_await sleep_for(1ms);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(patient, -1);
    guard.unlock();
    EXPECT_FALSE(m.try_lock().has_value());  // handed straight to the patient waiter
    while (patient < 0) co_await sleep_for(1ms);
    EXPECT_EQ(patient, 1);
    EXPECT_TRUE(m.try_lock().has_value());
  }());
}

}  // namespace
}  // namespace torvel::runtime
