#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"
#include "stoppable.hpp"

namespace torvel::runtime {
namespace {

using namespace std::chrono_literals;

Task<int> ready(int v) { co_return v; }

Task<int> after(Clock::duration d, int v) {
  co_await sleep_for(d);
  co_return v;
}

Task<int> fail_with(std::string what) {
  throw std::runtime_error(what);
  co_return 0;
}

using testing::Trace;

// Sleeps for an hour unless cancelled.
Task<int> slow(Trace& t) { return testing::traced_sleep(t, std::chrono::hours(1), -1); }

TEST(Race, FixedOrderPicksTheFirstListedAmongReadyBranches) {
  for (int i = 0; i < 100; ++i) {
    auto r = block_on(race(RaceOrder::Fixed, ready(1), ready(2), ready(3)));
    ASSERT_EQ(r.index(), 0u);
    ASSERT_EQ(std::get<0>(r), 1);
  }
  // A later branch that ends first still wins.
  auto r = block_on(race(RaceOrder::Fixed, after(50ms, 1), ready(2)));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 2);
}

// What a branch would start (a backend build, a send with credentials) must
// not happen once an earlier branch of a fixed-order race has ended.
Task<void> done_now() { co_return; }

Task<int> records_start(std::atomic<bool>& started) {
  started = true;
  co_return 9;
}

TEST(Race, FixedOrderBeginsNoBranchListedAfterOneThatHasEnded) {
  struct Row {
    const char* name;
    RaceOrder order;
    bool first_ready;        // else it ends after 30 ms
    bool cancelled_token;    // the first branch is a token's cancelled() instead
    bool later_may_begin;
    std::size_t winner;
  };
  const Row rows[] = {
      {"fixed, first branch already done", RaceOrder::Fixed, true, false, false, 0},
      {"fixed, token cancelled beforehand", RaceOrder::Fixed, true, true, false, 0},
      {"fixed, first branch still pending", RaceOrder::Fixed, false, false, true, 1},
      {"fixed, token not cancelled", RaceOrder::Fixed, false, true, true, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (int i = 0; i < 50; ++i) {
      std::atomic<bool> started{false};
      CancellationToken token;
      if (row.first_ready) token.cancel();
      Task<void> first = row.cancelled_token ? token.cancelled() : row.first_ready ? done_now() : sleep_for(30ms);
      auto r = block_on(race(row.order, std::move(first), records_start(started)));
      ASSERT_EQ(r.index(), row.winner);
      ASSERT_EQ(started.load(), row.later_may_begin);
    }
  }
  // A random-order race lets any ready branch win, so every branch begins.
  std::atomic<bool> started{false};
  block_on(race(RaceOrder::Random, done_now(), records_start(started)));
  EXPECT_TRUE(started);
}

TEST(Race, RandomOrderLetsAnyReadyBranchWin) {
  std::set<std::size_t> winners;
  for (int i = 0; i < 400 && winners.size() < 3; ++i)
    winners.insert(block_on(race(RaceOrder::Random, ready(1), ready(2), ready(3))).index());
  EXPECT_EQ(winners, (std::set<std::size_t>{0, 1, 2}));
}

// Ready branches that end differently: whichever wins, the race reports that
// branch's own outcome, never another branch's value or exception.
// The race's outcome as text, read on the runtime where it was caught: an
// exception object handed across threads is shared by a reference count
// the thread checker cannot see.
Task<std::string> outcome_text(Task<std::variant<int, int, int>> t) {
  try {
    auto r = co_await std::move(t);
    co_return r.index() == 0 && std::get<0>(r) == 7 ? "value" : "a wrong value";
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
}

TEST(Race, EachReadyBranchWinsWithItsOwnOutcome) {
  std::set<std::string> seen;
  for (int i = 0; i < 400 && seen.size() < 3; ++i)
    seen.insert(block_on(outcome_text(race(RaceOrder::Random, ready(7), fail_with("second"), fail_with("third")))));
  EXPECT_EQ(seen, (std::set<std::string>{"value", "second", "third"}));
}

TEST(Race, VoidBranchesAndMixedTypesKeepTheirIndex) {
  auto r = block_on(race(RaceOrder::Fixed, sleep_for(1h), []() -> Task<std::string> { co_return "text"; }()));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), "text");
  auto v = block_on(race(RaceOrder::Fixed, sleep_for(0ms), after(1h, 0)));
  EXPECT_EQ(v.index(), 0u);
  static_assert(std::is_same_v<decltype(v), std::variant<std::monostate, int>>);
}

TEST(Race, LosersAreCancelledAndCleanedUpBeforeTheRaceReturns) {
  Trace a, b;
  const auto started = Clock::now();
  auto r = block_on(race(RaceOrder::Fixed, slow(a), after(5ms, 7), slow(b)));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 7);
  EXPECT_LT(Clock::now() - started, 10s);
  for (Trace* t : {&a, &b}) {
    EXPECT_TRUE(t->started);
    EXPECT_TRUE(t->aborted);
    EXPECT_TRUE(t->cleaned);
  }
}

TEST(Race, WinnerThatThrowsIsRethrownAfterLosersEnd) {
  Trace loser;
  EXPECT_EQ(block_on(testing::error_text(race(RaceOrder::Fixed, slow(loser), fail_with("provider exploded")))),
            "provider exploded");
  EXPECT_TRUE(loser.aborted);
  EXPECT_TRUE(loser.cleaned);
}

