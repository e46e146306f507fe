// The Codex command-line client's auth.json (a ChatGPT subscription login):
// where it lives, reading and rewriting it, deciding when its tokens are
// stale and refreshing them at the OpenAI OAuth token endpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "net/http.hpp"
#include "runtime/task.hpp"

namespace torvel::client::codex {

// The Codex command-line client's public OAuth client.
inline constexpr std::string_view CODEX_OAUTH_CLIENT_ID = "app_EMoamEEZ73f0CkXaXp7hrann";
inline constexpr std::string_view DEFAULT_OPENAI_AUTH_URL = "https://auth.openai.com";
// When set and not blank, replaces DEFAULT_OPENAI_AUTH_URL (read when the
// backend is built); the token endpoint is that value plus "/oauth/token".
inline constexpr const char* OPENAI_AUTH_URL_ENV = "TORVEL_OPENAI_AUTH_URL";
// The access token's claim object that carries the ChatGPT account id.
inline constexpr std::string_view OPENAI_AUTH_CLAIM = "https://api.openai.com/auth";

inline constexpr std::int64_t STALE_AFTER_SECS = 691'200;  // 8 days
inline constexpr std::size_t AUTH_RESPONSE_LIMIT = 262'144;
// auth.json holds four tokens; anything this large is not one.
inline constexpr std::size_t AUTH_FILE_LIMIT = std::size_t{1} << 20;
inline constexpr std::size_t ERROR_BODY_LIMIT = 2'048;

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct TokenData {
  std::string id_token;
  std::string access_token;
  std::string refresh_token;
  std::string account_id;
  friend bool operator==(const TokenData&, const TokenData&) = default;
};

struct AuthDotJson {
  std::optional<std::string> auth_mode;
  std::optional<std::string> openai_api_key;
  std::optional<TokenData> tokens;
  std::optional<SysTime> last_refresh;
  friend bool operator==(const AuthDotJson&, const AuthDotJson&) = default;
};

// $CODEX_HOME/auth.json, else ~/.codex/auth.json.
base::Result<std::filesystem::path> auth_json_path();
// The sibling "auth.json.lock" that processes refreshing this file take turns on.
std::filesystem::path auth_lock_path(const std::filesystem::path& auth_path);
// "{auth}/oauth/token" for the auth origin from OPENAI_AUTH_URL_ENV or the default.
std::string token_endpoint_from_env();

// Errors describe a wrong value by its type only: the file holds secrets.
base::Result<AuthDotJson> parse_auth_dot_json(std::string_view text);
// Pretty-printed in the member order the Codex client writes.
base::Result<std::string> to_json_text(const AuthDotJson& document);

// RFC 3339 in any offset, held in UTC; nullopt when malformed.
std::optional<SysTime> parse_rfc3339(std::string_view text);
// UTC with "Z" and 0, 3, 6 or 9 fraction digits, as few as the value needs.
std::string format_rfc3339_utc(SysTime time);

// nullopt when the file cannot be inspected at all (missing, say); blocking.
base::Result<std::optional<AuthDotJson>> read_auth_dot_json_at(const std::filesystem::path& path);
// Replaces the file in one rename of a complete private temporary; blocking.
base::Result<void> write_auth_dot_json_at(const std::filesystem::path& path, const AuthDotJson& document);

bool is_stale(const AuthDotJson& document, SysTime now);
bool is_stale(const AuthDotJson& document);

base::Result<std::string> extract_chatgpt_account_id(std::string_view access_token);
std::string urlencode(std::string_view text);

runtime::Task<base::Result<std::string>> read_response_bytes_bounded(net::Response& response);
runtime::Task<base::Result<std::string>> read_response_text_bounded(net::Response& response);

// Refreshes a stale document against `token_url`, updates it in place and
// writes it to `path`; true when it refreshed. Nothing is written unless the
// whole refresh succeeded.
runtime::Task<base::Result<bool>> refresh_if_stale_at(std::filesystem::path path, AuthDotJson& document,
                                                      std::string token_url);

// ---- Taking turns with other processes ----

inline constexpr std::chrono::milliseconds AUTH_LOCK_POLL_INTERVAL{50};
inline constexpr std::chrono::seconds AUTH_LOCK_WAIT_LIMIT{30};

// An exclusive advisory lock on the lock file; released when destroyed.
class AuthFileLock {
 public:
  explicit AuthFileLock(int fd) : fd_(fd) {}
  AuthFileLock(AuthFileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  AuthFileLock& operator=(AuthFileLock&& o) noexcept;
  AuthFileLock(const AuthFileLock&) = delete;
  AuthFileLock& operator=(const AuthFileLock&) = delete;
  ~AuthFileLock();

 private:
  int fd_;
};

// Blocking: polls for the lock until it is had, `limit` passes ("timed out
// waiting for Codex auth lock") or `abandoned` turns true.
base::Result<AuthFileLock> acquire_auth_lock_sync(const std::filesystem::path& auth_path,
                                                  std::chrono::steady_clock::duration limit,
                                                  const std::atomic<bool>* abandoned);
// The same on the blocking pool; a caller that stops waiting abandons the
// wait, and a lock obtained after that is released at once.
runtime::Task<base::Result<AuthFileLock>> lock_auth_file(std::filesystem::path auth_path,
                                                         std::chrono::steady_clock::duration limit = AUTH_LOCK_WAIT_LIMIT);

}  // namespace torvel::client::codex
