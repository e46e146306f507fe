#include "client/providers/kimi_auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <span>

#include "base/diagnostics.hpp"
#include "base/files.hpp"
#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/paths.hpp"
#include "base/secret_json.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "client/chat/openai_client.hpp"
#include "client/core/secret_transport.hpp"
#include "net/error.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"

namespace torvel::client::kimi {

namespace fs = std::filesystem;
using base::Error;
using base::Json;
using base::JsonReader;

namespace {

// A refresh answer is a few hundred bytes; anything near this is not one.
constexpr std::size_t MAX_REFRESH_BODY = 1 << 20;

bool is_blank(std::string_view s) { return base::trim_unicode_whitespace(s).empty(); }

using base::io_error;
using base::write_all;

// Creates `tmp` for writing, private to the owner from the first moment and
// never through a symbolic link. A leftover from a crashed write (same name,
// so same process id) is removed and the create retried once.
base::Result<int> create_private(const fs::path& tmp) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return base::fail(io_error("remove stale temporary file", errno));
    fd = ::open(tmp.c_str(), flags, 0600);
  }
  if (fd < 0) return base::fail(io_error("create", errno));
  return fd;
}

// Optional members treat null as absent.
base::Result<void> read_opt_string(JsonReader& r, std::optional<std::string>& out) {
  auto v = base::read_optional_string_quietly(r);
  TORVEL_TRY(v);
  if (*v) out = std::move(*v);
  return {};
}

base::Result<void> read_opt_u64(JsonReader& r, std::uint64_t& out) {
  auto v = base::read_optional_u64_quietly(r);
  TORVEL_TRY(v);
  if (*v) out = **v;
  return {};
}

std::string trimmed_host(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host);
}

}  // namespace

base::Result<fs::path> credentials_path() {
  fs::path home;
  if (const char* v = std::getenv("KIMI_CODE_HOME"))
    home = fs::path(v);
  else if (auto h = base::home_dir())
    home = *h / ".kimi-code";
  else
    return base::fail("could not determine Kimi Code home directory");
  return home / "credentials" / "kimi-code.json";
}

base::Result<KimiCredentials> parse_kimi_credentials(std::string_view text) {
  KimiCredentials c;
  JsonReader r(text);
  auto required_string = [](std::string& out) {
    return [&out](JsonReader& in) -> base::Result<void> {
      TORVEL_TRY_ASSIGN(out, base::read_string_quietly(in));
      return {};
    };
  };
  auto optional_string = [](std::string& out) {
    return [&out](JsonReader& in) -> base::Result<void> {
      std::optional<std::string> v;
      TORVEL_TRY(read_opt_string(in, v));
      if (v) out = std::move(*v);
      return {};
    };
  };
  const base::RecordField fields[] = {
      {"access_token", true, required_string(c.access_token)},
      {"refresh_token", true, required_string(c.refresh_token)},
      {"expires_at", true, [&](JsonReader& in) -> base::Result<void> {
         TORVEL_TRY_ASSIGN(c.expires_at, base::read_u64_quietly(in));
         return {};
       }},
      {"scope", false, optional_string(c.scope)},
      {"token_type", false, optional_string(c.token_type)},
      {"expires_in", false, [&](JsonReader& in) { return read_opt_u64(in, c.expires_in); }},
  };
  // Members of the Kimi Code tool's own are kept for the rewrite.
  auto keep = [&](std::string key, JsonReader& in) -> base::Result<void> {
    TORVEL_TRY_ASSIGN(c.extra[std::move(key)], in.read_value());
    return {};
  };
  TORVEL_TRY(base::begin_object_quietly(r, text, "struct KimiCredentials"));
  TORVEL_TRY(base::read_record_fields(r, fields, {.unknown = keep, .whole_text = true}));
  return c;
}

base::Result<std::string> to_json_text(const KimiCredentials& c) {
  nlohmann::ordered_json doc;
  doc["access_token"] = c.access_token;
  doc["refresh_token"] = c.refresh_token;
  doc["expires_at"] = c.expires_at;
  doc["scope"] = c.scope;
  doc["token_type"] = c.token_type;
  doc["expires_in"] = c.expires_in;
  for (const auto& [key, value] : c.extra)
    if (!doc.contains(key)) doc[key] = nlohmann::ordered_json(value);
  try {
    return doc.dump(2);
  } catch (const nlohmann::ordered_json::exception& e) {
    return base::fail(std::string(e.what()));
  }
}

