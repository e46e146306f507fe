/*
 * Checks `SipHasher` against fixed outputs for its two round counts, fed messages of growing
 * length under one key. The tests also check that the hasher's streaming state gives the same
 * digest however the input is split, and that the integer writers feed the same bytes as a raw
 * write.
 */
#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

using torvel::base::SipHasher;

namespace {

constexpr std::uint64_t K0 = 0x0706050403020100ULL;  // key bytes 00..0f
constexpr std::uint64_t K1 = 0x0f0e0d0c0b0a0908ULL;

// The reference SipHash-2-4 outputs for messages 00, 00 01, ... (lengths 0 to 63).
constexpr std::array<std::uint64_t, 64> SIP24 = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d, 0xcf2794e0277187b7,
    0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137, 0x93f5f5799a932462, 0x9e0082df0ba9e4b0,
    0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7, 0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee,
    0xa129ca6149be45e5, 0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8, 0xb8ad50c6f649af94,
    0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad, 0xde4daaaca71dc9a5, 0xa6a2506687956571,
    0xad87a3535c49ef28, 0x32d892fad841c342, 0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238,
    0x15e034d40fa197ae, 0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95, 0xf935451de4f21df2,
    0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb, 0xe612a3cb9ecba951, 0xc766e62cfcadaf96,
    0xee64435a9752fe72, 0xa192d576b245165a, 0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea,
    0x245731c13ca42499, 0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};

// SipHash-1-3 of the same messages, low 32 bits (the published vectors of
// the 64-bit "hsiphash", which is SipHash-1-3 truncated).
constexpr std::array<std::uint32_t, 64> SIP13_LOW32 = {
    0x050fc4dc, 0x7d57ca93, 0x4dc7d44d, 0xe7ddf7fb, 0x88d38328, 0x49533b67, 0xc59f22a7, 0x9bb11140,
    0x8d299a8e, 0x6c063de4, 0x92ff097f, 0xf94dc352, 0x57b4d9a2, 0x1229ffa7, 0xc0f95d34, 0x2a519956,
    0x7d908b66, 0x63dbd80c, 0xb473e63e, 0x8d297d1c, 0xa6cce040, 0x2b45f844, 0xa320872e, 0xdae6c123,
    0x67349c8c, 0x705b0979, 0xca9913a5, 0x4ade3b35, 0xef6cd00d, 0x4ab1e1f4, 0x43c5e663, 0x8c21d1bc,
    0x16a7b60d, 0x7a8ff9bf, 0x1f2a753e, 0xbf186b91, 0xada26206, 0xa3c33057, 0xae3a36a1, 0x7b108392,
    0x99e41531, 0x3f1ad944, 0xc8138825, 0xc28949a6, 0xfaf8876b, 0x9f042196, 0x68b1d623, 0x8b5114fd,
    0xdf074c46, 0x12cc86b3, 0x0a52098f, 0x9d292f9a, 0xa2f41f12, 0x43a71ed0, 0x73f0bce6, 0x70a7e980,
    0x243c6d75, 0xfdb71513, 0xa67d8a08, 0xb7e8f148, 0xf7a644ee, 0x0f1837f2, 0x4b6694e0, 0xb7bbb3a8,
};

// Returns `len` bytes counting up from 0, so message(3) is 00 01 02.
std::string message(std::size_t len) {
  std::string m;
  for (std::size_t i = 0; i < len; ++i) m.push_back(static_cast<char>(i));
  return m;
}

}  // namespace

TEST(SipHash, MatchesReferenceVectors) {
  for (std::size_t len = 0; len < 64; ++len) {
    // A new hasher is built for every length, since each table entry is the digest of a single
    // message.
    auto h24 = SipHasher::sip24(K0, K1);
    h24.write(message(len));
    EXPECT_EQ(h24.finish(), SIP24[len]) << "SipHash-2-4, length " << len;
    auto h13 = SipHasher::sip13(K0, K1);
    h13.write(message(len));
    // Only the low 32 bits are compared, matching the truncated vectors in the second table.
    EXPECT_EQ(static_cast<std::uint32_t>(h13.finish()), SIP13_LOW32[len]) << "SipHash-1-3, length " << len;
  }
}

TEST(SipHash, ZeroKeySip13) {
  struct Case {
    std::string input;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xd1fba762150c532c},
      {"siphash", 0x8264ceeccb16bcbe},
      {"digest-sip_hash", 0xce31007e34130c0a},
  };
  for (const auto& c : cases) {
    // `sip13()` is called with no key arguments, and each case still gets its own hasher.
    auto h = SipHasher::sip13();
    h.write(c.input);
    EXPECT_EQ(h.finish(), c.hash) << c.input;
  }
}

TEST(SipHash, SplitWritesHashLikeOneWrite) {
  const std::string m = message(63);
  auto whole = SipHasher::sip13();
  whole.write(m);
  // None of these steps divides 63, apart from 1 and 9. Most pieces cross the eight-byte block
  // boundaries, so buffering between writes is exercised.
  for (std::size_t step : {1u, 3u, 7u, 9u, 16u}) {
    auto pieces = SipHasher::sip13();
    // `substr` clamps the last piece, so with step 16 the final write is the remaining 15 bytes.
    for (std::size_t i = 0; i < m.size(); i += step) pieces.write(std::string_view(m).substr(i, step));
    // `whole.finish()` is called once per step and must give the same value each time.
    EXPECT_EQ(pieces.finish(), whole.finish()) << "step " << step;
  }
  auto ints = SipHasher::sip13();
  ints.write_u8(0xAB);
  // The integer is written low byte first, so 0x0102030405060708 adds bytes 08 07 06 05 04 03 02
  // 01 after the 0xAB.
  ints.write_u64_le(0x0102030405060708ULL);
  auto bytes = SipHasher::sip13();
  bytes.write(std::string_view("\xAB\x08\x07\x06\x05\x04\x03\x02\x01", 9));
  EXPECT_EQ(ints.finish(), bytes.finish());
}
