/*
 * Exercises read_record_fields through a small two-field record reader, and the member helpers on
 * parsed Json, mostly by checking exact error texts. read_rec builds a field table, picks options
 * from a Mode, and reads the object. Unless the record must be the whole text, it then checks the
 * end separately. The forwarding tests count calls to show that TORVEL_TRY and TORVEL_TRY_ASSIGN
 * stop at the first failure and return it unchanged.
 */
#include "base/json_record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "base/json_member.hpp"

namespace torvel::base {
namespace {

struct Rec {
  std::string name;
  std::uint64_t count = 0;
  std::map<std::string, Json> extra;
};

enum class Mode { Strict, KeepUnknown, LastWins, WholeText };

Result<Rec> read_rec(std::string_view text, Mode mode) {
  JsonReader r(text);
  Rec out;
  // Each entry gives a key, whether it is required, and a reader that stores the value; name is
  // required and count is optional.
  const RecordField fields[] = {
      {"name", true, [&](JsonReader& in) -> Result<void> {
         TORVEL_TRY_ASSIGN(out.name, in.read_string());
         return {};
       }},
      {"count", false, [&](JsonReader& in) -> Result<void> {
         TORVEL_TRY_ASSIGN(out.count, in.read_u64());
         return {};
       }},
  };
  RecordOptions options;
  if (mode == Mode::KeepUnknown)
    options.unknown = [&](std::string key, JsonReader& in) -> Result<void> {
      TORVEL_TRY_ASSIGN(out.extra[std::move(key)], in.read_value());
      return {};
    };
  if (mode == Mode::LastWins) options.duplicates = Duplicates::LastWins;
  options.whole_text = mode == Mode::WholeText;
  TORVEL_TRY(r.begin_object("struct Rec"));
  TORVEL_TRY(read_record_fields(r, fields, options));
  // In WholeText mode read_record_fields checks for trailing text itself, so finish() is skipped.
  if (mode != Mode::WholeText) TORVEL_TRY(r.finish());
  return out;
}

TEST(RecordFields, ReportsEachProblemInTheReadersOwnForm) {
  struct Case {
    const char* in;
    Mode mode;
    const char* error;
  };
  // Columns show where the reader stood. For {"count":3} the missing field is reported at the
  // closing brace, column 11; with whole_text it comes after the trailing spaces, at column 13.
  const Case cases[] = {
      {"{}", Mode::Strict, "missing field `name` at line 1 column 2"},
      {R"({"count":3})", Mode::Strict, "missing field `name` at line 1 column 11"},
      {R"({"name":"a","size":1})", Mode::Strict, "unknown field `size`, expected `name` or `count` at line 1 column 19"},
      {R"({"name":"a","name":"b"})", Mode::Strict, "duplicate field `name` at line 1 column 19"},
      {R"({"name":5})", Mode::Strict, "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","size":1})", Mode::LastWins, "unknown field `size`, expected `name` or `count` at line 1 column 19"},
      // Missing fields are reported once the object ends, before what follows it...
      {R"({"count":3} x)", Mode::Strict, "missing field `name` at line 1 column 11"},
      // ...unless the record is the whole text: then what follows comes first.
      {R"({"count":3} x)", Mode::WholeText, "trailing characters at line 1 column 13"},
      {R"({"count":3}  )", Mode::WholeText, "missing field `name` at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto v = read_rec(c.in, c.mode);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().display(), c.error) << c.in;
  }
}

TEST(RecordFields, UnknownMembersAndDuplicatesWhenAllowed) {
  // The unknown key z appears twice and is accepted, the later value overwriting the earlier in
  // extra, so keys taken by the handler are not checked for duplicates.
  auto kept = read_rec(R"({"z":[1],"name":"a","y":null,"z":2})", Mode::KeepUnknown);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->name, "a");
  EXPECT_EQ(kept->extra, (std::map<std::string, Json>{{"y", nullptr}, {"z", 2}}));