TEST(Race, CancellingTheAwaiterCancelsEveryBranch) {
  Trace a, b;
  CancellationToken token;
  // Cancelled once both branches run: a token cancelled earlier would (rightly)
  // keep the race from starting at all.
  std::thread canceller([token, &a, &b] {
    for (int i = 0; i < 5000 && !(a.started && b.started); ++i) std::this_thread::sleep_for(1ms);
    token.cancel();
  });
  auto r = block_on(until_cancelled(token, race(RaceOrder::Fixed, slow(a), slow(b))));
  canceller.join();
  EXPECT_FALSE(r.has_value());
  for (Trace* t : {&a, &b}) {
    EXPECT_TRUE(t->started);
    EXPECT_TRUE(t->aborted);
    EXPECT_TRUE(t->cleaned);
  }
}

TEST(Race, WorksFromACoroutineOutsideAnyStrand) {
  Trace loser;
  auto f = asio::co_spawn(io(), race(RaceOrder::Fixed, slow(loser), after(1ms, 5)), asio::use_future);
  auto r = f.get();
  EXPECT_EQ(r.index(), 1u);
  EXPECT_TRUE(loser.cleaned);
}

// The waits written for races: a deadline or a token that comes first wins
// with `fired` set; one that loses ends quietly and the race reports the
// winner as usual.
TEST(RaceWaits, WinOrLoseByWhatComesFirst) {
  CancellationToken cancelled_token;
  cancelled_token.cancel();
  CancellationToken live;
  {
    auto r = block_on(race(RaceOrder::Fixed, deadline(Clock::now() + 1ms), after(1h, 1)));
    ASSERT_EQ(r.index(), 0u);
    EXPECT_TRUE(std::get<0>(r).fired);
  }
  {
    auto r = block_on(race(RaceOrder::Fixed, deadline(Clock::now() + 1h), cancelled(live), after(1ms, 3)));
    ASSERT_EQ(r.index(), 2u);
    EXPECT_EQ(std::get<2>(r), 3);
  }
  {
    auto r = block_on(race(RaceOrder::Fixed, cancelled(cancelled_token), after(1h, 4)));
    ASSERT_EQ(r.index(), 0u);
    EXPECT_TRUE(std::get<0>(r).fired);
  }
  {
    // Cancelled while the race runs, from another thread.
    std::thread canceller([live] {
      std::this_thread::sleep_for(5ms);
      live.cancel();
    });
    auto r = block_on(race(RaceOrder::Fixed, deadline(Clock::now() + 1h), cancelled(live)));
    canceller.join();
    ASSERT_EQ(r.index(), 1u);
    EXPECT_TRUE(std::get<1>(r).fired);
  }
}

// A race stopped from outside while every branch is a quiet wait has no
// winner to report: it ends with operation_aborted, as a race of ordinary
// branches does, never as if a deadline had passed.
TEST(RaceWaits, ARaceStoppedFromOutsideEndsAborted) {
  CancellationToken never;
  EXPECT_EQ(testing::end_when_stopped_from_outside(
                race(RaceOrder::Fixed, cancelled(never), deadline(Clock::now() + 1h))),
            "operation_aborted");
}

TEST(UntilCancelled, OutcomeByTokenStateAndTiming) {
  struct Row {
    const char* name;
    bool cancel_before;
    Clock::duration cancel_after;  // when not cancelled before; max: never
    Clock::duration task_takes;
    std::optional<int> expected;
    bool task_starts;
  };
  const Row rows[] = {
      {"cancelled before: the task never starts", true, {}, 0ms, std::nullopt, false},
      {"never cancelled: the value", false, Clock::duration::max(), 1ms, 42, true},
      {"cancelled while the task runs", false, 10ms, 1h, std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CancellationToken token;
    if (row.cancel_before) token.cancel();
    std::atomic<bool> started{false};
    auto task = [](std::atomic<bool>& started, Clock::duration d) -> Task<int> {
      started = true;
      co_await sleep_for(d);
      co_return 42;
    };
    std::thread canceller;
    if (!row.cancel_before && row.cancel_after != Clock::duration::max())
      canceller = std::thread([token, d = row.cancel_after] {
        std::this_thread::sleep_for(d);
        token.cancel();
      });
    const auto began = Clock::now();
    auto r = block_on(until_cancelled(token, task(started, row.task_takes)));
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(r, row.expected);
    EXPECT_EQ(started.load(), row.task_starts);
    EXPECT_LT(Clock::now() - began, 10s);
  }
}

TEST(UntilCancelled, RandomOrderLetsEitherWinWhenBothAreReady) {
  CancellationToken token;
  token.cancel();
  std::set<bool> outcomes;
  for (int i = 0; i < 400 && outcomes.size() < 2; ++i)
    outcomes.insert(block_on(until_cancelled(token, ready(1), RaceOrder::Random)).has_value());
  EXPECT_EQ(outcomes, (std::set<bool>{false, true}));
}

TEST(TimeoutAt, TaskIsCheckedBeforeTheDeadline) {
  struct Row {
    const char* name;
    Clock::duration deadline_from_now;
    Clock::duration task_takes;
    std::optional<int> expected;
  };
  const Row rows[] = {
      {"deadline passed, task ready at once: the task wins", -1s, 0ms, 9},
      {"deadline passed, task pending: time-out", -1s, 1h, std::nullopt},
      {"task ends before the deadline", 10s, 1ms, 9},
      {"deadline ends a long task", 20ms, 1h, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto task = row.task_takes == 0ms ? ready(9) : after(row.task_takes, 9);
    EXPECT_EQ(block_on(timeout_at(Clock::now() + row.deadline_from_now, std::move(task))), row.expected);
  }
}

}  // namespace
}  // namespace torvel::runtime
