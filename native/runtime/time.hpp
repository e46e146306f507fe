// Timers on the monotonic clock. Deadlines are absolute so a retried or
// resumed wait never stretches the overall limit.
#pragma once

#include <chrono>

#include "runtime/task.hpp"

namespace torvel::runtime {

using Clock = std::chrono::steady_clock;

// Both end with operation_aborted when the awaiting coroutine is cancelled.
Task<void> sleep_until(Clock::time_point deadline);
Task<void> sleep_for(Clock::duration d);

// now + d, saturating at Clock::time_point::max() instead of overflowing.
Clock::time_point deadline_after(Clock::duration d);

}  // namespace torvel::runtime
