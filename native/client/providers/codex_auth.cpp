/*
 * Manages the Codex login file auth.json: it finds the file, reads it with a size cap and parses
 * it strictly, writes it back atomically, and refreshes stale tokens against an OAuth token
 * endpoint. The refresh path runs is_stale, a refresh_token grant, an optional token exchange for
 * an API key, and JWT account-id extraction, then write_auth_dot_json_at on the blocking pool.
 * Only after that write succeeds does it replace the caller's document. An exclusive flock on a
 * sibling "auth.json.lock" file is taken by polling on the blocking pool, and the waiting
 * coroutine can abandon the wait. RFC 3339 parsing and formatting carry last_refresh between text
 * and SysTime.
 */
#include "client/providers/codex_auth.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/diagnostics.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/json_member.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "client/core/retry.hpp"
#include "runtime/runtime.hpp"

namespace torvel::client::codex {

namespace fs = std::filesystem;
using base::Error;
using base::Json;

namespace {

// The scope list sent with every refresh_token grant.
constexpr std::string_view REFRESH_SCOPE = "openid profile email offline_access api.connectors.read api.connectors.invoke";

// The message reads "<where>: invalid type: <description>, expected <expected>".
Error invalid_type(std::string_view where, const Json& v, std::string_view expected) {
  return Error::message(fmt::format("{}: invalid type: {}, expected {}", where, base::describe(v), expected));
}

// Absent and null are both "none".
base::Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  const Json* v = base::member(object, key);
  if (!v) return std::nullopt;
  // The error is prefixed with the key, for example "auth_mode: invalid type: ..., expected a
  // string".
  if (!v->is_string()) return base::fail(invalid_type(key, *v, "a string"));
  return v->get<std::string>();
}

// `where` is prepended to the key with no separator, so "tokens." and "id_token" give
// "tokens.id_token: invalid type: ...".
base::Result<std::string> required_string(const Json& object, std::string_view key, std::string_view where) {
  const Json* v = base::find_member(object, key);
  if (!v) return base::fail(fmt::format("{}missing field `{}`", where, key));
  if (!v->is_string()) return base::fail(invalid_type(fmt::format("{}{}", where, key), *v, "a string"));
  return v->get<std::string>();
}

base::Result<Json> parse_object(std::string_view text, std::string_view what) {
  auto doc = base::parse_json(text);
  TORVEL_TRY(doc);
  if (!doc->is_object()) return base::fail(fmt::format("invalid type: {}, expected {}", base::describe(*doc), what));
  return std::move(*doc);
}

// The empty string counts as not all digits.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Callers pass only substrings that all_digits has already accepted, at most four digits long, so
// the result stays far inside int range.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Base64 with the URL-safe alphabet; with `padded`, "=" may fill the last quantum.
std::optional<std::string> base64url_decode(std::string_view in, bool padded) {
  if (padded) {
    // Padded text must come in whole 4-character quanta, and at most two trailing '=' are
    // stripped.
    if (in.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    in.remove_suffix(pad);
  }
  // One leftover character holds only 6 bits, too few for a byte, so that length is never valid.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // High bits shifted out of acc belong to bytes already emitted; only the low `bits` bits are
    // still pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, or the text is not a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// At most `limit` bytes, never ending inside a UTF-8 sequence.
std::string cut_at_char_boundary(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

std::string trim_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

base::Result<void> sync_directory(const fs::path& dir) {
  // An empty parent path means the current directory.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::io_error("open directory", errno));
  const int rc = ::fsync(fd);
  // errno is saved before close, because close could overwrite it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return base::fail(base::io_error("sync directory", err));
  return {};
}

}  // namespace

base::Result<fs::path> auth_json_path() {
  // CODEX_HOME is used as given, even when blank; otherwise the file is ~/.codex/auth.json.
  if (auto home = base::env_var("CODEX_HOME")) return fs::path(*home) / "auth.json";
  if (auto home = base::home_dir()) return *home / ".codex" / "auth.json";
  return base::fail("could not resolve home directory");
}

fs::path auth_lock_path(const fs::path& auth_path) { return auth_path.parent_path() / "auth.json.lock"; }

std::string token_endpoint_from_env() {
  std::string origin(DEFAULT_OPENAI_AUTH_URL);
  // The override is trimmed of Unicode whitespace before its trailing slashes are removed.
  if (auto custom = base::env_var_non_blank(OPENAI_AUTH_URL_ENV))
    origin = std::string(base::trim_unicode_whitespace(*custom));
  return trim_slashes(std::move(origin)) + "/oauth/token";
}

// The shortest accepted text is 20 characters: 19 for the date and time plus a one-character "Z".
std::optional<SysTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (s.size() < 20) return std::nullopt;
  if (!all_digits(s.substr(0, 4)) || s[4] != '-' || !all_digits(s.substr(5, 2)) || s[7] != '-' ||
      !all_digits(s.substr(8, 2)) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !all_digits(s.substr(11, 2)) ||
      s[13] != ':' || !all_digits(s.substr(14, 2)) || s[16] != ':' || !all_digits(s.substr(17, 2)))
    return std::nullopt;
  const year_month_day date{year{to_int(s.substr(0, 4))}, month{static_cast<unsigned>(to_int(s.substr(5, 2)))},
                            day{static_cast<unsigned>(to_int(s.substr(8, 2)))}};
  const int hh = to_int(s.substr(11, 2)), mm = to_int(s.substr(14, 2)), ss = to_int(s.substr(17, 2));
  // date.ok() rejects days such as February 30. A seconds value of 60 is accepted, and the
  // arithmetic below rolls it into the next minute.
  if (!date.ok() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Each fractional digit adds one tenth of the previous digit's weight, so ".5" gives
    // 500,000,000 ns. After nine digits the scale reaches 0, and further digits add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A zone designator is required; a time with no zone is rejected.
  if (pos >= s.size()) return std::nullopt;
  seconds offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const std::string_view off = s.substr(pos + 1);
    // The offset must be exactly "HH:MM" and run to the end of the text.
    if (off.size() != 5 || !all_digits(off.substr(0, 2)) || off[2] != ':' || !all_digits(off.substr(3, 2)))
      return std::nullopt;
    const int oh = to_int(off.substr(0, 2)), om = to_int(off.substr(3, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    pos = s.size();
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const auto local = sys_days{date} + hours{hh} + minutes{mm} + seconds{ss} + nanoseconds{nanos};
  // Subtracting the offset gives UTC: 12:00 at "+02:00" becomes 10:00.
  return SysTime{local - offset};
}

std::string format_rfc3339_utc(SysTime t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  // frac counts the ticks below one second. It is printed with 3, 6 or 9 digits, whichever is
  // shortest and exact, so 500,000,000 gives ".500" and 1,500 gives ".000001500".
  const auto frac = (t - floor<seconds>(t)).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      out += fmt::format(".{:06}", frac / 1'000);
    else
      out += fmt::format(".{:09}", frac);
  }
  out += 'Z';
  return out;
}

base::Result<AuthDotJson> parse_auth_dot_json(std::string_view text) {
  auto doc = parse_object(text, "struct AuthDotJson");
  TORVEL_TRY(doc);
  AuthDotJson out;
  auto mode = optional_string(*doc, "auth_mode");
  TORVEL_TRY(mode);
  out.auth_mode = std::move(*mode);
  auto key = optional_string(*doc, "OPENAI_API_KEY");
  TORVEL_TRY(key);
  out.openai_api_key = std::move(*key);

  // Absent and null "tokens" both leave tokens empty. When tokens is an object, all four strings
  // are required.
  if (auto it = doc->find("tokens"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return base::fail(invalid_type("tokens", *it, "struct TokenData"));
    TokenData t;
    std::string* fields[] = {&t.id_token, &t.access_token, &t.refresh_token, &t.account_id};
    constexpr std::string_view names[] = {"id_token", "access_token", "refresh_token", "account_id"};
    for (std::size_t i = 0; i < 4; ++i) {
      auto v = required_string(*it, names[i], "tokens.");
      TORVEL_TRY(v);
      *fields[i] = std::move(*v);
    }
    out.tokens = std::move(t);
  }

  auto when = optional_string(*doc, "last_refresh");
  TORVEL_TRY(when);
  if (*when) {
    auto parsed = parse_rfc3339(**when);
    // The error does not quote the bad value.
    if (!parsed) return base::fail("last_refresh: not an RFC 3339 timestamp");
    out.last_refresh = *parsed;
  }
  return out;
}

base::Result<std::string> to_json_text(const AuthDotJson& d) {
  nlohmann::ordered_json doc;
  // auth_mode is always written, as null when absent; the other members are written only when
  // present. ordered_json keeps them in this order.
  doc["auth_mode"] = d.auth_mode ? nlohmann::ordered_json(*d.auth_mode) : nlohmann::ordered_json(nullptr);
  if (d.openai_api_key) doc["OPENAI_API_KEY"] = *d.openai_api_key;
  if (d.tokens) {
    nlohmann::ordered_json t;
    t["id_token"] = d.tokens->id_token;
    t["access_token"] = d.tokens->access_token;
    t["refresh_token"] = d.tokens->refresh_token;
    t["account_id"] = d.tokens->account_id;
    doc["tokens"] = std::move(t);
  }
  if (d.last_refresh) doc["last_refresh"] = format_rfc3339_utc(*d.last_refresh);
  try {
    // The text is indented by 2 spaces.
    return doc.dump(2);
  } catch (const nlohmann::ordered_json::exception&) {
    // Only text that is not UTF-8 gets here; its content stays out of the message.
    return base::fail("a member is not valid UTF-8");
  }
}

base::Result<std::optional<AuthDotJson>> read_auth_dot_json_at(const fs::path& path) {
  struct stat st {};
  // Any stat failure means no login file, not an error.
  if (::stat(path.c_str(), &st) != 0) return std::optional<AuthDotJson>();
  const std::string reading = fmt::format("reading {}", path.string());
  if (!S_ISREG(st.st_mode)) return base::fail(Error::message("not a regular file").context(reading));
  const auto too_large = [&] {
    return Error::message(fmt::format("file is larger than {} bytes", AUTH_FILE_LIMIT)).context(reading);
  };
  // The size is checked before reading to avoid loading a huge file, and again after reading
  // because the file may have grown in between.
  if (static_cast<std::uint64_t>(st.st_size) > AUTH_FILE_LIMIT) return base::fail(too_large());
  auto text = base::read_file(path);
  if (!text) return base::fail(text.error().context(reading));
  if (text->size() > AUTH_FILE_LIMIT) return base::fail(too_large());
  auto parsed = parse_auth_dot_json(*text);
  if (!parsed) return base::fail(parsed.error().context(fmt::format("parsing {}", path.string())));
  return std::optional<AuthDotJson>(std::move(*parsed));
}

base::Result<void> write_auth_dot_json_at(const fs::path& path, const AuthDotJson& document) {
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::fail(base::io_error("create directories", ec.value()).context(fmt::format("creating {}", dir.string())));
  }
  fs::path tmp = path;
  // "auth.json" becomes "auth.tmp.<uuid>" in the same directory, so the rename stays within one
  // file system.
  tmp.replace_extension("tmp." + base::new_uuid_v4());
  const std::string tmp_text = tmp.string();

  // Serializing before the file is created means a serialization failure leaves nothing on disk.
  auto bytes = to_json_text(document);
  if (!bytes) return base::fail(bytes.error().context("serializing AuthDotJson"));

  // Private from the first byte and never through a symbolic link; the
  // name is fresh, so an existing file there is someone else's.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::io_error("create", errno).context(fmt::format("writing {}", tmp_text)));
  auto written = base::write_all(fd, *bytes);
  // The data must be on disk before the rename makes it the login.
  if (written && ::fsync(fd) != 0) written = base::fail(base::io_error("sync", errno));
  ::close(fd);
  // On any write or sync failure the temporary file is removed and auth.json is left untouched.
  if (!written) {
    ::unlink(tmp.c_str());
    return base::fail(written.error().context(fmt::format("writing {}", tmp_text)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::fail(
        base::io_error("rename", err).context(fmt::format("renaming {} -> {}", tmp_text, path.string())));
  }
  // The rename itself must survive a crash too.
  if (auto synced = sync_directory(dir); !synced)
    return base::fail(synced.error().context(fmt::format("syncing {}", dir.string())));
  return {};
}

bool is_stale(const AuthDotJson& d, SysTime now) {
  // A document without last_refresh is never stale. At exactly STALE_AFTER_SECS since the last
  // refresh it already counts as stale.
  if (!d.last_refresh) return false;
  return now - *d.last_refresh >= std::chrono::seconds(STALE_AFTER_SECS);
}

bool is_stale(const AuthDotJson& d) {
  return is_stale(d, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

base::Result<std::string> extract_chatgpt_account_id(std::string_view token) {
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return base::fail("access_token is not a JWT");
  std::string_view payload = token.substr(dot + 1);
  // The payload is the text between the first and second dots; with no second dot, it runs to the
  // end.
  payload = payload.substr(0, payload.find('.'));
  auto bytes = base64url_decode(payload, false);
  // The unpadded form is tried first, then the padded one, so either encoding is accepted.
  if (!bytes) bytes = base64url_decode(payload, true);
  if (!bytes) return base::fail(Error::message("invalid base64").context("base64-decoding JWT payload"));
  auto doc = base::parse_json(*bytes);
  if (!doc) return base::fail(doc.error().context("parsing JWT payload as JSON"));
  const auto missing = fmt::format("JWT missing {}.chatgpt_account_id claim", OPENAI_AUTH_CLAIM);
  if (!doc->is_object()) return base::fail(missing);
  // The account id must sit under the OPENAI_AUTH_CLAIM object. A missing claim, a claim that is
  // not an object and an id that is not a string all give the same error.
  auto claim = doc->find(std::string(OPENAI_AUTH_CLAIM));
  if (claim == doc->end() || !claim->is_object()) return base::fail(missing);
  auto id = claim->find("chatgpt_account_id");
  if (id == claim->end() || !id->is_string()) return base::fail(missing);
  return id->get<std::string>();
}

std::string urlencode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Only the unreserved characters pass through unchanged. A space becomes "%20", never "+", and
    // '/' becomes "%2F".
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

runtime::Task<base::Result<std::string>> read_response_bytes_bounded(net::Response& response) {
  std::string body;
  while (true) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return base::fail(chunk.error().context("reading auth response"));
    // An empty chunk optional marks the end of the body.
    if (!*chunk) break;
    // The check comes before appending, so the body never grows beyond AUTH_RESPONSE_LIMIT.
    if (body.size() + (*chunk)->size() > AUTH_RESPONSE_LIMIT)
      co_return base::fail(fmt::format("auth response exceeded {} bytes", AUTH_RESPONSE_LIMIT));
    body += **chunk;
  }
  co_return body;
}

runtime::Task<base::Result<std::string>> read_response_text_bounded(net::Response& response) {
  auto bytes = co_await read_response_bytes_bounded(response);
  TORVEL_CO_TRY(bytes);
  if (!base::is_valid_utf8(*bytes)) co_return base::fail("auth response was not UTF-8");
  co_return std::move(*bytes);
}

namespace {

struct OidcTokenResponse {
  std::string access_token;
  std::optional<std::string> id_token;
  std::optional<std::string> refresh_token;
};

// Only access_token is required; id_token and refresh_token may be absent or null.
base::Result<OidcTokenResponse> parse_oidc_token_response(std::string_view text) {
  auto doc = parse_object(text, "struct OidcTokenResponse");
  TORVEL_TRY(doc);
  OidcTokenResponse out;
  auto access = required_string(*doc, "access_token", "");
  TORVEL_TRY(access);
  out.access_token = std::move(*access);
  auto id = optional_string(*doc, "id_token");
  TORVEL_TRY(id);
  out.id_token = std::move(*id);
  auto refresh = optional_string(*doc, "refresh_token");
  TORVEL_TRY(refresh);
  out.refresh_token = std::move(*refresh);
  return out;
}

base::Result<std::string> parse_exchange_response(std::string_view text) {
  auto doc = parse_object(text, "struct ExchangeResponse");
  TORVEL_TRY(doc);
  return required_string(*doc, "access_token", "");
}

// A rejected answer's body for the error text: bounded, cut, never fatal,
// and never showing the tokens the request carried.
runtime::Task<std::string> error_body(net::Response& response, std::vector<std::string> secrets) {
  auto text = co_await read_response_text_bounded(response);
  // If the body cannot be read, an empty string is shown instead of failing, so the HTTP status
  // error still gets through.
  const std::string shown = failure_body_for_message(text ? *text : std::string(), secrets);
  co_return cut_at_char_boundary(shown, ERROR_BODY_LIMIT);
}

// Trades the fresh id_token for an API key at the same token URL. A rejected answer's body is
// shown with the id_token hidden.
runtime::Task<base::Result<std::string>> exchange_for_api_key(const net::HttpClient& http, const std::string& url,
                                                              const std::string& id_token) {
  auto request = net::Request::post(url);
  request.form({{"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                {"client_id", std::string(CODEX_OAUTH_CLIENT_ID)},
                {"requested_token", "openai-api-key"},
                {"subject_token", id_token},
                {"subject_token_type", "urn:ietf:params:oauth:token-type:id_token"}});
  auto response = co_await http.send(std::move(request));
  if (!response) co_return base::fail(response.error().context("token-exchange POST failed"));
  const int status = response->status();
  if (status < 200 || status > 299) {
    std::vector<std::string> secrets{id_token};
    std::string body = co_await error_body(*response, std::move(secrets));
    co_return base::fail(fmt::format("token-exchange failed (HTTP {}): {}", base::status_text(status), body));
  }
  auto bytes = co_await read_response_bytes_bounded(*response);
  TORVEL_CO_TRY(bytes);
  auto key = parse_exchange_response(*bytes);
  if (!key) co_return base::fail(key.error().context("parsing token-exchange response"));
  co_return std::move(*key);
}

}  // namespace

runtime::Task<base::Result<bool>> refresh_if_stale_at(fs::path path, AuthDotJson& document, std::string token_url) {
  // A login that is not stale returns false without touching the network or the file.
  if (!is_stale(document)) co_return false;
  if (!document.tokens) co_return base::fail("auth.json has no tokens to refresh");

  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(60);
  // Redirects are not followed, so the refresh token is posted only to token_url.
  options.redirect = net::RedirectPolicy::None;
  auto http = net::HttpClient::build(std::move(options));
  if (!http) co_return base::fail(http.error().context("building HTTP client for token refresh failed"));

  auto grant = net::Request::post(token_url);
  grant.form({{"grant_type", "refresh_token"},
              {"client_id", std::string(CODEX_OAUTH_CLIENT_ID)},
              {"refresh_token", document.tokens->refresh_token},
              {"scope", std::string(REFRESH_SCOPE)}});
  auto response = co_await http->send(std::move(grant));
  if (!response) co_return base::fail(response.error().context("token endpoint POST failed"));
  const int status = response->status();
  if (status < 200 || status > 299) {
    std::vector<std::string> secrets{document.tokens->refresh_token};
    std::string body = co_await error_body(*response, std::move(secrets));
    co_return base::fail(fmt::format("token endpoint returned HTTP {}: {}", base::status_text(status), body));
  }
  auto bytes = co_await read_response_bytes_bounded(*response);
  TORVEL_CO_TRY(bytes);
  auto answer = parse_oidc_token_response(*bytes);
  if (!answer) co_return base::fail(answer.error().context("parsing token endpoint response"));
  if (!answer->id_token) co_return base::fail("refresh response missing id_token");
  // A server that sends no new refresh token keeps the old one in use.
  std::string refresh_token = answer->refresh_token ? *answer->refresh_token : document.tokens->refresh_token;

  std::optional<std::string> api_key = document.openai_api_key;
  auto exchanged = co_await exchange_for_api_key(*http, token_url, *answer->id_token);
  // A failed exchange is only logged, and the previous API key, if any, is carried into the new
  // document.
  if (exchanged)
    api_key = std::move(*exchanged);
  else
    base::debug(fmt::format("token-exchange skipped during refresh: {}", exchanged.error().full_text()));

  // The account id comes from the new access token; if it cannot be extracted, the refresh fails
  // before anything is written.
  auto account = extract_chatgpt_account_id(answer->access_token);
  TORVEL_CO_TRY(account);

  AuthDotJson updated;
  updated.auth_mode = "chatgpt";
  updated.openai_api_key = std::move(api_key);
  updated.tokens = TokenData{*answer->id_token, answer->access_token, std::move(refresh_token), std::move(*account)};
  updated.last_refresh = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());

  // The lambda holds its own copies of the path and the document, so the blocking job does not
  // point into this coroutine's frame.
  auto write = [path, updated] { return write_auth_dot_json_at(path, updated); };
  auto written = co_await runtime::run_blocking(std::move(write));
  TORVEL_CO_TRY(written);
  // Only a login that is on disk replaces the caller's copy.
  document = std::move(updated);
  co_return true;
}

AuthFileLock& AuthFileLock::operator=(AuthFileLock&& o) noexcept {
  if (this != &o) {
    // Closing the descriptor this object held releases its lock before it takes over o's
    // descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

AuthFileLock::~AuthFileLock() {
  // Closing the only descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

base::Result<AuthFileLock> acquire_auth_lock_sync(const fs::path& auth_path, std::chrono::steady_clock::duration limit,
                                                  const std::atomic<bool>* abandoned) {
  const fs::path lock_path = auth_lock_path(auth_path);
  const auto start = std::chrono::steady_clock::now();
  int last_error = 0;
  while (true) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      return base::fail(base::io_error("open", errno).context(fmt::format("opening Codex auth lock at {}", lock_path.string())));
    // The handle owns the new descriptor, so every attempt that does not return it closes it, and
    // with it any lock it got.
    AuthFileLock handle(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Someone may have removed and re-created the lock file while we
      // waited; a lock on the old one would protect nothing.
      struct stat held {}, current {};
      if (::fstat(fd, &held) == 0 && ::stat(lock_path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
          held.st_ino == current.st_ino)
        return handle;
      // A lock on a replaced file is recorded as ESTALE, and the loop opens the path afresh.
      last_error = ESTALE;
    } else {
      last_error = errno;
    }
    // The limit is checked only after an attempt, so a zero limit still tries once.
    if (std::chrono::steady_clock::now() - start >= limit)
      return base::fail(base::io_error("flock", last_error).context("timed out waiting for Codex auth lock"));
    if (abandoned && abandoned->load()) return base::fail("gave up waiting for Codex auth lock");
    std::this_thread::sleep_for(AUTH_LOCK_POLL_INTERVAL);
  }
}

runtime::Task<base::Result<AuthFileLock>> lock_auth_file(fs::path auth_path, std::chrono::steady_clock::duration limit) {
  // The flag is shared with the blocking job, so it stays valid even after this coroutine has
  // gone.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // Set however this coroutine ends, so a wait nobody awaits any more stops.
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Abandon() { flag->store(true); }
  } on_exit{abandoned};
  auto job = [path = std::move(auth_path), limit, abandoned] {
    return acquire_auth_lock_sync(path, limit, abandoned.get());
  };
  auto locked = co_await runtime::run_blocking(std::move(job));
  co_return locked;
}

}  // namespace torvel::client::codex
