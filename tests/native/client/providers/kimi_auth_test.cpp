#include "client/providers/kimi_auth.hpp"
#include "client/providers/kimi_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <optional>
#include <sstream>

#include "diagnostics_capture.hpp"
#include "fake_server.hpp"
#include "base/text.hpp"
#include "runtime/runtime.hpp"

namespace torvel::client {
namespace {

using namespace torvel::client::kimi;
namespace fs = std::filesystem;
using base::Json;
using torvel::testing::DiagnosticsCapture;
using torvel::testing::FakeServer;

// Sets an environment variable for the scope, restoring the old state.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kimi-auth-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string credentials_text(std::string access, std::string refresh, std::uint64_t expires_at,
                             std::string extra = R"(,"user_id":"u-1")") {
  return fmt::format(R"({{"access_token":"{}","refresh_token":"{}","expires_at":{}{}}})", access, refresh, expires_at,
                     extra);
}

TEST(KimiCredentialsPath, HomeVariableOrDotDirectory) {
  {
    ScopedEnv home("KIMI_CODE_HOME", "/srv/kimi");
    EXPECT_EQ(*credentials_path(), fs::path("/srv/kimi/credentials/kimi-code.json"));
  }
  {
    ScopedEnv home("KIMI_CODE_HOME", "");
    EXPECT_EQ(*credentials_path(), fs::path("credentials/kimi-code.json"));
  }
  {
    ScopedEnv kimi("KIMI_CODE_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/ada");
    EXPECT_EQ(*credentials_path(), fs::path("/home/ada/.kimi-code/credentials/kimi-code.json"));
  }
}

TEST(KimiCredentialsFile, ParseAcceptsDefaultsAndRejectsBadFiles) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"a","refresh_token":"","expires_at":5})", nullptr},
      {R"({"access_token":"a","refresh_token":"r","expires_at":5,"scope":null,"token_type":null,"expires_in":null})",
       nullptr},
      {R"({"refresh_token":"r","expires_at":5})", "missing field `access_token` at line 1 column 36"},
      {R"({"access_token":"a","expires_at":5})", "missing field `refresh_token`"},
      {R"({"access_token":"a","refresh_token":"r"})", "missing field `expires_at`"},
      {R"({"access_token":"a","refresh_token":"r","expires_at":5.5})", "invalid type: floating point, expected u64"},
      {R"({"access_token":"a","refresh_token":"r","expires_at":-1})", "invalid value: negative integer, expected u64"},
      {R"({"access_token":7,"refresh_token":"r","expires_at":1})", "invalid type: integer, expected a string"},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":1})", "duplicate field `access_token`"},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1,"expires_in":"x"})", "expected u64"},
      // A token pasted into the wrong member is described, never quoted.
      {R"({"access_token":"a","refresh_token":"r","expires_at":"RT-secret"})",
       "invalid type: string, expected u64 at line 1 column 64"},
      {R"({"access_token":["AT-secret"],"refresh_token":"r","expires_at":1})", "invalid type: sequence, expected a string"},
      {R"("RT-secret")", "invalid type: string, expected struct KimiCredentials"},
      {R"({"access_token":"a")", "EOF while parsing an object"},
      {R"([])", "invalid type: sequence, expected struct KimiCredentials"},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_kimi_credentials(c.text);
    if (!c.error) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().full_text();
      EXPECT_EQ(parsed->scope, "");
      EXPECT_EQ(parsed->token_type, "Bearer");
      EXPECT_EQ(parsed->expires_in, 0u);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_NE(parsed.error().full_text().find(c.error), std::string::npos)
          << c.text << " gave " << parsed.error().full_text();
      EXPECT_EQ(parsed.error().full_text().find("secret"), std::string::npos) << parsed.error().full_text();
    }
  }
}

