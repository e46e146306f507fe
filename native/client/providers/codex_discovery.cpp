/*
 * Works out which client version to present when asking for the Codex model listing, then fetches,
 * parses and filters that listing. resolve_codex_client_version first checks a process-wide cache
 * guarded by a mutex. On a miss it fetches the models manifest within MANIFEST_TIMEOUT, picks the
 * highest minimal_client_version among visible entries and caches it; on any failure it falls back
 * to FALLBACK_CLIENT_VERSION with a notice. fetch_models_listing sends that version as a query
 * parameter with the bearer token and account id, and parse_models_listing keeps only
 * "list"-visible models. Both parsers use the Members reader, which keeps the first bad member as
 * the error, named by its path.
 */
#include "client/providers/codex_discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "base/diagnostics.hpp"
#include "base/json.hpp"
#include "base/json_member.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "client/core/retry.hpp"
#include "client/providers/codex_auth.hpp"
#include "runtime/race.hpp"

namespace torvel::client::codex {

using base::Error;
using base::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Stored with a steady-clock time point, so wall-clock changes do not alter an entry's age.
struct CodexCompatClientVersionCacheEntry {
  std::string client_version;
  Clock::time_point stored_at;
};

// Serialises every read, store and reset of cache_entry.
std::mutex cache_mutex;
std::optional<CodexCompatClientVersionCacheEntry> cache_entry;  // guarded by cache_mutex

// A small strict reader over a parsed document: the first wrong member
// becomes the error, named by its path.
struct Members {
  // A reference: a Members must not outlive the parsed document it reads.
  const Json& object;
  // Prefix put in front of each key in messages; with "models[3]." a missing slug reads
  // "models[3].missing field `slug`".
  std::string where;
  // Set once; later faults are dropped, so callers may read every field and check this a single
  // time.
  std::optional<Error> error = std::nullopt;

