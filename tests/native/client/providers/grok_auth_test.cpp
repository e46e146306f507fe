/*
 * Exercises the Grok OAuth credential code: store location, RFC 3339 timestamps, reading and
 * rewriting login entries, entry choice, the freshness margin, the version file, private store
 * writes, the flock-based lock and GrokAuthManager look-ups. GrokStore joins a scratch store path
 * to a FakeServer playing the issuer. A refresh fetches the OpenID discovery document for the
 * token endpoint before posting there, so tests script discovery first. The resolve tests check
 * that a fresh token needs neither lock nor network, that failures leave the store bytes untouched
 * and keep the refresh token out of errors, and that concurrent look-ups share one refresh.
 */
#include "client/providers/grok_auth.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "client/env_guard.hpp"
#include "diagnostics_capture.hpp"
#include "fake_server.hpp"
#include "runtime/runtime.hpp"

using namespace torvel;
using namespace torvel::client::grok;
using base::Json;
using torvel::testing::EnvGuard;
using torvel::testing::FakeServer;
using torvel::testing::RecordedRequest;
using torvel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; the tests compare these bytes to prove a store was or was not
// rewritten.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent directories first, then truncates and writes the text as given, valid JSON or
// not.
void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// RFC 3339 text for now plus secs with a zero fraction; negative secs give a time already past, as
// the refresh tests use.
std::string in_secs(std::int64_t secs) {
  UtcTime now = utc_now();
  return format_rfc3339({now.secs + secs, 0});
}

// An xAI login entry naming `issuer`, with `overrides` merged over it.
Json entry(const std::string& issuer, Json overrides = Json::object()) {
  // The defaults make a usable OIDC login whose token expires an hour ahead, well past the
  // freshness margin, and which carries a refresh token.
  Json e = {{"key", "old-access"},       {"auth_mode", "oidc"},      {"user_id", "user-7"},
            {"email", "ada@example.com"}, {"refresh_token", "old-refresh"}, {"expires_at", in_secs(3600)},
            {"oidc_issuer", issuer}};
  // Each override replaces a key outright; a null override stores JSON null rather than removing
  // the key.
  for (auto& [k, v] : overrides.items()) e[k] = v;
  return e;
}

// Keeps only requests to the token endpoint, dropping the discovery requests recorded alongside
// them.
std::vector<RecordedRequest> token_requests(FakeServer& server) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests())
    if (r.path == "/oauth/token") out.push_back(std::move(r));
  return out;
}

// A store in a scratch directory, a fake issuer and a manager over both.
struct GrokStore {
  // tmp is declared before path because path's initializer reads tmp.path(), and members are
  // initialized in declaration order.
  TempDir tmp;
  FakeServer server;
  fs::path path = tmp.path() / "grok" / "auth.json";

  // Entries must name this issuer to be selected; it sits under the fake server's /oauth path so
  // discovery is served by the same server.
  std::string issuer() { return server.url("/oauth"); }

  void write(const Json& document) { spit(path, document.dump(2)); }
  Json read() { return Json::parse(slurp(path)); }

  // The 1500 ms OAuth timeout keeps hanging endpoints within the five-second bound the failure
  // test checks.
  GrokAuthManager::Options options(std::chrono::milliseconds lock_limit = LOCK_WAIT_LIMIT) {
    GrokAuthManager::Options o;
    o.issuer = issuer();
    o.lock_wait_limit = lock_limit;
    o.oauth_timeout = std::chrono::milliseconds(1500);
    return o;
  }
  // load_from_path yields a Result holding a pointer that is null when no entry is usable; the
  // EXPECT message tells those two failures apart.
  std::shared_ptr<GrokAuthManager> manager(std::chrono::milliseconds lock_limit = LOCK_WAIT_LIMIT) {
    auto m = GrokAuthManager::load_from_path(path, options(lock_limit));
    EXPECT_TRUE(m && *m) << (m ? "no usable entry" : m.error().full_text());
    return m ? *m : nullptr;
  }

  // Discovery lives under the issuer's .well-known path and names /oauth/token on the same server
  // as the token endpoint.
  void script_discovery() {
    server.script(Json{{"method", "GET"},
                       {"path", "/oauth/.well-known/openid-configuration"},
                       {"json", {{"issuer", issuer()}, {"token_endpoint", server.url("/oauth/token")}}}});
  }
  // Takes the caller's status, body or json and pins the method and path of the token request.
  void script_token(Json answer) {
    answer["method"] = "POST";
    answer["path"] = "/oauth/token";
    server.script(answer);
  }
};

// rejected names a token the caller saw refused, forcing a refresh if it is still the stored key.
base::Result<GrokCredential> resolve(GrokAuthManager& m, std::optional<std::string> rejected = std::nullopt) {
  return runtime::block_on(m.resolve(std::move(rejected)));
}

}  // namespace