base::Result<RefreshResponse> parse_refresh_response(std::string_view text) {
  RefreshResponse out;
  JsonReader r(text);
  auto optional_string = [](std::optional<std::string>& into) {
    return [&into](JsonReader& in) { return read_opt_string(in, into); };
  };
  const base::RecordField fields[] = {
      {"access_token", true, [&](JsonReader& in) -> base::Result<void> {
         TORVEL_TRY_ASSIGN(out.access_token, base::read_string_quietly(in));
         return {};
       }},
      {"expires_in", true, [&](JsonReader& in) -> base::Result<void> {
         TORVEL_TRY_ASSIGN(out.expires_in, base::read_u64_quietly(in));
         return {};
       }},
      {"refresh_token", false, optional_string(out.refresh_token)},
      {"scope", false, optional_string(out.scope)},
      {"token_type", false, optional_string(out.token_type)},
  };
  // The OAuth host may add members of its own.
  auto ignore = [](std::string, JsonReader& in) -> base::Result<void> {
    TORVEL_TRY(in.read_value());
    return {};
  };
  TORVEL_TRY(base::begin_object_quietly(r, text, "struct RefreshResponse"));
  TORVEL_TRY(base::read_record_fields(
      r, fields, {.unknown = ignore, .duplicates = base::Duplicates::LastWins, .whole_text = true}));
  return out;
}

std::uint64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

bool is_fresh(const KimiCredentials& c, std::uint64_t now) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t limit = now > max - KIMI_FRESHNESS_MARGIN_SECS ? max : now + KIMI_FRESHNESS_MARGIN_SECS;
  return c.expires_at > limit;
}

base::Result<void> write_credentials_atomic(const fs::path& path, const KimiCredentials& credentials) {
  auto bytes = to_json_text(credentials);
  if (!bytes) return base::fail(bytes.error().context("serializing Kimi credentials"));

  std::string name = path.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) name = "kimi-code.json";
  const fs::path tmp = path.parent_path() / fmt::format(".{}.torvel-{}.tmp", name, ::getpid());
  const std::string tmp_text = tmp.string();
  // The temporary name is the same for the whole process, and each client
  // refreshes under its own lock: writers of this process take turns, or one
  // could rename another's half-written file over the credentials.
  static std::mutex writers;
  std::lock_guard turn(writers);

  auto fd = create_private(tmp);
  if (!fd) return base::fail(fd.error().context(fmt::format("writing temporary Kimi credentials {}", tmp_text)));
  // From here on the temporary file holds live tokens: it must not outlive a
  // failed write.
  auto discard = [&](Error error) {
    ::unlink(tmp.c_str());
    return base::fail(std::move(error));
  };
  auto written = write_all(*fd, *bytes);
  // The data must be on disk before the rename makes it the credentials file.
  if (written && ::fsync(*fd) != 0) written = base::fail(io_error("sync", errno));
  if (!written) {
    ::close(*fd);
    return discard(written.error().context(fmt::format("writing temporary Kimi credentials {}", tmp_text)));
  }
  // The mode was 0600 from creation; this only undoes a stricter umask.
  const int chmod_rc = ::fchmod(*fd, 0600);
  const int chmod_err = errno;
  ::close(*fd);
  if (chmod_rc != 0) return discard(io_error("chmod", chmod_err).context(fmt::format("setting permissions on {}", tmp_text)));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return discard(
        io_error("rename", errno).context(fmt::format("replacing Kimi credentials {} with {}", path.string(), tmp_text)));
  // Without this a crash soon after could bring back the old file, whose
  // refresh token the OAuth host may already have retired. The new file is in
  // place either way, so a directory that cannot be synced is only reported.
  if (auto synced = base::sync_directory(path.parent_path()); !synced)
    base::warning(fmt::format("could not sync the directory of Kimi credentials {}: {}", path.string(),
                              synced.error().full_text()));
  return {};
}

namespace {

base::Result<KimiCredentials> read_credentials_at(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text) return base::fail(text.error().context(fmt::format("reading Kimi credentials {}", path.string())));
  auto parsed = parse_kimi_credentials(*text);
  if (!parsed) return base::fail(parsed.error().context(fmt::format("parsing Kimi credentials {}", path.string())));
  return parsed;
}

Result<std::optional<std::string>> usable_access_token(const KimiCredentials& c) {
  if (is_blank(c.access_token))
    return base::fail("Kimi credential file contains an empty access token; run `kimi login`");
  return std::optional<std::string>(c.access_token);
}

}  // namespace

base::Result<KimiCredentials> KimiOAuthTokenProvider::read_credentials() const { return read_credentials_at(path_); }

