/*
 * Fills buffers from the kernel's getrandom, falling back to std::random_device when the call
 * fails for any reason other than an interrupt, and turns 16 such bytes into a version-4 UUID
 * string.
 */
#include "base/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace torvel::base {

void fill_random(void* out, std::size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    // getrandom may return fewer bytes than asked, so the pointer and count advance by n and the
    // loop asks again for the rest.
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No kernel source: fall back to the library's, never to a fixed value.
      std::random_device rd;
      for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<unsigned char>(rd());
      return;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  fill_random(b.data(), b.size());
  // Sets the version nibble to 4 and the two variant bits to 10, e.g. b[6] 0xA7 becomes 0x47 and
  // b[8] 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace torvel::base