TEST(KimiCredentialsFile, WrittenWithKnownMembersFirstThenExtrasSorted) {
  auto parsed = parse_kimi_credentials(
      R"({"zeta":[1,{"b":2,"a":1}],"access_token":"at","alpha":null,"refresh_token":"rt","expires_at":99})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*to_json_text(*parsed), R"({
  "access_token": "at",
  "refresh_token": "rt",
  "expires_at": 99,
  "scope": "",
  "token_type": "Bearer",
  "expires_in": 0,
  "alpha": null,
  "zeta": [
    1,
    {
      "a": 1,
      "b": 2
    }
  ]
})");
}

TEST(KimiCredentialsFile, FreshOnlyBeyondTheMargin) {
  KimiCredentials c;
  const std::uint64_t now = 1'700'000'000;
  c.expires_at = now + 60;
  EXPECT_FALSE(is_fresh(c, now));
  c.expires_at = now + 61;
  EXPECT_TRUE(is_fresh(c, now));
  c.expires_at = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(is_fresh(c, std::numeric_limits<std::uint64_t>::max() - 10)) << "now + 60 saturates";
  c.expires_at = 61;
  EXPECT_TRUE(is_fresh(c, 0));
}

TEST(KimiCredentialsFile, AtomicWriteIsPrivateAndReplacesLeftovers) {
  TempDir dir;
  const fs::path target = dir.path() / "kimi-code.json";
  const fs::path tmp = dir.path() / fmt::format(".kimi-code.json.torvel-{}.tmp", ::getpid());
  const fs::path elsewhere = dir.path() / "elsewhere";
  spit(target, "old");
  ::chmod(target.c_str(), 0644);
  spit(elsewhere, "not yours");
  // A leftover temporary that is a symbolic link must be replaced, not written through.
  fs::create_symlink(elsewhere, tmp);

  auto creds = parse_kimi_credentials(credentials_text("at", "rt", 5));
  ASSERT_TRUE(creds);
  ::umask(0);  // a permissive mask must not widen the file's mode
  auto written = write_credentials_atomic(target, *creds);
  ::umask(022);
  ASSERT_TRUE(written) << written.error().full_text();
  EXPECT_EQ(slurp(target), *to_json_text(*creds));
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  EXPECT_EQ(slurp(elsewhere), "not yours");
}

TEST(KimiCredentialsFile, ConcurrentWritersInOneProcessNeverCollide) {
  // Two clients of one process refresh under different locks but share the
  // temporary name; every write must still land whole.
  TempDir dir;
  const fs::path target = dir.path() / "kimi-code.json";
  std::vector<KimiCredentials> versions;
  for (int i = 0; i < 2; ++i) versions.push_back(*parse_kimi_credentials(credentials_text(
                                  "access-" + std::to_string(i) + std::string(4000, 'x'), "rt", 5)));
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i)
    writers.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round)
        if (!write_credentials_atomic(target, versions[i])) ++failures;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  const std::string final_text = slurp(target);
  EXPECT_TRUE(final_text == *to_json_text(versions[0]) || final_text == *to_json_text(versions[1]));
}

TEST(KimiCredentialsFile, AtomicWriteFailuresNameTheStep) {
  TempDir dir;
  auto creds = parse_kimi_credentials(credentials_text("at", "rt", 5));
  ASSERT_TRUE(creds);

  const fs::path missing_dir = dir.path() / "nope" / "kimi-code.json";
  auto e1 = write_credentials_atomic(missing_dir, *creds);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().display(), fmt::format("writing temporary Kimi credentials {}/nope/.kimi-code.json.torvel-{}.tmp",
                                              dir.path().string(), ::getpid()));

  const fs::path is_dir = dir.path() / "target";
  fs::create_directories(is_dir / "child");
  auto e2 = write_credentials_atomic(is_dir, *creds);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().display(), fmt::format("replacing Kimi credentials {} with {}/.target.torvel-{}.tmp",
                                              is_dir.string(), dir.path().string(), ::getpid()));
  // The temporary file held the new tokens; a failed replace removes it.
  EXPECT_FALSE(fs::exists(dir.path() / fmt::format(".target.torvel-{}.tmp", ::getpid())));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "only target/";
}

// A provider over a credentials file in a temporary directory, refreshing
// against the fake server.
struct ProviderFixture {
  TempDir dir;
  FakeServer server;
  fs::path path = dir.path() / "credentials" / "kimi-code.json";

  std::shared_ptr<KimiOAuthTokenProvider> provider(std::string host_suffix = "") {
    net::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.timeout = std::chrono::seconds(30);
    auto http = net::HttpClient::build(std::move(options));
    if (!http) throw std::runtime_error(http.error().full_text());
    return std::make_shared<KimiOAuthTokenProvider>(path, server.url(host_suffix), *http);
  }
  void write(std::string_view text) { spit(path, text); }
  std::string stale() { return credentials_text("old-access", "the-refresh", unix_now() + 30); }
};

