// A span of time as whole seconds plus nanoseconds, wide enough for any
// caller-given timeout (std::chrono::nanoseconds tops out at ~292 years).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace torvel::base {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 to 999,999,999

  static Duration from_nanos(std::chrono::nanoseconds ns);
  static Duration from_millis(std::uint64_t ms) { return Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u}; }
  // Converts a number of seconds: negative, NaN, infinite, 2^64 s or more, or
  // zero after rounding to the nearest nanosecond give nullopt.
  static std::optional<Duration> from_secs_f64(double secs);

  bool is_zero() const { return secs == 0 && nanos == 0; }
  // nullopt when the value does not fit the chrono type.
  std::optional<std::chrono::nanoseconds> to_chrono() const;
  // Saturates at the largest chrono value.
  std::chrono::nanoseconds to_chrono_saturated() const;

  friend bool operator==(const Duration&, const Duration&) = default;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

}  // namespace torvel::base
