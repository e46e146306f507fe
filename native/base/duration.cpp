/*
 * Converts between Duration and chrono nanoseconds or floating seconds, refusing or clamping
 * values that do not fit instead of wrapping.
 */
#include "base/duration.hpp"

#include <cmath>
#include <limits>

namespace torvel::base {

Duration Duration::from_nanos(std::chrono::nanoseconds ns) {
  // Zero and negative spans both give the zero Duration.
  if (ns.count() <= 0) return {};
  const auto n = static_cast<std::uint64_t>(ns.count());
  return Duration{n / 1'000'000'000u, static_cast<std::uint32_t>(n % 1'000'000'000u)};
}

std::optional<Duration> Duration::from_secs_f64(double secs) {
  // 18446744073709551616.0 is 2^64, the first whole-second count a uint64 cannot hold.
  if (!std::isfinite(secs) || secs < 0 || secs >= 18446744073709551616.0) return std::nullopt;
  double whole = std::floor(secs);
  double frac_ns = std::round((secs - whole) * 1e9);
  auto s = static_cast<std::uint64_t>(whole);
  // Rounding can carry into a full second: 1.9999999999 gives frac_ns of 1e9, so the result
  // becomes 2 s and 0 ns.
  if (frac_ns >= 1e9) {
    if (s == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    ++s;
    frac_ns -= 1e9;
  }
  Duration d{s, static_cast<std::uint32_t>(frac_ns)};
  if (d.is_zero()) return std::nullopt;
  return d;
}

std::optional<std::chrono::nanoseconds> Duration::to_chrono() const {
  // The int64 maximum of 9223372036854775807 ns is 9223372036 s plus 854775807 ns; anything above
  // that is refused.
  constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000'000u;
  constexpr std::uint32_t max_nanos_at_max_secs =
      static_cast<std::uint32_t>(std::numeric_limits<std::int64_t>::max() % 1'000'000'000);
  if (secs > max_secs || (secs == max_secs && nanos > max_nanos_at_max_secs)) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs) * 1'000'000'000 + static_cast<std::int64_t>(nanos));
}

std::chrono::nanoseconds Duration::to_chrono_saturated() const {
  auto c = to_chrono();
  return c ? *c : std::chrono::nanoseconds::max();
}

}  // namespace torvel::base
