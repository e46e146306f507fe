/*
 * Builds DeepSeekClient from an API key and an optional base URL, then sends each chat as one
 * streamed POST to <base>/responses through send_with_retries. The shared Responses driver turns
 * the SSE stream into a single LlmResponse. Model listing goes through an OpenAiClient built from
 * the same base URL and key, with each id wrapped as id-only metadata. invoke works in order:
 * build the body, release the payload, send, check the status, drive the stream, then reject a
 * cancelled or incomplete result.
 */
#include "client/providers/deepseek_client.hpp"

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "client/chat/openai_client.hpp"
#include "client/providers/deepseek_auth.hpp"
#include "client/core/release_payload.hpp"
#include "client/core/retry.hpp"
#include "client/responses/responses_request.hpp"
#include "client/responses/responses_stream.hpp"
#include "client/core/secret_transport.hpp"
#include "runtime/race.hpp"

namespace torvel::client {
namespace {

constexpr std::string_view SEND_LABEL = "posting DeepSeek Responses request";
// Used both after reading an error body and after driving the stream, so a cancel is reported the
// same way at either point.
constexpr std::string_view CANCELLED = "DeepSeek Responses request cancelled";

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

// "  MAX " becomes "max"; "medium", "xhigh" and a blank string all become "high".
std::optional<std::string> deepseek_responses_effort(const std::optional<std::string>& requested) {
  if (!requested) return std::nullopt;
  const std::string effort = base::ascii_lower(base::trim_unicode_whitespace(*requested));
  if (effort == "low" || effort == "minimal") return "low";
  if (effort == "max" || effort == "none") return effort;
  return "high";
}

// A non-blank DEEPSEEK_API_KEY wins over a stored key. Having no key is not an error; only
// building the HTTP client or a failed transport check fails.
base::Result<std::shared_ptr<DeepSeekClient>> DeepSeekClient::load() {
  std::string key;
  if (auto env = base::env_var_non_blank("DEEPSEEK_API_KEY")) {
    key = std::move(*env);
  } else if (auto stored = deepseek_auth::read()) {
    key = std::move(stored->api_key);
  } else {
    return std::shared_ptr<DeepSeekClient>();
  }
  const std::string_view trimmed = base::trim_unicode_whitespace(key);
  // A stored key that is only whitespace is treated like no key.
  if (trimmed.empty()) return std::shared_ptr<DeepSeekClient>();

  net::ClientOptions options = secret_client_options();
  options.connect_timeout = std::chrono::seconds(20);
  auto http = net::HttpClient::build(std::move(options));
  if (!http) return base::fail(http.error().context("building DeepSeek Responses client"));

  std::string origin(DEEPSEEK_API_ORIGIN);
  if (auto custom = base::env_var_non_blank(DEEPSEEK_BASE_URL_ENV)) {
    // A custom origin is trimmed and must pass check_secret_transport, or load fails.
    origin = base::trim_unicode_whitespace(*custom);
    TORVEL_TRY(check_secret_transport(origin, DEEPSEEK_BASE_URL_ENV));
  }
  return std::make_shared<DeepSeekClient>(std::string(trimmed), without_trailing_slashes(origin), std::move(*http));
}

Task<Result<LlmResponse>> DeepSeekClient::invoke(StreamChatRequest request) const {
  const std::string body = responses::to_json_text(responses::build_responses_request(
      {request.model, request.messages, request.tools, deepseek_responses_effort(request.reasoning_effort),
       request.structured_output, false, std::nullopt}));
  // Done only once body holds the serialized request; what follows needs request only for its
  // timeout, cancel token and the stream driver.
  release_request_payload(request);
  const std::string url = base_url_ + "/responses";
  const std::string& key = api_key_;
  // Everything a co_await expression would hold as a temporary is named
  // first: g++ 12 may destroy such temporaries twice.
  RequestBuilder build = [&url, &key, &body] {
    net::Request r = net::Request::post(url);
    r.bearer_auth(key);
    r.header("Accept", "text/event-stream");
    r.header("Content-Type", "application/json");
    r.body = body;
    return r;
  };
  // Given the builder, not a built Request, with the idle timeout and the cancel token's address.
  auto sending =
      send_with_retries(http_, SEND_LABEL, std::move(build), request.idle_timeout.to_chrono_saturated(), &request.cancel_token);
  auto sent = co_await std::move(sending);
  TORVEL_CO_TRY(sent);
  net::Response response = std::move(*sent);

  const int status = response.status();
  if (status < 200 || status > 299) {
    auto reading = read_error_body(response, &request.cancel_token);
    // The token is checked after the read, so a cancel during it reports CANCELLED rather than the
    // HTTP failure.
    const std::string error_body = co_await std::move(reading);
    if (request.cancel_token.is_cancelled()) co_return base::fail(std::string(CANCELLED));
    // Status and body are both passed so the error can be classed as retryable or not.
    co_return base::fail(retryable_llm_error_for_status_and_body(
        fmt::format("DeepSeek Responses API failed (HTTP {})", base::status_text(status)), status, error_body));
  }

  HttpResponsesBody stream(std::move(response));
  auto driving = responses::drive_responses_sse_stream(stream, request);
  auto outcome = co_await std::move(driving);
  TORVEL_CO_TRY(outcome);
  // Checked even after a successful drive, so a cancelled request never returns a partial answer.
  if (request.cancel_token.is_cancelled()) co_return base::fail(std::string(CANCELLED));
  if (outcome->incomplete_seen)
    co_return base::fail("DeepSeek Responses output was incomplete; structured output cannot be accepted");
  co_return std::move(outcome->response);
}

Task<Result<std::vector<std::string>>> DeepSeekClient::list_models() {
  // A fresh OpenAiClient on each call, with the same base URL and key and no extra headers.
  auto client = OpenAiClient::with_default_headers(base_url_, api_key_, {});
  TORVEL_CO_TRY(client);
  auto listing = client->list_models();
  co_return co_await std::move(listing);
}

// Only ids are known here, so no reasoning levels or service tiers are filled in.
Task<Result<std::vector<ModelMetadata>>> DeepSeekClient::list_model_metadata() {
  auto listing = list_models();
  auto ids = co_await std::move(listing);
  TORVEL_CO_TRY(ids);
  std::vector<ModelMetadata> out;
  out.reserve(ids->size());
  for (auto& id : *ids) out.push_back(ModelMetadata::id_only(std::move(id)));
  co_return out;
}

}  // namespace torvel::client