Task<Result<std::optional<std::string>>> KimiOAuthTokenProvider::bearer_token() {
  // A root of its own, never cancelled.
  auto served = bearer_token(runtime::CancellationToken());
  co_return co_await std::move(served);
}

Task<Result<std::optional<std::string>>> KimiOAuthTokenProvider::bearer_token(runtime::CancellationToken cancel) {
  // The file work may outlive this call if it is cancelled, so it holds its own copy of the path.
  auto read = [path = path_] { return read_credentials_at(path); };
  auto current = co_await runtime::run_blocking(read);
  TORVEL_CO_TRY(current);
  if (is_fresh(*current, unix_now())) co_return usable_access_token(*current);

  auto guard = co_await refresh_lock_.lock();
  // Whoever held the lock before us has probably refreshed already.
  current = co_await runtime::run_blocking(read);
  TORVEL_CO_TRY(current);
  if (is_fresh(*current, unix_now())) co_return usable_access_token(*current);
  if (is_blank(current->refresh_token))
    co_return base::fail("Kimi OAuth token is expired and has no refresh token; run `kimi login`");

  auto refreshed = co_await refresh(std::move(*current), cancel);
  TORVEL_CO_TRY(refreshed);
  // Named rather than a temporary inside the co_await: g++ 12 destroys such
  // temporaries twice.
  auto write = [path = path_, creds = *refreshed] { return write_credentials_atomic(path, creds); };
  auto written = co_await runtime::run_blocking(std::move(write));
  TORVEL_CO_TRY(written);
  co_return std::optional<std::string>(std::move(refreshed->access_token));
}

Task<Result<KimiCredentials>> KimiOAuthTokenProvider::refresh(KimiCredentials credentials,
                                                             runtime::CancellationToken cancel) {
  const std::string url = fmt::format("{}/api/oauth/token", trimmed_host(oauth_host_));
  const std::string shown_url = net::redact_url(url);
  int last_status = 0;
  for (int attempt = 0; attempt < KIMI_REFRESH_ATTEMPTS; ++attempt) {
    auto request = net::Request::post(url);
    request.form({{"client_id", std::string(KIMI_CODE_CLIENT_ID)},
                  {"grant_type", "refresh_token"},
                  {"refresh_token", credentials.refresh_token}});
    auto response = co_await http_.send(std::move(request));
    if (!response) co_return base::fail(response.error().context(fmt::format("refreshing Kimi OAuth token at {}", shown_url)));
    const int status = response->status();
    if (status >= 200 && status <= 299) {
      std::string body;
      while (true) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) co_return base::fail(chunk.error().context("parsing Kimi OAuth refresh response"));
        if (!*chunk) break;
        body += **chunk;
        if (body.size() > MAX_REFRESH_BODY)
          co_return base::fail(Error::message(fmt::format("response body exceeds {} bytes", MAX_REFRESH_BODY))
                                   .context("parsing Kimi OAuth refresh response"));
      }
      auto parsed = parse_refresh_response(body);
      if (!parsed) co_return base::fail(parsed.error().context("parsing Kimi OAuth refresh response"));
      if (is_blank(parsed->access_token) || parsed->expires_in == 0)
        co_return base::fail("Kimi OAuth refresh returned incomplete credentials");
      credentials.access_token = std::move(parsed->access_token);
      if (parsed->refresh_token) credentials.refresh_token = std::move(*parsed->refresh_token);
      if (parsed->scope) credentials.scope = std::move(*parsed->scope);
      if (parsed->token_type) credentials.token_type = std::move(*parsed->token_type);
      credentials.expires_in = parsed->expires_in;
      const std::uint64_t now = unix_now();
      const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      credentials.expires_at = now > max - parsed->expires_in ? max : now + parsed->expires_in;
      co_return credentials;
    }
    last_status = status;
    if (status != 429 && (status < 500 || status > 599))
      co_return base::fail(
          fmt::format("Kimi OAuth refresh was rejected (HTTP {}); run `kimi login`", base::status_text(status)));
    if (attempt + 1 < KIMI_REFRESH_ATTEMPTS) {
      auto wait = runtime::sleep_for(std::chrono::seconds(1 << attempt));
      auto waited = co_await runtime::until_cancelled(cancel, std::move(wait));
      if (!waited) co_return base::fail("Kimi OAuth refresh cancelled while waiting to retry");
    }
  }
  co_return base::fail(
      fmt::format("Kimi OAuth refresh failed after retries (HTTP {}); run `kimi login`", base::status_text(last_status)));
}

}  // namespace torvel::client::kimi