// A set GROK_HOME holds auth.json directly; an empty one counts as unset, which falls back to
// .grok under HOME. The lock sits beside the store with .lock appended.
TEST(GrokCredentialsPath, HomeVariableOrDotDirectory) {
  EnvGuard env;
  env.set("GROK_HOME", "/srv/grok");
  EXPECT_EQ(*credentials_path(), fs::path("/srv/grok/auth.json"));
  env.set("GROK_HOME", "");
  env.set("HOME", "/home/ada");
  EXPECT_EQ(*credentials_path(), fs::path("/home/ada/.grok/auth.json"));
  env.set("GROK_HOME", std::nullopt);
  EXPECT_EQ(*credentials_path(), fs::path("/home/ada/.grok/auth.json"));
  EXPECT_EQ(lock_path_for(*credentials_path()), fs::path("/home/ada/.grok/auth.json.lock"));
}

TEST(GrokTimestamps, ParsedWithAnyOffsetAndWrittenInUtc) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
  };
  // Offsets are applied to reach UTC: 12:00 at +05:30 is 06:30Z and 00:30 at -01:00 is 01:30Z. The
  // fraction prints in groups of three digits, so .5 becomes .500 and .000 vanishes, and digits
  // past the ninth are dropped. Second 60 rolls into the next minute, and t and z may be lower
  // case. A missing offset, empty fraction, colonless offset, date alone, bare number or trailing
  // space is rejected, as are impossible days, months and hours.
  const Case cases[] = {
      {"2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z"},
      {"2026-03-01t12:00:00z", "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00+05:30", "2026-03-01T06:30:00Z"},
      {"2026-03-01T00:30:00-01:00", "2026-03-01T01:30:00Z"},
      {"2024-02-29T23:59:59.5+00:00", "2024-02-29T23:59:59.500Z"},
      {"2024-02-29T23:59:59.123456Z", "2024-02-29T23:59:59.123456Z"},
      {"2024-02-29T23:59:59.000000001Z", "2024-02-29T23:59:59.000000001Z"},
      {"2024-02-29T23:59:59.1234567891Z", "2024-02-29T23:59:59.123456789Z"},
      {"2024-02-29T23:59:59.000Z", "2024-02-29T23:59:59Z"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.250Z"},
      {"2025-12-31T23:59:60Z", "2026-01-01T00:00:00Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2026-13-01T00:00:00Z", nullptr},
      {"2026-03-01T24:00:00Z", nullptr},
      {"2026-03-01T12:00:00", nullptr},
      {"2026-03-01T12:00:00.Z", nullptr},
      {"2026-03-01T12:00:00+0530", nullptr},
      {"2026-03-01", nullptr},
      {"1767225600", nullptr},
      {"2026-03-01T12:00:00Z ", nullptr},
      {"tomorrow", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    if (!c.out) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in << ": " << t.error().full_text();
    EXPECT_EQ(format_rfc3339(*t), c.out) << c.in;
  }
  // Adding the largest 64-bit count saturates at the latest four-digit-year instant instead of
  // wrapping.
  EXPECT_EQ(format_rfc3339(add_seconds_clamped({0, 0}, std::numeric_limits<std::uint64_t>::max())),
            "9999-12-31T23:59:59Z");
  // A start of 7,000,000 ns plus 86400 s lands one day after the epoch with the .007 fraction
  // intact.
  EXPECT_EQ(format_rfc3339(add_seconds_clamped({0, 7'000'000}, 86400)), "1970-01-02T00:00:00.007Z");
}

TEST(GrokAuthEntry, ReadsNamedFieldsKeepsExtrasAndRejectsWrongTypes) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: readable
  };
  // An empty object reads, since every field may be absent; null is accepted for nullable fields
  // but not for key. Type errors name the field and the JSON kind found, and an expiry that is not
  // RFC 3339 text is reported as an error reading expires_at.
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"key":"k","auth_mode":null,"email":null,"expires_at":null,"oidc_client_id":null})", nullptr},
      {R"({"key":null})", "invalid type: null, expected a string for `key`"},
      {R"({"key":"k","user_id":42})", "invalid type: integer, expected a string for `user_id`"},
      {R"({"key":"k","email":["a"]})", "invalid type: sequence, expected a string or null for `email`"},
      {R"({"key":"k","expires_at":"yesterday"})", "reading `expires_at`"},
      {R"({"key":"k","expires_at":1767225600})", "invalid type: integer"},
      {R"("k")", "invalid type: string, expected struct AuthEntry"},
  };
  for (const auto& c : cases) {
    auto e = auth_entry_from_json(Json::parse(c.json));
    if (!c.error) {
      EXPECT_TRUE(e) << c.json << ": " << e.error().full_text();
      continue;
    }
    ASSERT_FALSE(e) << c.json;
    EXPECT_NE(e.error().full_text().find(c.error), std::string::npos) << c.json << " gave " << e.error().full_text();
    // Whatever the file holds, an error never repeats it.
    EXPECT_EQ(e.error().full_text().find("yesterday"), std::string::npos);
  }

  // Round trip: unknown keys such as team and zz survive, absent named fields are written as null,
  // and the expiry is normalized to UTC, 12:00:00.120+01:00 becoming 11:00:00.120Z.
  auto e = auth_entry_from_json(Json::parse(
      R"({"key":"k","user_id":"u","expires_at":"2026-03-01T12:00:00.120+01:00","zz":{"b":[1,2.5]},"team":"x"})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(Json(*auth_entry_to_json(*e)), Json::parse(R"({
    "key":"k","auth_mode":null,"user_id":"u","email":null,"principal_type":null,"principal_id":null,
    "refresh_token":null,"expires_at":"2026-03-01T11:00:00.120Z","oidc_issuer":null,"oidc_client_id":null,
    "team":"x","zz":{"b":[1,2.5]}})"));
}

TEST(GrokSelectEntry, PicksTheUsableLoginWithTheLatestExpiry) {
  const std::string issuer = "https://auth.example";
  auto e = [&](Json overrides) { return entry(issuer, std::move(overrides)); };
  struct Case {
    const char* name;
    Json document;
    std::optional<std::string> chosen;
  };
  // Only entries with auth_mode exactly "oidc", this issuer once trailing slashes are cut, a
  // non-blank key and readable fields count. Among those the latest expiry wins, compared as
  // instants, so midnight at -01:00 (01:00Z) beats 00:30Z; any expiry beats none, and ties go to
  // the name that sorts first, even when it is listed second.
  const Case cases[] = {
      {"api-key login ignored", {{"a", e({{"auth_mode", "api_key"}})}}, std::nullopt},
      {"mode is case-sensitive", {{"a", e({{"auth_mode", "OIDC"}})}}, std::nullopt},
      {"other issuer ignored", {{"a", e({{"oidc_issuer", "https://evil.example"}})}}, std::nullopt},
      {"no issuer ignored", {{"a", e({{"oidc_issuer", nullptr}})}}, std::nullopt},
      {"trailing slashes on the issuer accepted", {{"a", e({{"oidc_issuer", issuer + "//"}})}}, "a"},
      {"blank key ignored", {{"a", e({{"key", " \t\n"}})}}, std::nullopt},
      {"unreadable entries skipped",
       {{"a", e({{"expires_at", "soon"}})}, {"b", e({{"key", nullptr}})}, {"c", 5}, {"d", e({{"user_id", 1}})}},
       std::nullopt},
      {"later expiry wins",
       {{"a", e({{"expires_at", "2030-01-01T00:00:00Z"}})}, {"b", e({{"expires_at", "2031-01-01T00:00:00+09:00"}})}},
       "b"},
      {"offsets compared as instants",
       {{"a", e({{"expires_at", "2030-01-01T00:00:00-01:00"}})}, {"b", e({{"expires_at", "2030-01-01T00:30:00Z"}})}},
       "a"},
      {"an expiry beats none", {{"a", e({{"expires_at", nullptr}})}, {"b", e({{"expires_at", "2000-01-01T00:00:00Z"}})}},
       "b"},
      {"equal expiry: first name", {{"b", e({})}, {"a", e({})}}, "a"},
      {"neither expires: first name", {{"b", e({{"expires_at", nullptr}})}, {"a", e({{"expires_at", nullptr}})}}, "a"},
  };
  for (const auto& c : cases) {
    auto chosen = select_entry(c.document, issuer);
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->name) : std::nullopt, c.chosen) << c.name;
  }
}

