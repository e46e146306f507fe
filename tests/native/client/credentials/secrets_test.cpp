/*
 * Checks where the setup secrets store and the openrouter_auth files are found from HOME,
 * XDG_CONFIG_HOME and OSTREL_CONFIG_HOME. It checks which store texts parse_setup_secrets accepts
 * or rejects, and how secrets::read, deepseek_auth::read and openrouter_auth::append_refresh_log
 * handle absent, broken or blocked files. Each test changes variables only through an EnvGuard and
 * writes only under a TempDir, so both are undone when its locals are destroyed. Errors are
 * compared by display(), the outer context such as "parsing <path>", and by full_text(), which
 * appends the cause after ": ". Warnings are counted by a DiagnosticsCapture made just before the
 * call under test.
 */
#include "client/credentials/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "client/providers/deepseek_auth.hpp"
#include "client/credentials/openrouter_auth.hpp"
#include "diagnostics_capture.hpp"
#include "client/env_guard.hpp"

using namespace torvel::client;
using torvel::testing::DiagnosticsCapture;
using torvel::testing::EnvGuard;
using torvel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Creates any missing parent directories first. The temporary stream is flushed and closed at the
// end of the statement, so the file is complete when the function returns.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than
// an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// HOME and XDG_CONFIG_HOME under a scratch directory; OSTREL_CONFIG_HOME as given.
struct Homes {
  // tmp is declared before env, so on destruction the variables are restored first and the
  // directory is removed after.
  TempDir tmp;
  EnvGuard env;
  fs::path config() const { return tmp.path() / "xdg"; }
  explicit Homes(std::optional<std::string> ostrel) {
    env.set("HOME", (tmp.path() / "home").string());
    env.set("XDG_CONFIG_HOME", config().string());
    env.set("OSTREL_CONFIG_HOME", std::move(ostrel));
  }
};

}  // namespace

TEST(SetupSecretPaths, ConfigHomeAndOpenRouterPaths) {
  struct Case {
    const char* name;
    std::optional<std::string> ostrel;
    std::optional<std::string> xdg;  // relative to the scratch dir; nullopt unsets
    std::string config_home;        // "{cfg}" = scratch/xdg, "{home}" = scratch/home
    std::string auth_path;
  };
  // A blank OSTREL_CONFIG_HOME is treated as unset by config_home but used verbatim by auth_path,
  // which gives " /openrouter.json". Without XDG_CONFIG_HOME the fallback is HOME/.config/ostrel.
  const Case cases[] = {
      {"explicit home", "/srv/ostrel", "xdg", "/srv/ostrel", "/srv/ostrel/openrouter.json"},
      {"blank home ignored for secrets only", " ", "xdg", "{cfg}/ostrel", " /openrouter.json"},
      {"unset", std::nullopt, "xdg", "{cfg}/ostrel", "{cfg}/ostrel/openrouter.json"},
      {"no XDG variable", std::nullopt, std::nullopt, "{home}/.config/ostrel", "{home}/.config/ostrel/openrouter.json"},
  };
  for (const auto& c : cases) {
    // A fresh scratch directory and guard for each row, so one row's variables are restored before
    // the next row sets its own.
    TempDir tmp;
    EnvGuard env;
    env.set("HOME", (tmp.path() / "home").string());
    env.set("XDG_CONFIG_HOME", c.xdg ? std::optional((tmp.path() / *c.xdg).string()) : std::nullopt);
    env.set("OSTREL_CONFIG_HOME", c.ostrel);
    // Replaces the first occurrence of each placeholder, for example "{cfg}/ostrel" becomes
    // "<scratch>/xdg/ostrel"; no row uses a placeholder twice.
    auto expand = [&](std::string s) {
      for (auto [key, dir] : {std::pair{"{cfg}", tmp.path() / "xdg"}, std::pair{"{home}", tmp.path() / "home"}})
        if (auto at = s.find(key); at != std::string::npos) s.replace(at, std::string(key).size(), dir.string());
      return s;
    };
    auto home = secrets::config_home();
    ASSERT_TRUE(home) << c.name;
    EXPECT_EQ(home->string(), expand(c.config_home)) << c.name;
    auto auth = openrouter_auth::auth_path();
    ASSERT_TRUE(auth) << c.name;
    EXPECT_EQ(auth->string(), expand(c.auth_path)) << c.name;
    auto log = openrouter_auth::refresh_log_path();
    ASSERT_TRUE(log) << c.name;
    // The refresh log sits next to the auth file, whichever variable chose its directory.
    EXPECT_EQ(*log, auth->parent_path() / "openrouter-refresh.log") << c.name;
  }
  // An empty OSTREL_CONFIG_HOME makes auth_path the bare relative name, whose parent_path is
  // empty, so refresh_log_path returns an error instead of a path.
  EnvGuard env;
  env.set("OSTREL_CONFIG_HOME", "");
  EXPECT_EQ(openrouter_auth::auth_path()->string(), "openrouter.json");
  auto log = openrouter_auth::refresh_log_path();
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().display(), "openrouter auth path has no parent directory");
}

