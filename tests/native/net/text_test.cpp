// Pure helpers of the HTTP client: body text decoding, form encoding, URL
// redaction, header look-up.
#include <gtest/gtest.h>

#include "net/http.hpp"

namespace torvel::net {
namespace {

TEST(DecodeText, FollowsCharsetAndReplacesInvalidBytes) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_type;
    std::string expected;
  };
  const Case cases[] = {
      {"no content type is UTF-8", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"invalid UTF-8 becomes U+FFFD", "a\xFF" "b\xC3", "text/plain", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"latin-1", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"latin-1 label means windows-1252", "\x80", "text/plain; charset=latin1", "\xE2\x82\xAC"},
      {"quoted charset after other params", "\xE9", "text/html; q=1; charset=\"windows-1252\"", "\xC3\xA9"},
      {"unknown charset falls back to UTF-8", "\xC3\xA9\xFF", "text/plain; charset=x-klingon", "\xC3\xA9\xEF\xBF\xBD"},
      {"UTF-8 BOM is dropped", "\xEF\xBB\xBFhi", "text/plain; charset=latin1", "hi"},
      {"UTF-16LE with BOM", std::string("\xFF\xFEh\0i\0", 6), std::nullopt, "hi"},
      {"UTF-16BE surrogate pair", std::string("\xD8\x3D\xDE\x00", 4), "text/plain; charset=utf-16be",
       "\xF0\x9F\x98\x80"},
      {"UTF-16 lone surrogate and odd byte", std::string("\x00\xD8x", 3), "text/plain; charset=utf-16le",
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> ct;
    if (c.content_type) ct = *c.content_type;
    EXPECT_EQ(decode_text(c.body, ct), c.expected) << c.name;
  }
}

TEST(FormUrlencode, EncodesLikeBrowserForms) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"grant_type", "refresh_token"}, {"client_id", "app"}}, "grant_type=refresh_token&client_id=app"},
      {{{"q", "a b&c=d/é"}}, "q=a+b%26c%3Dd%2F%C3%A9"},
      {{{"safe", "*-._~"}}, "safe=*-._%7E"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.fields), c.expected);
}

TEST(RedactUrl, DropsUserinfoOnly) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"http://user:secret@example.com:8080/a?b=1", "http://example.com:8080/a?b=1"},
      {"https://token@example.com/", "https://example.com/"},
      {"http://example.com/a?b=1", "http://example.com/a?b=1"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.expected) << c.url;
}

TEST(Headers, LookUpIgnoresCaseAndKeepsEveryValue) {
  Headers h({{"Content-Type", "text/plain"}, {"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}});
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.get_all("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_FALSE(h.get("content-length"));
}

TEST(HttpErrorText, NamesKindAndUrl) {
  struct Case {
    HttpError::Kind kind;
    std::optional<int> status;
    std::string expected;
  };
  const Case cases[] = {
      {HttpError::Kind::Request, std::nullopt, "error sending request for url (http://h/x)"},
      {HttpError::Kind::Body, std::nullopt, "request or response body error for url (http://h/x)"},
      {HttpError::Kind::Decode, std::nullopt, "error decoding response body for url (http://h/x)"},
      {HttpError::Kind::Redirect, std::nullopt, "error following redirect for url (http://h/x)"},
      {HttpError::Kind::Builder, std::nullopt, "builder error for url (http://h/x)"},
      {HttpError::Kind::Upgrade, std::nullopt, "error upgrading connection for url (http://h/x)"},
      {HttpError::Kind::Status, 429, "HTTP status client error (429 Too Many Requests) for url (http://h/x)"},
      {HttpError::Kind::Status, 503, "HTTP status server error (503 Service Unavailable) for url (http://h/x)"},
  };
  for (const auto& c : cases) {
    auto f = HttpError::Fields::of(c.kind, "http://h/x");
    f.status = c.status;
    auto e = http_error(f, "detail");
    EXPECT_EQ(e.display(), c.expected);
    EXPECT_EQ(e.full_text(), c.expected + ": detail");
  }
}

}  // namespace
}  // namespace torvel::net