  // A member that is present but null counts as absent, so "visibility": null behaves like no
  // visibility.
  const Json* find(std::string_view key) {
    auto it = object.find(std::string(key));
    return it == object.end() || it->is_null() ? nullptr : &*it;
  }
  // Does nothing once an error is set, so the reported error is always the earliest one found.
  void wrong(std::string_view key, const Json& v, std::string_view expected) {
    if (!error)
      error = Error::message(fmt::format("{}{}: invalid type: {}, expected {}", where, key, base::describe(v), expected));
  }
  std::optional<std::string> opt_string(std::string_view key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    // The comma operator records the error and still yields nullopt, so the caller goes on with a
    // missing value.
    if (!v->is_string()) return wrong(key, *v, "a string"), std::nullopt;
    return v->get<std::string>();
  }
  // Absent or null gives a "missing field" error. An empty string is returned either way, so
  // construction can go on before error is checked.
  std::string req_string(std::string_view key) {
    const Json* v = find(key);
    if (!v) {
      if (!error) error = Error::message(fmt::format("{}missing field `{}`", where, key));
      return {};
    }
    if (!v->is_string()) return wrong(key, *v, "a string"), std::string();
    return v->get<std::string>();
  }
  // Absent or null gives ""; a value of the wrong type still records an error.
  std::string string_or_empty(std::string_view key) { return opt_string(key).value_or(""); }
  // Absent gives nullptr with no error, but a non-array also gives nullptr after recording one, so
  // callers must check error to tell the two apart.
  const Json* array(std::string_view key) {
    const Json* v = find(key);
    if (v && !v->is_array()) return wrong(key, *v, "a sequence"), nullptr;
    return v;
  }
  // A JSON object element of an array, or an error.
  bool is_object(std::string_view key, const Json& v) {
    if (v.is_object()) return true;
    // The key here is a path such as "models[2]" or "supported_reasoning_levels[]", which follows
    // the reader's own where prefix.
    wrong(key, v, "a map");
    return false;
  }
};

// priority and visibility serve only to filter and sort; just metadata is returned. A missing
// priority sorts as 0.
struct ListedModel {
  std::int32_t priority = 0;
  std::optional<std::string> visibility;
  ModelMetadata metadata;
};

// Returns every entry whatever its visibility; filtering happens in parse_models_listing. A
// missing or null "models" gives an empty list, not an error.
base::Result<std::vector<ListedModel>> read_listing(const Json& doc) {
  if (!doc.is_object()) return base::fail(fmt::format("invalid type: {}, expected struct ChatGptModelsResponse", base::describe(doc)));
  Members top{doc, ""};
  std::vector<ListedModel> out;
  const Json* models = top.array("models");
  if (top.error) return base::fail(std::move(*top.error));
  if (!models) return out;
  for (std::size_t i = 0; i < models->size(); ++i) {
    const Json& entry = (*models)[i];
    const std::string where = fmt::format("models[{}]", i);
    // One non-object entry fails the whole listing.
    if (!top.is_object(where, entry)) return base::fail(std::move(*top.error));
    Members m{entry, where + "."};
    ListedModel model;
    // A missing slug is recorded, but reading goes on; the error is reported at the check after
    // all fields.
    model.metadata.id = m.req_string("slug");
    if (const Json* p = m.find("priority")) {
      // Only integer JSON numbers within int32 pass: 2.5 or 2147483648 both give "expected i32".
      if (!p->is_number_integer() || p->get<std::int64_t>() < INT32_MIN || p->get<std::int64_t>() > INT32_MAX)
        m.wrong("priority", *p, "i32");
      else
        model.priority = static_cast<std::int32_t>(p->get<std::int64_t>());
    }
    if (const Json* levels = m.array("supported_reasoning_levels"))
      for (const Json& level : *levels) {
        // A non-object level records its error on m and stops the loop; the error comes out at the
        // model's final check.
        if (!m.is_object("supported_reasoning_levels[]", level)) break;
        Members l{level, where + ".supported_reasoning_levels[]."};
        ReasoningLevelPreset preset{l.req_string("effort"), l.string_or_empty("description")};
        // A bad member inside a level fails at once, before the model's later fields are read.
        if (l.error) return base::fail(std::move(*l.error));
        model.metadata.reasoning_levels.push_back(std::move(preset));
      }
    if (const Json* tiers = m.array("service_tiers"))
      for (const Json& tier : *tiers) {
        // Same handling as the reasoning levels: a non-object tier stops the loop and leaves the
        // error on m.
        if (!m.is_object("service_tiers[]", tier)) break;
        Members t{tier, where + ".service_tiers[]."};
        ModelServiceTier st{t.req_string("id"), t.string_or_empty("name"), t.string_or_empty("description")};
        if (t.error) return base::fail(std::move(*t.error));
        model.metadata.service_tiers.push_back(std::move(st));
      }
    model.visibility = m.opt_string("visibility");
    model.metadata.default_reasoning_effort = m.opt_string("default_reasoning_level");
    // Reports the first fault of this entry, whether it came from slug, priority, the arrays,
    // visibility or the default effort.
    if (m.error) return base::fail(std::move(*m.error));
    out.push_back(std::move(model));
  }
  return out;
}

// The excerpt shown for a body in failure messages.
std::string excerpt_of(std::string_view body) { return body_excerpt(body, EXCERPT_LIMIT); }

// Tab and visible ASCII only; anything else counts as no header.
std::optional<std::string> printable_content_type(const net::Response& response) {
  // Checked before the body is read. A value with any byte outside tab and 0x20–0x7E is dropped,
  // so it shows as "(none)" and skips the JSON content check.
  auto value = response.headers().get("Content-Type");
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return std::string(*value);
}

// Ids quoted as JSON strings, e.g. ["a", "b"], for the log line only.
std::string debug_list(const std::vector<ModelMetadata>& models) {
  std::string out = "[";
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (i) out += ", ";
    out += base::quote_json_string(models[i].id);
  }
  out += "]";
  return out;
}