Result<std::optional<std::string>> token_of(const std::shared_ptr<KimiOAuthTokenProvider>& p) {
  return runtime::block_on(p->bearer_token());
}

TEST(KimiOAuthTokenProvider, FreshTokenIsServedFromTheFile) {
  ProviderFixture f;
  f.write(credentials_text("  spaced  ", "r", unix_now() + 3600));
  auto token = token_of(f.provider());
  ASSERT_TRUE(token) << token.error().full_text();
  EXPECT_EQ(token->value(), "  spaced  ");
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(KimiOAuthTokenProvider, UnusableFilesFailWithTheirReason) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string error;                   // full text starts with
  };
  ProviderFixture f;
  const std::string path = f.path.string();
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "reading Kimi credentials " + path + ": open: No such file or directory"},
      {"not json", "{", "parsing Kimi credentials " + path + ": EOF while parsing"},
      {"fresh but empty", credentials_text(" \\t", "r", unix_now() + 3600),
       "Kimi credential file contains an empty access token; run `kimi login`"},
      {"stale without refresh token", credentials_text("a", "  ", unix_now()),
       "Kimi OAuth token is expired and has no refresh token; run `kimi login`"},
  };
  for (const auto& c : cases) {
    fs::remove(f.path);
    if (c.content) f.write(*c.content);
    auto token = token_of(f.provider());
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().full_text().substr(0, c.error.size()), c.error) << c.name;
  }
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(KimiOAuthTokenProvider, StaleTokenIsRefreshedAndWrittenBack) {
  ProviderFixture f;
  f.write(f.stale());
  f.server.script(R"({"method":"POST","path":"/api/oauth/token",
    "json":{"access_token":"new-access","expires_in":900,"scope":"s","ignored":true}})");
  auto token = token_of(f.provider("///"));
  ASSERT_TRUE(token) << token.error().full_text();
  EXPECT_EQ(token->value(), "new-access");

  auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/oauth/token");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[0].body,
            "client_id=17e5f671-d194-4dfb-9706-5516cb48c098&grant_type=refresh_token&refresh_token=the-refresh");

  auto stored = parse_kimi_credentials(slurp(f.path));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "new-access");
  EXPECT_EQ(stored->refresh_token, "the-refresh") << "kept when the answer has none";
  EXPECT_EQ(stored->scope, "s");
  EXPECT_EQ(stored->token_type, "Bearer");
  EXPECT_EQ(stored->expires_in, 900u);
  EXPECT_NEAR(static_cast<double>(stored->expires_at), static_cast<double>(unix_now() + 900), 5);
  EXPECT_EQ(stored->extra.at("user_id"), "u-1");
  struct stat st {};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KimiOAuthTokenProvider, FailedRefreshLeavesTheFileAlone) {
  struct Case {
    const char* name;
    const char* script;
    std::string error;  // full text starts with
  };
  ProviderFixture f;
  const std::string url = f.server.url("/api/oauth/token");
  const std::vector<Case> cases = {
      // First, on a fresh connection: libcurl silently resends a request whose
      // reused connection was reset.
      {"reset", R"({"path":"/api/oauth/token","reset":true})", "refreshing Kimi OAuth token at " + url},
      {"rejected", R"({"path":"/api/oauth/token","status":400,"body":"no"})",
       "Kimi OAuth refresh was rejected (HTTP 400 Bad Request); run `kimi login`"},
      {"garbage", R"({"path":"/api/oauth/token","body":"<html>"})", "parsing Kimi OAuth refresh response: expected value"},
      {"empty token", R"({"path":"/api/oauth/token","json":{"access_token":" ","expires_in":60}})",
       "Kimi OAuth refresh returned incomplete credentials"},
      {"zero lifetime", R"({"path":"/api/oauth/token","json":{"access_token":"x","expires_in":0}})",
       "Kimi OAuth refresh returned incomplete credentials"},
      {"missing lifetime", R"({"path":"/api/oauth/token","json":{"access_token":"x"}})",
       "parsing Kimi OAuth refresh response: missing field `expires_in`"},
      {"reset in body", R"({"path":"/api/oauth/token","chunked":true,"chunks":["{\"access_token\":",{"reset":true}]})",
       "parsing Kimi OAuth refresh response"},
      {"huge body", R"({"path":"/api/oauth/token","chunked":true,"chunks":[{"data":"xxxxxxxxxxxxxxxx","repeat":100000}]})",
       "parsing Kimi OAuth refresh response: response body exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    const std::string before = f.stale();
    f.write(before);
    f.server.reset();
    f.server.script(c.script);
    auto token = token_of(f.provider());
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().full_text().substr(0, c.error.size()), c.error)
        << c.name << ": " << token.error().full_text();
    EXPECT_EQ(f.server.requests().size(), 1u) << c.name;
    EXPECT_EQ(slurp(f.path), before) << c.name;
  }
}

