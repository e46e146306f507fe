// The "meta" backend: chats over Meta's Responses API with the shared builder
// and stream driver, authenticated by an API key minted from the "muse"
// tool's access token (see meta_auth.hpp). A key the API rejects with 401 is
// renewed once per request.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "client/core/backend.hpp"
#include "client/providers/meta_auth.hpp"
#include "net/http.hpp"

namespace torvel::client {

inline constexpr std::string_view META_API_BASE_URL = "https://api.meta.ai/v1";
// When set and not blank, replaces META_API_BASE_URL (read when the backend
// is built); tests point it at the fake server.
inline constexpr const char* META_API_BASE_URL_ENV = "TORVEL_META_API_BASE_URL";
inline constexpr std::chrono::seconds META_DISCOVERY_TIMEOUT{20};
inline constexpr std::chrono::seconds META_CONNECT_TIMEOUT{20};
inline constexpr std::string_view META_MODEL_PREFIX = "muse-spark-";

namespace meta {
// The ids of a "/models" listing that start with META_MODEL_PREFIX, in
// listing order; other items are left out silently.
base::Result<std::vector<ModelMetadata>> models_from_catalog(std::string_view body);
}  // namespace meta

class MetaClient final : public LlmBackend {
 public:
  // The auth file and endpoints from the environment; nullptr when there is
  // no configuration directory.
  static base::Result<std::shared_ptr<MetaClient>> load();
  // nullptr when the auth file is missing or holds no usable token.
  static base::Result<std::shared_ptr<MetaClient>> load_with_config(std::filesystem::path auth_path,
                                                                    std::string api_base_url,
                                                                    std::string mint_base_url);

  MetaClient(std::string api_base_url, std::shared_ptr<MetaAuth> auth, net::HttpClient http)
      : api_base_url_(std::move(api_base_url)), auth_(std::move(auth)), http_(std::move(http)) {}

  const std::string& api_base_url() const { return api_base_url_; }
  const std::string& mint_base_url() const { return auth_->mint_base_url(); }
  MetaAuth& auth() const { return *auth_; }

  // POST "{api}/responses" through the retrying send loop; the answer is
  // returned unread whatever its status.
  Task<Result<net::Response>> post_responses(const std::string& body, const std::string& api_key,
                                             std::chrono::nanoseconds header_timeout,
                                             const runtime::CancellationToken& token) const;
  // One streamed chat.
  Task<Result<LlmResponse>> invoke(StreamChatRequest request);
  Task<Result<std::vector<ModelMetadata>>> discover_models();

  bool supports_native_structured_output() const override { return false; }
  Task<Result<std::vector<std::string>>> list_models() override;
  ModelInfo resolve_model_info(const std::string& model) const override { return {model, model, "meta"}; }
  Task<Result<std::vector<ModelMetadata>>> list_model_metadata() override { return discover_models(); }
  std::vector<ModelDiscoveryNotice> take_model_discovery_notices() override { return {}; }
  Task<Result<LlmResponse>> stream_chat(StreamChatRequest request) override { return invoke(std::move(request)); }

 private:
  // GET "{api}/models"; `renewed` names the retry after a 401 in its errors.
  Task<Result<net::Response>> models_response(const std::string& api_key, bool renewed) const;

  const std::string api_base_url_;
  const std::shared_ptr<MetaAuth> auth_;
  const net::HttpClient http_;
};

}  // namespace torvel::client
