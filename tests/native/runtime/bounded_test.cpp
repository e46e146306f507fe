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
// while it runs) or the deadline. A stopped task was aborted and cleaned up
// before the wait returned; a token cancelled beforehand means it never began.
TEST(Bounded, OutcomeByWhatComesFirst) {
  enum class Token { Live, CancelledBefore, CancelledDuring };
  struct Row {
    const char* name;
    Clock::duration takes;
    Token token;
    std::optional<Clock::duration> deadline;
    StopReason expected;
  };
  const Row rows[] = {
      {"task first, no deadline", 1ms, Token::Live, std::nullopt, StopReason::None},
      {"task before the deadline", 1ms, Token::Live, 1h, StopReason::None},
      {"deadline first", 1h, Token::Live, 5ms, StopReason::Deadline},
      {"deadline already passed", 1h, Token::Live, -1s, StopReason::Deadline},
      {"token cancelled while running", 1h, Token::CancelledDuring, 1h, StopReason::Cancelled},
      {"token cancelled before", 1ms, Token::CancelledBefore, 1h, StopReason::Cancelled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Trace t;
    CancellationToken token;
    if (row.token == Token::CancelledBefore) token.cancel();
    std::thread canceller;
    if (row.token == Token::CancelledDuring)
      canceller = std::thread([token] {
        std::this_thread::sleep_for(10ms);
        token.cancel();
      });
    std::optional<Clock::time_point> deadline;
    if (row.deadline) deadline = Clock::now() + *row.deadline;
    auto r = block_on(bounded(token, deadline, job(t, row.takes, 7)));
    if (canceller.joinable()) canceller.join();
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
    EXPECT_EQ(t.started.load(), row.token != Token::CancelledBefore);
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
  enum class Token { Live, CancelledBefore, CancelledDuring };
  struct Row {
    const char* name;
    Clock::duration takes;
    Token token;
    std::optional<Clock::duration> deadline;
    StopReason expected;
  };
  const Row rows[] = {
      {"task first", 1ms, Token::Live, 1h, StopReason::None},
      {"deadline first", 1h, Token::Live, 5ms, StopReason::Deadline},
      {"token cancelled while running", 1h, Token::CancelledDuring, std::nullopt, StopReason::Cancelled},
      {"token cancelled before", 1ms, Token::CancelledBefore, 1h, StopReason::Cancelled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Trace t;
    CancellationToken token;
    if (row.token == Token::CancelledBefore) token.cancel();
    std::thread canceller;
    if (row.token == Token::CancelledDuring)
      canceller = std::thread([token] {
        std::this_thread::sleep_for(10ms);
        token.cancel();
      });
    std::optional<Clock::time_point> deadline;
    if (row.deadline) deadline = Clock::now() + *row.deadline;
    auto r = spawn_and_wait(t, token, deadline, job(t, row.takes, 7));
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(r.stopped, row.expected);
    EXPECT_EQ(r.value, row.expected == StopReason::None ? std::optional<int>(7) : std::nullopt);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.cleaned_by_then);
    EXPECT_EQ(t.aborted.load(), row.expected != StopReason::None && t.started.load());
    EXPECT_EQ(t.started.load(), row.token != Token::CancelledBefore);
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
