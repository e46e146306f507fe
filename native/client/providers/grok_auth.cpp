#include "client/providers/grok_auth.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/diagnostics.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/json_member.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "client/core/retry.hpp"
#include "client/core/secret_transport.hpp"
#include "runtime/runtime.hpp"

namespace torvel::client::grok {

namespace fs = std::filesystem;
using base::Error;
using base::Json;
using base::Result;
using runtime::Task;

namespace {

// ---- Calendar arithmetic (proleptic Gregorian, days since 1970-01-01) ----

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// 9999-12-31T23:59:59Z, the last instant RFC 3339 can write.
constexpr std::int64_t MAX_RFC3339_SECS = 253402300799;

// Reads exactly `n` digits at `pos`.
std::optional<unsigned> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view s, std::size_t& pos, std::string_view one_of) {
  if (pos >= s.size() || one_of.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// ---- JSON descriptions that never quote a value from a credential file ----

Error invalid_type(const Json& v, std::string_view expected, std::string_view field) {
  return Error::message(fmt::format("invalid type: {}, expected {} for `{}`", base::describe(v), expected, field));
}

Result<void> read_required_string(const Json& object, std::string_view name, std::string& out) {
  const Json* v = base::find_member(object, name);
  if (!v) return {};
  if (!v->is_string()) return base::fail(invalid_type(*v, "a string", name));
  out = v->get<std::string>();
  return {};
}

Result<void> read_optional_string(const Json& object, std::string_view name, std::optional<std::string>& out) {
  TORVEL_TRY_ASSIGN(auto v, base::optional_member<std::string>(object, name));
  if (v) out = std::move(*v);
  return {};
}

std::string without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

constexpr std::string_view NAMED_FIELDS[] = {"key",          "auth_mode",     "user_id",
                                             "email",        "principal_type", "principal_id",
                                             "refresh_token", "expires_at",    "oidc_issuer",
                                             "oidc_client_id"};

bool is_named_field(std::string_view name) {
  for (auto f : NAMED_FIELDS)
    if (f == name) return true;
  return false;
}

// read_file reports which step failed as the IoError's leading word.
bool is_open_failure(const Error& e) {
  const auto* io = e.find_cause<base::IoError>();
  return io && io->text().starts_with("open:");
}

// Runs `fn` on the blocking pool. The pool reports a job that threw, or a
// wait abandoned by a cancelled caller, by exception; here both become the
// step's own "joining" error.
template <class F>
Task<std::invoke_result_t<F>> on_blocking_worker(F fn, std::string_view join_failure) {
  std::optional<std::invoke_result_t<F>> out;
  try {
    auto job = runtime::run_blocking(std::move(fn));
    out.emplace(co_await std::move(job));
  } catch (...) {
  }
  if (!out) co_return base::fail(std::string(join_failure));
  co_return std::move(*out);
}

// A whole response body as text; a body that cannot be read counts as empty.
Task<std::string> body_text_or_empty(net::Response& response) {
  auto reading = response.text();
  auto text = co_await std::move(reading);
  co_return text ? std::move(*text) : std::string();
}

struct OidcConfiguration {
  std::string token_endpoint;
};

Result<OidcConfiguration> parse_oidc_configuration(std::string_view text) {
  auto doc = base::parse_json(text);
  TORVEL_TRY(doc);
  if (!doc->is_object())
    return base::fail(
        Error::message(fmt::format("invalid type: {}, expected struct OidcConfiguration", base::describe(*doc))));
  const Json* endpoint = base::find_member(*doc, "token_endpoint");
  if (!endpoint) return base::fail("missing field `token_endpoint`");
  if (!endpoint->is_string()) return base::fail(invalid_type(*endpoint, "a string", "token_endpoint"));
  return OidcConfiguration{endpoint->get<std::string>()};
}

// Managers of one process (one per client) that share a store take turns
// here before polling its lock file: each poller holds a blocking worker for
// as long as it waits, and enough of them would leave the holder none to
// finish its refresh with.
std::shared_ptr<runtime::AsyncMutex> process_turn_for(const fs::path& lock_path) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<runtime::AsyncMutex>> turns;
  std::lock_guard guard(m);
  auto& turn = turns[lock_path.string()];
  if (!turn) turn = std::make_shared<runtime::AsyncMutex>();
  return turn;
}

}  // namespace

std::string xai_oauth_issuer() {
  if (auto custom = base::env_var_non_blank(XAI_OAUTH_ISSUER_ENV))
    return without_trailing_slashes(base::trim_unicode_whitespace(*custom));
  return std::string(XAI_OAUTH_ISSUER);
}

// ---- Timestamps ----

UtcTime utc_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) rem += 1'000'000'000, --secs;
  return {secs, static_cast<std::uint32_t>(rem)};
}