  // LastWins lets the second name replace the first, while count keeps its value.
  auto last = read_rec(R"({"name":"a","count":1,"name":"b"})", Mode::LastWins);
  ASSERT_TRUE(last) << last.error().display();
  EXPECT_EQ(last->name, "b");
  EXPECT_EQ(last->count, 1u);
}

TEST(JsonMember, AbsentAndNullAreAlikeAndWrongTypesAreNamedNotQuoted) {
  const Json doc = Json::parse(R"({"s":"x","n":null,"u":7,"neg":-1,"secret":{"k":"v"},"f":1.5})");
  // member treats null like absence, but find_member still returns the null value.
  EXPECT_EQ(member(doc, "missing"), nullptr);
  EXPECT_EQ(member(doc, "n"), nullptr);
  ASSERT_NE(find_member(doc, "n"), nullptr);
  EXPECT_TRUE(find_member(doc, "n")->is_null());
  EXPECT_EQ(*member(doc, "s"), "x");

  EXPECT_EQ(*optional_member<std::string>(doc, "s"), "x");
  EXPECT_EQ(*optional_member<std::string>(doc, "n"), std::nullopt);
  EXPECT_EQ(*optional_member<std::uint64_t>(doc, "u"), 7u);
  struct Bad {
    const char* name;
    std::string error;
  };
  // Type errors name only the kind found, so the contents of secret never appear. read_string's
  // error above, by contrast, quotes the integer.
  for (const auto& c : {Bad{"secret", "invalid type: map, expected a string or null for `secret`"},
                        Bad{"u", "invalid type: integer, expected a string or null for `u`"}}) {
    auto v = optional_member<std::string>(doc, c.name);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().full_text(), c.error);
  }
  for (const auto& c : {Bad{"neg", "invalid type: integer, expected an unsigned integer or null for `neg`"},
                        Bad{"f", "invalid type: floating point, expected an unsigned integer or null for `f`"}}) {
    auto v = optional_member<std::uint64_t>(doc, c.name);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().full_text(), c.error);
  }
}

// Forwarding: the first failure comes back unchanged, context and all, and
// each expression is evaluated once.
int evaluated = 0;

// Counts its calls in evaluated, so the tests can see how often each macro evaluates its
// expression.
Result<int> digit(char c) {
  ++evaluated;
  if (c < '0' || c > '9') return fail(Error::message(std::string("not a digit: ") + c).context("reading digits"));
  return c - '0';
}

Result<int> sum_digits(std::string_view s) {
  int total = 0;
  for (char c : s) {
    TORVEL_TRY_ASSIGN(const int d, digit(c));
    total += d;
  }
  return total;
}

Result<void> all_digits(std::string_view s) {
  for (char c : s) TORVEL_TRY(digit(c));
  return {};
}

TEST(ErrorForwarding, FirstFailureComesBackUnchanged) {
  struct Case {
    const char* in;
    std::optional<int> sum;
    int evaluated;  // digit() calls until the answer
  };
  // For "1x3" the second call fails, so the third digit is never read; the empty string makes no
  // calls and sums to 0.
  const Case cases[] = {{"123", 6, 3}, {"1x3", std::nullopt, 2}, {"", 0, 0}};
  for (const auto& c : cases) {
    evaluated = 0;
    auto sum = sum_digits(c.in);
    EXPECT_EQ(evaluated, c.evaluated) << c.in;
    evaluated = 0;
    auto all = all_digits(c.in);
    EXPECT_EQ(evaluated, c.evaluated) << c.in;
    if (c.sum) {
      ASSERT_TRUE(sum) << c.in;
      EXPECT_EQ(*sum, *c.sum);
      EXPECT_TRUE(all);
    } else {
      ASSERT_FALSE(sum);
      ASSERT_FALSE(all);
      EXPECT_EQ(sum.error().full_text(), "reading digits: not a digit: x");
      // Both macros forward the same error, so the two chains match exactly.
      EXPECT_EQ(all.error().chain(), sum.error().chain());
    }
  }
}

}  // namespace
}  // namespace torvel::base
