/*
 * Computes SipHash over a byte stream. write packs its input into little-endian 64-bit words,
 * compressing each full word and buffering up to seven leftover bytes. finish mixes a copy of the
 * state with the length and the tail, so the hasher can keep taking data afterwards.
 */
#include "base/siphash.hpp"

#include <bit>

namespace torvel::base {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(c_rounds),
      d_rounds_(d_rounds) {}

void SipHasher::compress(std::uint64_t m) {
  State s{v0_, v1_, v2_, v3_ ^ m};
  for (int i = 0; i < c_rounds_; ++i) s.round();
  v0_ = s.v0 ^ m;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher::write(const void* data, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += len;
  // Tops up a partly filled tail first; afterwards either the input is used up or the tail is
  // empty, so the later steps start word-aligned.
  while (len > 0 && ntail_ != 0) {
    tail_ |= std::uint64_t{*p++} << (8 * ntail_);
    --len;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; len >= 8; p += 8, len -= 8) {
    std::uint64_t m = 0;
    // Builds the word byte by byte with p[0] lowest, which gives the same little-endian result on
    // any host.
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
    compress(m);
  }
  for (std::size_t i = 0; i < len; ++i) tail_ |= std::uint64_t{p[i]} << (8 * i);
  ntail_ = len ? len : ntail_;
}

void SipHasher::write_u64_le(std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  write(bytes, sizeof bytes);
}

std::uint64_t SipHasher::finish() const {
  // Only the low eight bits of the total length survive the shift into the top byte.
  const std::uint64_t b = (length_ << 56) | tail_;
  State s{v0_, v1_, v2_, v3_ ^ b};
  for (int i = 0; i < c_rounds_; ++i) s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace torvel::base
