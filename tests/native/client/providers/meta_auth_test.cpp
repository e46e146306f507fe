/*
 * Exercises the Meta provider's credential handling through table-driven cases. It covers four
 * things: pulling the access token out of auth file bytes, loading a MetaClient from the auth file
 * in a scratch configuration directory, working out the file location and endpoint overrides from
 * environment variables, and parsing mint responses. Each load case builds its own TempDir and
 * EnvGuard, so HOME, XDG_CONFIG_HOME and the two base URL variables are set for that case alone.
 * Results are expected-style values: either a success holding an optional token or client pointer,
 * or an error whose display text is compared exactly.
 */
#include "client/providers/meta_auth.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/env_guard.hpp"
#include "client/providers/meta_client.hpp"

using namespace torvel;
using namespace torvel::client;
using torvel::testing::EnvGuard;
using torvel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Parent directories are created first so a case can write into a fresh scratch tree; binary mode
// keeps the bytes, padding included, unchanged.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads in binary so the comparison with the bytes that were written is exact.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The argument is spliced in verbatim as meta's access_token, so "42" or "null" give non-string
// tokens. The unrelated "other" provider means the lookup must pick the meta entry.
std::string auth_json(const std::string& token_json) {
  return R"({"version":2,"providers":{"other":{"access_token":"x"},"meta":{"access_token":)" + token_json +
         R"(,"refresh_token":"r"}}})";
}

}  // namespace

TEST(MetaAccessToken, FromBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> token;  // nullopt: no usable token
  };
  // A well-formed document without a usable token still succeeds, with nullopt. White space around
  // the token is trimmed, and a blank, empty, null or non-string token counts as absent.
  const Case cases[] = {
      {"plain token", auth_json(R"("tok-1")"), "tok-1"},
      {"surrounding white space is dropped", auth_json(R"(" \t tok-2\n ")"), "tok-2"},
      {"only white space", auth_json(R"("  \n ")"), std::nullopt},
      {"empty", auth_json(R"("")"), std::nullopt},
      {"token of another type", auth_json("42"), std::nullopt},
      {"null token", auth_json("null"), std::nullopt},
      {"no meta provider", R"({"providers":{"other":{"access_token":"x"}}})", std::nullopt},
      {"providers not an object", R"({"providers":["meta"]})", std::nullopt},
      {"meta not an object", R"({"providers":{"meta":"tok"}})", std::nullopt},
      {"no providers", R"({"access_token":"tok"})", std::nullopt},
      {"document not an object", R"(["tok"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = meta::access_token_from_bytes(c.bytes);
    // ASSERT ends the test before a failed result would be dereferenced.
    ASSERT_TRUE(got) << c.name << ": " << got.error().full_text();
    EXPECT_EQ(*got, c.token) << c.name;
  }

  // Anything that is not exactly one complete JSON value is an error, not nullopt: empty input,
  // only white space, a truncated document, or trailing text.
  for (std::string bad : {"", "   \n", "{\"providers\":", "not json", "{} trailing"}) {
    auto got = meta::access_token_from_bytes(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().display(), "parsing Meta auth file") << bad;
  }
}

// A scratch configuration directory holding the muse auth file.
struct MetaFiles {
  // Members initialize in declaration order, so tmp must come before auth, which reads tmp.path().
  // They are destroyed in reverse, so env is restored before tmp goes away.
  TempDir tmp;
  EnvGuard env;
  fs::path auth = tmp.path() / "xdg" / "muse" / "auth.json";
  // HOME and XDG_CONFIG_HOME both point into the scratch directory. Both override variables are
  // cleared so the default endpoints apply.
  MetaFiles() {
    env.set("HOME", (tmp.path() / "home").string());
    env.set("XDG_CONFIG_HOME", (tmp.path() / "xdg").string());
    env.set(META_MINT_BASE_URL_ENV, std::nullopt);
    env.set(META_API_BASE_URL_ENV, std::nullopt);
  }
};

TEST(MetaClientLoad, AuthFileAtConstruction) {
  const std::string token = auth_json(R"("tok")");
  // JSON padded with trailing white space to an exact size.
  auto padded = [&](std::size_t size) { return token + std::string(size - token.size(), ' '); };
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no file
    bool backend;
    std::string error;  // empty: no error
  };
  // No file, no member path and a blank token all load successfully with no backend (nullptr);
  // only oversized or unparseable files fail. The limit is inclusive: a file of exactly
  // META_AUTH_FILE_LIMIT bytes loads.
  const Case cases[] = {
      {"no file", std::nullopt, false, ""},
      {"a usable token", token, true, ""},
      {"exactly at the limit", padded(META_AUTH_FILE_LIMIT), true, ""},
      {"one byte over the limit", padded(META_AUTH_FILE_LIMIT + 1), false, "Meta auth file is too large"},
      {"far over the limit", padded(3 * META_AUTH_FILE_LIMIT), false, "Meta auth file is too large"},
      {"not JSON", "<html>login</html>", false, "parsing Meta auth file"},
      {"only white space", " \n\t ", false, "parsing Meta auth file"},
      {"no member path", R"({"providers":{}})", false, ""},
      {"blank token", auth_json(R"("   ")"), false, ""},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh MetaFiles, so files and environment changes do not carry over to the
    // next case.
    MetaFiles files;
    if (c.bytes) write_file(files.auth, *c.bytes);
    auto loaded = MetaClient::load();
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().display(), c.error) << c.name;
    } else {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().full_text();
      EXPECT_EQ(*loaded != nullptr, c.backend) << c.name;
    }
    // Every case that wrote a file checks that load left it byte-for-byte unchanged.
    if (c.bytes) {
      EXPECT_EQ(read_whole(files.auth), *c.bytes) << c.name << ": the auth file is never written";
    }
  }
}

