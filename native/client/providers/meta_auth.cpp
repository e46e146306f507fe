/*
 * Turns the muse auth file's access token into a Meta API key and caches the pair in MetaAuth.
 * api_key holds one lock for the whole look-up: it reads the file on the blocking pool under a
 * timeout, compares the token with the cached one, and posts to the minting endpoint only when
 * they differ or nothing is cached. invalidate_rejected_key lets callers drop a key the API
 * refused, so the next api_key mints again even with an unchanged token. File reads and error
 * bodies are bounded in both size and time.
 */
#include "client/providers/meta_auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/files.hpp"
#include "base/secret_json.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "client/core/retry.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"

namespace torvel::client {
namespace meta {

namespace fs = std::filesystem;
using base::Error;
using base::Json;

namespace {

constexpr std::string_view NO_TOKEN = "Meta auth file has no providers.meta.access_token";

// Closes the descriptor on every way out.
struct FdCloser {
  int fd;
  // The result of close is discarded; nothing is left to report it to.
  ~FdCloser() { ::close(fd); }
};

std::string reading_context(const fs::path& path) { return fmt::format("reading Meta auth file {}", path.string()); }

}  // namespace

std::optional<fs::path> auth_file_path() {
  fs::path config;
  // An empty XDG_CONFIG_HOME counts as unset, so it falls back to ~/.config/muse/auth.json.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    config = fs::path(xdg);
  else if (auto home = base::home_dir())
    config = *home / ".config";
  else
    return std::nullopt;
  return config / "muse" / "auth.json";
}

std::string mint_base_url_from_env() {
  if (auto custom = base::env_var_non_blank(META_MINT_BASE_URL_ENV))
    return std::string(base::trim_unicode_whitespace(*custom));
  return std::string(META_MINT_BASE_URL);
}

base::Result<std::optional<std::string>> access_token_from_bytes(std::string_view bytes) {
  auto doc = base::parse_json(bytes);
  if (!doc) return base::fail(doc.error().context("parsing Meta auth file"));
  const Json* node = &*doc;
  // A non-object or missing step gives "no token", not an error; e.g. {"providers":{"meta":"x"}}
  // stops at "access_token" because "x" is not an object.
  for (const char* step : {"providers", "meta", "access_token"}) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(step);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  // get_ref is valid only because is_string was checked just above.
  const std::string_view token = base::trim_unicode_whitespace(node->get_ref<const std::string&>());
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

base::Result<std::string> read_auth_file(const fs::path& path) {
  // Non-blocking, so a FIFO planted at the path cannot hold a worker forever;
  // for a regular file the flag changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::fail(base::io_error("open", errno).context(reading_context(path)));
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::io_error("stat", errno).context(reading_context(path)));
  // fstat runs on the open descriptor, so the check covers the very file being read; directories,
  // devices and FIFOs are refused here.
  if (!S_ISREG(st.st_mode)) return base::fail(Error::message("not a regular file").context(reading_context(path)));

  // One byte past the limit is enough to know the file is too large.
  constexpr std::size_t want = META_AUTH_FILE_LIMIT + 1;
  std::string out;
  // st_size is only a hint, and the reservation is capped at want so a huge reported size
  // allocates no more than one byte past the limit.
  out.reserve(static_cast<std::size_t>(st.st_size) < want ? static_cast<std::size_t>(st.st_size) : want);
  char buf[16384];
  // Example: a 2 MiB file stops after 1,048,577 bytes and is refused as too large; a file of
  // exactly 1,048,576 bytes reaches end of file (n == 0) and is accepted.
  while (out.size() < want) {
    const std::size_t room = want - out.size();
    const ssize_t n = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as failure.
      if (errno == EINTR) continue;
      return base::fail(base::io_error("read", errno).context("reading Meta auth file"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > META_AUTH_FILE_LIMIT) return base::fail("Meta auth file is too large");
  return out;
}

runtime::Task<base::Result<std::string>> read_access_token_bounded(fs::path path) {
  // The job holds its own copy of the path: it runs on even if this wait is
  // abandoned.
  auto read = [path] { return read_auth_file(path); };
  // Placeholder only: it is either overwritten by the awaited read or the coroutine leaves before
  // it is used.
  base::Result<std::string> bytes = base::fail("");
  try {
    auto running = runtime::run_blocking(std::move(read));
    bytes = co_await std::move(running);
  } catch (const std::system_error&) {
    throw;  // cancellation of this wait goes on up
  } catch (const std::exception& e) {
    co_return base::fail(Error::message(e.what()).context(reading_context(path)));
  }
  TORVEL_CO_TRY(bytes);
  auto token = access_token_from_bytes(*bytes);
  TORVEL_CO_TRY(token);
  // Here an absent token is an error, unlike MetaClient::load_with_config, where it means "not
  // configured".
  if (!*token) co_return base::fail(std::string(NO_TOKEN));
  co_return std::move(**token);
}

namespace {

// Stops at the limit, at the end of the body, or at the first read error, keeping what arrived;
// e.g. with a limit of 65,536 and chunks of 40,000 bytes, the second chunk is cut to 25,536.
runtime::Task<std::string> read_prefix(net::Response& response, std::size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto chunk = co_await response.next_chunk();
    if (!chunk || !*chunk) break;
    const std::string_view data = **chunk;
    out.append(data.substr(0, limit - out.size()));
  }
  co_return out;
}

}  // namespace

runtime::Task<std::string> read_error_body(net::Response response) {
  auto reading = read_prefix(response, META_ERROR_BODY_LIMIT);
  // If the time runs out, even a partly read body is dropped and the result is empty.
  auto bounded = runtime::timeout_after(META_ERROR_BODY_TIMEOUT, std::move(reading));
  auto read = co_await std::move(bounded);
  if (!read) co_return std::string();
  co_return base::to_valid_utf8(*read);
}

base::Result<std::optional<std::string>> parse_mint_response(std::string_view body) {
  base::JsonReader r(body);
  std::optional<std::string> key;
  // The answer carries the key: an answer of the wrong shape is described,
  // never quoted.
  const base::RecordField fields[] = {{"api_key", false, [&key](base::JsonReader& in) -> base::Result<void> {
                                          TORVEL_TRY_ASSIGN(key, base::read_optional_string_quietly(in));
                                          return {};
                                        }}};
  // Unknown members are read and skipped; with LastWins, {"api_key":"a","api_key":"b"} yields "b".
  const base::RecordOptions options{.unknown = [](std::string, base::JsonReader& in) -> base::Result<void> {
                                      TORVEL_TRY(in.read_value());
                                      return {};
                                    },
                                    .duplicates = base::Duplicates::LastWins};
  TORVEL_TRY(base::begin_object_quietly(r, body, "struct MintResponse"));
  TORVEL_TRY(base::read_record_fields(r, fields, options));
  // Trailing content after the object fails the parse.
  TORVEL_TRY(r.finish());
  return key;
}

runtime::Task<base::Result<std::string>> mint_api_key(net::HttpClient http, std::string mint_base_url,
                                                      std::string access_token) {
  net::Request request = net::Request::post(mint_base_url + "/muse-code/key");
  request.bearer_auth(access_token);
  request.json(Json{{"onboard", false}});
  // Bounded twice: the request's own timeout and the outer timeout_after, whose expiry gives the
  // "timed out" error.
  request.with_timeout(META_MINT_TIMEOUT);
  auto sending = http.send(std::move(request));
  auto bounded = runtime::timeout_after(META_MINT_TIMEOUT, std::move(sending));
  auto sent = co_await std::move(bounded);
  if (!sent) co_return base::fail("timed out minting Meta API key");
  if (!*sent) co_return base::fail(sent->error().context("minting Meta API key"));
  net::Response response = std::move(**sent);

  const int status = response.status();
  // Non-2xx answers are classified by status and capped body, so callers can tell which failures
  // are worth retrying.
  if (status < 200 || status > 299) {
    auto reading = read_error_body(std::move(response));
    const std::string body = co_await std::move(reading);
    co_return base::fail(retryable_llm_error_for_status_and_body(
        fmt::format("Meta API-key minting failed (HTTP {})", base::status_text(status)), status, body));
  }
  auto reading = response.bytes();
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return base::fail(bytes.error().context("parsing Meta API-key response"));
  auto key = parse_mint_response(*bytes);
  if (!key) co_return base::fail(key.error().context("parsing Meta API-key response"));
  // A whitespace-only key is refused, but a usable key is returned untrimmed.
  if (!*key || base::trim_unicode_whitespace(**key).empty())
    co_return base::fail("Meta API-key response did not contain api_key");
  co_return std::move(**key);
}

}  // namespace meta

// The lock is held across the read and the mint. If two requests both find no usable key, the
// second waits, reads the same token, matches the new cache and reuses the key instead of minting
// again.
runtime::Task<base::Result<std::string>> MetaAuth::api_key() {
  auto guard = co_await lock_.lock();
  auto reading = meta::read_access_token_bounded(auth_path_);
  auto bounded = runtime::timeout_after(META_AUTH_READ_TIMEOUT, std::move(reading));
  auto read = co_await std::move(bounded);
  if (!read) co_return base::fail("timed out reading Meta auth file");
  if (!*read) co_return base::fail(std::move(read->error()));
  std::string token = std::move(**read);
  // The file is read on every call, so a token changed by a new login forces a new mint.
  if (cached_ && cached_->access_token == token) co_return cached_->api_key;

  auto minting = meta::mint_api_key(http_, mint_base_url_, token);
  auto minted = co_await std::move(minting);
  // A failed mint leaves the earlier cache as it was.
  TORVEL_CO_TRY(minted);
  cached_ = CachedApiKey{std::move(token), *minted};
  co_return std::move(*minted);
}

runtime::Task<base::Result<std::string>> MetaAuth::api_key_for(runtime::CancellationToken token) {
  auto looking_up = api_key();
  auto watched = runtime::until_cancelled(std::move(token), std::move(looking_up));
  auto key = co_await std::move(watched);
  // until_cancelled gives nothing when the token fires first, and the look-up's outcome is
  // discarded.
  if (!key) co_return base::fail("Meta Responses request was cancelled while acquiring an API key");
  co_return std::move(*key);
}

runtime::Task<void> MetaAuth::invalidate_rejected_key(std::string rejected) {
  auto guard = co_await lock_.lock();
  // Matches on the key's value: if request A saw K1 rejected while B already minted K2, A's call
  // leaves K2 cached.
  if (cached_ && cached_->api_key == rejected) cached_.reset();
}

runtime::Task<std::optional<CachedApiKey>> MetaAuth::cached_key() {
  auto guard = co_await lock_.lock();
  co_return cached_;
}

}  // namespace torvel::client
