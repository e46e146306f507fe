// The "grok" backend: chats with the Grok command-line tool's chat proxy, a
// Responses endpoint, as that tool does (its OAuth login and identity
// headers), through the shared Responses builder and stream driver.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "client/core/backend.hpp"
#include "client/providers/grok_auth.hpp"
#include "client/responses/responses_request.hpp"
#include "net/http.hpp"

namespace torvel::client::grok {

inline constexpr std::string_view GROK_BASE_URL = "https://cli-chat-proxy.grok.com/v1";
// When set and not blank, replaces GROK_BASE_URL (read when the backend is
// built); tests point it at the fake server.
inline constexpr const char* GROK_BASE_URL_ENV = "TORVEL_GROK_BASE_URL";

inline constexpr std::string_view GROK_TOKEN_AUTH_CLIENT = "xai-grok-cli";
inline constexpr std::string_view GROK_CLIENT_MODE = "headless";
inline constexpr std::string_view GROK_CLIENT_IDENTIFIER = "torvel";
inline constexpr std::string_view GROK_REASONING_SUMMARY = "concise";
inline constexpr std::string_view GROK_INCLUDE = "reasoning.encrypted_content";

// The proxy wants a reasoning summary and the encrypted reasoning back.
void apply_grok_request_changes(responses::ResponsesRequest& request);

// One "/models" item, read leniently; nothing when it has no usable id.
std::optional<ModelMetadata> model_metadata(const base::Json& item);
// The "/models" body: every item of "data" that maps, in order.
base::Result<std::vector<ModelMetadata>> parse_model_catalog(std::string_view body);

class GrokClient final : public LlmBackend {
 public:
  // Nothing when there is no store or no usable login in it.
  static base::Result<std::shared_ptr<GrokClient>> load();

  GrokClient(std::string base_url, std::string client_version, std::shared_ptr<GrokAuthManager> auth,
             net::HttpClient http)
      : base_url_(std::move(base_url)),
        client_version_(std::move(client_version)),
        auth_(std::move(auth)),
        http_(std::move(http)) {}

  const std::string& base_url() const { return base_url_; }
  const std::string& client_version() const { return client_version_; }
  // Set when a configured URL may not receive the login: every call then
  // fails with it, before anything is sent.
  void refuse_with(base::Error reason) { refused_ = std::move(reason); }

  // The identity headers, in the order the proxy's own client sends them.
  void request_headers(net::Request& request, const GrokCredential& credential) const;
  // One Responses request with the send loop's retries; the last answer, unread.
  Task<Result<net::Response>> post_responses(const std::string& body, const std::string& model,
                                             const GrokCredential& credential,
                                             std::optional<std::chrono::nanoseconds> header_timeout,
                                             const runtime::CancellationToken* token) const;
  Task<Result<LlmResponse>> invoke(StreamChatRequest request) const;
  Task<Result<std::vector<ModelMetadata>>> discover_models() const;

  bool supports_native_structured_output() const override { return false; }
  Task<Result<std::vector<std::string>>> list_models() override;
  ModelInfo resolve_model_info(const std::string& model) const override { return {model, model, "grok"}; }
  Task<Result<std::vector<ModelMetadata>>> list_model_metadata() override { return discover_models(); }
  std::vector<ModelDiscoveryNotice> take_model_discovery_notices() override { return {}; }
  Task<Result<LlmResponse>> stream_chat(StreamChatRequest request) override { return invoke(std::move(request)); }

 private:
  std::string base_url_;
  std::string client_version_;
  std::shared_ptr<GrokAuthManager> auth_;
  net::HttpClient http_;
  std::optional<base::Error> refused_;
};

// The routing entry for "grok": nullptr when there is no usable login; a
// broken store is reported as a warning and also gives nullptr.
std::shared_ptr<LlmBackend> build_grok_backend();

}  // namespace torvel::client::grok