// Fresh needs an expiry strictly more than 300 s after now: exactly 300 s with equal nanos is
// stale, one nanosecond more is fresh, and no expiry is never fresh.
TEST(GrokSelectEntry, FreshOnlyBeyondTheMargin) {
  const UtcTime now{1'800'000'000, 500};
  AuthEntry e;
  EXPECT_FALSE(is_fresh(e, now)) << "no expiry";
  e.expires_at = UtcTime{now.secs + 300, now.nanos};
  EXPECT_FALSE(is_fresh(e, now));
  e.expires_at = UtcTime{now.secs + 300, now.nanos + 1};
  EXPECT_TRUE(is_fresh(e, now));
  e.expires_at = UtcTime{now.secs + 301, 0};
  EXPECT_TRUE(is_fresh(e, now));
}

TEST(GrokClientVersion, VersionFileOrDefault) {
  TempDir tmp;
  const fs::path file = tmp.path() / "version.json";
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    std::string version;
  };
  // A string version is returned untouched, surrounding spaces included; a blank, non-string,
  // absent or unparseable version and a missing file all give "1.0.5".
  const Case cases[] = {
      {R"({"version":"1.2.3"})", "1.2.3"},
      {R"({"version":" 1.2.3 ","channel":"beta"})", " 1.2.3 "},
      {R"({"version":"   "})", "1.0.5"},
      {R"({"version":123})", "1.0.5"},
      {R"({"version":null})", "1.0.5"},
      {R"({})", "1.0.5"},
      {R"(["1.2.3"])", "1.0.5"},
      {"not json", "1.0.5"},
      {std::nullopt, "1.0.5"},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.text) spit(file, *c.text);
    EXPECT_EQ(client_version_from_path(file), c.version) << c.text.value_or("<missing>");
  }
  EXPECT_EQ(client_version_from_path(std::nullopt), "1.0.5");

  // client_version reads version.json from the directory GROK_HOME names.
  EnvGuard env;
  env.set("GROK_HOME", tmp.path().string());
  spit(file, R"({"version":"0.9.1"})");
  EXPECT_EQ(client_version(), "0.9.1");
}

