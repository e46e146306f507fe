/*
 * Exercises the Codex login file helpers. It covers locating auth.json and its lock, parsing and
 * writing the document in its exact layout with RFC 3339 timestamps, the staleness rule, and
 * reading the account id claim from a token payload. refresh_if_stale_at is run against a
 * FakeServer token endpoint: it posts a refresh grant, then a token exchange, and writes the
 * merged document back. The fixture cases check the request bodies and that a failure leaves both
 * file and in-memory document untouched. Error texts are checked never to contain secrets from the
 * input, and the lock tests hold the lock while a second caller waits, times out or is abandoned.
 */
#include "client/providers/codex_auth.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "client/env_guard.hpp"
#include "client/providers/codex_test_support.hpp"
#include "diagnostics_capture.hpp"
#include "fake_server.hpp"
#include "runtime/runtime.hpp"

using namespace torvel;
using namespace torvel::client::codex;
using namespace torvel::testing::codex;
using torvel::testing::DiagnosticsCapture;
using torvel::testing::EnvGuard;
using torvel::testing::FakeServer;
using torvel::testing::TempDir;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A bad literal fails the current test through EXPECT_TRUE and yields the epoch, so the test can
// go on.
SysTime at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(SysTime{});
}

}  // namespace

TEST(CodexAuthPath, FollowsCodexHomeElseHome) {
  EnvGuard env;
  env.set("CODEX_HOME", "/tmp/x");
  env.set("HOME", "/home/someone");
  // CODEX_HOME wins over HOME. Even an empty CODEX_HOME is used, giving the bare relative
  // "auth.json"; only when it is unset does the path fall back to HOME/.codex/auth.json.
  EXPECT_EQ(auth_json_path().value(), fs::path("/tmp/x/auth.json"));
  env.set("CODEX_HOME", "");
  EXPECT_EQ(auth_json_path().value(), fs::path("auth.json"));
  env.set("CODEX_HOME", std::nullopt);
  EXPECT_EQ(auth_json_path().value(), fs::path("/home/someone/.codex/auth.json"));
  // The lock's name is the whole auth file name with ".lock" appended.
  EXPECT_EQ(auth_lock_path("/tmp/x/auth.json"), fs::path("/tmp/x/auth.json.lock"));
}

TEST(CodexAuthPath, TokenEndpointOverride) {
  EnvGuard env;
  env.set(OPENAI_AUTH_URL_ENV, std::nullopt);
  EXPECT_EQ(token_endpoint_from_env(), "https://auth.openai.com/oauth/token");
  // Whitespace is trimmed and the trailing slash dropped before "/oauth/token" is appended; a
  // value of only whitespace counts as unset.
  env.set(OPENAI_AUTH_URL_ENV, " http://127.0.0.1:9/ ");
  EXPECT_EQ(token_endpoint_from_env(), "http://127.0.0.1:9/oauth/token");
  env.set(OPENAI_AUTH_URL_ENV, "  ");
  EXPECT_EQ(token_endpoint_from_env(), "https://auth.openai.com/oauth/token");
}

