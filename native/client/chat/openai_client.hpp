// OpenAiClient: the LlmBackend for providers that speak the OpenAI-compatible
// Chat Completions API over server-sent events.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "client/chat/chat_request.hpp"
#include "client/chat/chat_stream.hpp"
#include "client/chat/openai_catalog.hpp"
#include "client/core/backend.hpp"
#include "net/http.hpp"

namespace torvel::client {

class OpenAiClient final : public LlmBackend {
 public:
  static Result<OpenAiClient> with_auth_provider(std::string base_url, std::shared_ptr<BearerTokenProvider> auth,
                                                 std::vector<net::Header> default_headers);
  static Result<OpenAiClient> with_default_headers(std::string base_url, std::optional<std::string> api_key,
                                                   std::vector<net::Header> default_headers);

  // Request shaping and catalogue mapping; zero after construction, set by
  // the factory before the client is shared.
  bool json_object_response_format = false;
  ToolSchemaStyle tool_schema_style = ToolSchemaStyle::Unchanged;
  ReasoningStyle reasoning_style = ReasoningStyle::None;
  CatalogStyle catalog_style = CatalogStyle::Generic;

  const std::string& base_url() const { return base_url_; }
  const net::HttpClient& http() const { return http_; }
  bool openrouter_mode() const;
  // base_url + "/chat/completions", inserting "/v1" unless it ends so.
  std::string chat_completions_url() const;

  bool supports_native_structured_output() const override { return false; }
  Task<Result<std::vector<std::string>>> list_models() override { return list_models_impl(); }
  ModelInfo resolve_model_info(const std::string& model) const override { return {model, model, std::nullopt}; }
  Task<Result<std::vector<ModelMetadata>>> list_model_metadata() override { return list_model_metadata_impl(); }
  std::vector<ModelDiscoveryNotice> take_model_discovery_notices() override { return {}; }
  Task<Result<LlmResponse>> stream_chat(StreamChatRequest request) override;

  // Catalogue (chat_catalog.cpp).
  Task<Result<std::vector<ModelEntry>>> fetch_models_response() const;
  Task<Result<std::vector<std::string>>> list_models_impl() const;
  Task<Result<std::vector<ModelMetadata>>> list_model_metadata_impl() const;

 private:
  OpenAiClient(std::string base_url, std::shared_ptr<BearerTokenProvider> auth, net::HttpClient http)
      : base_url_(std::move(base_url)), auth_(std::move(auth)), http_(std::move(http)) {}

  std::string base_url_;
  std::shared_ptr<BearerTokenProvider> auth_;
  net::HttpClient http_;
};

// The URL rule of the listing and the chat endpoint: "{base}{path}" when the
// base ends with "/v1", else "{base}/v1{path}".
std::string openai_endpoint_url(std::string_view base_url, std::string_view path);

}  // namespace torvel::client