TEST(KimiOAuthTokenProvider, ServerErrorsAreRetriedWithGrowingWaits) {
  struct Case {
    std::vector<int> statuses;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{503, 429, 200}, std::nullopt},
      {{503, 503, 503}, "Kimi OAuth refresh failed after retries (HTTP 503 Service Unavailable); run `kimi login`"},
  };
  for (const auto& c : cases) {
    ProviderFixture f;
    f.write(f.stale());
    Json script = Json::array();
    for (int s : c.statuses) {
      Json r = {{"path", "/api/oauth/token"}, {"status", s}};
      if (s == 200) r["json"] = {{"access_token", "new"}, {"expires_in", 60}};
      script.push_back(r);
    }
    f.server.script(script);
    const auto start = std::chrono::steady_clock::now();
    auto token = token_of(f.provider());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(f.server.requests().size(), 3u);
    EXPECT_GE(waited, std::chrono::milliseconds(2900)) << "waits of 1 s and 2 s between the attempts";
    if (c.error) {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().full_text(), *c.error);
    } else {
      ASSERT_TRUE(token) << token.error().full_text();
      EXPECT_EQ(token->value(), "new");
    }
  }
}

TEST(KimiOAuthTokenProvider, ConcurrentStaleCallsShareOneRefresh) {
  ProviderFixture f;
  f.write(f.stale());
  f.server.script(R"({"path":"/api/oauth/token","delay_ms":200,"json":{"access_token":"shared","expires_in":3600}})");
  auto provider = f.provider();
  auto results = runtime::block_on([provider]() -> Task<std::vector<Result<std::optional<std::string>>>> {
    auto a = runtime::spawn(provider->bearer_token());
    auto b = runtime::spawn(provider->bearer_token());
    std::vector<Result<std::optional<std::string>>> out;
    out.push_back(*co_await a.join());
    out.push_back(*co_await b.join());
    co_return out;
  }());
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->value(), "shared");
  }
  EXPECT_EQ(f.server.requests().size(), 1u);
}

TEST(KimiOAuthTokenProvider, CancellingTheCallEndsTheWaitBetweenAttempts) {
  // Every attempt is answered 503: a wait that ignored the cancellation would
  // go on to all three attempts and the "failed after retries" error.
  struct Case {
    const char* name;
    bool cancel_first;  // else once the first attempt has reached the server
  };
  const std::vector<Case> cases = {{"cancelled before the call", true}, {"cancelled during the wait", false}};
  for (const auto& c : cases) {
    ProviderFixture f;
    const std::string before = f.stale();
    f.write(before);
    f.server.script(R"([{"path":"/api/oauth/token","status":503},{"path":"/api/oauth/token","status":503},
      {"path":"/api/oauth/token","status":503}])");
    runtime::CancellationToken cancel;
    if (c.cancel_first) cancel.cancel();
    std::thread canceller([&] {
      for (int i = 0; i < 1000 && f.server.requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cancel.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto token = runtime::block_on(f.provider()->bearer_token(cancel));
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().full_text(), "Kimi OAuth refresh cancelled while waiting to retry") << c.name;
    EXPECT_EQ(f.server.requests().size(), 1u) << c.name << ": no attempt after the cancellation";
    EXPECT_EQ(slurp(f.path), before) << c.name;
    // Generous: the waits alone would take 3 s.
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << c.name;
  }
}

TEST(KimiStaticToken, HandsOutTheKey) {
  StaticBearerToken token("sk-1");
  auto t = runtime::block_on(token.bearer_token());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->value(), "sk-1");
}

}  // namespace
}  // namespace torvel::client

