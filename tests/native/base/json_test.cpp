/*
 * Checks the JSON layer end to end: `parse_json` builds a value, and `dump_compact` and
 * `to_json_text` write it back in one canonical form. The reference text is the `Json` type's own
 * `dump()`. Error tests check the exact message, line and column. The scanner test checks
 * `plain_run_length` against a byte-by-byte loop. The `JsonReader` tests drive a strict,
 * field-by-field record reader through a local `read_rec`.
 */
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/json_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <array>
#include <string>

using namespace torvel::base;

// Each input is parsed and written back compactly. Keys come out in byte order, so "Z" (0x5A)
// sorts before "z" (0x7A), and both sort before "é" (lead byte 0xC3). With duplicate keys the
// later value wins. 18446744073709551615 and -9223372036854775808 stay integers, while
// 18446744073709551616, one past the unsigned limit, becomes a double. 1e-400 underflows to 0.0. A
// null `out` means the parse must fail.
TEST(Json, DocumentRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":1,"a":[true,null]})", R"({"a":[true,null]})"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"1.0", "1.0"},
      {"1e400x", nullptr},
      {R"("\u00e9\ud83d\ude00")", "\"\u00e9\U0001F600\""},
      {R"({"\u00e9":1,"z":2,"Z":3})", "{\"Z\":3,\"z\":2,\"\u00e9\":1}"},
      {"  [1, 2 ]  ", "[1,2]"},
      {"1e-400", "0.0"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    if (!c.out) {
      EXPECT_FALSE(v) << c.in;
      continue;
    }
    // ASSERT stops this case before `*v` is dereferenced on a failed parse.
    ASSERT_TRUE(v) << c.in << ": " << v.error().display();
    EXPECT_EQ(dump_compact(*v), c.out) << c.in;
  }
}

// Columns count the bytes consumed so far, so an empty input reports column 0 and "{\"a\":1"
// reports column 6, the end of its six bytes. A leading byte-order mark or a Markdown fence is
// rejected at column 1, not skipped.
TEST(Json, ErrorsNameProblemAndPosition) {
  struct Case {
    std::string in;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"```json\n{}\n```", "expected value at line 1 column 1"},
      {"{\n  \"a\": tru }", "expected ident at line 2 column 11"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().display(), c.message) << c.in;
  }
}

// 128 nested arrays are accepted. The 129th opening bracket is the first one over the limit, hence
// column 129.
TEST(Json, NestingLimit) {
  EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']')));
  auto deep = parse_json(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 129");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')));
}

// The compact writer must write what nlohmann's dump() writes, byte for
// byte: request bodies and results are compared and cached by their text.
TEST(Json, CompactTextIsNlohmannsText) {
  // Builds a string holding each byte from 0x00 to 0x1F, so every control-character escape is
  // compared.
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
  const std::vector<Json> values = {
      Json(every_control),
      Json("quote \" backslash \\ slash / del \x7f"),
      Json("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
      Json(""),
      Json::object(),
      Json::array(),
      Json(nullptr),
      Json(true),
      Json(-42),
      Json(std::uint64_t{18446744073709551615ull}),
      Json(0.1),
      Json(-0.0),
      Json(1e300),
      Json::parse(R"({"b":[1,2.5,{"x\ny":null}],"a":{"":""},"c\u0001":[[],{}]})"),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.dump());
    // `to_json_text` is the strict writer and returns a result that can fail; for valid UTF-8 it
    // must succeed and agree with `dump()`.
    auto text = to_json_text(v);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, v.dump());
    EXPECT_EQ(dump_compact(v), v.dump());
    // Only string values go through `quote_json_string`, which takes raw text rather than a
    // `Json`.
    if (v.is_string()) EXPECT_EQ(quote_json_string(v.get<std::string>()), v.dump());
  }
}

// Bytes that are not UTF-8 keep their old handling: the strict writer fails
// with nlohmann's message, the lenient ones write U+FFFD.
TEST(Json, TextThatIsNotUtf8) {
  const std::string bad = "ok \xff\xfe end";
  // The bad bytes are tried as a bare string, inside an array, as an object key and as an object
  // value.
  for (const auto& v : {Json(bad), Json::array({1, bad}), Json::object({{bad, 1}}), Json::object({{"k", bad}})}) {
    auto text = to_json_text(v);
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().display().find("invalid UTF-8 byte"), std::string::npos) << text.error().display();
    // The lenient compact writer must match `dump()` run with the replace error handler.
    EXPECT_EQ(dump_compact(v), v.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // Each of the two bad bytes becomes its own U+FFFD (EF BF BD).
  EXPECT_EQ(quote_json_string(bad), "\"ok \xef\xbf\xbd\xef\xbf\xbd end\"");
}

// The run scanner against the plain byte-by-byte rule: every byte value at
// every offset of buffers that span the eight-byte steps and their tail,
// with UTF-8 bytes around it (their high bit must never count).
TEST(Json, PlainRunLengthAgreesWithTheByteRule) {
  auto naive = [](const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\' || c < 0x20) return i;
    }
    return s.size();
  };
  // Lengths 0, 1, 7, 8, 9, 16 and 23 cover empty input, inputs shorter than one eight-byte step,
  // exact multiples, and multiples with a tail.
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 16u, 23u}) {
    // The fill bytes include 0xC3, which has its high bit set, and 0x7F; neither ends a run.
    for (char fill : {'a', '\xc3', '\x7f', '!'}) {
      const std::string plain(len, fill);
      EXPECT_EQ(plain_run_length(plain.data(), plain.size()), naive(plain));
      for (std::size_t at = 0; at < len; ++at) {
        for (int byte = 0; byte < 256; ++byte) {
          std::string s = plain;
          s[at] = static_cast<char>(byte);
          // Each of the 256 byte values is placed at each offset; ASSERT stops at the first
          // disagreement instead of flooding the log.
          ASSERT_EQ(plain_run_length(s.data(), s.size()), naive(s)) << "len " << len << " at " << at << " byte " << byte;
        }
      }
    }
  }
}