// A directory at the auth path is treated like a missing file: success with nullptr, not an error.
TEST(MetaClientLoad, NotARegularFileMeansNoBackend) {
  MetaFiles files;
  fs::create_directories(files.auth);
  auto loaded = MetaClient::load();
  ASSERT_TRUE(loaded) << loaded.error().full_text();
  EXPECT_EQ(*loaded, nullptr);
}

TEST(MetaClientLoad, LocationsAndEndpoints) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;  // relative to the scratch dir; "" sets it empty
    std::optional<std::string> mint_env;
    std::optional<std::string> api_env;
    std::string auth_dir;  // where the file must be found, relative to the scratch dir
    std::string mint;
    std::string api;
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", "xdg", std::nullopt, std::nullopt, "xdg", "https://api.meta.ai", "https://api.meta.ai/v1"},
      {"empty XDG_CONFIG_HOME counts as unset", "", std::nullopt, std::nullopt, "home/.config", "https://api.meta.ai",
       "https://api.meta.ai/v1"},
      {"unset XDG_CONFIG_HOME", std::nullopt, std::nullopt, std::nullopt, "home/.config", "https://api.meta.ai",
       "https://api.meta.ai/v1"},
      {"blank mint override is ignored", "xdg", "   ", std::nullopt, "xdg", "https://api.meta.ai",
       "https://api.meta.ai/v1"},
      {"mint override trimmed, without trailing slashes", "xdg", "  http://127.0.0.1:9/mint// \n", std::nullopt, "xdg",
       "http://127.0.0.1:9/mint", "https://api.meta.ai/v1"},
      {"API override", "xdg", std::nullopt, " http://127.0.0.1:9/v1/ ", "xdg", "https://api.meta.ai",
       "http://127.0.0.1:9/v1"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    EnvGuard env;
    env.set("HOME", (tmp.path() / "home").string());
    // An empty case value becomes an empty variable; joining "" onto the scratch path would give a
    // non-empty directory path instead.
    env.set("XDG_CONFIG_HOME", c.xdg ? std::optional<std::string>(c.xdg->empty() ? "" : (tmp.path() / *c.xdg).string())
                                     : std::nullopt);
    env.set(META_MINT_BASE_URL_ENV, c.mint_env);
    env.set(META_API_BASE_URL_ENV, c.api_env);
    const fs::path expected = tmp.path() / c.auth_dir / "muse" / "auth.json";
    // The path is resolved before the file exists. The file is then written there, so load must
    // find it at exactly that location.
    EXPECT_EQ(meta::auth_file_path(), expected) << c.name;
    write_file(expected, auth_json(R"("tok")"));
    auto loaded = MetaClient::load();
    ASSERT_TRUE(loaded && *loaded) << c.name;
    EXPECT_EQ((*loaded)->auth().auth_path(), expected) << c.name;
    EXPECT_EQ((*loaded)->mint_base_url(), c.mint) << c.name;
    EXPECT_EQ((*loaded)->api_base_url(), c.api) << c.name;
  }
}

TEST(MetaMintResponse, Parsing) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> key;
    bool ok = true;
  };
  // Unlike the access token, api_key comes back untrimmed. Absent or null is success with nullopt;
  // a non-string key, a non-object body or an unparseable body is an error.
  const Case cases[] = {
      {"key kept exactly", R"({"api_key":" mk-1 ","expires_at":3})", " mk-1 "},
      {"absent", R"({"other":1})", std::nullopt},
      {"null", R"({"api_key":null})", std::nullopt},
      {"wrong type", R"({"api_key":7})", std::nullopt, false},
      {"HTML", "<html>", std::nullopt, false},
      {"empty", "", std::nullopt, false},
      {"a bare key instead of an object", R"("mk-secret")", std::nullopt, false},
      {"the key in an array", R"({"api_key":["mk-secret"]})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = meta::parse_mint_response(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.key) << c.name;
    } else {
      // The answer carries the key; a malformed one is described, never quoted.
      EXPECT_EQ(got.error().full_text().find("mk-secret"), std::string::npos) << c.name << ": " << got.error().full_text();
    }
  }
}