// nullopt inside a success means the manifest had no usable version; transport, HTTP status and
// parse problems are errors. No credentials are sent.
runtime::Task<base::Result<std::optional<std::string>>> fetch_manifest_version(net::HttpClient http, std::string url) {
  // Captures url by reference; it lives in the coroutine frame for the whole await.
  RequestBuilder build = [&url] {
    net::Request r = net::Request::get(url);
    r.header("Accept", "application/json");
    return r;
  };
  // No idle timeout and no cancel token; the caller's timeout_after bounds the whole fetch.
  auto sending = send_with_retries(http, "GET Codex models manifest", std::move(build), std::nullopt, nullptr);
  auto sent = co_await std::move(sending);
  TORVEL_CO_TRY(sent);
  const int status = sent->status();
  auto reading = sent->bytes();
  // The body is read even on a bad status, so the error can quote an excerpt.
  auto body = co_await std::move(reading);
  if (!body) co_return base::fail(body.error().context("reading Codex models manifest response body"));
  if (status < 200 || status > 299)
    co_return base::fail(
        fmt::format("Codex models manifest returned HTTP {}: {}", base::status_text(status), excerpt_of(*body)));
  auto entries = parse_models_manifest(*body);
  if (!entries)
    co_return base::fail(
        entries.error().context(fmt::format("parsing Codex models manifest JSON (excerpt: {})", excerpt_of(*body))));
  co_return latest_visible_minimal_client_version(*entries);
}

}  // namespace

// Cuts at limit bytes before repairing UTF-8, so a character split by the cut is repaired too;
// only '\n' is replaced. A 300-byte body with limit 256 gives the first 256 bytes plus "...
// (truncated, 300 total bytes)".
std::string body_excerpt(std::string_view bytes, std::size_t limit) {
  std::string text = base::to_valid_utf8(bytes.substr(0, std::min(bytes.size(), limit)));
  std::replace(text.begin(), text.end(), '\n', ' ');
  if (bytes.size() > limit) return fmt::format("{}... (truncated, {} total bytes)", text, bytes.size());
  return text;
}

// "0.144.0-alpha.2" splits into "0", "144", "0-alpha" and gives (0, 144, 0); "1.2" gives nullopt
// for lacking a third piece, and "1.2.x" gives nullopt because the patch has no leading digit.
std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  const std::string_view trimmed = [&] {
    std::string_view s = text;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
  }();
  // An optional single '+', then the whole piece must be decimal digits that fit in uint64; "",
  // "-1" and an overflowing number fail.
  auto number = [](std::string_view piece) -> std::optional<std::uint64_t> {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return v;
  };
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Stops after three pieces, so whatever follows the third piece's dot is ignored.
  while (pieces.size() < 3) {
    const std::size_t dot = trimmed.find('.', start);
    pieces.push_back(trimmed.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() < 3) return std::nullopt;
  auto major = number(pieces[0]);
  auto minor = number(pieces[1]);
  std::string_view third = pieces[2];
  // The patch keeps only its leading digits, so a suffix such as "3-beta" is allowed; a '+' there
  // leaves no digits and fails.
  std::size_t digits = 0;
  while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
  auto patch = number(third.substr(0, digits));
  if (!major || !minor || digits == 0 || !patch) return std::nullopt;
  return VersionTriple{*major, *minor, *patch};
}

// Two passes: first only entries whose visibility is exactly "list"; if none of them has a
// parseable version, any entry not marked "hide" or "none", including those with no visibility.
// Tuples compare element by element, so 0.144.0 beats 0.99.9.
std::optional<std::string> latest_visible_minimal_client_version(const std::vector<CodexManifestModelEntry>& entries) {
  auto best_of = [&](auto visible) {
    std::optional<VersionTriple> best;
    for (const auto& e : entries) {
      // Entries with no version or one that does not parse are skipped and never make a pass fail.
      if (!visible(e.visibility) || !e.minimal_client_version) continue;
      if (auto v = parse_version_triple(*e.minimal_client_version); v && (!best || *v > *best)) best = v;
    }
    return best;
  };
  auto best = best_of([](const std::optional<std::string>& v) { return v == "list"; });
  if (!best) best = best_of([](const std::optional<std::string>& v) { return !v || (*v != "hide" && *v != "none"); });
  if (!best) return std::nullopt;
  // Rebuilt from the numbers, so "+0.144.0-rc" is returned as "0.144.0".
  return fmt::format("{}.{}.{}", std::get<0>(*best), std::get<1>(*best), std::get<2>(*best));
}

