#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvel::base {
namespace {

TEST(TrimUnicodeWhitespace, TrimsSpaceAndKeepsMalformedText) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ascii and unicode spaces", " \t\u3000a b\u00a0\u2028\n", "a b"},
      {"only spaces", "\u2000 \u205f", ""},
      {"empty", "", ""},
      // The lead byte of U+3000 (ideographic space) alone: decoding it as if
      // its continuation bytes were there read past the end of the text.
      {"cut-off space sequence alone", "\xe3", "\xe3"},
      {"cut-off space sequence at the end", "a \xe3\x80", "a \xe3\x80"},
      {"cut-off space sequence at the start", "\xe3\x80", "\xe3\x80"},
      {"bad continuation byte", "\xe3\x80x ", "\xe3\x80x"},
      {"stray continuation bytes", "\x80\x80 a", "\x80\x80 a"},
      {"overlong space", "\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
      {"space after malformed bytes", "\xff \t", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace torvel::base
