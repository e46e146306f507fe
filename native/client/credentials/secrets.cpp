#include "client/credentials/secrets.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/json_reader.hpp"
#include "base/paths.hpp"
#include "base/secret_json.hpp"

namespace torvel::client {
namespace {

using base::JsonReader;
using base::Result;

// After a key: whether the value is JSON null (then consumed).
Result<bool> take_null(JsonReader& reader, std::string_view text) {
  std::size_t i = reader.offset();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (!text.substr(i).starts_with("null")) return false;
  if (auto v = reader.read_value(); !v) return base::fail(v.error());
  return true;
}

// A key pasted where its entry belongs must not be quoted back into the error
// text and the "secrets store unreadable" warning.
Result<void> begin_object_unquoted(JsonReader& reader, std::string_view text, std::string_view expected) {
  return base::begin_object_quietly(reader, text, expected);
}

Result<std::optional<std::string>> read_nullable_string(JsonReader& reader, std::string_view text) {
  auto null = take_null(reader, text);
  if (!null) return base::fail(null.error());
  if (*null) return std::optional<std::string>();
  auto s = base::read_string_quietly(reader);
  if (!s) return base::fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<void> skip_value(JsonReader& reader) {
  if (auto v = reader.read_value(); !v) return base::fail(v.error());
  return {};
}

// Reads an entry object whose members are strings (required ones named in
// `required`), null-able optional strings, and ignored unknown members.
template <class Entry, class Assign>
Result<std::optional<Entry>> read_entry(JsonReader& reader, std::string_view text, std::string_view expected,
                                        std::string_view required, Assign assign) {
  auto null = take_null(reader, text);
  if (!null) return base::fail(null.error());
  if (*null) return std::optional<Entry>();
  if (auto r = begin_object_unquoted(reader, text, expected); !r) return base::fail(r.error());
  Entry entry;
  bool have_required = false;
  while (true) {
    auto key = reader.next_key();
    if (!key) return base::fail(key.error());
    if (!*key) break;
    auto known = assign(reader, **key, entry);
    if (!known) return base::fail(known.error());
    if (!*known) {
      if (auto r = skip_value(reader); !r) return base::fail(r.error());
    } else if (**key == required) {
      have_required = true;
    }
  }
  if (!have_required) return base::fail(reader.missing_field(required));
  return std::optional<Entry>(std::move(entry));
}

// Assigns a string member; false when the key is not this member.
Result<bool> assign_string(JsonReader& reader, std::string_view key, std::string_view name, std::string& out) {
  if (key != name) return false;
  auto s = base::read_string_quietly(reader);
  if (!s) return base::fail(s.error());
  out = std::move(*s);
  return true;
}

}  // namespace

Result<SetupSecrets> parse_setup_secrets(std::string_view text) {
  JsonReader reader(text);
  SetupSecrets out;
  if (auto r = begin_object_unquoted(reader, text, "struct SetupSecrets"); !r) return base::fail(r.error());
  while (true) {
    auto key = reader.next_key();
    if (!key) return base::fail(key.error());
    if (!*key) break;
    const std::string& k = **key;
    if (k == "deepseek") {
      auto e = read_entry<DeepSeekAuth>(reader, text, "struct DeepSeekAuth", "api_key",
                                        [](JsonReader& r, std::string_view key, DeepSeekAuth& a) {
                                          return assign_string(r, key, "api_key", a.api_key);
                                        });
      if (!e) return base::fail(e.error());
      out.deepseek = std::move(*e);
    } else if (k == "openrouter") {
      auto e = read_entry<OpenRouterAuth>(reader, text, "struct OpenRouterAuth", "api_key",
                                          [](JsonReader& r, std::string_view key, OpenRouterAuth& a) {
                                            return assign_string(r, key, "api_key", a.api_key);
                                          });
      if (!e) return base::fail(e.error());
      out.openrouter = std::move(*e);
    } else if (k == "bedrock") {
      auto e = read_entry<BedrockAuth>(
          reader, text, "struct BedrockAuth", "bearer_token",
          [text](JsonReader& r, std::string_view key, BedrockAuth& a) -> Result<bool> {
            if (key == "region" || key == "default_model") {
              auto s = read_nullable_string(r, text);
              if (!s) return base::fail(s.error());
              (key == "region" ? a.region : a.default_model) = std::move(*s);
              return true;
            }
            return assign_string(r, key, "bearer_token", a.bearer_token);
          });
      if (!e) return base::fail(e.error());
      out.bedrock = std::move(*e);
    } else if (auto r = skip_value(reader); !r) {
      return base::fail(r.error());
    }
  }
  if (auto r = reader.finish(); !r) return base::fail(r.error());
  return out;
}

namespace secrets {

Result<std::filesystem::path> config_home() {
  if (auto v = base::env_var_non_blank("OSTREL_CONFIG_HOME")) return std::filesystem::path(*v);
  auto dir = base::user_config_dir();
  if (!dir) return base::fail("could not resolve OS config directory for setup secrets");
  return *dir / "ostrel";
}

Result<std::optional<SetupSecrets>> read() {
  auto home = config_home();
  if (!home) return base::fail(home.error());
  const std::filesystem::path path = *home / "secrets.json";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::optional<SetupSecrets>();

  auto text = base::read_file(path);
  if (!text) return base::fail(text.error().context(fmt::format("reading {}", path.string())));
  auto parsed = parse_setup_secrets(*text);
  if (!parsed) return base::fail(parsed.error().context(fmt::format("parsing {}", path.string())));
  return std::optional<SetupSecrets>(std::move(*parsed));
}

}  // namespace secrets
}  // namespace torvel::client
