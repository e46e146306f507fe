// Meta credentials: the OAuth access token that the "muse" tool keeps in its
// auth file, exchanged at Meta's minting endpoint for an API key that is
// cached in memory with the token it came from. The auth file is only read.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http.hpp"
#include "runtime/cancel.hpp"
#include "runtime/lock.hpp"
#include "runtime/task.hpp"

namespace torvel::client {

inline constexpr std::string_view META_MINT_BASE_URL = "https://api.meta.ai";
// When set and not blank, replaces META_MINT_BASE_URL (trimmed).
inline constexpr const char* META_MINT_BASE_URL_ENV = "VUV_MINT_BASE_URL";

// A file of META_AUTH_FILE_LIMIT + 1 bytes or more is refused.
inline constexpr std::size_t META_AUTH_FILE_LIMIT = 1'048'576;
inline constexpr std::chrono::seconds META_AUTH_READ_TIMEOUT{3};
inline constexpr std::chrono::seconds META_MINT_TIMEOUT{20};
inline constexpr std::chrono::seconds META_ERROR_BODY_TIMEOUT{3};
inline constexpr std::size_t META_ERROR_BODY_LIMIT = 65'536;

namespace meta {

// $XDG_CONFIG_HOME/muse/auth.json (when set and not empty), else
// ~/.config/muse/auth.json; nothing when neither directory is known.
std::optional<std::filesystem::path> auth_file_path();
// VUV_MINT_BASE_URL trimmed when set and not blank, else META_MINT_BASE_URL;
// trailing "/" are removed when the client is built.
std::string mint_base_url_from_env();

// The trimmed "providers" -> "meta" -> "access_token" string; nothing when a
// step is missing or of another type, or the token is blank. Bytes that are
// not JSON fail with the context "parsing Meta auth file".
base::Result<std::optional<std::string>> access_token_from_bytes(std::string_view bytes);

// At most META_AUTH_FILE_LIMIT bytes of the auth file. Failures: context
// "reading Meta auth file {path}" (open), "reading Meta auth file" (read),
// "Meta auth file is too large". Blocking.
base::Result<std::string> read_auth_file(const std::filesystem::path& path);

// Reads the file on the blocking pool and takes its token; a file without a
// usable token fails with "Meta auth file has no providers.meta.access_token".
runtime::Task<base::Result<std::string>> read_access_token_bounded(std::filesystem::path path);

// The first META_ERROR_BODY_LIMIT bytes of a failed response's body, decoded
// as UTF-8 with invalid sequences replaced; empty when reading takes longer
// than META_ERROR_BODY_TIMEOUT. A read error ends reading with what arrived.
runtime::Task<std::string> read_error_body(net::Response response);

// The minting endpoint's success body: {"api_key": "..."}; other members are
// ignored and a null key counts as absent.
base::Result<std::optional<std::string>> parse_mint_response(std::string_view body);

// Asks "{mint_base_url}/muse-code/key" for a new API key.
runtime::Task<base::Result<std::string>> mint_api_key(net::HttpClient http, std::string mint_base_url,
                                                      std::string access_token);

}  // namespace meta

struct CachedApiKey {
  std::string access_token;  // the trimmed token the key was minted from
  std::string api_key;       // exactly as the minting endpoint sent it
};

// The auth file and the minted key. One lock serialises every key look-up, so
// concurrent requests that find no usable key wait for a single mint.
class MetaAuth {
 public:
  MetaAuth(std::filesystem::path auth_path, std::string mint_base_url, net::HttpClient http)
      : auth_path_(std::move(auth_path)), mint_base_url_(std::move(mint_base_url)), http_(std::move(http)) {}
  MetaAuth(const MetaAuth&) = delete;
  MetaAuth& operator=(const MetaAuth&) = delete;

  // The cached key while the file still holds the token it came from, else a
  // newly minted one. The file is read again on every call.
  runtime::Task<base::Result<std::string>> api_key();
  // api_key(), ended at once by the token, which wins every tie; the cache is
  // then left as it was.
  runtime::Task<base::Result<std::string>> api_key_for(runtime::CancellationToken token);
  // Forgets `rejected` if it is still the cached key; a key minted meanwhile
  // by another request stays.
  runtime::Task<void> invalidate_rejected_key(std::string rejected);

  const std::filesystem::path& auth_path() const { return auth_path_; }
  const std::string& mint_base_url() const { return mint_base_url_; }
  // A copy of the cache, taken under the lock.
  runtime::Task<std::optional<CachedApiKey>> cached_key();

 private:
  const std::filesystem::path auth_path_;
  const std::string mint_base_url_;
  const net::HttpClient http_;
  runtime::AsyncMutex lock_;
  std::optional<CachedApiKey> cached_;  // guarded by lock_
};

}  // namespace torvel::client
