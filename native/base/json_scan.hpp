// Scanning JSON string contents: the reader and the writer both copy runs
// of bytes that need no escaping, and find the run's end eight bytes at a
// time rather than one by one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace torvel::base {

// The offset of the first byte in [p, p + n) that is '"', '\\' or a control
// character below 0x20; n when there is none.
inline std::size_t plain_run_length(const char* p, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    // A byte's high bit is set in `hit` when it is below 0x20, or equal to
    // '"' or '\\' (the usual "has zero byte" test on v ^ that byte). Bytes
    // from 0x80 up never count: ~v clears their high bit.
    const std::uint64_t below = (v - ones * 0x20) & ~v;
    const std::uint64_t q = v ^ (ones * '"');
    const std::uint64_t b = v ^ (ones * '\\');
    const std::uint64_t hit = (below | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs;
    if (hit) {
      // The lowest flagged byte is exact; flags above it may be spurious
      // (borrows), which does not matter.
      if constexpr (std::endian::native == std::endian::little)
        return i + static_cast<std::size_t>(std::countr_zero(hit)) / 8;
      break;
    }
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return n;
}

}  // namespace torvel::base