Result<UtcTime> parse_rfc3339(std::string_view s) {
  auto bad = [] { return base::fail("input is not an RFC 3339 date-time"); };
  std::size_t pos = 0;
  auto year = digits(s, pos, 4);
  if (!year || !expect(s, pos, "-")) return bad();
  auto month = digits(s, pos, 2);
  if (!month || !expect(s, pos, "-")) return bad();
  auto day = digits(s, pos, 2);
  if (!day || !expect(s, pos, "Tt ")) return bad();
  auto hour = digits(s, pos, 2);
  if (!hour || !expect(s, pos, ":")) return bad();
  auto minute = digits(s, pos, 2);
  if (!minute || !expect(s, pos, ":")) return bad();
  auto second = digits(s, pos, 2);
  if (!second) return bad();
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 60)
    return base::fail("input is out of range for an RFC 3339 date-time");

  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are below a nanosecond and dropped.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++count, ++pos;
    }
    if (count == 0) return bad();
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset = 0;
  if (expect(s, pos, "Zz")) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = digits(s, pos, 2);
    if (!oh || !expect(s, pos, ":")) return bad();
    auto om = digits(s, pos, 2);
    if (!om) return bad();
    if (*oh > 23 || *om > 59) return base::fail("input is out of range for an RFC 3339 date-time");
    offset = sign * (static_cast<std::int64_t>(*oh) * 3600 + *om * 60);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  // A leap second (:60) is the same instant as the next second's start.
  const std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  return UtcTime{secs - offset, nanos};
}

std::string format_rfc3339(UtcTime t) {
  std::int64_t days = t.secs / 86400;
  std::int64_t rem = t.secs % 86400;
  if (rem < 0) rem += 86400, --days;
  const Civil c = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, rem / 3600,
                                rem % 3600 / 60, rem % 60);
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", t.nanos / 1'000'000);
    else if (t.nanos % 1'000 == 0)
      out += fmt::format(".{:06}", t.nanos / 1'000);
    else
      out += fmt::format(".{:09}", t.nanos);
  }
  out += 'Z';
  return out;
}

UtcTime add_seconds_clamped(UtcTime t, std::uint64_t secs) {
  if (t.secs >= MAX_RFC3339_SECS || secs >= static_cast<std::uint64_t>(MAX_RFC3339_SECS - t.secs))
    return {MAX_RFC3339_SECS, 0};
  return {t.secs + static_cast<std::int64_t>(secs), t.nanos};
}

// ---- The store ----

Result<fs::path> credentials_path() {
  // Taken as raw bytes: a path needs no particular encoding.
  if (const char* home = std::getenv("GROK_HOME"); home && *home) return fs::path(home) / "auth.json";
  auto home = base::home_dir();
  if (!home) return base::fail("cannot locate the home directory for Grok OAuth");
  return *home / ".grok" / "auth.json";
}

fs::path lock_path_for(const fs::path& store) { return store.parent_path() / "auth.json.lock"; }

Result<AuthEntry> auth_entry_from_json(const Json& value) {
  if (!value.is_object())
    return base::fail(Error::message(fmt::format("invalid type: {}, expected struct AuthEntry", base::describe(value))));
  AuthEntry e;
  TORVEL_TRY(read_required_string(value, "key", e.key));
  TORVEL_TRY(read_required_string(value, "user_id", e.user_id));
  const std::pair<std::string_view, std::optional<std::string>*> optional_strings[] = {
      {"auth_mode", &e.auth_mode},         {"email", &e.email},
      {"principal_type", &e.principal_type}, {"principal_id", &e.principal_id},
      {"refresh_token", &e.refresh_token}, {"oidc_issuer", &e.oidc_issuer},
      {"oidc_client_id", &e.oidc_client_id}};
  for (auto [name, out] : optional_strings)
    TORVEL_TRY(read_optional_string(value, name, *out));
  std::optional<std::string> expires;
  TORVEL_TRY(read_optional_string(value, "expires_at", expires));
  if (expires) {
    auto t = parse_rfc3339(*expires);
    if (!t) return base::fail(t.error().context("reading `expires_at`"));
    e.expires_at = *t;
  }
  for (const auto& [name, v] : value.items())
    if (!is_named_field(name)) e.extra.emplace(name, v);
  return e;
}

