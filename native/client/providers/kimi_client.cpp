/*
 * Builds the "kimi" backend from the environment and the Kimi Code files. load_provider picks a
 * bearer source (KIMI_API_KEY, else the OAuth credentials file with a host taken from the
 * environment), default_headers assembles the identification headers plus the user's own, and
 * build_kimi_backend joins them into an OpenAiClient with Kimi shaping styles. An OAuth host or
 * base URL that fails the secret-transport check does not stop the build: the provider is swapped
 * for one that refuses every token, so the backend exists and each request fails with the reason.
 * Other configuration errors are logged as warnings and give nullptr.
 */
#include "client/providers/kimi_client.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "base/diagnostics.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "client/chat/openai_client.hpp"
#include "client/core/secret_transport.hpp"
#include "client/providers/kimi_auth.hpp"

namespace torvel::client::kimi {

using base::Error;

namespace {

// Uses Unicode whitespace, so a key made only of spaces or other Unicode blanks counts as unset.
bool is_blank(std::string_view s) { return base::trim_unicode_whitespace(s).empty(); }

// Tab is allowed; every other C0 control and DEL is not.
bool has_control_character(std::string_view value) {
  // Example: "a\tb" passes, while "a\r\nb" fails on the CR, so no value can carry a line break
  // into a header.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

// RFC 9110 token characters.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // ASCII only: every byte of 0x80 and above fails, and so does a space, so "X-Gateway-Key"
    // passes and "X Key" does not.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Names compare case-insensitively, so each name appears once, kept at its first position; a later
// "user-agent" replaces the default User-Agent's value and sensitivity.
void insert_header(std::vector<net::Header>& headers, std::string name, std::string value, bool sensitive = false) {
  for (auto& h : headers)
    if (base::ascii_lower(h.name) == base::ascii_lower(name)) {
      h.value = std::move(value);
      h.sensitive = sensitive;
      return;
    }
  headers.push_back(net::Header{std::move(name), std::move(value), sensitive});
}

std::string trim(std::string_view s) { return std::string(base::trim_unicode_whitespace(s)); }

struct Setting {
  std::string value;
  std::string_view source;  // the variable it came from, or "the default"
};

// The order of `names` is the priority; the first variable that is set and not blank wins.
// `source` points at the name literal or a literal, so it outlives the call.
Setting non_blank_env_or(std::initializer_list<const char*> names, std::string_view fallback) {
  for (const char* name : names)
    if (auto v = base::env_var_non_blank(name)) return {*v, name};
  return {std::string(fallback), "the default"};
}

// Hands out no token at all: the destination it would go to is not fit for
// one. Each call fails with the reason, before any connection is made.
class RefusedBearerToken final : public BearerTokenProvider {
 public:
  explicit RefusedBearerToken(Error reason) : reason_(std::move(reason)) {}
  using BearerTokenProvider::bearer_token;
  // The stored reason is copied into each result, so every call fails the same way.
  Task<Result<std::optional<std::string>>> bearer_token() override { co_return base::fail(reason_); }

 private:
  Error reason_;
};

// Logs when the provider is made, so the misconfiguration shows at startup and not only on the
// first request.
std::shared_ptr<BearerTokenProvider> refused(Error reason) {
  base::warning(fmt::format("failed to configure Kimi authentication: {}", reason.display()),
                {{"error", reason.full_text()}});
  return std::make_shared<RefusedBearerToken>(std::move(reason));
}

}  // namespace

std::string base_url() {
  std::string url = non_blank_env_or({"KIMI_CODE_BASE_URL"}, DEFAULT_KIMI_CODE_BASE_URL).value;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

base::Result<std::vector<net::Header>> default_headers() {
  std::vector<net::Header> headers;
  insert_header(headers, "User-Agent", fmt::format("torvel/{}", base::VERSION));
  insert_header(headers, "x-msh-platform", "kimi_code_cli");
  insert_header(headers, "x-msh-version", std::string(base::VERSION));

  // A failure to locate the credentials path fails all header building, and so the backend.
  auto path = credentials_path();
  TORVEL_TRY(path);
  // Read as text: bytes that are not UTF-8 count as an unreadable file.
  if (auto id = base::read_file(path->parent_path().parent_path() / "device_id"); id && base::is_valid_utf8(*id)) {
    std::string value = trim(*id);
    if (!value.empty()) {
      // A bad device id rejects the whole header set, not just this header.
      if (has_control_character(value)) return base::fail("invalid HTTP header value for x-msh-device-id");
      insert_header(headers, "x-msh-device-id", std::move(value));
    }
  }

  // One "Name: value" per line, LF or CRLF; lines without a colon or with a blank name are
  // skipped. The split is at the first colon, so "Cookie: a=b:c" gives the value "a=b:c".
  if (auto custom = base::env_var("KIMI_CODE_CUSTOM_HEADERS")) {
    std::string_view rest = *custom;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = trim(line.substr(0, colon));
      if (name.empty()) continue;
      if (!is_valid_header_name(name))
        return base::fail(fmt::format("invalid HTTP header name {} in KIMI_CODE_CUSTOM_HEADERS",
                                      base::quote_json_string(name)));
      std::string value = trim(line.substr(colon + 1));
      if (has_control_character(value))
        return base::fail(fmt::format("invalid HTTP header value for {} in KIMI_CODE_CUSTOM_HEADERS", name));
      // Users put gateway keys and session cookies here.
      insert_header(headers, std::move(name), std::move(value), true);
    }
  }
  return headers;
}

base::Result<std::shared_ptr<BearerTokenProvider>> load_provider() {
  // The API key wins even when the OAuth file also exists, and is sent trimmed.
  if (auto key = base::env_var("KIMI_API_KEY"); key && !is_blank(*key))
    return std::shared_ptr<BearerTokenProvider>(std::make_shared<StaticBearerToken>(trim(*key)));

  auto path = credentials_path();
  TORVEL_TRY(path);
  struct stat st {};
  // Any stat failure, permission denied included, reads as "not configured": a null provider, not
  // an error. The file's contents are not checked here.
  if (::stat(path->c_str(), &st) != 0) return std::shared_ptr<BearerTokenProvider>();

  // KIMI_CODE_OAUTH_HOST wins over KIMI_OAUTH_HOST; `source` names the one used in transport
  // errors.
  Setting host = non_blank_env_or({"KIMI_CODE_OAUTH_HOST", "KIMI_OAUTH_HOST"}, DEFAULT_KIMI_OAUTH_HOST);
  // The refresh token travels in the body, so the OAuth client is held to
  // the same rules as the chat client.
  net::ClientOptions options = secret_client_options();
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(30);
  auto http = net::HttpClient::build(std::move(options));
  // A client that cannot be built is a hard error; an unfit host only turns into a refusing
  // provider below.
  if (!http) return base::fail(http.error().context("building Kimi OAuth HTTP client"));
  if (auto fit = check_secret_transport(host.value, host.source); !fit) return refused(std::move(fit.error()));
  return std::shared_ptr<BearerTokenProvider>(
      std::make_shared<KimiOAuthTokenProvider>(std::move(*path), std::move(host.value), std::move(*http)));
}

}  // namespace torvel::client::kimi

namespace torvel::client {

// Missing credentials give nullptr without a warning; each other failure is logged first.
std::shared_ptr<LlmBackend> build_kimi_backend() {
  auto provider = kimi::load_provider();
  if (!provider) {
    base::warning(fmt::format("failed to configure Kimi authentication: {}", provider.error().display()),
                  {{"error", provider.error().full_text()}});
    return nullptr;
  }
  if (!*provider) return nullptr;
  auto headers = kimi::default_headers();
  if (!headers) {
    base::warning(fmt::format("failed to configure Kimi request headers: {}", headers.error().display()),
                  {{"error", headers.error().full_text()}});
    return nullptr;
  }
  std::string url = kimi::base_url();
  // Applies to the static API key too, so no key is sent to an unfit base URL; the client is still
  // built around the refusing provider.
  if (auto fit = check_secret_transport(url, "KIMI_CODE_BASE_URL"); !fit) *provider = kimi::refused(std::move(fit.error()));
  base::info("Kimi backend wired from KIMI_API_KEY or Kimi Code credentials", {{"base_url", net::redact_url(url)}});
  auto client = OpenAiClient::with_auth_provider(std::move(url), std::move(*provider), std::move(*headers));
  if (!client) {
    base::warning(fmt::format("failed to configure Kimi backend: {}", client.error().display()),
                  {{"error", client.error().full_text()}});
    return nullptr;
  }
  client->tool_schema_style = ToolSchemaStyle::Kimi;
  client->reasoning_style = ReasoningStyle::KimiThinking;
  client->catalog_style = CatalogStyle::Kimi;
  return std::make_shared<OpenAiClient>(std::move(*client));
}

}  // namespace torvel::client
