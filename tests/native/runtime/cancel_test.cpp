/*
 * Tests the cancellation token tree and the tools built on it. Cancelling a node reaches its
 * descendants but never its ancestors or siblings. A callback registered with on_cancel runs once,
 * on the thread that cancels, and a registration that is dropped or reset never runs. The
 * cancelled() awaitable completes across threads and leaves nothing behind when abandoned, and
 * DropGuard cancels its token on scope exit unless disarmed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace torvel::runtime {
namespace {

using namespace std::chrono_literals;

// Tree used here: root has children call and sibling, and call has child stream.
TEST(CancellationToken, CancelReachesEveryDescendantAndNothingAbove) {
  CancellationToken root;
  auto call = root.child();
  auto stream = call.child();
  auto sibling = root.child();

  call.cancel();
  EXPECT_TRUE(call.is_cancelled());
  EXPECT_TRUE(stream.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  // Children made after the fact start cancelled, at any depth.
  EXPECT_TRUE(call.child().is_cancelled());
  EXPECT_TRUE(stream.child().child().is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  // Copies share the node.
  CancellationToken copy = sibling;
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(copy == sibling);
  EXPECT_FALSE(copy == root);
}

TEST(CancellationToken, ChildOutlivingItsDroppedParentStillFollowsTheRoot) {
  CancellationToken root;
  // The middle token is a temporary destroyed at the end of this statement, so the grandchild's
  // tie to root must not depend on it.
  CancellationToken grandchild = root.child().child();  // the middle node is dropped at once
  root.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
}

TEST(CancellationToken, CallbackRunsOnceOnTheCancellingThread) {
  CancellationToken root;
  auto child = root.child();
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  // reg is kept alive until the cancels; dropping it would unregister the callback, as the
  // dropped-registration test shows.
  auto reg = child.on_cancel([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 0);

  std::thread::id canceller;
  std::thread t([&] {
    canceller = std::this_thread::get_id();
    root.cancel();
  });
  t.join();
  child.cancel();  // idempotent: nothing runs twice
  root.cancel();
  EXPECT_EQ(runs, 1);
  // Cancelling root on thread t reached child there, so the callback ran on t and not on the test
  // thread.
  EXPECT_EQ(ran_on, canceller);
}

TEST(CancellationToken, RegistrationAfterCancelRunsAtOnceOnTheCaller) {
  CancellationToken token;
  token.cancel();
  int runs = 0;
  std::thread::id ran_on;
  auto reg = token.on_cancel([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(CancellationToken, DroppedOrResetRegistrationNeverRuns) {
  CancellationToken token;
  int dropped_runs = 0, reset_runs = 0, kept_runs = 0;
  { auto reg = token.on_cancel([&] { ++dropped_runs; }); }
  auto reset = token.on_cancel([&] { ++reset_runs; });
  reset.reset();
  auto kept = token.on_cancel([&] { ++kept_runs; });
  // Moving a registration keeps it registered.
  auto moved = std::move(kept);
  token.cancel();
  EXPECT_EQ(dropped_runs, 0);
  EXPECT_EQ(reset_runs, 0);
  EXPECT_EQ(kept_runs, 1);
}

TEST(CancellationToken, CancelledCompletesWhenCancelledFromAnotherThread) {
  CancellationToken token;
  const auto started = Clock::now();  // before the canceller starts its sleep
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  block_on(token.cancelled());
  // Checks that block_on really waited for the other thread's cancel instead of returning early.
  EXPECT_GE(Clock::now() - started, 15ms);
  EXPECT_TRUE(token.is_cancelled());
  canceller.join();

  // Already cancelled: returns at once, also for an awaitable outliving the token object.
  Task<void> wait = token.child().cancelled();
  // The child is a temporary destroyed before block_on runs; the wait still ends because the child
  // was created already cancelled.
  block_on(std::move(wait));
}

TEST(CancellationToken, AbandonedWaitLeavesNoCallbackBehind) {
  CancellationToken token;
  // The wait loses the race and is dropped; its registration must go with it,
  // so a later cancel touches nothing that is gone.
  for (int i = 0; i < 100; ++i) {
    // A 0ms deadline wins each time, so r is empty and the cancelled() wait is abandoned.
    auto r = block_on(timeout_after(0ms, token.cancelled()));
    EXPECT_FALSE(r.has_value());
  }
  // After 100 abandoned waits, this cancel would reach any registration they failed to remove.
  token.cancel();
  SUCCEED();
}

TEST(DropGuard, CancelsOnScopeExitUnlessDisarmed) {
  struct Row {
    const char* name;
    bool moved;
    bool disarm;
    bool expect_cancelled;
  };
  // moved says whether the guard is moved into an optional first; disarm says whether the guard
  // that ends up holding the token is disarmed.
  const Row rows[] = {
      {"armed", false, false, true},
      {"disarmed", false, true, false},
      {"moved, armed", true, false, true},
      {"moved, disarmed", true, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CancellationToken token;
    {
      DropGuard guard(token);
      std::optional<DropGuard> moved;
      if (row.moved) moved.emplace(std::move(guard));
      // After a move only the new guard is disarmed, so in the "moved, disarmed" row the
      // moved-from guard must not cancel when it is destroyed.
      if (row.disarm) (row.moved ? *moved : guard).disarm();
      EXPECT_FALSE(token.is_cancelled());
    }
    EXPECT_EQ(token.is_cancelled(), row.expect_cancelled);
  }
}

}  // namespace
}  // namespace torvel::runtime
