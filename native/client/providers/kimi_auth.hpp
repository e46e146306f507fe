// Kimi Code credentials: the OAuth file the Kimi Code tool keeps after
// `kimi login`, refreshed when stale. An API key needs no provider of its
// own: it is a StaticBearerToken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "client/core/backend.hpp"
#include "net/http.hpp"
#include "runtime/cancel.hpp"
#include "runtime/lock.hpp"

namespace torvel::client::kimi {

// The OAuth client the Kimi OAuth host registered for the Kimi Code tool.
inline constexpr std::string_view KIMI_CODE_CLIENT_ID = "17e5f671-d194-4dfb-9706-5516cb48c098";
inline constexpr std::string_view DEFAULT_KIMI_OAUTH_HOST = "https://auth.kimi.com";
inline constexpr std::string_view DEFAULT_KIMI_CODE_BASE_URL = "https://api.kimi.com/coding/v1";

// A token expiring within this many seconds is refreshed first.
inline constexpr std::uint64_t KIMI_FRESHNESS_MARGIN_SECS = 60;
inline constexpr int KIMI_REFRESH_ATTEMPTS = 3;

// $KIMI_CODE_HOME/credentials/kimi-code.json, KIMI_CODE_HOME defaulting to
// ~/.kimi-code.
base::Result<std::filesystem::path> credentials_path();

struct KimiCredentials {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // Unix seconds
  std::string scope;
  std::string token_type = "Bearer";
  std::uint64_t expires_in = 0;
  // Members written by the Kimi Code tool that this system does not use; kept
  // verbatim on rewrite.
  std::map<std::string, base::Json, std::less<>> extra;
};

base::Result<KimiCredentials> parse_kimi_credentials(std::string_view text);
// Pretty-printed, the six known members first, then `extra` in key order.
base::Result<std::string> to_json_text(const KimiCredentials& credentials);

// Whether the token is still good for more than the freshness margin at
// `now` (Unix seconds).
bool is_fresh(const KimiCredentials& credentials, std::uint64_t now);
// Unix seconds now (0 before 1970).
std::uint64_t unix_now();

// Replaces the file in one rename, through a temporary file that is private
// to the owner from its creation.
base::Result<void> write_credentials_atomic(const std::filesystem::path& path, const KimiCredentials& credentials);

struct RefreshResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 0;
  std::optional<std::string> scope;
  std::optional<std::string> token_type;
};

base::Result<RefreshResponse> parse_refresh_response(std::string_view text);

class KimiOAuthTokenProvider final : public BearerTokenProvider {
 public:
  KimiOAuthTokenProvider(std::filesystem::path path, std::string oauth_host, net::HttpClient http)
      : path_(std::move(path)), oauth_host_(std::move(oauth_host)), http_(std::move(http)) {}

  // Synchronous file read; bearer_token runs it on the blocking pool.
  base::Result<KimiCredentials> read_credentials() const;
  using BearerTokenProvider::bearer_token;
  Task<Result<std::optional<std::string>>> bearer_token() override;
  // A refresh backing off between attempts stops waiting once `cancel` is
  // cancelled, and the call fails at once.
  Task<Result<std::optional<std::string>>> bearer_token(runtime::CancellationToken cancel) override;

  const std::filesystem::path& path() const { return path_; }
  const std::string& oauth_host() const { return oauth_host_; }

 private:
  Task<Result<KimiCredentials>> refresh(KimiCredentials credentials, runtime::CancellationToken cancel);

  std::filesystem::path path_;
  std::string oauth_host_;
  net::HttpClient http_;
  runtime::AsyncMutex refresh_lock_;
};

}  // namespace torvel::client::kimi