// Reads only visibility and minimal_client_version per entry; other members are ignored, nulls
// count as absent, and a wrong type fails the parse.
base::Result<std::vector<CodexManifestModelEntry>> parse_models_manifest(std::string_view text) {
  auto doc = base::parse_json(text);
  TORVEL_TRY(doc);
  if (!doc->is_object())
    return base::fail(fmt::format("invalid type: {}, expected struct CodexModelsManifest", base::describe(*doc)));
  Members top{*doc, ""};
  std::vector<CodexManifestModelEntry> out;
  const Json* models = top.array("models");
  if (top.error) return base::fail(std::move(*top.error));
  // A missing "models" yields no entries, which makes version resolution fall back.
  if (!models) return out;
  for (std::size_t i = 0; i < models->size(); ++i) {
    const std::string where = fmt::format("models[{}]", i);
    if (!top.is_object(where, (*models)[i])) return base::fail(std::move(*top.error));
    Members m{(*models)[i], where + "."};
    CodexManifestModelEntry e{m.opt_string("visibility"), m.opt_string("minimal_client_version")};
    if (m.error) return base::fail(std::move(*m.error));
    out.push_back(std::move(e));
  }
  return out;
}

// Priorities A(list, 1), B(hide, 5), C(list, 3), D(list, 1) give C, A, D: B is dropped, and the
// stable sort keeps A before D.
base::Result<std::vector<ModelMetadata>> parse_models_listing(std::string_view text) {
  auto doc = base::parse_json(text);
  TORVEL_TRY(doc);
  auto listed = read_listing(*doc);
  TORVEL_TRY(listed);
  // A missing visibility is not equal to "list", so such models are dropped too.
  std::erase_if(*listed, [](const ListedModel& m) { return m.visibility != "list"; });
  std::stable_sort(listed->begin(), listed->end(),
                   [](const ListedModel& a, const ListedModel& b) { return a.priority > b.priority; });
  std::vector<ModelMetadata> out;
  out.reserve(listed->size());
  for (auto& m : *listed) out.push_back(std::move(m.metadata));
  return out;
}

// Age is cut to whole seconds, and an entry is stale once it reaches the TTL. A stale entry stays
// stored until the next store replaces it. A hit carries no notice.
std::optional<ClientVersionChoice> cached_codex_compat_client_version(Clock::time_point now) {
  std::lock_guard lock(cache_mutex);
  if (!cache_entry) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - cache_entry->stored_at);
  if (age >= CLIENT_VERSION_CACHE_TTL) return std::nullopt;
  return ClientVersionChoice{cache_entry->client_version, std::nullopt};
}

// The last store wins; nothing compares it with the entry it replaces.
void store_codex_compat_client_version(std::string version, Clock::time_point stored_at) {
  std::lock_guard lock(cache_mutex);
  cache_entry = CodexCompatClientVersionCacheEntry{std::move(version), stored_at};
}

// The notice reads "<reason>; using fallback client_version <FALLBACK_CLIENT_VERSION>." and is
// both logged and returned so the caller can show it.
ClientVersionChoice fallback_codex_compat_client_version(std::string_view reason) {
  std::string notice = fmt::format("{}; using fallback client_version {}.", reason, FALLBACK_CLIENT_VERSION);
  base::warning(notice);
  return ClientVersionChoice{std::string(FALLBACK_CLIENT_VERSION), std::move(notice)};
}