TEST(GrokStoreFile, ReadErrorsNameTheStepAndPath) {
  TempDir tmp;
  const fs::path path = tmp.path() / "auth.json";
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    std::string error;
  };
  // Each failure names its step and the path: opening for a missing file, reading for a byte that
  // is not valid UTF-8, and parsing for non-JSON, truncated, empty or non-object text.
  const Case cases[] = {
      {std::nullopt, "opening Grok OAuth credentials at " + path.string()},
      {"{\"a\": {\"key\": \"\xff\"}}", "reading Grok OAuth credentials at " + path.string()},
      {"key = secret", "parsing Grok OAuth credentials at " + path.string()},
      {R"({"a": {"key": "k")", "parsing Grok OAuth credentials at " + path.string()},
      {R"([{"key": "k"}])", "parsing Grok OAuth credentials at " + path.string()},
      {"", "parsing Grok OAuth credentials at " + path.string()},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    if (c.text) spit(path, *c.text);
    auto doc = read_store_sync(path);
    ASSERT_FALSE(doc) << c.error;
    EXPECT_EQ(doc.error().display(), c.error);
    // The file's content never reaches the error text.
    EXPECT_EQ(doc.error().full_text().find("secret"), std::string::npos);
  }
}

TEST(GrokStoreFile, WritesPrivatePrettySortedAndRefusesLinks) {
  TempDir tmp;
  const fs::path path = tmp.path() / "auth.json";
  spit(path, "{}");
  ::chmod(path.c_str(), 0644);
  const Json doc = Json::parse(R"({"b":{"z":1,"a":[true,null]},"a":"x"})");
  const mode_t old_mask = ::umask(0);  // a permissive mask must not widen the mode
  auto written = write_store_sync(path, doc);
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error().full_text();
  // Keys come out sorted at every level, with two-space indents and a final newline.
  EXPECT_EQ(slurp(path), "{\n  \"a\": \"x\",\n  \"b\": {\n    \"a\": [\n      true,\n      null\n    ],\n    \"z\": 1\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only auth.json may remain, so any temporary file used for the write must be gone.
  for (const auto& f : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(f.path().filename(), "auth.json") << "left behind: " << f.path();

  const fs::path target = tmp.path() / "real.json";
  const fs::path link = tmp.path() / "linked" / "auth.json";
  spit(target, "{\"kept\":true}");
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  // A symlink at the destination is refused, leaving both the link and its target as they were.
  auto refused = write_store_sync(link, doc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "refusing to replace symlinked Grok credential file at " + link.string());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "{\"kept\":true}");

  // A bare file name has no parent directory to hold the temporary file.
  auto no_parent = write_store_sync("auth.json", doc);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().display(), "Grok credential path has no parent");

  // The error shows that the temporary file is made beside the target, its name starting with a
  // dot and the target's name.
  auto missing_dir = write_store_sync(tmp.path() / "gone" / "auth.json", doc);
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().display().starts_with("creating temporary Grok credentials at " +
                                                        (tmp.path() / "gone" / ".auth.json.").string()))
      << missing_dir.error().full_text();
}

