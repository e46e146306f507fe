/*
 * Implements MetaClient, a Responses API client whose bearer is an API key from MetaAuth. load
 * takes the auth path and URLs from the environment; load_with_config gives a null client when the
 * file or its token is absent, checks both destinations, and builds one redirect-free HTTP client
 * used by both MetaAuth and the client. invoke and discover_models share one pattern: get a key,
 * send, and on HTTP 401 drop that key, get another (minting again) and send once more. Any other
 * non-2xx answer becomes an error classified by status and body; successes are either streamed
 * through the SSE driver or parsed as a model catalog.
 */
#include "client/providers/meta_client.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "client/core/release_payload.hpp"
#include "client/core/retry.hpp"
#include "client/responses/responses_request.hpp"
#include "client/responses/responses_stream.hpp"
#include "client/core/secret_transport.hpp"
#include "runtime/race.hpp"

namespace torvel::client {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr std::string_view SEND_LABEL = "posting Meta Responses API request";

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

// Only the top-level "data" member counts; other members are read and skipped, and a repeated
// "data" keeps the last one. Items that are not objects or lack a string "id" are skipped.
base::Result<std::vector<ModelMetadata>> meta::models_from_catalog(std::string_view body) {
  base::JsonReader r(body);
  Json data = Json::array();
  TORVEL_TRY(r.begin_object("struct ModelsResponse"));
  while (true) {
    auto name = r.next_key();
    TORVEL_TRY(name);
    if (!*name) break;
    auto value = r.read_value();
    TORVEL_TRY(value);
    if (**name != "data") continue;
    // A null "data" means no models, not an error; any type other than an array or null fails.
    if (value->is_null()) {
      data = Json::array();
    } else if (value->is_array()) {
      data = std::move(*value);
    } else {
      return base::fail(r.error_here("invalid type: expected a sequence for `data`"));
    }
  }
  TORVEL_TRY(r.finish());

  std::vector<ModelMetadata> out;
  for (const Json& item : data) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string()) continue;
    const auto& text = id->get_ref<const std::string&>();
    // Only ids with META_MODEL_PREFIX are kept; all others are dropped silently.
    if (text.starts_with(META_MODEL_PREFIX)) out.push_back(ModelMetadata::id_only(text));
  }
  return out;
}

base::Result<std::shared_ptr<MetaClient>> MetaClient::load() {
  auto path = meta::auth_file_path();
  // No known config directory means no Meta backend, not an error.
  if (!path) return std::shared_ptr<MetaClient>();
  std::string api(META_API_BASE_URL);
  if (auto custom = base::env_var_non_blank(META_API_BASE_URL_ENV)) api = base::trim_unicode_whitespace(*custom);
  return load_with_config(std::move(*path), std::move(api), meta::mint_base_url_from_env());
}

base::Result<std::shared_ptr<MetaClient>> MetaClient::load_with_config(fs::path auth_path, std::string api_base_url,
                                                                       std::string mint_base_url) {
  std::error_code ec;
  // A missing or non-regular file means not configured; ec absorbs the stat error. Read failures,
  // such as a file that is too large, are still returned as errors.
  if (!fs::is_regular_file(auth_path, ec)) return std::shared_ptr<MetaClient>();
  auto bytes = meta::read_auth_file(auth_path);
  TORVEL_TRY(bytes);
  // Only whether a token is there matters now; it is read again per key look-up.
  auto token = meta::access_token_from_bytes(*bytes);
  TORVEL_TRY(token);
  // A file that holds no usable token is also treated as not configured.
  if (!*token) return std::shared_ptr<MetaClient>();
  // The access token goes to the mint, the minted key to the API.
  TORVEL_TRY(check_secret_transport(mint_base_url, META_MINT_BASE_URL_ENV));
  TORVEL_TRY(check_secret_transport(api_base_url, META_API_BASE_URL_ENV));

  net::ClientOptions options;
  options.connect_timeout = std::chrono::duration_cast<net::Millis>(META_CONNECT_TIMEOUT);
  // Every request carries a secret; a redirect would hand it to whoever the
  // server names.
  options.redirect = net::RedirectPolicy::None;
  auto http = net::HttpClient::build(std::move(options));
  if (!http) return base::fail(http.error().context("building Meta HTTP client"));

  // Both bases lose trailing slashes here, and the paths appended later depend on that.
  auto auth = std::make_shared<MetaAuth>(std::move(auth_path), without_trailing_slashes(mint_base_url), *http);
  return std::make_shared<MetaClient>(without_trailing_slashes(api_base_url), std::move(auth), std::move(*http));
}

Task<Result<net::Response>> MetaClient::post_responses(const std::string& body, const std::string& api_key,
                                                       std::chrono::nanoseconds header_timeout,
                                                       const runtime::CancellationToken& token) const {
  const std::string url = api_base_url_ + "/responses";
  // Named before the co_await: g++ 12 may destroy such temporaries twice.
  RequestBuilder build = [&url, &api_key, &body] {
    // The captures are references, so url, key and body must outlive sending; they do because
    // sending is awaited within this frame.
    net::Request r = net::Request::post(url);
    r.bearer_auth(api_key);
    r.header("Accept", "text/event-stream");
    r.header("Content-Type", "application/json");
    r.body = body;
    return r;
  };
  auto sending = send_with_retries(http_, SEND_LABEL, std::move(build), header_timeout, &token);
  co_return co_await std::move(sending);
}