TEST(Json, PointerLookup) {
  auto doc = *parse_json(R"({"a":{"b/c":[10,20]},"m~n":1})");
  EXPECT_EQ(*json_pointer_get(doc, "/a/b~1c/1"), 20);
  EXPECT_EQ(*json_pointer_get(doc, "/m~0n"), 1);
  // An empty pointer names the whole document, so the result is the document's own address.
  EXPECT_EQ(json_pointer_get(doc, ""), &doc);
  // The failing cases are an index past the end, an index with a leading zero, a path without a
  // leading slash, a missing key and the undefined escape "~2".
  for (const char* bad : {"/a/b~1c/2", "/a/b~1c/01", "a", "/x", "/a/b~2c"}) EXPECT_EQ(json_pointer_get(doc, bad), nullptr) << bad;
  std::string p;
  // Appending escapes "/" as "~1" and "~" as "~0", the reverse of the lookup above.
  append_pointer_token(p, "a/b~c");
  EXPECT_EQ(p, "/a~1b~0c");
}

namespace {

// Expected field names, in the order the unknown-field message lists them.
constexpr std::array<std::string_view, 2> kFields{"name", "count"};

struct Rec {
  std::string name;
  std::uint64_t count = 0;
};

// Reads a `Rec` with no intermediate tree. Keys may come in any order, but each must appear
// exactly once. Unknown, repeated or missing keys, wrong value types and trailing text all return
// the reader's error.
Result<Rec> read_rec(std::string_view text) {
  JsonReader r(text);
  Rec out;
  bool seen[2] = {false, false};
  // The name passed here appears in the type error, for example "expected struct Rec" when the
  // input is an array.
  if (auto b = r.begin_object("struct Rec"); !b) return fail(b.error());
  while (true) {
    auto key = r.next_key();
    if (!key) return fail(key.error());
    // A successful empty optional means the closing brace was reached.
    if (!*key) break;
    // Index 2 stands for any key other than the two known ones.
    std::size_t idx = **key == "name" ? 0 : **key == "count" ? 1 : 2;
    if (idx == 2) return fail(r.unknown_field(**key, kFields));
    // `seen` is indexed by field, so a second "name" is rejected before its value is read.
    if (seen[idx]) return fail(r.duplicate_field(**key));
    seen[idx] = true;
    if (idx == 0) {
      auto s = r.read_string();
      if (!s) return fail(s.error());
      out.name = *s;
    } else {
      auto n = r.read_u64();
      if (!n) return fail(n.error());
      out.count = *n;
    }
  }
  // The missing-field checks run after the loop in declaration order, so "{}" reports `name`
  // first.
  if (!seen[0]) return fail(r.missing_field("name"));
  if (!seen[1]) return fail(r.missing_field("count"));
  // `finish` rejects anything but whitespace after the object; a trailing " x" fails at column 24.
  if (auto f = r.finish(); !f) return fail(f.error());
  return out;
}

}  // namespace

TEST(JsonReader, StrictRecordMessages) {
  struct Case {
    std::string in;
    std::string message;
  } cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {R"({"name":"a","size":1})", "unknown field `size`, expected `name` or `count` at line 1 column 19"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 19"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
      {R"({"name":"a","count":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 23"},
      {"[]", "invalid type: sequence, expected struct Rec at line 1 column 2"},
      {R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto v = read_rec(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().display(), c.message) << c.in;
  }
  // Whitespace around every token and keys in reverse order still read.
  auto ok = read_rec(R"( { "count" : 3 , "name" : "x" } )");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->name, "x");
  EXPECT_EQ(ok->count, 3u);
}

TEST(JsonReader, VariantsAndExpectedLists) {
  constexpr std::array<std::string_view, 2> roles{"system", "user"};
  JsonReader r(R"("assistant")");
  auto v = r.read_variant(roles);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "unknown variant `assistant`, expected `system` or `user` at line 1 column 11");
  constexpr std::array<std::string_view, 3> three{"a", "b", "c"};
  // With more than two names the list takes the "one of" form and is comma-separated, unlike the
  // two-name "`a` or `b`" form above.
  EXPECT_EQ(expected_one_of(three), "one of `a`, `b`, `c`");
}