TEST(SetupSecrets, ReadsEntriesWithDefaults) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> deepseek, openrouter, bedrock_token, region, default_model;
  };
  // Unknown members, at the top level or inside an entry ("note"), are ignored, and a null entry
  // counts as absent. A null default_model comes back as nullopt; region and default_model are
  // compared only when a bedrock entry was parsed.
  const Case cases[] = {
      {"only unknown members", R"({"anthropic": {"key": 1}, "x": [null]})", {}, {}, {}, {}, {}},
      {"null entries", R"({"deepseek": null, "openrouter": null, "bedrock": null})", {}, {}, {}, {}, {}},
      {"every entry", R"({"deepseek": {"api_key": "sk-d", "note": 1}, "openrouter": {"api_key": "sk-o"},
          "bedrock": {"bearer_token": "bt", "region": "eu-west-1", "default_model": null}})",
       "sk-d", "sk-o", "bt", "eu-west-1", {}},
  };
  for (const auto& c : cases) {
    auto s = parse_setup_secrets(c.text);
    ASSERT_TRUE(s) << c.name << ": " << s.error().full_text();
    EXPECT_EQ(s->deepseek ? std::optional(s->deepseek->api_key) : std::nullopt, c.deepseek) << c.name;
    EXPECT_EQ(s->openrouter ? std::optional(s->openrouter->api_key) : std::nullopt, c.openrouter) << c.name;
    EXPECT_EQ(s->bedrock ? std::optional(s->bedrock->bearer_token) : std::nullopt, c.bedrock_token) << c.name;
    if (s->bedrock) {
      EXPECT_EQ(s->bedrock->region, c.region) << c.name;
      EXPECT_EQ(s->bedrock->default_model, c.default_model) << c.name;
    }
  }
}

TEST(SetupSecrets, RejectsMalformedStores) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns are 1-based and point where parsing stopped: in {"deepseek": {}} character 15 is the
  // inner closing brace, where api_key is found missing. The last rows require an object at the
  // top level and nothing but whitespace after it.
  const Case cases[] = {
      {R"({"deepseek": {}})", "missing field `api_key` at line 1 column 15"},
      {R"({"bedrock": {"region": "x"}})", "missing field `bearer_token` at line 1 column 27"},
      {R"({"deepseek": {"api_key": 7}})", "invalid type: integer, expected a string at line 1 column 26"},
      {R"({"deepseek": {"api_key": ["sk-secret"]}})", "invalid type: sequence, expected a string at line 1 column 38"},
      // A key pasted in place of its entry is not repeated in the error.
      {R"({"deepseek": "sk-secret"})", "invalid type: string, expected struct DeepSeekAuth at line 1 column 24"},
      {R"({"bedrock": "bt-secret"})", "invalid type: string, expected struct BedrockAuth at line 1 column 23"},
      {R"("sk-secret")", "invalid type: string, expected struct SetupSecrets at line 1 column 11"},
      {R"([])", "invalid type: sequence, expected struct SetupSecrets at line 1 column 2"},
      {R"({"deepseek": {"api_key": "a"}} x)", "trailing characters at line 1 column 32"},
  };
  for (const auto& c : cases) {
    auto s = parse_setup_secrets(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().display(), c.error) << c.text;
  }
}

TEST(SetupSecrets, ReadLooksUpTheStoreInConfigHome) {
  Homes homes(std::nullopt);
  // secrets.json under XDG_CONFIG_HOME/ostrel, because Homes leaves OSTREL_CONFIG_HOME unset.
  const fs::path store = homes.config() / "ostrel" / "secrets.json";

  // A missing store is success with an empty optional, not an error.
  auto absent = secrets::read();
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // The key comes back with its spaces; reading does not trim.
  write_file(store, R"({"deepseek": {"api_key": " sk-1 "}})");
  auto present = secrets::read();
  ASSERT_TRUE(present && *present);
  EXPECT_EQ((*present)->deepseek->api_key, " sk-1 ");

  write_file(store, R"({"deepseek": {}})");
  auto bad = secrets::read();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "parsing " + store.string());
  EXPECT_EQ(bad.error().full_text(), "parsing " + store.string() + ": missing field `api_key` at line 1 column 15");

  fs::remove(store);
  // A directory at the store's path gives a "reading" error rather than a "parsing" one.
  fs::create_directory(store);  // present but not a readable file
  auto unreadable = secrets::read();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().display(), "reading " + store.string());
  EXPECT_EQ(unreadable.error().full_text(), "reading " + store.string() + ": not a regular file (a directory)");
}