TEST(GrokStoreLock, TimesOutWhileHeldElsewhereAndSeesReplacement) {
  TempDir tmp;
  const fs::path store = tmp.path() / "auth.json";
  // flock belongs to the open file description, so a second open in this
  // process competes exactly as another process would.
  const int other = ::open((tmp.path() / "auth.json.lock").c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  // While another description holds the flock, acquire_lock waits the whole 200 ms before giving
  // up.
  auto timed_out = acquire_lock(store, std::chrono::milliseconds(200));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(), "timed out waiting for Grok credential lock");
  ::close(other);

  auto lock = acquire_lock(store, std::chrono::milliseconds(200));
  ASSERT_TRUE(lock) << lock.error().full_text();
  // lock_is_current is true while the lock file on disk is the one held, false once another file
  // is renamed over it, and an error once the file is gone.
  EXPECT_EQ(*lock_is_current(*lock, store), true);
  spit(tmp.path() / "fresh.lock", "");
  fs::rename(tmp.path() / "fresh.lock", tmp.path() / "auth.json.lock");
  EXPECT_EQ(*lock_is_current(*lock, store), false);
  fs::remove(tmp.path() / "auth.json.lock");
  EXPECT_FALSE(lock_is_current(*lock, store));

  // A lock in a missing directory cannot be opened, and the error names the .lock path.
  auto unopenable = acquire_lock(tmp.path() / "missing" / "auth.json");
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().display(),
            "opening Grok credential lock at " + (tmp.path() / "missing" / "auth.json.lock").string());
}

TEST(GrokAuthManagerLoad, NothingWithoutAUsableLogin) {
  GrokStore s;
  struct Case {
    const char* name;
    std::optional<Json> document;  // nullopt: no file
    bool usable;
  };
  // A missing store, or one without a login for this issuer, loads as a null manager rather than
  // an error; only an unparseable store fails.
  const Case cases[] = {
      {"no store", std::nullopt, false},
      {"only api-key logins", Json{{"a", entry("x", {{"auth_mode", "api_key"}})}}, false},
      {"another issuer", Json{{"a", entry("https://elsewhere.example")}}, false},
      {"a login of this issuer", Json{{"a", entry(s.issuer())}}, true},
  };
  for (const auto& c : cases) {
    fs::remove(s.path);
    if (c.document) s.write(*c.document);
    auto m = GrokAuthManager::load_from_path(s.path, s.options());
    ASSERT_TRUE(m) << c.name << ": " << m.error().full_text();
    EXPECT_EQ(*m != nullptr, c.usable) << c.name;
  }
  spit(s.path, "{");
  auto broken = GrokAuthManager::load_from_path(s.path, s.options());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "parsing Grok OAuth credentials at " + s.path.string());
}

TEST(GrokAuthManagerResolve, FreshTokenWithoutLockOrNetwork) {
  GrokStore s;
  s.write({{"login", entry(s.issuer())}});
  auto m = s.manager();
  auto got = resolve(*m);
  ASSERT_TRUE(got) << got.error().full_text();
  EXPECT_EQ(got->token, "old-access");
  EXPECT_EQ(got->user_id, "user-7");
  EXPECT_EQ(got->email, "ada@example.com");
  // A fresh token is answered from the store without creating the lock file or touching the
  // server.
  EXPECT_FALSE(fs::exists(s.path.parent_path() / "auth.json.lock"));
  EXPECT_TRUE(s.server.requests().empty());

  // A token the proxy refused is refreshed however far its expiry lies ahead;
  // one that is no longer in the store means someone refreshed already.
  auto other = resolve(*m, "an-older-token");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->token, "old-access");
  EXPECT_TRUE(s.server.requests().empty());
}

