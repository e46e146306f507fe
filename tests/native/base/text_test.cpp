/*
 * Covers small text helpers: duration formatting, HTTP status lines, conversion from floating
 * seconds into a `Duration` and on to `std::chrono`, the form of random UUIDs, and UTF-8
 * validation, repair and prefix cutting.
 */
#include "base/text.hpp"
#include "base/duration.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace torvel::base;
using namespace std::chrono_literals;

TEST(Text, DurationForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {30s, "30s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {1024ms, "1.024s"}, {0ns, "0ns"},
      {1ns, "1ns"}, {1500ns, "1.5\u00b5s"}, {1000000001ns, "1.000000001s"}, {45000ms, "45s"}, {999us, "999\u00b5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
  // The nanoseconds are written with all nine digits when the seconds are nonzero, even at the
  // largest seconds count.
  EXPECT_EQ(format_duration(Duration{18446744073709551615ull, 5}), "18446744073709551615.000000005s");
}

TEST(Text, StatusText) {
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // A code with no known reason phrase still gets its number, followed by a placeholder.
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(Duration, FromSeconds) {
  struct Case {
    double in;
    bool ok;
    std::uint64_t secs;
    std::uint32_t nanos;
  } cases[] = {
      {0, false, 0, 0},           {-1, false, 0, 0},      {1e-10, false, 0, 0},   {NAN, false, 0, 0},
      {INFINITY, false, 0, 0},    {1e300, false, 0, 0},   {18446744073709551616.0, false, 0, 0},
      {0.000000001, true, 0, 1},  {1e9, true, 1000000000, 0}, {1.5, true, 1, 500000000},
      {1e18, true, 1000000000000000000ull, 0}, {0.9999999999, true, 1, 0},
  };
  for (const auto& c : cases) {
    auto d = Duration::from_secs_f64(c.in);
    ASSERT_EQ(d.has_value(), c.ok) << c.in;
    if (d) {
      EXPECT_EQ(d->secs, c.secs) << c.in;
      EXPECT_EQ(d->nanos, c.nanos) << c.in;
    }
  }
  // 1e18 seconds fit in a `Duration` but not in 64-bit signed nanoseconds, whose limit is about
  // 9.22e9 seconds.
  EXPECT_FALSE(Duration::from_secs_f64(1e18)->to_chrono());
  // The edge of what 64-bit nanoseconds hold: 9223372036.854775807 s.
  EXPECT_EQ(Duration({9223372036, 854775807}).to_chrono(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(Duration({9223372036, 854775808}).to_chrono());
  EXPECT_FALSE(Duration({9223372036, 999999999}).to_chrono());
  EXPECT_EQ(Duration::from_secs_f64(1.5)->to_chrono(), std::chrono::nanoseconds(1500000000));
}

TEST(Ids, UuidV4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = new_uuid_v4();
    // 36 characters: 32 hex digits and four dashes, at positions 8, 13, 18 and 23.
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    // The character after the third dash must be 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-');
    for (char c : u) EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
    seen.insert(u);
  }
  // Requiring 100 distinct values also checks that each call draws new randomness.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Utf8, ValidationRepairAndPrefix) {
  EXPECT_TRUE(is_valid_utf8("h\u00e9llo \U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));        // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\uFFFD" "b");
  const std::string smile = "\U0001F600";
  // Two of the emoji's four bytes are incomplete, so only "ab" (2 bytes) counts; the whole emoji
  // gives 2 + 4 = 6.
  EXPECT_EQ(complete_utf8_prefix("ab" + smile.substr(0, 2)), 2u);
  EXPECT_EQ(complete_utf8_prefix("ab" + smile), 6u);
}