Task<Result<LlmResponse>> MetaClient::invoke(StreamChatRequest request) {
  // The body is serialised once before release_request_payload, and the same text is sent again on
  // the 401 retry.
  const std::string body = responses::to_json_text(responses::build_responses_request(
      {request.model, request.messages, request.tools, request.reasoning_effort, request.structured_output, false,
       std::nullopt}));
  release_request_payload(request);
  // The idle timeout bounds the wait for headers, saturating rather than overflowing when
  // converted.
  const auto header_timeout = request.idle_timeout.to_chrono_saturated();

  auto first_key = auth_->api_key_for(request.cancel_token);
  auto key = co_await std::move(first_key);
  TORVEL_CO_TRY(key);
  auto posting = post_responses(body, *key, header_timeout, request.cancel_token);
  auto sent = co_await std::move(posting);
  TORVEL_CO_TRY(sent);

  // Only one retry: a second 401 falls through to the generic failure below.
  if (sent->status() == 401) {
    {
      // The rejected answer is closed before a new key is fetched.
      net::Response rejected = std::move(*sent);
    }
    // Forgetting the key is itself cancellable; a cancel here ends the request before any new key
    // is fetched.
    auto forgetting = auth_->invalidate_rejected_key(*key);
    auto watched = runtime::until_cancelled(request.cancel_token, std::move(forgetting));
    auto forgot = co_await std::move(watched);
    if (!forgot) co_return base::fail("Meta Responses request was cancelled");
    auto renewing = auth_->api_key_for(request.cancel_token);
    key = co_await std::move(renewing);
    TORVEL_CO_TRY(key);
    auto reposting = post_responses(body, *key, header_timeout, request.cancel_token);
    sent = co_await std::move(reposting);
    TORVEL_CO_TRY(sent);
  }

  net::Response response = std::move(*sent);
  const int status = response.status();
  if (!is_success(status)) {
    auto reading = meta::read_error_body(std::move(response));
    const std::string error_body = co_await std::move(reading);
    co_return base::fail(retryable_llm_error_for_status_and_body(
        fmt::format("Meta Responses API failed (HTTP {})", base::status_text(status)), status, error_body));
  }

  HttpResponsesBody stream(std::move(response));
  auto driving = responses::drive_responses_sse_stream(stream, request);
  auto outcome = co_await std::move(driving);
  TORVEL_CO_TRY(outcome);
  co_return std::move(outcome->response);
}

// `renewed` only changes the error messages, so a failure after a renewal is labelled as such.
Task<Result<net::Response>> MetaClient::models_response(const std::string& api_key, bool renewed) const {
  net::Request request = net::Request::get(api_base_url_ + "/models");
  request.bearer_auth(api_key);
  request.with_timeout(std::chrono::duration_cast<net::Millis>(META_DISCOVERY_TIMEOUT));
  auto sending = http_.send(std::move(request));
  // Bounded twice, like minting: a per-request timeout and an outer timeout_after whose expiry
  // reports "timed out".
  auto bounded = runtime::timeout_after(META_DISCOVERY_TIMEOUT, std::move(sending));
  auto sent = co_await std::move(bounded);
  if (!sent)
    co_return base::fail(renewed ? "timed out discovering Meta models after API-key renewal"
                                 : "timed out discovering Meta models");
  if (!*sent)
    co_return base::fail(sent->error().context(renewed ? "discovering Meta models after API-key renewal"
                                                       : "discovering Meta models"));
  co_return std::move(**sent);
}

Task<Result<std::vector<ModelMetadata>>> MetaClient::discover_models() {
  // Unlike invoke, discovery takes no cancellation token; only its timeouts bound it.
  auto first_key = auth_->api_key();
  auto key = co_await std::move(first_key);
  TORVEL_CO_TRY(key);
  auto fetching = models_response(*key, false);
  auto sent = co_await std::move(fetching);
  TORVEL_CO_TRY(sent);

  // Same single retry on 401 as invoke, but the forgetting step cannot be cancelled.
  if (sent->status() == 401) {
    {
      net::Response rejected = std::move(*sent);
    }
    auto forgetting = auth_->invalidate_rejected_key(*key);
    co_await std::move(forgetting);
    auto renewing = auth_->api_key();
    key = co_await std::move(renewing);
    TORVEL_CO_TRY(key);
    auto refetching = models_response(*key, true);
    sent = co_await std::move(refetching);
    TORVEL_CO_TRY(sent);
  }

  net::Response response = std::move(*sent);
  const int status = response.status();
  if (!is_success(status)) {
    auto reading = meta::read_error_body(std::move(response));
    const std::string error_body = co_await std::move(reading);
    co_return base::fail(retryable_llm_error_for_status_and_body(
        fmt::format("Meta model discovery failed (HTTP {})", base::status_text(status)), status, error_body));
  }
  auto reading = response.bytes();
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return base::fail(bytes.error().context("parsing Meta model catalog"));
  auto models = meta::models_from_catalog(*bytes);
  if (!models) co_return base::fail(models.error().context("parsing Meta model catalog"));
  co_return std::move(*models);
}

// Ids are moved out of the discovered metadata, keeping the catalog's order and its prefix filter.
Task<Result<std::vector<std::string>>> MetaClient::list_models() {
  auto discovering = discover_models();
  auto models = co_await std::move(discovering);
  TORVEL_CO_TRY(models);
  std::vector<std::string> ids;
  ids.reserve(models->size());
  for (auto& m : *models) ids.push_back(std::move(m.id));
  co_return ids;
}

}  // namespace torvel::client
