#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace torvel::base {
namespace {

// The validity check and the repair must agree on what is well-formed,
// wherever in a long input (past every vector width) the bad bytes sit.
TEST(Utf8, ValidityAgreesWithRepairAtEveryPosition) {
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
  } table[] = {
      {"ascii", "plain", true},
      {"two, three and four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"overlong two byte", "\xC0\x80", false},
      {"overlong three byte", "\xE0\x80\xAF", false},
      {"overlong four byte", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above the largest code point", "\xF4\x90\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"truncated sequence", "\xE2\x82", false},
      {"invalid lead byte", "\xFF", false},
  };
  for (const auto& c : table) {
    for (std::size_t pad : {0, 1, 15, 31, 63, 64, 100}) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(pad) + " bytes");
      const std::string s = std::string(pad, 'a') + c.bytes + std::string(pad % 7, 'b');
      EXPECT_EQ(is_valid_utf8(s), c.valid);
      EXPECT_EQ(is_valid_utf8(s), to_valid_utf8(s) == s);
    }
  }
}

}  // namespace
}  // namespace torvel::base