namespace torvel::client {
namespace {

using namespace torvel::client::kimi;

// The Kimi wiring, configured through the environment as in production.
struct KimiEnv {
  TempDir home;
  FakeServer server;
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  KimiEnv() {
    set("KIMI_CODE_HOME", home.path().string());
    set("KIMI_CODE_BASE_URL", server.url("/coding/v1/"));
    set("KIMI_CODE_OAUTH_HOST", server.url());
    set("KIMI_OAUTH_HOST", std::nullopt);
    set("KIMI_API_KEY", std::nullopt);
    set("KIMI_CODE_CUSTOM_HEADERS", std::nullopt);
  }
  void set(const char* name, std::optional<std::string> value) {
    vars.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  std::string header(const std::vector<net::Header>& headers, std::string_view name) {
    for (const auto& h : headers)
      if (base::ascii_lower(h.name) == base::ascii_lower(name)) return h.value;
    return "<absent>";
  }
};

TEST(KimiWiring, BaseUrlFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "https://api.kimi.com/coding/v1"},
      {"   ", "https://api.kimi.com/coding/v1"},
      {"http://proxy/coding/v1//", "http://proxy/coding/v1"},
      {" http://spaced/v1", " http://spaced/v1"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KIMI_CODE_BASE_URL", c.value);
    EXPECT_EQ(base_url(), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(KimiWiring, DefaultHeaders) {
  struct Case {
    const char* name;
    std::optional<std::string> device_id;  // file content
    std::optional<std::string> custom;
    std::vector<std::pair<std::string, std::string>> expected;  // name, value ("<absent>")
    const char* error;
  };
  const std::vector<Case> cases = {
      {"defaults",
       std::nullopt,
       std::nullopt,
       {{"User-Agent", "torvel/0.28.4"}, {"x-msh-platform", "kimi_code_cli"}, {"x-msh-version", "0.28.4"},
        {"x-msh-device-id", "<absent>"}},
       nullptr},
      {"device id trimmed", "dev-1\n", std::nullopt, {{"x-msh-device-id", "dev-1"}}, nullptr},
      {"blank device id", " \n", std::nullopt, {{"x-msh-device-id", "<absent>"}}, nullptr},
      {"device id not UTF-8", "dev-\xff", std::nullopt, {{"x-msh-device-id", "<absent>"}}, nullptr},
      {"device id with control", "a\x01" "b", std::nullopt, {}, "invalid HTTP header value for x-msh-device-id"},
      {"custom lines", std::nullopt, "X-One: 1\r\nno colon\n : blank name\nUser-Agent:  mine/2 \nx-one: again",
       {{"X-One", "again"}, {"User-Agent", "mine/2"}},
       nullptr},
      {"space in name", std::nullopt, "Bad Name: x", {}, "invalid HTTP header name \"Bad Name\""},
      {"tab allowed in value", std::nullopt, "X-Tab: a\tb", {{"X-Tab", "a\tb"}}, nullptr},
      {"control in value", std::nullopt, "X-Bad: a\x7f" "b", {}, "invalid HTTP header value for X-Bad"},
  };
  for (const auto& c : cases) {
    KimiEnv env;
    if (c.device_id) spit(env.home.path() / "device_id", *c.device_id);
    env.set("KIMI_CODE_CUSTOM_HEADERS", c.custom);
    auto headers = default_headers();
    if (c.error) {
      ASSERT_FALSE(headers) << c.name;
      EXPECT_EQ(headers.error().full_text().substr(0, std::string_view(c.error).size()), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(headers) << c.name << ": " << headers.error().full_text();
    for (const auto& [name, value] : c.expected) EXPECT_EQ(env.header(*headers, name), value) << c.name << " " << name;
  }
}

TEST(KimiWiring, CustomHeaderValuesAreSensitive) {
  KimiEnv env;
  spit(env.home.path() / "device_id", "dev-1");
  env.set("KIMI_CODE_CUSTOM_HEADERS", "X-Gateway-Key: gw-secret\nUser-Agent: mine/2");
  auto headers = default_headers();
  ASSERT_TRUE(headers) << headers.error().full_text();
  for (const auto& h : *headers) {
    const bool custom = h.name == "X-Gateway-Key" || h.name == "User-Agent";
    EXPECT_EQ(h.sensitive, custom) << h.name;
  }
}

TEST(KimiWiring, ProviderChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> api_key;
    bool credentials_file;
    const char* expected;  // "static:<token>", "oauth" or "none"
  };
  const std::vector<Case> cases = {
      {"key", "  sk-1  ", true, "static:sk-1"},
      {"blank key falls back to file", "   ", true, "oauth"},
      {"nothing", std::nullopt, false, "none"},
  };
  for (const auto& c : cases) {
    KimiEnv env;
    env.set("KIMI_API_KEY", c.api_key);
    if (c.credentials_file) spit(env.home.path() / "credentials" / "kimi-code.json", "{}");
    auto provider = load_provider();
    ASSERT_TRUE(provider) << c.name;
    std::string got = "none";
    if (auto* oauth = dynamic_cast<KimiOAuthTokenProvider*>(provider->get())) {
      got = "oauth";
      EXPECT_EQ(oauth->oauth_host(), env.server.url()) << c.name;
    } else if (*provider) {
      got = "static:" + runtime::block_on((*provider)->bearer_token())->value();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(KimiWiring, BackendSendsKimiShapedRequests) {
  KimiEnv env;
  env.set("KIMI_API_KEY", "sk-kimi");
  env.set("KIMI_CODE_CUSTOM_HEADERS", "X-Team: blue");
  DiagnosticsCapture diagnostics;
  auto backend = build_kimi_backend();
  ASSERT_NE(backend, nullptr);
  EXPECT_FALSE(backend->supports_native_structured_output());
  auto wired = diagnostics.with_message("Kimi backend wired from KIMI_API_KEY or Kimi Code credentials");
  ASSERT_EQ(wired.size(), 1u);
  EXPECT_EQ(*wired[0].field("base_url"), env.server.url("/coding/v1"));

  env.server.script(R"({"path":"/coding/v1/chat/completions","chunked":true,"chunks":["data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n","data: [DONE]\n\n"]})");
  StreamChatRequest request;
  request.model = "kimi-for-coding";
  request.messages = {ChatMessage::user("hi")};
  request.reasoning_effort = "High";
  request.idle_timeout = base::Duration{5, 0};
  request.stall_timeout = base::Duration{5, 0};
  request.tools = std::vector<ToolDefinition>{{"function", {"lookup", "", Json::parse(R"({"type":"object",
      "$defs":{"Q":{"description":"query"}},"properties":{"q":{"$ref":"#/$defs/Q"}}})")}}};
  auto r = runtime::block_on(backend->stream_chat(std::move(request)));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->content, "ok");
  auto got = env.server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-kimi");
  EXPECT_EQ(got[0].header("x-team"), "blue");
  EXPECT_EQ(got[0].header("x-msh-platform"), "kimi_code_cli");
  Json body = Json::parse(got[0].body);
  EXPECT_EQ(body["thinking"], Json::parse(R"({"type":"enabled","effort":"High"})"));
  EXPECT_EQ(body["tools"][0]["function"]["parameters"]["properties"]["q"],
            Json::parse(R"({"description":"query","type":"string"})"));
  EXPECT_EQ(body["tool_choice"], "auto");

  env.server.script(R"({"path":"/coding/v1/models","json":{"data":[{"id":"kimi-for-coding",
      "think_efforts":{"support":true,"valid_efforts":["low","high"],"default_effort":"high"}}]}})");
  auto meta = runtime::block_on(backend->list_model_metadata());
  ASSERT_TRUE(meta) << meta.error().full_text();
  ASSERT_EQ(meta->size(), 1u);
  EXPECT_EQ((*meta)[0].default_reasoning_effort, "high") << "Kimi catalogue mapping";
}

TEST(KimiWiring, CancelledChatStopsTheTokenRefreshBetweenAttempts) {
  KimiEnv env;
  spit(env.home.path() / "credentials" / "kimi-code.json", credentials_text("old", "the-refresh", unix_now()));
  env.server.script(R"([{"path":"/api/oauth/token","status":503},{"path":"/api/oauth/token","status":503},
    {"path":"/api/oauth/token","status":503}])");
  auto backend = build_kimi_backend();
  ASSERT_NE(backend, nullptr);
  StreamChatRequest request;
  request.model = "kimi-for-coding";
  request.messages = {ChatMessage::user("hi")};
  request.idle_timeout = base::Duration{5, 0};
  request.stall_timeout = base::Duration{5, 0};
  request.cancel_token.cancel();
  auto r = runtime::block_on(backend->stream_chat(std::move(request)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "Kimi OAuth refresh cancelled while waiting to retry");
  auto got = env.server.requests();
  ASSERT_EQ(got.size(), 1u) << "one refresh attempt, no chat request";
  EXPECT_EQ(got[0].path, "/api/oauth/token");
}

TEST(KimiWiring, CleartextDestinationsGetNoToken) {
  struct Case {
    const char* name;
    const char* variable;
    bool api_key;  // else a stale OAuth file
    std::optional<std::string> opt_in;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"base URL", "KIMI_CODE_BASE_URL", true, std::nullopt, true},
      {"OAuth host", "KIMI_CODE_OAUTH_HOST", false, std::nullopt, true},
      {"OAuth host, opted in", "KIMI_CODE_OAUTH_HOST", false, "1", false},
      {"OAuth host unused with an API key", "KIMI_CODE_OAUTH_HOST", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    KimiEnv env;
    env.set("TORVEL_ALLOW_INSECURE_HTTP", c.opt_in);
    if (c.api_key)
      env.set("KIMI_API_KEY", "sk-kimi");
    else
      spit(env.home.path() / "credentials" / "kimi-code.json", credentials_text("at", "rt", unix_now() + 3600));
    const bool is_base_url = std::string_view(c.variable) == "KIMI_CODE_BASE_URL";
    env.set(c.variable, std::string("http://ada:pw@192.0.2.1:9") + (is_base_url ? "/coding/v1" : ""));
    DiagnosticsCapture diagnostics;
    auto backend = build_kimi_backend();
    ASSERT_NE(backend, nullptr) << c.name;
    if (!c.refused) {
      // The token is fresh, so nothing goes to the OAuth host; the chat goes to the fake server.
      env.server.script(R"({"path":"/coding/v1/chat/completions","chunked":true,"chunks":["data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n","data: [DONE]\n\n"]})");
    }
    StreamChatRequest request;
    request.model = "kimi-for-coding";
    request.messages = {ChatMessage::user("hi")};
    request.idle_timeout = base::Duration{5, 0};
    request.stall_timeout = base::Duration{5, 0};
    auto r = runtime::block_on(backend->stream_chat(std::move(request)));
    for (const auto& e : diagnostics.events()) EXPECT_EQ(e.message.find("pw"), std::string::npos) << e.message;
    if (!c.refused) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().full_text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    const std::string text = r.error().full_text();
    EXPECT_EQ(text, fmt::format("refusing to send credentials over plain http to 192.0.2.1 ({} = http://192.0.2.1:9/{}); "
                                "use an https:// URL, or set TORVEL_ALLOW_INSECURE_HTTP=1 to allow plain http to "
                                "hosts other than loopback",
                                c.variable, is_base_url ? "coding/v1" : ""))
        << c.name;
    EXPECT_TRUE(env.server.requests().empty()) << c.name;
    EXPECT_EQ(diagnostics.with_message("failed to configure Kimi authentication: " + text).size(), 1u) << c.name;
  }
}

TEST(KimiWiring, WiredEventShowsNoPassword) {
  KimiEnv env;
  env.set("KIMI_API_KEY", "sk-kimi");
  env.set("KIMI_CODE_BASE_URL", "https://ada:pw@kimi.example/coding/v1");
  DiagnosticsCapture diagnostics;
  ASSERT_NE(build_kimi_backend(), nullptr);
  auto wired = diagnostics.with_message("Kimi backend wired from KIMI_API_KEY or Kimi Code credentials");
  ASSERT_EQ(wired.size(), 1u);
  EXPECT_EQ(*wired[0].field("base_url"), "https://kimi.example/coding/v1");
}

TEST(KimiWiring, BrokenConfigurationGivesNoBackendAndAWarning) {
  struct Case {
    const char* name;
    const char* custom_headers;
    bool with_key;
    const char* warning;  // nullptr: silently none
  };
  const std::vector<Case> cases = {
      {"no credentials", nullptr, false, nullptr},
      {"bad header", "Bad Name: x", true, "failed to configure Kimi request headers: invalid HTTP header name \"Bad Name\" in KIMI_CODE_CUSTOM_HEADERS"},
  };
  for (const auto& c : cases) {
    KimiEnv env;
    if (c.with_key) env.set("KIMI_API_KEY", "k");
    if (c.custom_headers) env.set("KIMI_CODE_CUSTOM_HEADERS", c.custom_headers);
    DiagnosticsCapture diagnostics;
    EXPECT_EQ(build_kimi_backend(), nullptr) << c.name;
    std::size_t warnings = 0;
    for (const auto& e : diagnostics.events())
      if (e.level == base::Level::Warning) {
        ++warnings;
        if (c.warning) EXPECT_EQ(e.message, c.warning) << c.name;
      }
    EXPECT_EQ(warnings, c.warning ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace torvel::client
