/*
 * Covers three kinds of protection for text that reaches error messages. `redact_secrets` replaces
 * every known secret, raw or JSON-escaped, with a marker. `cut_for_message` bounds quoted bodies
 * at a UTF-8 boundary. The quiet readers for credential files describe a wrong value only by its
 * kind.
 */
#include "base/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/secret_json.hpp"

namespace torvel::base {
namespace {

// The matcher tries longer secrets before shorter ones, whatever order the list gives them in. It
// also finds a secret in its JSON-escaped form. Empty secrets are skipped. Text that is already
// replaced is not scanned again, so the "red" inside "[redacted]" is left as it is.
TEST(RedactSecrets, ReplacesEveryFormOfEachSecret) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  };
  // In the escaped case the secret p"w\d appears in the text as p\"w\\d, and the whole escaped
  // span is replaced.
  const std::vector<Case> cases = {
      {"echoed header", "you sent: Authorization: Bearer sk-123 and sk-123 again",
       {"Bearer sk-123", "sk-123"}, "you sent: Authorization: [redacted] and [redacted] again"},
      {"longer secret first, whatever the order given", "key=abcdef", {"abc", "abcdef"}, "key=[redacted]"},
      {"as escaped inside a JSON string", R"({"echo":"p\"w\\d"})", {"p\"w\\d"}, R"({"echo":"[redacted]"})"},
      {"empty secret ignored", "nothing here", {""}, "nothing here"},
      {"no secret in text", "plain", {"sk-1"}, "plain"},
      {"redaction marker does not feed a later match", "token", {"token", "red"}, "[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text, c.secrets), c.expected) << c.name;
}

TEST(CutForMessage, KeepsShortTextsAndMarksCuts) {
  EXPECT_EQ(cut_for_message("short", 8), "short");
  EXPECT_EQ(cut_for_message("12345678", 8), "12345678");
  // Nine bytes against a limit of eight keep eight bytes and report the one byte left over.
  EXPECT_EQ(cut_for_message("123456789", 8), "12345678 [... 1 more bytes cut]");
  // "é" is two bytes; half of it is never left at the cut.
  EXPECT_EQ(cut_for_message("abcdefg\xC3\xA9xyz", 8), "abcdefg [... 5 more bytes cut]");
  const std::string big(100'000, 'x');
  // The default limit is MAX_QUOTED_BODY_BYTES. With 100000 input bytes and 91808 reported as cut,
  // that limit is 8192.
  EXPECT_EQ(cut_for_message(big).size(), MAX_QUOTED_BODY_BYTES + std::string(" [... 91808 more bytes cut]").size());
}

// Credential files: a wrong value is described by its kind, never shown.
TEST(SecretJson, ErrorsNameTheKindNotTheValue) {
  struct Case {
    const char* text;
    // `want` picks which quiet reader runs on the input.
    const char* want;  // "string", "u64", "object", "opt-string", "opt-u64"
    const char* error;  // nullptr: reads
  };
  const std::vector<Case> cases = {
      {R"("RT-secret")", "u64", "invalid type: string, expected u64 at line 1 column 11"},
      {R"(123456)", "string", "invalid type: integer, expected a string"},
      {R"(-5)", "u64", "invalid value: negative integer, expected u64"},
      {R"(1.5)", "u64", "invalid type: floating point, expected u64"},
      {R"(["AT-secret"])", "string", "invalid type: sequence, expected a string"},
      {R"("AT-secret")", "object", "invalid type: string, expected struct X"},
      {R"(  true)", "opt-string", "invalid type: boolean, expected a string"},
      {R"({"k":"AT-secret"})", "opt-u64", "invalid type: map, expected u64"},
      {R"(null)", "opt-string", nullptr},
      {R"(null)", "opt-u64", nullptr},
      {R"(null)", "u64", "invalid type: null, expected u64"},
      {R"("ok")", "string", nullptr},
      {R"(7)", "u64", nullptr},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    const std::string want = c.want;
    // `got` starts out successful and only becomes a failure when the chosen reader fails.
    Result<void> got;
    if (want == "string") {
      auto v = read_string_quietly(r);
      if (!v) got = fail(v.error());
    } else if (want == "u64") {
      auto v = read_u64_quietly(r);
      if (!v) got = fail(v.error());
    } else if (want == "opt-string") {
      auto v = read_optional_string_quietly(r);
      if (!v) got = fail(v.error());
    } else if (want == "opt-u64") {
      auto v = read_optional_u64_quietly(r);
      if (!v) got = fail(v.error());
    } else {
      // The object reader receives the raw text as well as the type name used in its message.
      got = begin_object_quietly(r, c.text, "struct X");
    }
    if (!c.error) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().full_text();
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    const std::string text = got.error().full_text();
    EXPECT_EQ(text.substr(0, std::string_view(c.error).size()), c.error) << c.text;
    // No message may echo the value itself: neither the quoted secret nor the digits of the
    // number.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("123456"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace torvel::base