Result<Json> auth_entry_to_json(const AuthEntry& e) {
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json out = Json::object();
  out["key"] = e.key;
  out["auth_mode"] = opt(e.auth_mode);
  out["user_id"] = e.user_id;
  out["email"] = opt(e.email);
  out["principal_type"] = opt(e.principal_type);
  out["principal_id"] = opt(e.principal_id);
  out["refresh_token"] = opt(e.refresh_token);
  out["expires_at"] = e.expires_at ? Json(format_rfc3339(*e.expires_at)) : Json(nullptr);
  out["oidc_issuer"] = opt(e.oidc_issuer);
  out["oidc_client_id"] = opt(e.oidc_client_id);
  for (const auto& [name, v] : e.extra) out.emplace(name, v);
  // Text that is not UTF-8 cannot be written as JSON; find out now, not halfway through the file.
  TORVEL_TRY(base::to_json_text(out));
  return out;
}

std::optional<SelectedEntry> select_entry(const Json& document, std::string_view issuer) {
  if (!document.is_object()) return std::nullopt;
  const std::string wanted = without_trailing_slashes(issuer);
  std::optional<SelectedEntry> best;
  for (const auto& [name, value] : document.items()) {
    auto entry = auth_entry_from_json(value);
    if (!entry) continue;
    if (entry->auth_mode != "oidc") continue;
    if (!entry->oidc_issuer || without_trailing_slashes(*entry->oidc_issuer) != wanted) continue;
    if (base::trim_unicode_whitespace(entry->key).empty()) continue;
    // Members come in name order, so only a strictly later expiry displaces the one kept.
    if (best && !(entry->expires_at && (!best->entry.expires_at || *entry->expires_at > *best->entry.expires_at)))
      continue;
    best = SelectedEntry{name, std::move(*entry)};
  }
  return best;
}

bool is_fresh(const AuthEntry& entry, UtcTime now) {
  if (!entry.expires_at) return false;
  const UtcTime limit{now.secs + FRESHNESS_MARGIN.count(), now.nanos};
  return limit < *entry.expires_at;
}

GrokCredential to_credential(const AuthEntry& entry) { return {entry.key, entry.user_id, entry.email}; }

Result<Json> read_store_sync(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text) {
    const char* what = is_open_failure(text.error()) ? "opening" : "reading";
    return base::fail(text.error().context(fmt::format("{} Grok OAuth credentials at {}", what, path.string())));
  }
  if (!base::is_valid_utf8(*text))
    return base::fail(Error::message("stream did not contain valid UTF-8")
                          .context(fmt::format("reading Grok OAuth credentials at {}", path.string())));
  auto doc = base::parse_json(*text);
  if (doc && !doc->is_object())
    doc = base::fail(Error::message(fmt::format("invalid type: {}, expected a map", base::describe(*doc))));
  if (!doc) return base::fail(doc.error().context(fmt::format("parsing Grok OAuth credentials at {}", path.string())));
  return doc;
}

Result<void> write_store_sync(const fs::path& path, const Json& document) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return base::fail(fmt::format("refusing to replace symlinked Grok credential file at {}", path.string()));
  const fs::path dir = path.parent_path();
  if (dir.empty()) return base::fail("Grok credential path has no parent");

  const fs::path tmp = dir / fmt::format(".auth.json.{}.tmp", base::new_uuid_v4());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return base::fail(base::io_error("create", errno)
                          .context(fmt::format("creating temporary Grok credentials at {}", tmp.string())));

  bool open = true;
  auto write = [&]() -> Result<void> {
    auto text = base::to_pretty_json_text(document);
    TORVEL_TRY(text);
    text->push_back('\n');
    if (auto w = base::write_all(fd, *text); !w) return w;
    // A stricter umask must not leave the store unreadable to its owner.
    if (::fchmod(fd, 0600) != 0) return base::fail(base::io_error("chmod", errno));
    // The bytes must be on disk before the rename makes them the store.
    if (::fsync(fd) != 0) return base::fail(base::io_error("sync", errno));
    open = false;
    if (::close(fd) != 0) return base::fail(base::io_error("close", errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return base::fail(base::io_error("rename", errno));
    return {};
  };
  if (auto written = write(); !written) {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return base::fail(
        written.error().context(fmt::format("atomically writing Grok OAuth credentials at {}", path.string())));
  }
  // Makes the rename itself durable. The new store is already in place, so a
  // failure here has nothing left to undo.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void LockFile::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<LockFile> acquire_lock(const fs::path& store, std::chrono::milliseconds limit) {
  const fs::path path = lock_path_for(store);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return base::fail(
        base::io_error("open", errno).context(fmt::format("opening Grok credential lock at {}", path.string())));
  LockFile lock(fd);
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    const int err = errno;
    if (std::chrono::steady_clock::now() - start >= limit)
      return base::fail(base::io_error("lock", err).context("timed out waiting for Grok credential lock"));
    std::this_thread::sleep_for(LOCK_POLL_INTERVAL);
    if (err != EWOULDBLOCK)
      base::debug("waiting for Grok credential lock", {{"error", base::io_error("lock", err).full_text()}});
  }
}