TEST(GrokAuthManagerResolve, RefreshKeepsEverythingElseInTheStore) {
  GrokStore s;
  const Json untouched_entry = entry(s.issuer(), {{"key", "other"}, {"expires_at", "2020-01-01T00:00:00Z"}});
  // The store mixes the refreshed login, a second expired entry and values that are not entries at
  // all; after the refresh only three fields of login may differ.
  const Json before = {
      {"login", entry(s.issuer(), {{"expires_at", in_secs(100)},
                                   {"principal_type", "user"},
                                   {"principal_id", "p-1"},
                                   {"oidc_client_id", "client-9"},
                                   {"team", {{"id", 7}, {"roles", {"a", "b"}}}},
                                   {"created", 1.5}})},
      {"a-stale", untouched_entry},
      {"settings", {{"theme", "dark"}, {"ratio", 0.25}}},
      {"version", 3},
      {"zz-list", {1, "two", nullptr}},
  };
  s.write(before);
  auto m = s.manager();
  s.script_discovery();
  // expires_in 3600 should set expires_at about an hour from now.
  s.script_token({{"json", {{"access_token", "new-access"}, {"refresh_token", "new-refresh"}, {"expires_in", 3600}}}});

  auto got = resolve(*m);
  ASSERT_TRUE(got) << got.error().full_text();
  EXPECT_EQ(got->token, "new-access");
  EXPECT_EQ(got->user_id, "user-7");

  auto tokens = token_requests(s.server);
  ASSERT_EQ(tokens.size(), 1u);
  // The form body carries the entry's own client_id and its principal_type and principal_id, and
  // no authorization header is sent.
  EXPECT_EQ(tokens[0].body,
            "grant_type=refresh_token&refresh_token=old-refresh&client_id=client-9&principal_type=user&principal_id=p-1");
  EXPECT_EQ(tokens[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(tokens[0].header("authorization"), std::nullopt);

  Json after = s.read();
  auto expires = parse_rfc3339(after["login"]["expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  // Five seconds of slack covers the time between the refresh and this check.
  EXPECT_NEAR(static_cast<double>(expires->secs - utc_now().secs), 3600, 5);
  Json expected = before;
  expected["login"]["key"] = "new-access";
  expected["login"]["refresh_token"] = "new-refresh";
  expected["login"]["expires_at"] = after["login"]["expires_at"];
  EXPECT_EQ(after, expected);
  const std::string text = slurp(s.path);
  EXPECT_TRUE(text.ends_with("}\n"));
  // The rewritten file equals a two-space dump of the expected document plus a newline.
  EXPECT_EQ(text, expected.dump(2) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(s.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(GrokAuthManagerResolve, RefreshAnswersWithoutOptionalMembers) {
  GrokStore s;
  // Without an expiry the entry is never fresh, so the first resolve refreshes.
  s.write({{"login", entry(s.issuer(), {{"expires_at", nullptr}, {"email", nullptr}})}});
  auto m = s.manager();
  s.script_discovery();
  // The answer has no expiry and an empty refresh token.
  s.script_token({{"json", {{"access_token", "a1"}, {"refresh_token", ""}}}});
  auto got = resolve(*m);
  ASSERT_TRUE(got) << got.error().full_text();
  EXPECT_EQ(got->token, "a1");
  EXPECT_EQ(got->email, std::nullopt);
  Json after = s.read();
  EXPECT_EQ(after["login"]["refresh_token"], "old-refresh") << "an empty refresh token keeps the old one";
  // No expires_in in the answer leaves expires_at null.
  EXPECT_TRUE(after["login"]["expires_at"].is_null());
  EXPECT_TRUE(after["login"]["email"].is_null());
  // With no client id or principal in the entry, the body sends GROK_CLI_CLIENT_ID and omits the
  // principal fields.
  EXPECT_EQ(token_requests(s.server)[0].body,
            fmt::format("grant_type=refresh_token&refresh_token=old-refresh&client_id={}", GROK_CLI_CLIENT_ID));

  // Without an expiry the token is never fresh, so the next look-up refreshes again.
  s.script_discovery();
  s.script_token({{"json", {{"access_token", "a2"}, {"expires_in", 60}}}});
  auto again = resolve(*m);
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_EQ(again->token, "a2");
  EXPECT_EQ(token_requests(s.server).size(), 2u);
}

TEST(GrokAuthManagerResolve, RejectedTokenIsRefreshedEvenWhenFresh) {
  GrokStore s;
  s.write({{"login", entry(s.issuer(), {{"expires_at", in_secs(86400)}})}});
  auto m = s.manager();
  s.script_discovery();
  s.script_token({{"json", {{"access_token", "renewed"}, {"expires_in", 600}}}});
  // Passing the stored key as rejected forces a refresh despite a day of validity left, and the
  // new key is written back.
  auto got = resolve(*m, "old-access");
  ASSERT_TRUE(got) << got.error().full_text();
  EXPECT_EQ(got->token, "renewed");
  EXPECT_EQ(s.read()["login"]["key"], "renewed");
}

TEST(GrokAuthManagerResolve, FailuresLeaveTheStoreAsItWas) {
  struct Case {
    const char* name;
    Json discovery;  // the scripted discovery answer (without method/path)
    Json token;      // the scripted token answer, or null when never reached
    std::string display;
    std::string full_contains;
  };
  const std::string unavailable(UNAVAILABLE);
  // invalid_grant and invalid_client show only UNAVAILABLE; other refusals show status and body. A
  // non-JSON or incomplete answer is a parse error with the parser's words in the full text, while
  // resets and hangs report the refresh step. Discovery failures report the discovery step, and
  // the token endpoint is never reached.
  const Case cases[] = {
      {"invalid_grant", {}, {{"status", 400}, {"json", {{"error", "invalid_grant"}}}}, unavailable, ""},
      {"invalid_client", {}, {{"status", 401}, {"body", "invalid_client: unknown"}}, unavailable, ""},
      {"other refusal", {}, {{"status", 400}, {"body", "slow down"}}, "xAI OAuth refresh failed (HTTP 400 Bad Request): slow down", ""},
      {"server error", {}, {{"status", 503}, {"body", ""}}, "xAI OAuth refresh failed (HTTP 503 Service Unavailable): ", ""},
      {"html page", {}, {{"headers", {{"Content-Type", "text/html"}}}, {"body", "<html><body>Login</body></html>"}},
       "parsing xAI OAuth refresh response", "expected value at line 1 column 1"},
      {"no access token", {}, {{"json", {{"token_type", "Bearer"}}}}, "parsing xAI OAuth refresh response",
       "missing field `access_token`"},
      // Twice: libcurl sends again once when a reused connection dies unanswered.
      {"connection reset", {}, {{"reset", true}, {"times", 2}}, "refreshing xAI OAuth credentials", ""},
      {"token endpoint hangs", {}, {{"silence", true}}, "refreshing xAI OAuth credentials", ""},
      {"body cut short", {},
       Json::parse(R"({"headers":{"Content-Length":"500"},"chunks":["{\"access_token\":",{"reset":true}]})"),
       "parsing xAI OAuth refresh response", ""},
      {"discovery missing", {{"status", 404}}, nullptr, "xAI OAuth discovery failed", "404"},
      {"discovery without endpoint", {{"json", {{"issuer", "x"}}}}, nullptr, "parsing xAI OAuth discovery response",
       "missing field `token_endpoint`"},
      {"discovery resets", {{"reset", true}}, nullptr, "discovering the xAI OAuth token endpoint", ""},
  };
  for (const auto& c : cases) {
    GrokStore s;
    // Expired ten seconds ago so each case must refresh; the extra non-login entry checks that
    // nothing else is rewritten.
    s.write({{"login", entry(s.issuer(), {{"expires_at", in_secs(-10)}})}, {"other", {{"x", 1}}}});
    const std::string before = slurp(s.path);
    auto m = s.manager();
    // An empty discovery case gets a default answer naming only the token endpoint; method and
    // path are added to every case afterwards.
    Json discovery = c.discovery.is_null() || c.discovery.empty()
                         ? Json{{"json", {{"token_endpoint", s.server.url("/oauth/token")}}}}
                         : c.discovery;
    discovery["method"] = "GET";
    discovery["path"] = "/oauth/.well-known/openid-configuration";
    s.server.script(discovery);
    if (!c.token.is_null()) s.script_token(c.token);

    const auto start = std::chrono::steady_clock::now();
    auto got = resolve(*m);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().display(), c.display) << c.name << ": " << got.error().full_text();
    EXPECT_NE(got.error().full_text().find(c.full_contains), std::string::npos)
        << c.name << ": " << got.error().full_text();
    // The refresh token never appears in any error text.
    EXPECT_EQ(got.error().full_text().find("old-refresh"), std::string::npos) << c.name;
    // Five seconds bounds the hanging cases, which the 1500 ms OAuth timeout must cut off.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(slurp(s.path), before) << c.name;
    // Only the store and its lock file may remain; no temporary file survives a failure.
    for (const auto& f : fs::directory_iterator(s.path.parent_path()))
      EXPECT_TRUE(f.path().filename() == "auth.json" || f.path().filename() == "auth.json.lock") << f.path();
  }
}

TEST(GrokAuthManagerResolve, StoreProblemsAtLookUp) {
  struct Case {
    const char* name;
    std::string text;  // the store after the manager was built
    std::string display;
  };
  GrokStore probe;
  const std::string path = probe.path.string();
  const std::string unavailable(UNAVAILABLE);
  // The store is rewritten after the manager was built, so these errors come from the look-up's
  // own read. Unparseable text reports the parse step, while a login whose fields have the wrong
  // type, whose expiry is not RFC 3339, or that needs a refresh but has no refresh token becomes
  // UNAVAILABLE.
  const Case cases[] = {
      {"not JSON", "oops", "parsing Grok OAuth credentials at " + path},
      {"truncated", R"({"login": {"key": "k", "auth_mode": "oidc")", "parsing Grok OAuth credentials at " + path},
      {"key of the wrong type", Json{{"login", entry(probe.issuer(), {{"key", 12}})}}.dump(), unavailable},
      {"user id of the wrong type", Json{{"login", entry(probe.issuer(), {{"user_id", false}})}}.dump(), unavailable},
      {"expiry not RFC 3339", Json{{"login", entry(probe.issuer(), {{"expires_at", "12/31/2030"}})}}.dump(), unavailable},
      {"no refresh token", Json{{"login", entry(probe.issuer(), {{"expires_at", nullptr}, {"refresh_token", ""}})}}.dump(),
       unavailable},
  };
  for (const auto& c : cases) {
    probe.write({{"login", entry(probe.issuer())}});
    auto m = probe.manager();
    spit(probe.path, c.text);
    auto got = resolve(*m);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().display(), c.display) << c.name << ": " << got.error().full_text();
    // A failed look-up leaves the store text exactly as written.
    EXPECT_EQ(slurp(probe.path), c.text) << c.name;
  }
  // None of these cases reached the server.
  EXPECT_TRUE(probe.server.requests().empty());
}

TEST(GrokAuthManagerResolve, SymlinkedStoreIsUsedButNeverReplaced) {
  GrokStore s;
  const fs::path target = s.tmp.path() / "elsewhere" / "real-auth.json";
  spit(target, Json{{"login", entry(s.issuer())}}.dump());
  fs::create_directories(s.path.parent_path());
  fs::create_symlink(target, s.path);
  // The manager reads through the symlink, so the fresh token is served from the target.
  auto m = s.manager();
  auto fresh = resolve(*m);
  ASSERT_TRUE(fresh) << fresh.error().full_text();
  EXPECT_EQ(fresh->token, "old-access");

  const std::string before = slurp(target);
  s.script_discovery();
  s.script_token({{"json", {{"access_token", "new"}, {"expires_in", 60}}}});
  // A forced refresh then reaches the write, which refuses to replace the link; the target keeps
  // its old bytes.
  auto refreshed = resolve(*m, "old-access");
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().display(), "refusing to replace symlinked Grok credential file at " + s.path.string());
  EXPECT_TRUE(fs::is_symlink(s.path));
  EXPECT_EQ(slurp(target), before);
}

TEST(GrokAuthManagerResolve, LockHeldElsewhereTimesOut) {
  GrokStore s;
  s.write({{"login", entry(s.issuer(), {{"expires_at", in_secs(-1)}})}});
  auto m = s.manager(std::chrono::milliseconds(300));
  // Another open file description holds the lock past the 300 ms limit, so the expired entry
  // cannot be refreshed and the server is never asked.
  const int other = ::open((s.path.parent_path() / "auth.json.lock").c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  auto got = resolve(*m);
  ::close(other);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "timed out waiting for Grok credential lock");
  EXPECT_TRUE(s.server.requests().empty());
}

TEST(GrokAuthManagerResolve, LockReplacedWhileWaitingWritesNothing) {
  GrokStore s;
  s.write({{"login", entry(s.issuer(), {{"expires_at", in_secs(-1)}})}});
  const std::string before = slurp(s.path);
  auto m = s.manager(std::chrono::seconds(10));
  const fs::path lock = s.path.parent_path() / "auth.json.lock";
  const int other = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  // Spawned so this thread can swap the lock file while the look-up waits on the old one.
  auto pending = runtime::spawn(m->resolve());
  // Let the look-up open the old lock file and start polling it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The new lock file is renamed over the old path before the old lock is released, so the look-up
  // obtains a lock that is no longer current.
  spit(s.path.parent_path() / "new.lock", "");
  fs::rename(s.path.parent_path() / "new.lock", lock);
  ::close(other);
  auto got = runtime::block_on(pending.join());
  // The outer Result reports that the task finished; the inner one holds the look-up's error.
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().display(), "Grok credential lock was replaced; retry the request");
  // Nothing is written and no refresh request goes out.
  EXPECT_EQ(slurp(s.path), before);
  EXPECT_TRUE(s.server.requests().empty());
}

TEST(GrokAuthManagerResolve, ConcurrentLookUpsMakeOneTokenRequest) {
  GrokStore s;
  s.write({{"login", entry(s.issuer(), {{"expires_at", in_secs(-60)}})}});
  // Managers of their own share nothing but the lock file, as processes do;
  // two look-ups on the first also meet its in-process lock.
  std::vector<std::shared_ptr<GrokAuthManager>> managers;
  // Six managers plus second handles on the first two make eight look-ups.
  for (int i = 0; i < 6; ++i) managers.push_back(s.manager());
  managers.push_back(managers[0]);
  managers.push_back(managers[1]);
  s.script_discovery();
  // The 200 ms delay keeps the first refresh in flight while the others queue on the lock.
  s.script_token({{"delay_ms", 200}, {"json", {{"access_token", "shared-new"}, {"expires_in", 3600}}}});

  std::vector<runtime::JoinHandle<base::Result<GrokCredential>>> pending;
  for (auto& m : managers) pending.push_back(runtime::spawn(m->resolve()));
  for (auto& p : pending) {
    auto got = runtime::block_on(p.join());
    ASSERT_TRUE(got && *got) << (got ? got->error().full_text() : "aborted");
    EXPECT_EQ((*got)->token, "shared-new");
  }
  // Every look-up gets the one new token from a single token request, so the ones that waited used
  // what the first refresh wrote to the store.
  EXPECT_EQ(token_requests(s.server).size(), 1u);
}
