#include "runtime/bounded.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"
#include "stoppable.hpp"

namespace torvel::runtime {
namespace {

using namespace std::chrono_literals;

using testing::Trace;

Task<int> job(Trace& t, Clock::duration d, int v) { return testing::traced_sleep(t, d, v); }

Task<int> fails() {
  throw std::runtime_error("provider exploded");
  co_return 0;
}

// Who ends a bounded task: the task itself, the token (before the start or
// while it runs) or the deadline.
enum class TokenAt { Live, CancelledBefore, CancelledDuring };
struct Row {
  const char* name;
  Clock::duration takes;
  TokenAt token;
  std::optional<Clock::duration> deadline;
  StopReason expected;
};
const Row kRows[] = {
    {"task first, no deadline", 1ms, TokenAt::Live, std::nullopt, StopReason::None},
    {"task before the deadline", 1ms, TokenAt::Live, 1h, StopReason::None},
    {"deadline first", 1h, TokenAt::Live, 5ms, StopReason::Deadline},
    {"deadline already passed", 1h, TokenAt::Live, -1s, StopReason::Deadline},
    {"token cancelled while running", 1h, TokenAt::CancelledDuring, 1h, StopReason::Cancelled},
    {"token cancelled before", 1ms, TokenAt::CancelledBefore, 1h, StopReason::Cancelled},
};

// The row's token and deadline; a token cancelled while running is
// cancelled from another thread shortly after the start.
struct Watch {
  explicit Watch(const Row& row) {
    if (row.token == TokenAt::CancelledBefore) token.cancel();
    if (row.token == TokenAt::CancelledDuring)
      canceller = std::thread([t = token] {
        std::this_thread::sleep_for(10ms);
        t.cancel();
      });
    if (row.deadline) deadline = Clock::now() + *row.deadline;
  }
  ~Watch() {
    if (canceller.joinable()) canceller.join();
  }
  CancellationToken token;
  std::thread canceller;
  std::optional<Clock::time_point> deadline;
};

// A stopped task was aborted and cleaned up before the wait returned; a token
// cancelled beforehand means it never began.
TEST(Bounded, OutcomeByWhatComesFirst) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    Trace t;
    Bounded<int> r;
    {
      Watch w(row);
      r = block_on(bounded(w.token, w.deadline, job(t, row.takes, 7)));
    }
    EXPECT_EQ(r.stopped, row.expected);
    if (row.expected == StopReason::None) {
      ASSERT_TRUE(r.value);
      EXPECT_EQ(*r.value, 7);
      EXPECT_FALSE(t.aborted);
    } else {
      EXPECT_FALSE(r.value);
      EXPECT_EQ(t.aborted.load(), t.started.load());
    }
    EXPECT_EQ(t.cleaned.load(), t.started.load());
    EXPECT_EQ(t.started.load(), row.token != TokenAt::CancelledBefore);
  }
}

TEST(Bounded, TheTasksOwnExceptionIsRethrown) {
  CancellationToken token;
  EXPECT_EQ(block_on(testing::error_text(bounded(token, Clock::now() + 1h, fails()))), "provider exploded");
}

// Stopping the awaiting coroutine stops the task, which has ended before the
// wait does; the wait then ends with the task's abort.
TEST(Bounded, AnOuterCancellationStopsTheTask) {
  Trace t;
  CancellationToken token;
  EXPECT_EQ(testing::end_when_stopped_from_outside(bounded(token, std::nullopt, job(t, 1h, 1))), "operation_aborted");
  EXPECT_TRUE(t.aborted);
  EXPECT_TRUE(t.cleaned);
}

// spawn_bounded: the same outcomes, handed to a callback once the task has
// ended, cleanup included, with no coroutine awaiting it.
struct Spawned {
  StopReason stopped = StopReason::None;
  std::optional<int> value;
  std::string error;      // what the task threw, read where it was handed over
  bool cleaned_by_then = false;
};

Spawned spawn_and_wait(Trace& t, CancellationToken token, std::optional<Clock::time_point> deadline, Task<int> task) {
  std::promise<Spawned> done;
  auto got = done.get_future();
  spawn_bounded<int>(asio::make_strand(io()), token, deadline, std::move(task),
                     [&done, &t](Bounded<int> r, std::exception_ptr e) {
                       Spawned s{r.stopped, r.value, {}, t.cleaned.load() || !t.started.load()};
                       if (e) {
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           s.error = ex.what();
                         }
                       }
                       done.set_value(std::move(s));
                     });
  return got.get();
}

TEST(SpawnBounded, OutcomeByWhatComesFirst) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    Trace t;
    Spawned r;
    {
      Watch w(row);
      r = spawn_and_wait(t, w.token, w.deadline, job(t, row.takes, 7));
    }
    EXPECT_EQ(r.stopped, row.expected);
    EXPECT_EQ(r.value, row.expected == StopReason::None ? std::optional<int>(7) : std::nullopt);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.cleaned_by_then);
    EXPECT_EQ(t.aborted.load(), row.expected != StopReason::None && t.started.load());
    EXPECT_EQ(t.started.load(), row.token != TokenAt::CancelledBefore);
  }
}

TEST(SpawnBounded, TheTasksOwnExceptionIsHandedOver) {
  Trace t;
  auto r = spawn_and_wait(t, CancellationToken(), Clock::now() + 1h, fails());
  EXPECT_EQ(r.stopped, StopReason::None);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.error, "provider exploded");
}

}  // namespace
}  // namespace torvel::runtime