TEST(DeepSeekAuth, ReadsTheEntryAndNeverFails) {
  Homes homes(std::nullopt);
  const fs::path store = homes.config() / "ostrel" / "secrets.json";
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> key;
    bool warns;
  };
  // Unlike secrets::read, deepseek_auth::read turns a broken store into one Warning and no key;
  // the other rows log nothing.
  const Case cases[] = {
      {"no store", std::nullopt, std::nullopt, false},
      {"entry", R"({"deepseek": {"api_key": "sk-x"}, "openrouter": {"api_key": "o"}})", "sk-x", false},
      {"null entry", R"({"deepseek": null})", std::nullopt, false},
      {"other entries only", R"({"openrouter": {"api_key": "o"}})", std::nullopt, false},
      {"broken store", R"({"deepseek": {"key": "sk"}})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes the previous row's store; the error_code overload keeps a missing file from
    // throwing.
    fs::remove(store, ec);
    if (c.text) write_file(store, *c.text);
    DiagnosticsCapture diags;
    auto auth = deepseek_auth::read();
    EXPECT_EQ(auth ? std::optional(auth->api_key) : std::nullopt, c.key) << c.name;
    auto events = diags.events();
    ASSERT_EQ(events.size(), c.warns ? 1u : 0u) << c.name;
    if (c.warns) {
      EXPECT_EQ(events[0].level, torvel::base::Level::Warning);
      // Column 26 is the closing brace of the entry in {"deepseek": {"key": "sk"}}. The warning
      // embeds the full_text of the secrets::read error.
      EXPECT_EQ(events[0].message, "secrets store unreadable; treating DeepSeek as not stored: parsing " +
                                       store.string() + ": missing field `api_key` at line 1 column 26");
    }
  }
}

TEST(OpenRouterRefreshLog, AppendsLinesCreatingTheDirectory) {
  TempDir tmp;
  EnvGuard env;
  const fs::path home = tmp.path() / "new" / "nested";
  // This directory does not exist yet, so the first append must create both levels.
  env.set("OSTREL_CONFIG_HOME", home.string());
  DiagnosticsCapture diags;
  openrouter_auth::append_refresh_log("first");
  openrouter_auth::append_refresh_log("second line");
  EXPECT_EQ(read_file(home / "openrouter-refresh.log"), "first\nsecond line\n");
  EXPECT_TRUE(diags.events().empty());

  // A file where the directory should be: the append fails quietly.
  write_file(tmp.path() / "blocker", "");
  // Creating sub fails because blocker is a regular file; the caller sees only a Warning.
  env.set("OSTREL_CONFIG_HOME", (tmp.path() / "blocker" / "sub").string());
  openrouter_auth::append_refresh_log("lost");
  auto events = diags.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, torvel::base::Level::Warning);
  // Only the start is compared, because the rest is the system's error text.
  EXPECT_TRUE(events[0].message.starts_with("failed to append OpenRouter refresh log: creating " +
                                            (tmp.path() / "blocker" / "sub").string() + ": "))
      << events[0].message;

  // A FIFO at the log's path: the append gives up at once instead of waiting
  // for a reader.
  const fs::path fifo_home = tmp.path() / "fifo";
  fs::create_directories(fifo_home);
  ASSERT_EQ(::mkfifo((fifo_home / "openrouter-refresh.log").c_str(), 0600), 0);
  env.set("OSTREL_CONFIG_HOME", fifo_home.string());
  openrouter_auth::append_refresh_log("never");
  events = diags.events();
  // events() returns everything captured since diags was made, so the FIFO warning is the second
  // event.
  ASSERT_EQ(events.size(), 2u);
  // The expected text is the POSIX ENXIO message, which a write-only open with O_NONBLOCK gets on
  // a FIFO with no reader.
  EXPECT_EQ(events[1].message, "failed to append OpenRouter refresh log: opening " +
                                   (fifo_home / "openrouter-refresh.log").string() +
                                   ": open: No such device or address");
}