TEST(CodexAuthTimestamps, ParsesAnyOffsetAndWritesUtcWithFewestFractionDigits) {
  // Fractions are written with the fewest digits in groups of three: .5 becomes .500, .120000
  // becomes .120, and .1234567 becomes .123456700. Offsets are converted to UTC, so
  // 05:04:05+02:00, and 23:34:05-03:30 on the day before, both give 03:04:05Z. Lowercase t and z
  // are accepted. A missing offset, an impossible date, an empty fraction or an offset without a
  // colon is rejected.
  const struct {
    std::string_view in;
    std::optional<std::string_view> out;
  } cases[] = {
      {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05.5Z", "2025-01-02T03:04:05.500Z"},
      {"2025-01-02T03:04:05.123456Z", "2025-01-02T03:04:05.123456Z"},
      {"2025-01-02T03:04:05.120000Z", "2025-01-02T03:04:05.120Z"},
      {"2025-01-02T03:04:05.123456789Z", "2025-01-02T03:04:05.123456789Z"},
      {"2025-01-02T03:04:05.1234567Z", "2025-01-02T03:04:05.123456700Z"},
      {"2025-01-02T05:04:05+02:00", "2025-01-02T03:04:05Z"},
      {"2025-01-01T23:34:05-03:30", "2025-01-02T03:04:05Z"},
      {"2025-01-02t03:04:05z", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05", std::nullopt},
      {"2025-02-30T03:04:05Z", std::nullopt},
      {"2025-01-02T03:04:05.Z", std::nullopt},
      {"2025-01-02T03:04:05+0200", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_EQ(t.has_value(), c.out.has_value()) << c.in;
    if (t) EXPECT_EQ(format_rfc3339_utc(*t), *c.out) << c.in;
  }
}

TEST(CodexAuthFile, WritesTheCodexLayoutExactly) {
  AuthDotJson full;
  full.auth_mode = "chatgpt";
  full.openai_api_key = "sk-1";
  full.tokens = TokenData{"i", "a", "r", "acct"};
  full.last_refresh = at("2025-03-04T05:06:07.250Z");
  // Two-space indentation, this member order and no trailing newline. The bare document shows that
  // an absent auth_mode is written as null, while an absent OPENAI_API_KEY or last_refresh is left
  // out.
  EXPECT_EQ(to_json_text(full).value(),
            "{\n  \"auth_mode\": \"chatgpt\",\n  \"OPENAI_API_KEY\": \"sk-1\",\n  \"tokens\": {\n    \"id_token\": \"i\",\n"
            "    \"access_token\": \"a\",\n    \"refresh_token\": \"r\",\n    \"account_id\": \"acct\"\n  },\n"
            "  \"last_refresh\": \"2025-03-04T05:06:07.250Z\"\n}");
  AuthDotJson bare;
  bare.tokens = TokenData{"i", "a", "r", "acct"};
  EXPECT_EQ(to_json_text(bare).value(),
            "{\n  \"auth_mode\": null,\n  \"tokens\": {\n    \"id_token\": \"i\",\n    \"access_token\": \"a\",\n"
            "    \"refresh_token\": \"r\",\n    \"account_id\": \"acct\"\n  }\n}");
  // Parsing the written text gives back an equal document, millisecond timestamp included.
  auto round = parse_auth_dot_json(to_json_text(full).value());
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, full);
}

TEST(CodexAuthFile, RejectsMalformedDocumentsWithoutQuotingThem) {
  const struct {
    // Each message names the member path and expected type but must not quote the value;
    // secret-like inputs contain SECRET, which the loop looks for in the full text.
    std::string_view name, text, message;
  } cases[] = {
      {"not JSON", "SECRET-not-json", "expected value at line 1 column 1"},
      {"truncated", R"({"auth_mode":"chatgpt","tokens":{"id_token":"SECRET)", "EOF while parsing"},
      {"array", "[1]", "invalid type: sequence, expected struct AuthDotJson"},
      {"mode not text", R"({"auth_mode":7})", "auth_mode: invalid type: integer, expected a string"},
      {"tokens not an object", R"({"tokens":"SECRET"})", "tokens: invalid type: string, expected struct TokenData"},
      {"token not text",
       R"({"tokens":{"id_token":"i","access_token":["SECRET"],"refresh_token":"r","account_id":"a"}})",
       "tokens.access_token: invalid type: sequence, expected a string"},
      {"token missing", R"({"tokens":{"id_token":"SECRET","access_token":"a","refresh_token":"r"}})",
       "tokens.missing field `account_id`"},
      {"bad timestamp", R"({"last_refresh":"SECRET"})", "last_refresh: not an RFC 3339 timestamp"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_auth_dot_json(c.text);
    ASSERT_FALSE(parsed) << c.name;
    const std::string text = parsed.error().full_text();
    EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << c.name << ": " << text;
  }
  // Unknown members and nulls are fine.
  auto loose = parse_auth_dot_json(R"({"auth_mode":null,"OPENAI_API_KEY":null,"tokens":null,"extra":[1]})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(*loose, AuthDotJson{});
}

TEST(CodexAuthFile, ReadsAbsentUnreadableOversizedAndHalfWrittenFiles) {
  TempDir tmp;
  const fs::path path = tmp.path() / "auth.json";
  auto absent = read_auth_dot_json_at(path);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  fs::create_directories(tmp.path() / "dir" / "auth.json");
  auto dir = read_auth_dot_json_at(tmp.path() / "dir" / "auth.json");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().display(), "reading " + (tmp.path() / "dir" / "auth.json").string());

  // AUTH_FILE_LIMIT characters of value plus the JSON around them put the file past the limit,
  // which the message gives as 1048576 bytes.
  const std::string huge = "{\"auth_mode\":\"" + std::string(AUTH_FILE_LIMIT, 'a') + "\"}";
  write_text(path, huge);
  auto big = read_auth_dot_json_at(path);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().full_text(), "reading " + path.string() + ": file is larger than 1048576 bytes");

  // The first 60 characters of a valid document fail to parse, and reading leaves that
  // half-written file as it was.
  const std::string half = to_json_text(login(1)).value().substr(0, 60);
  write_text(path, half);
  auto cut = read_auth_dot_json_at(path);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(), "parsing " + path.string());
  EXPECT_EQ(read_text(path), half);

  write_text(path, to_json_text(login(1)).value());
  ::chmod(path.c_str(), 0);
  // Root bypasses file permission checks, so the mode 0 read is only checked for other users.
  if (::geteuid() != 0) {
    auto denied = read_auth_dot_json_at(path);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().display(), "reading " + path.string());
  }
}