Result<bool> lock_is_current(const LockFile& lock, const fs::path& store) {
  struct stat held {}, now {};
  if (::fstat(lock.fd(), &held) != 0) return base::fail(base::io_error("stat lock file", errno));
  if (::stat(lock_path_for(store).c_str(), &now) != 0) return base::fail(base::io_error("stat lock file", errno));
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

std::string client_version_from_path(const std::optional<fs::path>& path) {
  const std::string fallback(DEFAULT_GROK_CLIENT_VERSION);
  if (!path) return fallback;
  auto text = base::read_file(*path);
  if (!text || !base::is_valid_utf8(*text)) return fallback;
  auto doc = base::parse_json(*text);
  if (!doc || !doc->is_object()) return fallback;
  const Json* version = base::find_member(*doc, "version");
  if (!version || !version->is_string()) return fallback;
  std::string value = version->get<std::string>();
  if (base::trim_unicode_whitespace(value).empty()) return fallback;
  return value;
}

std::string client_version() {
  auto path = credentials_path();
  if (!path || path->parent_path().empty()) return std::string(DEFAULT_GROK_CLIENT_VERSION);
  return client_version_from_path(path->parent_path() / "version.json");
}

// ---- The token source ----

Result<RefreshResponse> parse_refresh_response(std::string_view text) {
  auto doc = base::parse_json(text);
  TORVEL_TRY(doc);
  if (!doc->is_object())
    return base::fail(Error::message(fmt::format("invalid type: {}, expected struct RefreshResponse", base::describe(*doc))));
  RefreshResponse out;
  const Json* access = base::find_member(*doc, "access_token");
  if (!access) return base::fail("missing field `access_token`");
  if (!access->is_string()) return base::fail(invalid_type(*access, "a string", "access_token"));
  out.access_token = access->get<std::string>();
  TORVEL_TRY(read_optional_string(*doc, "refresh_token", out.refresh_token));
  if (const Json* in = base::member(*doc, "expires_in")) {
    if (!in->is_number_unsigned() && !(in->is_number_integer() && in->get<std::int64_t>() >= 0))
      return base::fail(invalid_type(*in, "u64", "expires_in"));
    out.expires_in = in->get<std::uint64_t>();
  }
  return out;
}

Result<std::shared_ptr<GrokAuthManager>> GrokAuthManager::load_from_path(fs::path path, Options options) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::shared_ptr<GrokAuthManager>();

  net::ClientOptions http;
  http.connect_timeout = OAUTH_CONNECT_TIMEOUT;
  http.timeout = options.oauth_timeout;
  // The refresh request carries the refresh token.
  http.redirect = net::RedirectPolicy::None;
  auto client = net::HttpClient::build(std::move(http));
  if (!client) return base::fail(client.error().context("building xAI OAuth client"));

  auto document = read_store_sync(path);
  TORVEL_TRY(document);
  if (!select_entry(*document, options.issuer)) return std::shared_ptr<GrokAuthManager>();
  return std::make_shared<GrokAuthManager>(std::move(path), std::move(options), std::move(*client));
}

Task<Result<GrokCredential>> GrokAuthManager::resolve(std::optional<std::string> rejected) {
  auto turn = co_await refresh_lock_.lock();

  auto read = [path = path_] { return read_store_sync(path); };
  auto document = co_await on_blocking_worker(read, "joining Grok credential-read task");
  TORVEL_CO_TRY(document);
  auto selected = select_entry(*document, options_.issuer);
  if (!selected) co_return base::fail(std::string(UNAVAILABLE));
  if (!rejected && is_fresh(selected->entry)) co_return to_credential(selected->entry);

  const auto process_turn = process_turn_for(lock_path_for(path_));
  auto waiting_turn = process_turn->lock();
  auto turn_in_process = co_await std::move(waiting_turn);
  auto take_lock = [path = path_, limit = options_.lock_wait_limit] { return acquire_lock(path, limit); };
  auto lock = co_await on_blocking_worker(std::move(take_lock), "joining Grok credential-lock task");
  TORVEL_CO_TRY(lock);

  // Whoever held the lock before us may have refreshed already.
  document = co_await on_blocking_worker(read, "joining Grok credential-read task");
  TORVEL_CO_TRY(document);
  selected = select_entry(*document, options_.issuer);
  if (!selected) co_return base::fail(std::string(UNAVAILABLE));
  if ((!rejected && is_fresh(selected->entry)) || (rejected && selected->entry.key != *rejected))
    co_return to_credential(selected->entry);

  auto current = lock_is_current(*lock, path_);
  TORVEL_CO_TRY(current);
  if (!*current) co_return base::fail("Grok credential lock was replaced; retry the request");

  auto refreshed = co_await refresh_locked(std::move(*selected), std::move(*document));
  co_return refreshed;
}

