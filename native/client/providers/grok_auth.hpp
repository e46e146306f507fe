// The Grok command-line tool's OAuth store (~/.grok/auth.json): picking the
// xAI login in it, handing out its access token while fresh, and refreshing
// it against xAI's token endpoint under a lock file shared with every other
// process that uses the same store.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http.hpp"
#include "runtime/lock.hpp"
#include "runtime/task.hpp"

namespace torvel::client::grok {

inline constexpr std::string_view XAI_OAUTH_ISSUER = "https://auth.x.ai";
// The OAuth client registered for the Grok command-line tool.
inline constexpr std::string_view GROK_CLI_CLIENT_ID = "b1a00492-073a-47ea-816f-4c329264a828";
inline constexpr std::chrono::seconds FRESHNESS_MARGIN{300};
inline constexpr std::chrono::milliseconds LOCK_POLL_INTERVAL{50};
inline constexpr std::chrono::seconds LOCK_WAIT_LIMIT{30};
inline constexpr std::string_view DEFAULT_GROK_CLIENT_VERSION = "1.0.5";
// Discovery and refresh together hold the store's lock; ending them well
// inside LOCK_WAIT_LIMIT lets a waiting process still get its turn.
inline constexpr std::chrono::seconds OAUTH_EXCHANGE_TIMEOUT{20};
inline constexpr std::chrono::seconds OAUTH_CONNECT_TIMEOUT{10};

// When set and not blank, replaces XAI_OAUTH_ISSUER both as the token
// endpoint's issuer and as the issuer store entries must name (read when the
// backend is built); tests point it at the fake server.
inline constexpr const char* XAI_OAUTH_ISSUER_ENV = "TORVEL_XAI_OAUTH_ISSUER";

inline constexpr std::string_view UNAVAILABLE =
    "Grok OAuth is unavailable or expired; run `grok login --oauth` and retry";

// XAI_OAUTH_ISSUER_ENV or XAI_OAUTH_ISSUER, without trailing "/".
std::string xai_oauth_issuer();

// ---- Timestamps ----

// A UTC instant with nanosecond precision, wide enough for any RFC 3339 date.
struct UtcTime {
  std::int64_t secs = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

UtcTime utc_now();
// An RFC 3339 date-time with any offset ("Z", "+05:30"), held in UTC.
base::Result<UtcTime> parse_rfc3339(std::string_view text);
// UTC with "Z"; fractional seconds only when not zero, in 3, 6 or 9 digits.
std::string format_rfc3339(UtcTime t);
// `t` plus `secs`, clamped to the last second of year 9999.
UtcTime add_seconds_clamped(UtcTime t, std::uint64_t secs);

// ---- The store ----

// $GROK_HOME/auth.json (an empty GROK_HOME counts as unset), else
// ~/.grok/auth.json.
base::Result<std::filesystem::path> credentials_path();
// "auth.json.lock" beside the store.
std::filesystem::path lock_path_for(const std::filesystem::path& store);

// One member of the store.
struct AuthEntry {
  std::string key;
  std::optional<std::string> auth_mode;
  std::string user_id;
  std::optional<std::string> email;
  std::optional<std::string> principal_type;
  std::optional<std::string> principal_id;
  std::optional<std::string> refresh_token;
  std::optional<UtcTime> expires_at;
  std::optional<std::string> oidc_issuer;
  std::optional<std::string> oidc_client_id;
  // Members this system does not use, written back as they were read.
  std::map<std::string, base::Json> extra;
};

// Fails on a value that is not an object, a null or non-string `key` or
// `user_id`, another named member that is neither null nor a string, or an
// `expires_at` that is not RFC 3339.
base::Result<AuthEntry> auth_entry_from_json(const base::Json& value);
// Every named member present (absent ones as null), then the extra members.
base::Result<base::Json> auth_entry_to_json(const AuthEntry& entry);

struct SelectedEntry {
  std::string name;
  AuthEntry entry;
};

// The usable xAI login with the latest expiry (an expiry beats none; ties go
// to the name that sorts first); entries that cannot be read are skipped.
std::optional<SelectedEntry> select_entry(const base::Json& document, std::string_view issuer);
bool is_fresh(const AuthEntry& entry, UtcTime now = utc_now());

// What a look-up hands out.
struct GrokCredential {
  std::string token;
  std::string user_id;
  std::optional<std::string> email;
};
GrokCredential to_credential(const AuthEntry& entry);

// Blocking. The document is one JSON object, held as a map ordered by name.
base::Result<base::Json> read_store_sync(const std::filesystem::path& path);
// Blocking. Replaces the store in one rename; refuses a symbolic link.
base::Result<void> write_store_sync(const std::filesystem::path& path, const base::Json& document);

// An open, exclusively locked "auth.json.lock"; closing it releases the lock.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { release(); }
  int fd() const { return fd_; }
  void release();

 private:
  int fd_ = -1;
};

// Blocking: polls every LOCK_POLL_INTERVAL until `limit` has passed.
base::Result<LockFile> acquire_lock(const std::filesystem::path& store,
                                    std::chrono::milliseconds limit = LOCK_WAIT_LIMIT);
// Whether the file at the lock path is still the one `lock` holds.
base::Result<bool> lock_is_current(const LockFile& lock, const std::filesystem::path& store);

// The version the Grok tool recorded in "version.json" beside the store, or
// DEFAULT_GROK_CLIENT_VERSION; never fails.
std::string client_version();
std::string client_version_from_path(const std::optional<std::filesystem::path>& path);

// ---- The token source of the backend ----

struct RefreshResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};
base::Result<RefreshResponse> parse_refresh_response(std::string_view text);

class GrokAuthManager {
 public:
  struct Options {
    std::string issuer = std::string(XAI_OAUTH_ISSUER);
    std::chrono::milliseconds lock_wait_limit = LOCK_WAIT_LIMIT;
    std::chrono::milliseconds oauth_timeout = OAUTH_EXCHANGE_TIMEOUT;
  };

  // Nothing when the store is missing or holds no usable login.
  static base::Result<std::shared_ptr<GrokAuthManager>> load_from_path(std::filesystem::path path, Options options);

  // A usable token; `rejected` is one the proxy has just refused, which forces
  // a refresh unless the store already holds another.
  runtime::Task<base::Result<GrokCredential>> resolve(std::optional<std::string> rejected = std::nullopt);

  const std::filesystem::path& path() const { return path_; }

  GrokAuthManager(std::filesystem::path path, Options options, net::HttpClient http)
      : path_(std::move(path)), options_(std::move(options)), http_(std::move(http)) {}

 private:
  runtime::Task<base::Result<GrokCredential>> refresh_locked(SelectedEntry selected, base::Json document);

  std::filesystem::path path_;
  Options options_;
  net::HttpClient http_;
  runtime::AsyncMutex refresh_lock_;
};

}  // namespace torvel::client::grok
