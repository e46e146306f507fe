/*
 * Loads the setup secrets store from disk and turns its JSON into a SetupSecrets with up to three
 * optional provider entries. read() resolves the configuration home, treats a file that cannot be
 * stat'ed as no store, then hands the whole text to parse_setup_secrets. Parsing runs through a
 * table of base::RecordField handlers: each provider entry is read by read_entry into its own
 * struct, whose fields are bound by reference to that struct's members. Every object level uses
 * the same lenient() options.
 */
#include "client/credentials/secrets.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/paths.hpp"
#include "base/secret_json.hpp"

namespace torvel::client {
namespace {

using base::JsonReader;
using base::Result;

// After a key: whether the value is JSON null (then consumed).
Result<bool> take_null(JsonReader& reader, std::string_view text) {
  // Looks ahead from the reader's offset over JSON whitespace without moving the reader, so a
  // non-null value is still there for the caller to read.
  std::size_t i = reader.offset();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  // Only the literal is tested here; when it matches, read_value consumes the null token, so the
  // caller never sees it.
  if (!text.substr(i).starts_with("null")) return false;
  TORVEL_TRY(reader.read_value());
  return true;
}

// A key pasted where its entry belongs must not be quoted back into the error
// text and the "secrets store unreadable" warning.
Result<void> begin_object_unquoted(JsonReader& reader, std::string_view text, std::string_view expected) {
  // The expected type name goes into the error, for example "struct BedrockAuth".
  return base::begin_object_quietly(reader, text, expected);
}

// Null gives an empty optional, so a null "region" reads the same as an absent one; anything else
// must be a string.
Result<std::optional<std::string>> read_nullable_string(JsonReader& reader, std::string_view text) {
  auto null = take_null(reader, text);
  TORVEL_TRY(null);
  if (*null) return std::optional<std::string>();
  auto s = base::read_string_quietly(reader);
  TORVEL_TRY(s);
  return std::optional<std::string>(std::move(*s));
}

// Consumes one complete value of any type, nested objects and arrays included.
Result<void> skip_value(JsonReader& reader) {
  TORVEL_TRY(reader.read_value());
  return {};
}

// The store is written by other tools too: members it does not know are
// skipped, and a member given twice keeps its last value.
base::RecordOptions lenient() {
  return {.unknown = [](std::string, JsonReader& reader) { return skip_value(reader); },
          .duplicates = base::Duplicates::LastWins};
}

// The handler writes through a reference to `out`, so `out` must still be alive when
// read_record_fields runs the handler.
base::RecordField string_field(std::string_view name, bool required, std::string& out) {
  return {name, required, [&out](JsonReader& reader) -> Result<void> {
            TORVEL_TRY_ASSIGN(out, base::read_string_quietly(reader));
            return {};
          }};
}

// An entry object, or nothing for null; `fields_of(entry)` lists its fields.
template <class Entry, class Fields>
Result<std::optional<Entry>> read_entry(JsonReader& reader, std::string_view text, std::string_view expected,
                                        Fields fields_of) {
  // An entry given as JSON null is nothing, the same as an absent key, and no object is required.
  auto null = take_null(reader, text);
  TORVEL_TRY(null);
  if (*null) return std::optional<Entry>();
  TORVEL_TRY(begin_object_unquoted(reader, text, expected));
  // The fields from fields_of point into this local entry, so the entry is moved out only after
  // every field has been read.
  Entry entry;
  const auto fields = fields_of(entry);
  TORVEL_TRY(base::read_record_fields(reader, fields, lenient()));
  return std::optional<Entry>(std::move(entry));
}

}  // namespace

Result<SetupSecrets> parse_setup_secrets(std::string_view text) {
  JsonReader reader(text);
  SetupSecrets out;
  // The returned handler captures the target optional and `text` by reference; both belong to this
  // call, which is why the handlers run only inside it.
  auto entry = [&]<class Entry>(std::optional<Entry>& into, std::string_view expected, auto fields_of) {
    return [&into, &text, expected, fields_of](JsonReader& r) -> Result<void> {
      TORVEL_TRY_ASSIGN(into, read_entry<Entry>(r, text, expected, fields_of));
      return {};
    };
  };
  auto nullable_string = [&text](std::optional<std::string>& into) {
    return [&into, &text](JsonReader& r) -> Result<void> {
      TORVEL_TRY_ASSIGN(into, read_nullable_string(r, text));
      return {};
    };
  };
  // All three providers are optional. Within an entry, the key or token is required, while
  // Bedrock's region and default_model may be absent or null.
  const base::RecordField fields[] = {
      {"deepseek", false,
       entry(out.deepseek, "struct DeepSeekAuth",
             [](DeepSeekAuth& a) { return std::array{string_field("api_key", true, a.api_key)}; })},
      {"openrouter", false,
       entry(out.openrouter, "struct OpenRouterAuth",
             [](OpenRouterAuth& a) { return std::array{string_field("api_key", true, a.api_key)}; })},
      {"bedrock", false,
       entry(out.bedrock, "struct BedrockAuth",
             [&](BedrockAuth& a) {
               return std::array{string_field("bearer_token", true, a.bearer_token),
                                 base::RecordField{"region", false, nullable_string(a.region)},
                                 base::RecordField{"default_model", false, nullable_string(a.default_model)}};
             })},
  };
  // The top level must be an object; a scalar or array fails with "struct SetupSecrets" as the
  // expected type.
  TORVEL_TRY(begin_object_unquoted(reader, text, "struct SetupSecrets"));
  TORVEL_TRY(base::read_record_fields(reader, fields, lenient()));
  // Runs only after all members have been read, so a document rejected here returns no
  // SetupSecrets at all.
  TORVEL_TRY(reader.finish());
  return out;
}

namespace secrets {

Result<std::filesystem::path> config_home() {
  // A set but blank variable is ignored and the OS directory is used instead.
  if (auto v = base::env_var_non_blank("OSTREL_CONFIG_HOME")) return std::filesystem::path(*v);
  auto dir = base::user_config_dir();
  if (!dir) return base::fail("could not resolve OS config directory for setup secrets");
  return *dir / "ostrel";
}

Result<std::optional<SetupSecrets>> read() {
  auto home = config_home();
  TORVEL_TRY(home);
  const std::filesystem::path path = *home / "secrets.json";
  struct stat st{};
  // Any stat failure, not only absence, is reported as no store rather than as an error.
  if (::stat(path.c_str(), &st) != 0) return std::optional<SetupSecrets>();

  auto text = base::read_file(path);
  // Read and parse errors keep their cause and add the path as context.
  if (!text) return base::fail(text.error().context(fmt::format("reading {}", path.string())));
  auto parsed = parse_setup_secrets(*text);
  if (!parsed) return base::fail(parsed.error().context(fmt::format("parsing {}", path.string())));
  return std::optional<SetupSecrets>(std::move(*parsed));
}

}  // namespace secrets
}  // namespace torvel::client
