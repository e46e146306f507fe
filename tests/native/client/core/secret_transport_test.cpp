#include "client/core/secret_transport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/env_guard.hpp"

namespace torvel::client {
namespace {

using torvel::testing::EnvGuard;

TEST(SecretTransport, PlainHttpOnlyToLoopbackUnlessOptedIn) {
  struct Case {
    const char* url;
    std::optional<std::string> opt_in;  // TORVEL_ALLOW_INSECURE_HTTP
    const char* error;                   // nullptr: allowed
  };
  const char* refused_http = "refusing to send credentials over plain http to ";
  const std::vector<Case> cases = {
      {"https://api.kimi.com/coding/v1", std::nullopt, nullptr},
      {"HTTPS://API.KIMI.COM", std::nullopt, nullptr},
      {"https://192.0.2.1:9", std::nullopt, nullptr},
      {"http://127.0.0.1:8080/v1", std::nullopt, nullptr},
      {"http://127.9.8.7", std::nullopt, nullptr},
      {"HTTP://127.0.0.1", std::nullopt, nullptr},
      {"http://[::1]:9/x", std::nullopt, nullptr},
      {"http://[::ffff:127.0.0.1]:9", std::nullopt, nullptr},
      {"http://localhost:9", std::nullopt, nullptr},
      {"http://192.0.2.1:9", std::nullopt, refused_http},
      {"http://128.0.0.1", std::nullopt, refused_http},
      {"http://[::2]", std::nullopt, refused_http},
      {"http://[::ffff:192.0.2.1]", std::nullopt, refused_http},
      {"http://127.0.0.1.example.com", std::nullopt, refused_http},
      {"http://localhost.example.com", std::nullopt, refused_http},
      {"http://2130706433/", std::nullopt, nullptr},  // libcurl itself rewrites it to 127.0.0.1
      {"http://3221225985/", std::nullopt, refused_http},  // and this one to 192.0.2.1
      {"ftp://127.0.0.1/", std::nullopt, "refusing to send credentials to ftp://127.0.0.1/ (SETTING)"},
      {"not a url", std::nullopt, "refusing to send credentials to not a url (SETTING)"},
      {"http://192.0.2.1:9", "1", nullptr},
      {"http://192.0.2.1:9", " 1 ", nullptr},
      {"http://192.0.2.1:9", "0", refused_http},
      {"http://192.0.2.1:9", "yes", refused_http},
      {"http://192.0.2.1:9", "", refused_http},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set(ALLOW_INSECURE_HTTP_ENV, c.opt_in);
    auto got = check_secret_transport(c.url, "SETTING");
    const std::string label = std::string(c.url) + " opt-in " + c.opt_in.value_or("<unset>");
    if (!c.error) {
      EXPECT_TRUE(got) << label << ": " << got.error().full_text();
      continue;
    }
    ASSERT_FALSE(got) << label;
    const std::string text = got.error().full_text();
    EXPECT_EQ(text.substr(0, std::string_view(c.error).size()), c.error) << label << ": " << text;
    EXPECT_NE(text.find("SETTING"), std::string::npos) << text;
    EXPECT_NE(text.find("TORVEL_ALLOW_INSECURE_HTTP=1"), std::string::npos) << text;
  }
}

TEST(SecretTransport, RefusalNeverShowsAPasswordFromTheUrl) {
  EnvGuard env;
  env.set(ALLOW_INSECURE_HTTP_ENV, std::nullopt);
  auto got = check_secret_transport("http://ada:hunter2@192.0.2.1:9/auth", "KIMI_CODE_OAUTH_HOST");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full_text(),
            "refusing to send credentials over plain http to 192.0.2.1 (KIMI_CODE_OAUTH_HOST = "
            "http://192.0.2.1:9/auth); use an https:// URL, or set TORVEL_ALLOW_INSECURE_HTTP=1 to allow plain "
            "http to hosts other than loopback");
}

TEST(SecretTransport, SecretValuesOfARequest) {
  const std::vector<net::Header> headers = {
      {"Authorization", "Bearer sk-1", true},
      {"X-Gateway-Key", "gw-2", true},
      {"User-Agent", "torvel/0.28.4", false},
      {"X-Empty", "", true},
      {"Cookie", "bearer", true},
  };
  EXPECT_EQ(secret_values(headers), (std::vector<std::string>{"Bearer sk-1", "sk-1", "gw-2", "bearer"}));
}

}  // namespace
}  // namespace torvel::client
