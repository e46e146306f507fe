// Which Codex models the logged-in ChatGPT account may use. The listing only
// shows current models to a recent enough Codex client version, learnt from
// the Codex project's public models manifest and cached process-wide.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "client/core/backend.hpp"
#include "net/http.hpp"
#include "runtime/task.hpp"

namespace torvel::client::codex {

inline constexpr std::string_view DEFAULT_CODEX_BASE_URL = "https://chatgpt.com/backend-api/codex";
// When set and not blank, replaces DEFAULT_CODEX_BASE_URL (read when the
// backend is built); responses go to "/responses", the listing to "/models".
inline constexpr const char* CODEX_BASE_URL_ENV = "TORVEL_CODEX_BASE_URL";
inline constexpr std::string_view CODEX_MODELS_MANIFEST_URL =
    "https://raw.githubusercontent.com/openai/codex/main/codex-rs/models-manager/models.json";
// When set and not blank, replaces CODEX_MODELS_MANIFEST_URL.
inline constexpr const char* CODEX_MODELS_MANIFEST_URL_ENV = "TORVEL_CODEX_MODELS_MANIFEST_URL";

inline constexpr std::string_view FALLBACK_CODEX_MODEL = "gpt-5-codex";
inline constexpr std::string_view FALLBACK_CLIENT_VERSION = "0.144.0";
inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{2};
inline constexpr std::chrono::seconds CLIENT_VERSION_CACHE_TTL{21'600};
inline constexpr std::size_t EXCERPT_LIMIT = 256;
inline constexpr std::string_view DISCOVERY_NOTICE_PROVIDER = "Codex";

using VersionTriple = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

struct CodexManifestModelEntry {
  std::optional<std::string> visibility;
  std::optional<std::string> minimal_client_version;
};

// The version a client needs, and the notice text when it is the fallback.
struct ClientVersionChoice {
  std::string version;
  std::optional<std::string> notice;
};

// Up to `limit` bytes as text, line feeds as spaces, with a truncation note.
std::string body_excerpt(std::string_view bytes, std::size_t limit = EXCERPT_LIMIT);
std::optional<VersionTriple> parse_version_triple(std::string_view text);
std::optional<std::string> latest_visible_minimal_client_version(const std::vector<CodexManifestModelEntry>& entries);
base::Result<std::vector<CodexManifestModelEntry>> parse_models_manifest(std::string_view text);
// The "list"-visible entries of a models listing, highest priority first.
base::Result<std::vector<ModelMetadata>> parse_models_listing(std::string_view text);

// The process-wide cache of the manifest's version. `now` is for tests.
std::optional<ClientVersionChoice> cached_codex_compat_client_version(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void store_codex_compat_client_version(std::string version, std::chrono::steady_clock::time_point stored_at =
                                                                 std::chrono::steady_clock::now());
ClientVersionChoice fallback_codex_compat_client_version(std::string_view reason);

// The cached version, else the manifest's (bounded by MANIFEST_TIMEOUT),
// else the fallback with its notice.
runtime::Task<ClientVersionChoice> resolve_codex_client_version(const net::HttpClient& http,
                                                                const std::string& manifest_url);

struct ListingCredentials {
  std::string access_token;
  std::string account_id;
};

// The filtered, ordered models of the listing, or why there are none.
runtime::Task<base::Result<std::vector<ModelMetadata>>> fetch_models_listing(const net::HttpClient& http,
                                                                            const std::string& models_url,
                                                                            const std::string& client_version,
                                                                            const ListingCredentials& credentials);

ModelMetadata fallback_codex_model();

namespace detail {
// Forgets the cached client version. C++ tests only.
void clear_client_version_cache();
}  // namespace detail

}  // namespace torvel::client::codex
