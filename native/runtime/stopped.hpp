// What a wait bounded by a cancellation token and a deadline ends with.
#pragma once

#include <optional>

#include "runtime/task.hpp"

namespace torvel::runtime {

enum class StopReason { None, Cancelled, Deadline };

template <class T>
struct Bounded {
  StopReason stopped = StopReason::None;
  std::optional<Unit<T>> value;  // the task's, when nothing stopped it
};

}  // namespace torvel::runtime