TEST(CodexAuthFile, WriteReplacesPrivatelyAndLeavesNoTemporary) {
  TempDir tmp;
  const fs::path path = tmp.path() / "nested" / "auth.json";
  write_text(path, "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_auth_dot_json_at(path, login(0.5)));
  EXPECT_EQ(mode_bits(path), 0600);
  EXPECT_EQ(parse_auth_dot_json(read_text(path)).value().tokens->access_token, "old-access");
  // Only auth.json remains, so the temporary was renamed into place.
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename(), "auth.json") << "left behind: " << e.path();

  // A directory in the way of the rename: the error names both paths, the
  // temporary is gone.
  const fs::path blocked = tmp.path() / "blocked" / "auth.json";
  fs::create_directories(blocked / "inner");
  auto failed = write_auth_dot_json_at(blocked, login(0.5));
  ASSERT_FALSE(failed);
  // The temporary is made next to the target with the prefix auth.tmp., and renaming it onto the
  // non-empty directory fails. The count below shows the temporary was removed and only the
  // directory is left.
  EXPECT_TRUE(failed.error().display().starts_with("renaming " + (tmp.path() / "blocked" / "auth.tmp.").string()));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(blocked.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(CodexAuthStaleness, EightDaysToTheSecond) {
  using namespace std::chrono;
  const SysTime now = at("2025-06-10T12:00:00Z");
  AuthDotJson d = login(0);
  // A login exactly STALE_AFTER_SECS old is stale and one a second younger is not. Without
  // last_refresh it is not stale.
  d.last_refresh = now - seconds(STALE_AFTER_SECS);
  EXPECT_TRUE(is_stale(d, now));
  d.last_refresh = now - seconds(STALE_AFTER_SECS - 1);
  EXPECT_FALSE(is_stale(d, now));
  d.last_refresh.reset();
  EXPECT_FALSE(is_stale(d, now));
}

TEST(CodexAuthAccountId, ReadsTheClaimFromTheTokenPayload) {
  const std::string claim = std::string(OPENAI_AUTH_CLAIM);
  // The account id sits in an object under the OPENAI_AUTH_CLAIM key of the payload, the second
  // dot-separated segment, base64url encoded.
  const std::string with_claim = json{{claim, {{"chatgpt_account_id", "acct-9"}}}}.dump();
  const std::string missing = fmt::format("JWT missing {}.chatgpt_account_id claim", claim);
  const struct {
    std::string name, token;
    std::string expected;  // the id, or the error's full text
    bool ok;
  } cases[] = {
      {"unpadded", "h." + base64url(with_claim) + ".s", "acct-9", true},
      {"padded, two segments", "h." + base64url(with_claim + " ", true), "acct-9", true},
      {"no dot", "opaque-token", "access_token is not a JWT", false},
      {"not base64", "h.!!!.s", "base64-decoding JWT payload: invalid base64", false},
      {"not JSON", "h." + base64url("nope") + ".s", "parsing JWT payload as JSON", false},
      {"no claim", "h." + base64url(R"({"sub":"u"})") + ".s", missing, false},
      {"id not text", "h." + base64url(json{{claim, {{"chatgpt_account_id", 5}}}}.dump()) + ".s", missing, false},
  };
  for (const auto& c : cases) {
    auto id = extract_chatgpt_account_id(c.token);
    ASSERT_EQ(id.has_value(), c.ok) << c.name;
    if (c.ok)
      EXPECT_EQ(*id, c.expected) << c.name;
    else
      EXPECT_TRUE(id.error().full_text().starts_with(c.expected)) << c.name << ": " << id.error().full_text();
  }
}

TEST(CodexAuthUrlencode, KeepsUnreservedAndEncodesTheRest) {
  EXPECT_EQ(urlencode("AZaz09-._~"), "AZaz09-._~");
  // Every byte outside the unreserved set is percent-encoded in uppercase hex: the space gives %20
  // and the two UTF-8 bytes of é give %C3%A9.
  EXPECT_EQ(urlencode("a/b c+é"), "a%2Fb%20c%2B%C3%A9");
}

namespace {

// A stale login on disk and a fake token endpoint.
struct RefreshFixture : ::testing::Test {
  // Members are initialised in declaration order, so server and tmp exist before path and
  // token_url are built from them.
  FakeServer server;
  TempDir tmp;
  fs::path path = tmp.path() / "auth.json";
  std::string token_url = server.url("/oauth/token");

  // Runs the coroutine to completion; the bool tells whether a refresh happened.
  base::Result<bool> refresh(AuthDotJson& doc) {
    return runtime::block_on(refresh_if_stale_at(path, doc, token_url));
  }
  std::vector<torvel::testing::RecordedRequest> token_requests() {
    std::vector<torvel::testing::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == "/oauth/token") out.push_back(std::move(r));
    return out;
  }
  // Writes login(9), the document these tests treat as stale, and returns the same value so
  // results can be compared with the file.
  AuthDotJson stale_on_disk() {
    AuthDotJson doc = login(9);
    write_text(path, to_json_text(doc).value());
    return doc;
  }
};

}  // namespace

TEST_F(RefreshFixture, FreshOrUndatedLoginsMakeNoRequest) {
  // login(7.99) is still fresh and an undated login is not refreshed: no request is sent and no
  // file is created.
  AuthDotJson fresh = login(7.99);
  EXPECT_EQ(refresh(fresh).value(), false);
  fresh.last_refresh.reset();
  EXPECT_EQ(refresh(fresh).value(), false);
  EXPECT_TRUE(token_requests().empty());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(RefreshFixture, RefreshGrantThenExchangeThenWrite) {
  AuthDotJson doc = stale_on_disk();
  server.script(refresh_answers("acct-new"));
  ASSERT_EQ(refresh(doc).value(), true);

  auto sent = token_requests();
  // One refresh makes two POSTs to the same endpoint, the refresh grant and then the token
  // exchange.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded");
  // Form-encoded, carrying the stored refresh token, with the scopes joined by '+'.
  EXPECT_EQ(sent[0].body,
            "grant_type=refresh_token&client_id=app_EMoamEEZ73f0CkXaXp7hrann&refresh_token=old-refresh"
            "&scope=openid+profile+email+offline_access+api.connectors.read+api.connectors.invoke");
  // The exchange sends the id_token from the first answer as subject_token, with the URN values
  // percent-encoded.
  EXPECT_EQ(sent[1].body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&client_id=app_EMoamEEZ73f0CkXaXp7hrann"
            "&requested_token=openai-api-key&subject_token=new-id"
            "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aid_token");

  auto on_disk = parse_auth_dot_json(read_text(path)).value();
  // refresh updates the caller's document to exactly what it wrote.
  EXPECT_EQ(on_disk, doc);
  EXPECT_EQ(on_disk.auth_mode, "chatgpt");
  EXPECT_EQ(on_disk.openai_api_key, "sk-new");
  EXPECT_EQ(on_disk.tokens->id_token, "new-id");
  EXPECT_EQ(on_disk.tokens->access_token, access_token_for("acct-new", "new"));
  EXPECT_EQ(on_disk.tokens->refresh_token, "new-refresh");
  EXPECT_EQ(on_disk.tokens->account_id, "acct-new");
  EXPECT_FALSE(is_stale(on_disk));
  EXPECT_EQ(mode_bits(path), 0600);
}

TEST_F(RefreshFixture, KeepsStoredRefreshTokenAndOldKeyWhenTheAnswersAreThin) {
  AuthDotJson doc = stale_on_disk();
  DiagnosticsCapture diags;
  // The first answer has no refresh_token and the exchange is refused with 403. The stored refresh
  // token and the old key are kept, the refusal is logged, and the refresh still reports true.
  server.script(json::array({{{"method", "POST"},
                              {"path", "/oauth/token"},
                              {"json", {{"access_token", access_token_for("acct-2")}, {"id_token", "id-2"}}}},
                             {{"method", "POST"}, {"path", "/oauth/token"}, {"status", 403}, {"body", "no keys for you"}}}));
  ASSERT_EQ(refresh(doc).value(), true);
  auto on_disk = parse_auth_dot_json(read_text(path)).value();
  EXPECT_EQ(on_disk.tokens->refresh_token, "old-refresh");
  EXPECT_EQ(on_disk.openai_api_key, "sk-old");
  auto skipped = diags.events();
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped.back().message,
            "token-exchange skipped during refresh: token-exchange failed (HTTP 403 Forbidden): no keys for you");
}

TEST_F(RefreshFixture, FailuresLeaveTheFileAsItWas) {
  // Longer than the 2048 characters of body kept in the error, so that row's text is also compared
  // whole.
  const std::string long_body(5000, 'x');
  const json no_id = {{"method", "POST"}, {"path", "/oauth/token"}, {"json", {{"access_token", access_token_for("a")}}}};
  const json bad_jwt = {{"method", "POST"}, {"path", "/oauth/token"}, {"json", {{"access_token", "opaque"}, {"id_token", "i"}}}};
  const json exchange_ok = {{"method", "POST"}, {"path", "/oauth/token"}, {"json", {{"access_token", "sk"}}}};
  // The oversized answer streams 300 chunks of 1024 bytes, 307200 in all, past the 262144-byte
  // cap. The last row fails even after a successful exchange, because the new access token is not
  // a JWT.
  const struct {
    std::string name;
    json script;
    std::string expected;  // start of the full error text
  } cases[] = {
      {"rejected with a long body",
       {{{"method", "POST"}, {"path", "/oauth/token"}, {"status", 400}, {"body", long_body}}},
       "token endpoint returned HTTP 400 Bad Request: " + long_body.substr(0, 2048)},
      {"rejected with the refresh token echoed",
       {{{"method", "POST"}, {"path", "/oauth/token"}, {"status", 400}, {"body", "got refresh_token=old-refresh, bad"}}},
       "token endpoint returned HTTP 400 Bad Request: got refresh_token=[redacted], bad"},
      {"HTML page",
       {{{"method", "POST"}, {"path", "/oauth/token"}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<html>"}}},
       "parsing token endpoint response: expected value at line 1 column 1"},
      {"no id token", {no_id}, "refresh response missing id_token"},
      {"wrong member type",
       {{{"method", "POST"}, {"path", "/oauth/token"}, {"json", {{"access_token", 12}}}}},
       "parsing token endpoint response: access_token: invalid type: integer, expected a string"},
      {"oversized answer",
       {{{"method", "POST"}, {"path", "/oauth/token"}, {"chunks", {{{"data", std::string(1024, ' ')}, {"repeat", 300}}}}}},
       "auth response exceeded 262144 bytes"},
      {"connection reset",
       {{{"method", "POST"}, {"path", "/oauth/token"}, {"reset", true}, {"times", 0}}},
       "token endpoint POST failed"},
      {"access token without the claim", {bad_jwt, exchange_ok}, "access_token is not a JWT"},
  };
  for (const auto& c : cases) {
    server.reset();
    AuthDotJson doc = stale_on_disk();
    const std::string before = read_text(path);
    server.script(c.script);
    auto r = refresh(doc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().full_text().starts_with(c.expected)) << c.name << ": " << r.error().full_text().substr(0, 300);
    // The stored refresh token must not appear even when the server echoes it back; the echo shows
    // as [redacted].
    EXPECT_EQ(r.error().full_text().find("old-refresh"), std::string::npos) << c.name;
    if (c.name == "rejected with a long body") {
      EXPECT_EQ(r.error().full_text(), c.expected);
    }
    // After a failure the file is byte for byte unchanged, the in-memory document is unchanged,
    // and no temporary is left beside auth.json.
    EXPECT_EQ(read_text(path), before) << c.name;
    EXPECT_EQ(doc, parse_auth_dot_json(before).value()) << c.name;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1u) << c.name;
  }
  AuthDotJson no_tokens = login(9);
  no_tokens.tokens.reset();
  EXPECT_EQ(refresh(no_tokens).error().display(), "auth.json has no tokens to refresh");
}

TEST(CodexAuthLock, OneHolderAtATimeAndAbandonedWaitsStop) {
  TempDir tmp;
  const fs::path auth = tmp.path() / "auth.json";
  // nullptr means no abandon flag; the lock is a separate file beside auth.json.
  auto first = acquire_auth_lock_sync(auth, std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(tmp.path() / "auth.json.lock"));

  // While first holds the lock, a second caller waits until its 120 ms run out.
  auto second = acquire_auth_lock_sync(auth, std::chrono::milliseconds(120), nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "timed out waiting for Codex auth lock");

  std::atomic<bool> abandoned{false};
  // Raises the flag after 100 ms, long before the 30 s timeout, so the waiter stops on the flag.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    abandoned = true;
  });
  auto gave_up = acquire_auth_lock_sync(auth, std::chrono::seconds(30), &abandoned);
  stopper.join();
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().display(), "gave up waiting for Codex auth lock");

  *first = AuthFileLock(-1);  // releases
  EXPECT_TRUE(acquire_auth_lock_sync(auth, std::chrono::milliseconds(120), nullptr));
}

TEST(CodexAuthLock, AsyncWaiterThatIsCancelledReleasesWhatItGets) {
  TempDir tmp;
  const fs::path auth = tmp.path() / "auth.json";
  auto held = acquire_auth_lock_sync(auth, std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(held);
  // The async waiter is dropped by the 100 ms timeout while the lock is still held.
  auto timed = runtime::block_on(runtime::timeout_after(std::chrono::milliseconds(100), lock_auth_file(auth)));
  EXPECT_FALSE(timed);
  *held = AuthFileLock(-1);
  // The abandoned wait stops polling and never keeps the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Had the dropped waiter kept polling and taken the released lock, this 120 ms attempt would
  // time out; the 200 ms sleep gives it time to do so.
  EXPECT_TRUE(acquire_auth_lock_sync(auth, std::chrono::milliseconds(120), nullptr));
}
