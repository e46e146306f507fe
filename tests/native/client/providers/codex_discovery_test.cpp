/*
 * Tests the Codex model discovery helpers: body excerpts, version parsing, choosing a client
 * version from manifest entries, parsing the /models listing, the process-wide version cache, and
 * the network paths that resolve a version and fetch the listing from a fake server.
 * ManifestFixture clears the version cache around each test and makes retry sleeps instant. Its
 * resolve() runs resolve_codex_client_version to completion against the scripted /models.json. The
 * chosen version is what fetch_models_listing sends as its client_version query parameter.
 */
#include "client/providers/codex_discovery.hpp"

#include <gtest/gtest.h>

#include "client/core/retry.hpp"
#include "diagnostics_capture.hpp"
#include "fake_server.hpp"
#include "runtime/runtime.hpp"

using namespace torvel;
using namespace torvel::client::codex;
using torvel::testing::DiagnosticsCapture;
using torvel::testing::FakeServer;
using nlohmann::json;

namespace {

// Reduces metadata to ids so listings compare as plain ordered string vectors.
std::vector<std::string> ids(const std::vector<client::ModelMetadata>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

struct InstantRetries {
  InstantRetries() { client::detail::set_retry_sleep_override([](std::chrono::milliseconds) {}); }
  ~InstantRetries() { client::detail::set_retry_sleep_override({}); }
};

}  // namespace

// Newlines become spaces. In the 300-byte body, a multibyte sequence sits at bytes 255 and 256,
// straddling the 256 limit, so the excerpt stops after the 255 x's, writes the three replacement
// bytes shown, then a note with the total size. A body exactly at the limit is kept whole.
TEST(CodexDiscoveryText, BodyExcerpt) {
  EXPECT_EQ(body_excerpt("a\nb", 256), "a b");
  const std::string long_body = std::string(255, 'x') + "\xC3\xA9" + std::string(43, 'y');  // 300 bytes
  EXPECT_EQ(body_excerpt(long_body, 256), std::string(255, 'x') + "\xEF\xBF\xBD... (truncated, 300 total bytes)");
  EXPECT_EQ(body_excerpt(std::string(256, 'z'), 256), std::string(256, 'z'));
}

// Surrounding whitespace, a leading plus per part, leading zeros and any suffix after the third
// number are accepted. Fewer than three parts, a non-digit before a number, a leading minus, an
// empty string, or a part past the 64-bit range give nullopt.
TEST(CodexDiscoveryText, ParseVersionTriple) {
  const std::pair<std::string_view, std::optional<VersionTriple>> cases[] = {
      {"0.45.0", VersionTriple{0, 45, 0}},
      {"  1.2.3-alpha.4 ", VersionTriple{1, 2, 3}},
      {"+1.+2.3", VersionTriple{1, 2, 3}},
      {"007.08.09rc", VersionTriple{7, 8, 9}},
      {"1.2", std::nullopt},
      {"1.x.3", std::nullopt},
      {"1.2.x3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_version_triple(in), out) << in;
}

TEST(CodexDiscoveryText, LatestVisibleMinimalClientVersion) {
  using E = CodexManifestModelEntry;
  const struct {
    std::string_view name;
    std::vector<E> entries;
    std::optional<std::string> expected;
  } cases[] = {
      {"listed wins over hidden", {{"list", "0.40.0"}, {"list", "0.45.1"}, {"hide", "0.99.0"}}, "0.45.1"},
      {"listed wins over unlabelled", {{std::nullopt, "0.90.0"}, {"list", "0.41.0"}}, "0.41.0"},
      {"unlabelled when nothing is listed", {{std::nullopt, "0.50.2"}, {"experimental", "0.50.10"}, {"none", "9.0.0"}},
       "0.50.10"},
      {"only hidden", {{"hide", "0.99.0"}, {"none", "1.0.0"}}, std::nullopt},
      {"unparseable listed versions are skipped", {{"list", "soon"}, {std::nullopt, "0.7.01-beta"}}, "0.7.1"},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(latest_visible_minimal_client_version(c.entries), c.expected) << c.name;
}

// Only "list" entries survive, so hidden and unlabelled models are dropped. They are ordered by
// descending priority, with ties kept in input order (p5a before p5b). Unknown fields are ignored,
// and a reasoning level without a description gets an empty one.
TEST(CodexDiscoveryListing, FiltersAndOrdersByPriority) {
  const std::string body = json{{"models",
                                 {{{"slug", "p1"}, {"priority", 1}, {"visibility", "list"}},
                                  {{"slug", "p5a"}, {"priority", 5}, {"visibility", "list"},
                                   {"supported_reasoning_levels", {{{"effort", "low"}}, {{"effort", "high"}, {"description", "deep"}}}},
                                   {"service_tiers", {{{"id", "flex"}, {"name", "Flex"}}}},
                                   {"default_reasoning_level", "low"}},
                                  {{"slug", "hidden"}, {"priority", 9}, {"visibility", "hide"}},
                                  {{"slug", "p5b"}, {"priority", 5}, {"visibility", "list"}, {"extra", true}},
                                  {{"slug", "unlabelled"}, {"priority", 7}},
                                  {{"slug", "p3"}, {"priority", 3}, {"visibility", "list"}}}}}
                             .dump();
  auto models = parse_models_listing(body);
  ASSERT_TRUE(models) << models.error().full_text();
  EXPECT_EQ(ids(*models), (std::vector<std::string>{"p5a", "p5b", "p3", "p1"}));
  const auto& rich = (*models)[0];
  ASSERT_EQ(rich.reasoning_levels.size(), 2u);
  EXPECT_EQ(rich.reasoning_levels[1].effort, "high");
  EXPECT_EQ(rich.reasoning_levels[1].description, "deep");
  EXPECT_EQ(rich.reasoning_levels[0].description, "");
  ASSERT_EQ(rich.service_tiers.size(), 1u);
  EXPECT_EQ(rich.service_tiers[0].name, "Flex");
  EXPECT_EQ(rich.default_reasoning_effort, "low");

  // Errors name the failing path with its index; priority must fit an i32, and 2147483648 is one
  // past its maximum.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"({"models":[{"priority":1}]})", "models[0].missing field `slug`"},
      {R"({"models":[{"slug":"a","priority":2147483648}]})", "models[0].priority: invalid type: integer, expected i32"},
      {R"({"models":[{"slug":"a","supported_reasoning_levels":[{}]}]})", "missing field `effort`"},
      {R"({"models":{}})", "models: invalid type: map, expected a sequence"},
  };
  for (const auto& [text, message] : bad) {
    auto parsed = parse_models_listing(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().full_text().find(message), std::string::npos) << parsed.error().full_text();
  }
  // A body with no models key parses to an empty list rather than an error.
  EXPECT_TRUE(parse_models_listing("{}").value().empty());
}

// The entry stored 5 h 59 min ago is live at now and now + 59 s but gone at now + 60 s, exactly
// six hours, and a cached entry carries no notice.
TEST(CodexDiscoveryVersionCache, SixHoursToTheSecond) {
  using namespace std::chrono;
  detail::clear_client_version_cache();
  EXPECT_FALSE(cached_codex_compat_client_version());
  const auto now = steady_clock::now();
  store_codex_compat_client_version("0.50.0", now - (hours(5) + minutes(59)));
  ASSERT_TRUE(cached_codex_compat_client_version(now));
  EXPECT_EQ(cached_codex_compat_client_version(now)->version, "0.50.0");
  EXPECT_FALSE(cached_codex_compat_client_version(now)->notice);
  EXPECT_TRUE(cached_codex_compat_client_version(now + seconds(59)));
  EXPECT_FALSE(cached_codex_compat_client_version(now + seconds(60)));
  detail::clear_client_version_cache();
}

namespace {

struct ManifestFixture : ::testing::Test {
  FakeServer server;
  InstantRetries instant;
  net::HttpClient http = net::HttpClient::build().value();
  std::string url = server.url("/models.json");
  ManifestFixture() { detail::clear_client_version_cache(); }
  ~ManifestFixture() override { detail::clear_client_version_cache(); }
  ClientVersionChoice resolve() { return runtime::block_on(resolve_codex_client_version(http, url)); }
};

}  // namespace

// The second resolve is served from the cache: one request in total, and the cache-use diagnostic
// appears once.
TEST_F(ManifestFixture, ManifestVersionIsCachedForTheProcess) {
  server.script(json{{"path", "/models.json"},
                     {"json", {{"models", {{{"visibility", "list"}, {"minimal_client_version", "0.61.2"}}}}}}});
  DiagnosticsCapture diags;
  auto first = resolve();
  EXPECT_EQ(first.version, "0.61.2");
  EXPECT_FALSE(first.notice);
  auto second = resolve();
  EXPECT_EQ(second.version, "0.61.2");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("accept"), "application/json");
  EXPECT_EQ(diags.with_message("using cached Codex models manifest client_version for ChatGPT model discovery").size(), 1u);
}

// Every failure resolves to 0.144.0 with a notice for timeout, fetch failure, or no visible
// version. Each finishes within 4 seconds even when 503 answers are retried with 700 ms delays,
// and the fallback is never cached.
TEST_F(ManifestFixture, FallsBackWithANoticeAndNeverCachesTheFallback) {
  const struct {
    std::string name;
    json script;
    std::string notice;
  } cases[] = {
      {"silent manifest",
       {{"path", "/models.json"}, {"silence", true}},
       "Timed out fetching Codex models manifest; using fallback client_version 0.144.0."},
      {"slow retries",
       {{"path", "/models.json"}, {"status", 503}, {"delay_ms", 700}, {"times", 0}},
       "Timed out fetching Codex models manifest; using fallback client_version 0.144.0."},
      {"not found",
       {{"path", "/models.json"}, {"status", 404}, {"body", "gone"}},
       "Could not fetch Codex models manifest; using fallback client_version 0.144.0."},
      {"not JSON",
       {{"path", "/models.json"}, {"body", "<html>"}},
       "Could not fetch Codex models manifest; using fallback client_version 0.144.0."},
      {"hidden only",
       {{"path", "/models.json"}, {"json", {{"models", {{{"visibility", "hide"}, {"minimal_client_version", "0.9.0"}}}}}}},
       "Codex models manifest did not advertise any visible minimal_client_version; using fallback client_version 0.144.0."},
  };
  for (const auto& c : cases) {
    // Clears earlier scripts and requests so each case starts from an empty server.
    server.reset();
    server.script(c.script);
    const auto started = std::chrono::steady_clock::now();
    auto choice = resolve();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(choice.version, "0.144.0") << c.name;
    EXPECT_EQ(choice.notice, c.notice) << c.name;
    EXPECT_LT(took, std::chrono::seconds(4)) << c.name;
    EXPECT_FALSE(cached_codex_compat_client_version()) << c.name;
  }
}

// The version is percent-encoded (space to %20, slash to %2F), and credentials go out as bearer
// and account headers. A response without a content type still parses. text/html is rejected with
// a newline-collapsed excerpt, a 403 without a content type reports "(none)", and a JSON array
// fails parsing with an excerpt.
TEST_F(ManifestFixture, ModelsListingRequestAndFailures) {
  const ListingCredentials creds{"tok", "acct-7"};
  const std::string models_url = server.url("/codex/models");
  auto fetch = [&](const std::string& version) {
    return runtime::block_on(fetch_models_listing(http, models_url, version, creds));
  };
  server.script(json{{"path", "/codex/models"},
                     {"headers", {{"Content-Type", "application/json; charset=utf-8"}}},
                     {"body", R"({"models":[{"slug":"gpt-5-codex","visibility":"list"}]})"}});
  auto ok = fetch("0.50.0 beta/1");
  ASSERT_TRUE(ok) << ok.error().full_text();
  EXPECT_EQ(ids(*ok), std::vector<std::string>{"gpt-5-codex"});
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.query, "client_version=0.50.0%20beta%2F1");
  EXPECT_EQ(sent.header("originator"), "codex_cli_rs");
  EXPECT_EQ(sent.header("authorization"), "Bearer tok");
  EXPECT_EQ(sent.header("chatgpt-account-id"), "acct-7");

  server.script(json{{"path", "/codex/models"}, {"body", R"({"models":[{"slug":"bare","visibility":"list"}]})"}});
  EXPECT_EQ(ids(fetch("1.0.0").value()), std::vector<std::string>{"bare"});

  const std::pair<json, std::string> failures[] = {
      {{{"path", "/codex/models"}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<html>\nhi</html>"}},
       "ChatGPT /models returned non-JSON response (content-type: text/html): <html> hi</html>"},
      {{{"path", "/codex/models"}, {"status", 403}, {"body", "nope"}},
       "ChatGPT /models returned HTTP 403 Forbidden (content-type: (none)): nope"},
      {{{"path", "/codex/models"}, {"headers", {{"Content-Type", "application/json"}}}, {"body", "[]"}},
       "parsing /models JSON (excerpt: [])"},
  };
  for (const auto& [script, message] : failures) {
    server.script(script);
    auto failed = fetch("1.0.0");
    ASSERT_FALSE(failed) << message;
    EXPECT_EQ(failed.error().display(), message);
  }
}