Task<Result<GrokCredential>> GrokAuthManager::refresh_locked(SelectedEntry selected, Json document) {
  AuthEntry& entry = selected.entry;
  if (!non_empty(entry.refresh_token) || !entry.oidc_issuer ||
      without_trailing_slashes(*entry.oidc_issuer) != without_trailing_slashes(options_.issuer))
    co_return base::fail(std::string(UNAVAILABLE));
  const std::string client_id =
      non_empty(entry.oidc_client_id) ? *entry.oidc_client_id : std::string(GROK_CLI_CLIENT_ID);

  const std::string issuer = without_trailing_slashes(options_.issuer);
  auto discovery = http_.send(net::Request::get(issuer + "/.well-known/openid-configuration"));
  auto discovered = co_await std::move(discovery);
  if (!discovered) co_return base::fail(discovered.error().context("discovering the xAI OAuth token endpoint"));
  if (auto status = discovered->error_for_status(); !status)
    co_return base::fail(status.error().context("xAI OAuth discovery failed"));
  auto reading = discovered->text();
  auto discovery_text = co_await std::move(reading);
  Result<OidcConfiguration> config =
      discovery_text ? parse_oidc_configuration(*discovery_text) : base::fail(std::move(discovery_text.error()));
  // The refresh token goes wherever the discovery document points; never in clear
  // when the issuer itself is reached over TLS.
  if (config && issuer.starts_with("https://") && !config->token_endpoint.starts_with("https://"))
    config = base::fail("token endpoint is not an https URL");
  if (!config) co_return base::fail(config.error().context("parsing xAI OAuth discovery response"));
  TORVEL_CO_TRY(check_secret_transport(config->token_endpoint,
                                       fmt::format("token_endpoint discovered from {}", XAI_OAUTH_ISSUER_ENV)));

  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "refresh_token"}, {"refresh_token", *entry.refresh_token}, {"client_id", client_id}};
  if (non_empty(entry.principal_type)) form.emplace_back("principal_type", *entry.principal_type);
  if (non_empty(entry.principal_id)) form.emplace_back("principal_id", *entry.principal_id);
  net::Request request = net::Request::post(config->token_endpoint);
  request.form(form);
  auto sending = http_.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return base::fail(response.error().context("refreshing xAI OAuth credentials"));
  const int status = response->status();
  if (status < 200 || status > 299) {
    auto body_reading = body_text_or_empty(*response);
    const std::string body = co_await std::move(body_reading);
    if (base::contains(body, "invalid_grant") || base::contains(body, "invalid_client"))
      co_return base::fail(std::string(UNAVAILABLE));
    const std::vector<std::string> secrets{*entry.refresh_token};
    co_return base::fail(fmt::format("xAI OAuth refresh failed (HTTP {}): {}", base::status_text(status),
                                     failure_body_for_message(body, secrets)));
  }
  auto body_reading = response->text();
  auto body = co_await std::move(body_reading);
  Result<RefreshResponse> parsed = body ? parse_refresh_response(*body) : base::fail(std::move(body.error()));
  if (!parsed) co_return base::fail(parsed.error().context("parsing xAI OAuth refresh response"));

  entry.key = std::move(parsed->access_token);
  if (non_empty(parsed->refresh_token)) entry.refresh_token = std::move(parsed->refresh_token);
  entry.expires_at =
      parsed->expires_in ? std::optional<UtcTime>(add_seconds_clamped(utc_now(), *parsed->expires_in)) : std::nullopt;
  auto serialized = auth_entry_to_json(entry);
  if (!serialized) co_return base::fail(serialized.error().context("serializing refreshed Grok OAuth credential"));
  document[selected.name] = std::move(*serialized);

  auto write = [path = path_, document = std::move(document)] { return write_store_sync(path, document); };
  auto written = co_await on_blocking_worker(std::move(write), "joining Grok credential-write task");
  TORVEL_CO_TRY(written);
  co_return to_credential(entry);
}

}  // namespace torvel::client::grok
