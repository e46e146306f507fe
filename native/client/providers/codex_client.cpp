/*
 * Serves chats and model listings for the Codex backend by reading the ChatGPT login from
 * auth.json, refreshing it when stale, and posting Responses API requests that carry it.
 * Credential loading and forced refresh both take the in-process refresh_lock_ and then the
 * cross-process file lock, in that order, and read the file again once they hold both. stream_chat
 * builds the request body once, sends it, and after a 401 forces a refresh and sends it once more.
 * Model discovery falls back to a single built-in model and keeps any version notice in notices_,
 * which notices_mutex_ guards.
 */
#include "client/providers/codex_client.hpp"

#include <fmt/format.h>

#include <exception>

#include "base/diagnostics.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/version.hpp"
#include "client/responses/codex_request.hpp"
#include "client/core/retry.hpp"
#include "client/providers/codex_discovery.hpp"
#include "client/core/secret_transport.hpp"
#include "client/responses/responses_stream.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"

namespace torvel::client {

namespace fs = std::filesystem;
using base::Error;

namespace {

constexpr std::string_view SEND_LABEL = "posting Responses API request";

#if defined(__APPLE__)
// Only the user agent uses this name.
constexpr std::string_view OS_NAME = "macos";
#elif defined(__linux__)
constexpr std::string_view OS_NAME = "linux";
#else
constexpr std::string_view OS_NAME = "unknown";
#endif

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// An unset or blank variable gives the fallback; a set value is trimmed of Unicode whitespace
// first.
std::string endpoint_env_or(const char* name, std::string_view fallback) {
  if (auto v = base::env_var_non_blank(name)) return std::string(base::trim_unicode_whitespace(*v));
  return std::string(fallback);
}

// The mode as the Codex tooling prints an optional value: None, or Some("...").
std::string debug_option(const std::optional<std::string>& mode) {
  return mode ? fmt::format("Some({})", base::quote_json_string(*mode)) : std::string("None");
}

// The checks run in this order and the first failure is returned. An empty string counts as
// missing, so a file with tokens but a blank account id is rejected before any request goes out.
Result<ChatGptCredentials> to_credentials(const codex::AuthDotJson& doc) {
  if (!doc.tokens) return base::fail("auth.json has no `tokens` block; run /setup codex again");
  if (doc.tokens->access_token.empty()) return base::fail("auth.json `tokens.access_token` is empty");
  if (doc.tokens->account_id.empty()) return base::fail("auth.json `tokens.account_id` is empty");
  return ChatGptCredentials{doc.tokens->access_token, doc.tokens->account_id};
}

}  // namespace

// For example "codex_cli_rs/<VERSION> (ostrel-acp; linux)", where the OS part is fixed at build
// time.
std::string codex_user_agent() { return fmt::format("{}/{} (ostrel-acp; {})", CODEX_ORIGINATOR, base::VERSION, OS_NAME); }

std::string ChatGptHttpError::text() const {
  return fmt::format("ChatGPT backend returned HTTP {}: {}", base::status_text(status_), body_);
}

// The markers are looked for in the raw body, not in the redacted and shortened quote, so cutting
// a long body cannot hide one. A gateway marker is checked first, then the standard transient
// markers. A body with neither gives a plain error that is not retryable, whatever the status.
Error chatgpt_http_error(int status, std::string_view body, std::span<const std::string> secrets) {
  std::string quoted = failure_body_for_message(body, secrets);
  const std::string message = fmt::format("ChatGPT backend returned HTTP {}: {}", base::status_text(status), quoted);
  Error error = Error::record(ChatGptHttpError(status, std::move(quoted)));
  for (std::string_view marker :
       {"JSON-RPC error -32602", "Job registration failed", "Task submission failed", "Engine not found"})
    if (body.find(marker) != std::string_view::npos)
      return retryable_llm_context(std::move(error), message,
                                   RetryableLlmError("gateway transient response body", LlmRetryTier::GatewayTransient));
  if (contains_standard_transient_marker(body))
    return retryable_llm_context(std::move(error), message,
                                 RetryableLlmError("standard transient response body", LlmRetryTier::GatewayTransient));
  return error;
}

// Errors without a ChatGptHttpError cause, and HTTP errors with any other status, both give false.
bool is_unauthorized(const Error& error) {
  const auto* http = error.find_cause<ChatGptHttpError>();
  return http && http->status() == 401;
}

std::function<void(std::string_view)> shared_sink_forwarder(std::function<void(std::string_view)> sink) {
  // An empty sink stays empty, so callers can still test whether a sink was given.
  if (!sink) return {};
  struct Holder {
    std::mutex mutex;
    std::function<void(std::string_view)> sink;
    bool broken = false;
  };
  // Every copy of the returned forwarder shares this holder, so both sends of one chat see the
  // same broken flag and the same mutex.
  auto holder = std::make_shared<Holder>();
  holder->sink = std::move(sink);
  return [holder](std::string_view fragment) {
    // The lock keeps fragments from reaching the sink at the same time and guards the broken flag.
    std::lock_guard lock(holder->mutex);
    if (holder->broken) return;
    try {
      holder->sink(fragment);
    } catch (...) {
      // A sink that failed once is in an unknown state: later fragments are dropped.
      holder->broken = true;
      base::debug("a streaming sink failed; dropping its later fragments");
    }
  };
}

CodexClient::Endpoints CodexClient::endpoints_from_env() {
  // Only the base URL is stripped of trailing slashes; the manifest override is used as trimmed,
  // and the token URL comes from the auth module.
  const std::string base = without_trailing_slashes(endpoint_env_or(codex::CODEX_BASE_URL_ENV, codex::DEFAULT_CODEX_BASE_URL));
  return Endpoints{base + "/responses", base + "/models",
                   endpoint_env_or(codex::CODEX_MODELS_MANIFEST_URL_ENV, codex::CODEX_MODELS_MANIFEST_URL),
                   codex::token_endpoint_from_env()};
}

base::Result<std::shared_ptr<CodexClient>> CodexClient::create() {
  auto located = codex::auth_json_path();
  // When no location can be worked out, the relative "auth.json" is used; reading it later then
  // reports the login as not found.
  fs::path auth_path = located ? std::move(*located) : fs::path("auth.json");

  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  // Covers connecting through the last byte of a streamed answer.
  options.timeout = std::chrono::seconds(600);
  options.cookie_store = true;
  options.user_agent = codex_user_agent();
  // Every request carries the login; it must never follow a redirect elsewhere.
  options.redirect = net::RedirectPolicy::None;
  auto http = net::HttpClient::build(std::move(options));
  if (!http) return base::fail(http.error().context("failed to build HTTP client"));
  // The access token goes to the backend, the refresh token to the auth
  // server; both are judged before anything is sent.
  for (const char* setting : {codex::CODEX_BASE_URL_ENV, codex::OPENAI_AUTH_URL_ENV})
    if (auto custom = base::env_var_non_blank(setting))
      TORVEL_TRY(check_secret_transport(base::trim_unicode_whitespace(*custom), setting));
  return std::make_shared<CodexClient>(std::move(auth_path), endpoints_from_env(), std::move(*http));
}

Task<Result<std::optional<codex::AuthDotJson>>> CodexClient::read_auth() const {
  // The lambda captures its own copy of the path for the blocking pool.
  auto read = [path = auth_path_] { return codex::read_auth_dot_json_at(path); };
  auto result = co_await runtime::run_blocking(std::move(read));
  co_return result;
}

Task<Result<ChatGptCredentials>> CodexClient::load_credentials() {
  auto read = co_await read_auth();
  TORVEL_CO_TRY(read);
  // The file is missing or could not be inspected at all.
  if (!*read) co_return base::fail("~/.codex/auth.json not found; run /setup codex to authenticate");
  codex::AuthDotJson doc = std::move(**read);
  // A missing auth_mode also fails here, and the message shows it as None.
  if (doc.auth_mode != "chatgpt")
    co_return base::fail(fmt::format(
        "auth.json has auth_mode={} (need \"chatgpt\" for subscription routing); re-run /setup codex (apikey-mode "
        "auth.json is auto-detected by the OPENAI_API_KEY backend at startup -- restart the server to switch)",
        debug_option(doc.auth_mode)));
  // Fast path: a fresh login is returned without taking either lock.
  if (!codex::is_stale(doc)) co_return to_credentials(doc);

  // force_refresh takes the same two locks in the same order.
  auto guard = co_await refresh_lock_.lock();
  // Other processes running this module refresh the same file: take turns
  // with them too, then look again, since one of them may have just refreshed.
  auto file_lock = co_await codex::lock_auth_file(auth_path_);
  // Failing to get the file lock is not fatal here: the stale tokens are still returned, and a 401
  // from them leads stream_chat to force_refresh.
  if (!file_lock) {
    base::warning(fmt::format("proactive token refresh failed (will retry on 401): {}", file_lock.error().full_text()));
    co_return to_credentials(doc);
  }
  auto again = co_await read_auth();
  TORVEL_CO_TRY(again);
  if (!*again) co_return base::fail("~/.codex/auth.json disappeared while waiting for refresh lock");
  doc = std::move(**again);
  if (doc.auth_mode != "chatgpt") co_return base::fail("auth.json switched out of chatgpt mode while waiting for refresh lock");
  // A refresh that fails only logs a warning, and the credentials are still built from doc.
  if (codex::is_stale(doc)) {
    auto refreshed = co_await codex::refresh_if_stale_at(auth_path_, doc, endpoints_.token_url);
    if (!refreshed)
      base::warning(
          fmt::format("proactive token refresh failed (will retry on 401): {}", refreshed.error().full_text()));
  }
  co_return to_credentials(doc);
}

Task<Result<ChatGptCredentials>> CodexClient::force_refresh() {
  // Unlike load_credentials, failing to get either lock or to refresh fails the call, because the
  // current tokens were already rejected.
  auto guard = co_await refresh_lock_.lock();
  auto file_lock = co_await codex::lock_auth_file(auth_path_);
  if (!file_lock) co_return base::fail(file_lock.error().context("forced token refresh failed"));
  auto read = co_await read_auth();
  TORVEL_CO_TRY(read);
  if (!*read) co_return base::fail("~/.codex/auth.json disappeared between requests");
  codex::AuthDotJson doc = std::move(**read);
  if (doc.auth_mode != "chatgpt") co_return base::fail("auth.json no longer in chatgpt mode");
  // Old enough to count as stale, so the refresh runs whatever the login's age.
  doc.last_refresh = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
                     std::chrono::days(30);
  auto refreshed = co_await codex::refresh_if_stale_at(auth_path_, doc, endpoints_.token_url);
  if (!refreshed) co_return base::fail(refreshed.error().context("forced token refresh failed"));
  co_return to_credentials(doc);
}

Task<Result<LlmResponse>> CodexClient::send_responses_request(const ChatGptCredentials& credentials,
                                                              const CodexPromptCacheIdentity& identity,
                                                              const std::string& body,
                                                              const StreamChatRequest& sinks) const {
  const std::string& url = endpoints_.responses_url;
  // The builder captures by reference and may be called again on each retry. Every referenced
  // value outlives the send, which is awaited inside this frame.
  RequestBuilder build = [&url, &body, &credentials, &identity] {
    net::Request r = net::Request::post(url);
    r.header("originator", std::string(CODEX_ORIGINATOR));
    r.header("Accept", "text/event-stream");
    r.header("Content-Type", "application/json");
    r.body = body;
    r.bearer_auth(credentials.access_token);
    r.header("ChatGPT-Account-ID", credentials.account_id);
    r.header("session-id", identity.session_id);
    r.header("thread-id", identity.thread_id);
    return r;
  };
  auto sending = send_with_retries(http_, SEND_LABEL, std::move(build), sinks.idle_timeout.to_chrono_saturated(),
                                   &sinks.cancel_token);
  auto sent = co_await std::move(sending);
  TORVEL_CO_TRY(sent);
  net::Response response = std::move(*sent);
  const int status = response.status();
  // The error body is read under the same cancel token and quoted with the access token redacted.
  // The ChatGptHttpError record lets is_unauthorized recognise a 401.
  if (status < 200 || status > 299) {
    std::string text = co_await read_error_body(response, &sinks.cancel_token);
    const std::vector<std::string> secrets{credentials.access_token};
    co_return base::fail(chatgpt_http_error(status, base::trim_unicode_whitespace(text), secrets));
  }
  // A 2xx answer is read as a server-sent event stream, and its deltas go to the sinks.
  HttpResponsesBody stream(std::move(response));
  auto driving = codex::drive_responses_sse_stream(stream, sinks);
  co_return co_await std::move(driving);
}

Task<Result<LlmResponse>> CodexClient::stream_chat(StreamChatRequest request) {
  auto credentials = co_await load_credentials();
  TORVEL_CO_TRY(credentials);
  // The continuation is worked out once, so a retry uses the same session and thread ids as the
  // first send.
  const ResponsesContinuation continuation = continuation_for(request.messages);
  const codex::BuildRequestArgs args{request.model,
                                     request.messages,
                                     request.tools,
                                     request.reasoning_effort,
                                     request.structured_output,
                                     request.service_tier,
                                     continuation};
  // The body is serialised once and reused unchanged for the retry after a 401.
  const std::string body = codex::to_json_text(codex::build_responses_request(args));

  // What the sends need of the request: its timeouts, its token and sinks
  // that both sends forward through.
  StreamChatRequest sinks;
  sinks.model = request.model;
  sinks.idle_timeout = request.idle_timeout;
  sinks.stall_timeout = request.stall_timeout;
  sinks.cancel_token = request.cancel_token;
  sinks.on_text_delta = shared_sink_forwarder(std::move(request.on_text_delta));
  sinks.on_reasoning_delta = shared_sink_forwarder(std::move(request.on_reasoning_delta));

  auto sent = co_await send_responses_request(*credentials, continuation.identity, body, sinks);
  // There is at most one retry and only after a 401. A failed refresh or a failed second send is
  // returned as it is.
  if (!sent && is_unauthorized(sent.error())) {
    base::info("ChatGPT backend returned 401; refreshing tokens and retrying once");
    auto refreshed = co_await force_refresh();
    TORVEL_CO_TRY(refreshed);
    sent = co_await send_responses_request(*refreshed, continuation.identity, body, sinks);
  }
  // The identity is remembered only after a successful send.
  if (sent) remember_prompt_cache_identity(request.messages, continuation.identity);
  co_return sent;
}

std::vector<ModelDiscoveryNotice> CodexClient::take_model_discovery_notices() {
  std::lock_guard lock(notices_mutex_);
  // The notices are taken and emptied under one lock, so each notice is handed out once.
  return std::exchange(notices_, {});
}

Task<Result<std::vector<ModelMetadata>>> CodexClient::list_model_metadata() {
  auto listing = list_model_metadata_impl();
  co_return co_await std::move(listing);
}

Task<Result<std::vector<std::string>>> CodexClient::list_models() {
  auto listing = list_model_metadata_impl();
  auto models = co_await std::move(listing);
  TORVEL_CO_TRY(models);
  std::vector<std::string> ids;
  ids.reserve(models->size());
  for (auto& m : *models) ids.push_back(std::move(m.id));
  co_return ids;
}

Task<Result<std::vector<ModelMetadata>>> CodexClient::list_model_metadata_impl() {
  {
    std::lock_guard lock(notices_mutex_);
    notices_.clear();
  }
  // Missing credentials, a failed listing and an empty listing all give this single-model list
  // instead of an error.
  std::vector<ModelMetadata> fallback{codex::fallback_codex_model()};
  auto credentials = co_await load_credentials();
  if (!credentials) {
    base::warning(fmt::format("skipping ChatGPT model discovery (credentials not ready): {}",
                              credentials.error().full_text()));
    co_return fallback;
  }
  // The resolved version is awaited directly, with no error check, and it supplies the client
  // version sent with the listing request.
  auto resolving = codex::resolve_codex_client_version(http_, endpoints_.manifest_url);
  codex::ClientVersionChoice version = co_await std::move(resolving);
  const codex::ListingCredentials listing_credentials{credentials->access_token, credentials->account_id};
  auto fetching = codex::fetch_models_listing(http_, endpoints_.models_url, version.version, listing_credentials);
  auto listing = co_await std::move(fetching);
  if (!listing) {
    base::warning(fmt::format("ChatGPT model discovery failed ({}): {}; falling back to {}", endpoints_.models_url,
                              listing.error().full_text(), codex::FALLBACK_CODEX_MODEL));
    co_return fallback;
  }
  if (listing->empty()) {
    base::warning(
        fmt::format("ChatGPT /models endpoint returned no slugs; falling back to {}", codex::FALLBACK_CODEX_MODEL));
    co_return fallback;
  }
  // A version notice is kept only when the listing succeeded and held at least one model.
  if (version.notice) {
    std::lock_guard lock(notices_mutex_);
    notices_.push_back(ModelDiscoveryNotice{std::string(codex::DISCOVERY_NOTICE_PROVIDER), std::move(*version.notice)});
  }
  co_return std::move(*listing);
}

}  // namespace torvel::client
