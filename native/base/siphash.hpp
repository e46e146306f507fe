// SipHash with a caller-given 128-bit key, fed incrementally. SipHash-1-3 is
// the fast variant used for in-memory cache keys; 2-4 exists for checking the
// implementation against the reference vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace torvel::base {

class SipHasher {
 public:
  static SipHasher sip13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) { return SipHasher(k0, k1, 1, 3); }
  static SipHasher sip24(std::uint64_t k0 = 0, std::uint64_t k1 = 0) { return SipHasher(k0, k1, 2, 4); }

  void write(const void* data, std::size_t len);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  void write_u8(std::uint8_t byte) { write(&byte, 1); }
  // Eight bytes, little-endian.
  void write_u64_le(std::uint64_t value);

  // The hash of everything written so far; the hasher stays usable.
  std::uint64_t finish() const;

 private:
  SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
  int c_rounds_, d_rounds_;
};

}  // namespace torvel::base
