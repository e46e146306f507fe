/*
 * Builds the Chat Completions client and sends one streamed chat request. with_auth_provider
 * strips trailing slashes, sets timeouts and default headers, and in OpenRouter mode forces
 * HTTP/1.1 with no idle pool; with_default_headers wraps a fixed key in a StaticBearerToken.
 * stream_chat serialises the request, fetches the token, sends with retries, turns a non-2xx
 * status into an error built from the scrubbed body, and hands a successful response to
 * drive_chat_stream.
 */
#include "client/chat/openai_client.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/diagnostics.hpp"
#include "base/text.hpp"
#include "client/core/release_payload.hpp"
#include "client/core/retry.hpp"
#include "client/core/secret_transport.hpp"
#include "client/credentials/openrouter_auth.hpp"
#include "net/error.hpp"

namespace torvel::client {

std::string openai_endpoint_url(std::string_view base_url, std::string_view path) {
  if (base_url.size() > 2 && base_url.ends_with("/v1")) return fmt::format("{}{}", base_url, path);
  return fmt::format("{}/v1{}", base_url, path);
}

Result<OpenAiClient> OpenAiClient::with_auth_provider(std::string base_url, std::shared_ptr<BearerTokenProvider> auth,
                                                      std::vector<net::Header> default_headers) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // Every request carries the bearer token and the prompt.
  net::ClientOptions options = secret_client_options();
  // A 10 s limit applies to connecting and a 600 s limit to the whole request.
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(600);
  options.default_headers = std::move(default_headers);
  // The same substring test as openrouter_mode, so the transport settings and the logging mode
  // always agree.
  if (base::contains(base_url, OPENROUTER_API_HOST)) {
    // Verbose connection logging is left out: it would print to standard
    // error and could show the Authorization header.
    openrouter_auth::append_refresh_log(
        fmt::format("OpenRouter client for {}: HTTP/1.1 only, no idle connection pool", net::redact_url(base_url)));
    options.http1_only = true;
    options.no_idle_pool = true;
  }
  auto http = net::HttpClient::build(std::move(options));
  if (!http) return base::fail(http.error().context("failed to build HTTP client"));
  return OpenAiClient(std::move(base_url), std::move(auth), std::move(*http));
}

Result<OpenAiClient> OpenAiClient::with_default_headers(std::string base_url, std::optional<std::string> api_key,
                                                        std::vector<net::Header> default_headers) {
  return with_auth_provider(std::move(base_url), std::make_shared<StaticBearerToken>(std::move(api_key)),
                            std::move(default_headers));
}

bool OpenAiClient::openrouter_mode() const { return base::contains(base_url_, OPENROUTER_API_HOST); }

std::string OpenAiClient::chat_completions_url() const { return openai_endpoint_url(base_url_, "/chat/completions"); }

Task<Result<LlmResponse>> OpenAiClient::stream_chat(StreamChatRequest request) {
  // The effort is dropped when the style is None, so it never reaches the request body.
  if (reasoning_style == ReasoningStyle::None) request.reasoning_effort.reset();
  const std::string url = chat_completions_url();
  const ChatShaping shaping{json_object_response_format, tool_schema_style, reasoning_style};
  std::string body = to_json_text(build_chat_completion_request(request, shaping));
  // Called only after the body text exists, since that text is built from the request.
  release_request_payload(request);

  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  auto fetch_token = auth_->bearer_token(request.cancel_token);
  auto token = co_await std::move(fetch_token);
  TORVEL_CO_TRY(token);
  std::vector<std::string> secrets = secret_values(http_.options().default_headers);
  if (*token) secrets.push_back(**token);

  // The builder copies body into each new request, so every retry sends the same bytes.
  RequestBuilder build = [url, body = std::move(body), bearer = std::move(*token)] {
    auto r = net::Request::post(url);
    if (bearer) r.bearer_auth(*bearer);
    r.header("Content-Type", "application/json");
    r.body = body;
    return r;
  };
  auto sent = co_await send_with_retries(http_, "sending chat completion request", std::move(build),
                                         request.idle_timeout.to_chrono_saturated(), &request.cancel_token);
  TORVEL_CO_TRY(sent);
  net::Response response = std::move(*sent);

  const int status = response.status();
  if (status < 200 || status > 299) {
    // The raw body is scrubbed of the collected secrets before it is quoted.
    // retryable_llm_error_for_body gets both the message and the raw text.
    const std::string text = co_await read_error_body(response, &request.cancel_token);
    const std::string quoted = failure_body_for_message(text, secrets);
    co_return base::fail(retryable_llm_error_for_body(
        fmt::format("chat completion failed (HTTP {}): {}", base::status_text(status), quoted), text));
  }
  // request lives in this coroutine frame, which outlives the awaited drive_chat_stream that holds
  // a reference to it.
  co_return co_await drive_chat_stream(std::move(response), request);
}

}  // namespace torvel::client
