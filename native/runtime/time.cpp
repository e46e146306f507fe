/*
 * Coroutine sleeps on the steady clock: sleep_for turns a duration into an absolute deadline
 * through deadline_after, which clamps instead of overflowing, and then waits on an asio
 * steady_timer.
 */
#include "runtime/time.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace torvel::runtime {

Task<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_for(Clock::duration d) { return sleep_until(deadline_after(d)); }

Clock::time_point deadline_after(Clock::duration d) {
  const auto now = Clock::now();
  // The upper-bound counterpart: now + d > max is tested as d > max - now.
  if (d > Clock::duration::zero() && d > Clock::time_point::max() - now) return Clock::time_point::max();
  // now + d < min, rearranged so that nothing overflows.
  if (d < Clock::duration::zero() && now.time_since_epoch() < Clock::duration::min() - d)
    return Clock::time_point::min();
  return now + d;
}

}  // namespace torvel::runtime