// Never fails. A fallback is not cached, so the next call tries the manifest again, and concurrent
// misses may each fetch.
runtime::Task<ClientVersionChoice> resolve_codex_client_version(const net::HttpClient& http,
                                                                const std::string& manifest_url) {
  if (auto cached = cached_codex_compat_client_version()) {
    base::debug("using cached Codex models manifest client_version for ChatGPT model discovery",
                {{"client_version", cached->version}});
    co_return std::move(*cached);
  }
  // Three layers: empty on timeout, then the fetch Result, then the optional version, hence the
  // triple dereference below.
  auto fetching = runtime::timeout_after(MANIFEST_TIMEOUT, fetch_manifest_version(http, manifest_url));
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    base::warning("timed out fetching Codex models manifest; using fallback client_version",
                  {{"timeout_secs", std::to_string(MANIFEST_TIMEOUT.count())},
                   {"fallback", std::string(FALLBACK_CLIENT_VERSION)}});
    co_return fallback_codex_compat_client_version("Timed out fetching Codex models manifest");
  }
  if (!*fetched) {
    base::warning("failed to fetch Codex models manifest; using fallback client_version",
                  {{"e", fetched->error().full_text()}, {"fallback", std::string(FALLBACK_CLIENT_VERSION)}});
    co_return fallback_codex_compat_client_version("Could not fetch Codex models manifest");
  }
  // The manifest was read, but no entry gave a version.
  if (!**fetched)
    co_return fallback_codex_compat_client_version(
        "Codex models manifest did not advertise any visible minimal_client_version");
  std::string version = std::move(***fetched);
  // Only a version read from the manifest is cached.
  store_codex_compat_client_version(version);
  base::info("using Codex models manifest client_version for ChatGPT model discovery", {{"client_version", version}});
  co_return ClientVersionChoice{std::move(version), std::nullopt};
}

runtime::Task<base::Result<std::vector<ModelMetadata>>> fetch_models_listing(const net::HttpClient& http,
                                                                            const std::string& models_url,
                                                                            const std::string& client_version,
                                                                            const ListingCredentials& credentials) {
  // The query is added with '?', so models_url must not already carry one; the version is
  // URL-encoded.
  const std::string url = fmt::format("{}?client_version={}", models_url, urlencode(client_version));
  // Captures by reference; url and credentials outlive the awaited send.
  RequestBuilder build = [&url, &credentials] {
    net::Request r = net::Request::get(url);
    r.header("originator", "codex_cli_rs");
    r.header("Accept", "application/json");
    r.bearer_auth(credentials.access_token);
    r.header("ChatGPT-Account-ID", credentials.account_id);
    return r;
  };
  auto sending = send_with_retries(http, "GET /models", std::move(build), std::nullopt, nullptr);
  auto sent = co_await std::move(sending);
  TORVEL_CO_TRY(sent);
  const int status = sent->status();
  const std::optional<std::string> content_type = printable_content_type(*sent);
  auto reading = sent->bytes();
  auto body = co_await std::move(reading);
  if (!body) co_return base::fail(body.error().context("reading /models response body"));
  // The answer may echo the bearer token it was sent.
  const std::vector<std::string> secrets{credentials.access_token};
  // The redacted copy is used only in messages; the raw body is what gets parsed.
  const std::string shown = base::redact_secrets(*body, secrets);
  if (status < 200 || status > 299)
    co_return base::fail(fmt::format("ChatGPT /models returned HTTP {} (content-type: {}): {}",
                                     base::status_text(status), content_type.value_or("(none)"), excerpt_of(shown)));
  // A missing Content-Type passes; a present one must contain "json", so "application/json;
  // charset=utf-8" passes and "text/html" fails.
  if (content_type && !base::contains(*content_type, "json"))
    co_return base::fail(fmt::format("ChatGPT /models returned non-JSON response (content-type: {}): {}",
                                     *content_type, excerpt_of(shown)));
  auto models = parse_models_listing(*body);
  if (!models)
    co_return base::fail(models.error().context(fmt::format("parsing /models JSON (excerpt: {})", excerpt_of(shown))));
  // The count and ids logged are those left after visibility filtering.
  base::info(fmt::format("ChatGPT /models returned {} slugs after filtering: {}", models->size(), debug_list(*models)));
  co_return std::move(*models);
}

ModelMetadata fallback_codex_model() { return ModelMetadata::id_only(std::string(FALLBACK_CODEX_MODEL)); }

namespace detail {
// The next cached lookup misses whatever the TTL.
void clear_client_version_cache() {
  std::lock_guard lock(cache_mutex);
  cache_entry.reset();
}
}  // namespace detail

}  // namespace torvel::client::codex
