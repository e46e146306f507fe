// The "deepseek" backend: chats over DeepSeek's Responses endpoint with the
// shared builder and driver, the model list over its Chat Completions
// catalogue. Stricter than the other Responses backends: a cancelled or
// incomplete answer is an error, never a partial result.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "client/core/backend.hpp"
#include "net/http.hpp"

namespace torvel::client {

inline constexpr std::string_view DEEPSEEK_API_ORIGIN = "https://api.deepseek.com";
// When set and not blank, replaces DEEPSEEK_API_ORIGIN (read when the backend
// is built); tests point it at the fake server.
inline constexpr const char* DEEPSEEK_BASE_URL_ENV = "TORVEL_DEEPSEEK_BASE_URL";

// "low"/"minimal" -> "low", "max" -> "max", "none" -> "none", anything else
// (after trimming and ASCII lower-casing) -> "high"; no effort stays none.
std::optional<std::string> deepseek_responses_effort(const std::optional<std::string>& requested);

class DeepSeekClient final : public LlmBackend {
 public:
  // The key from DEEPSEEK_API_KEY, else from the setup secrets store; nullptr
  // when there is none.
  static base::Result<std::shared_ptr<DeepSeekClient>> load();

  const std::string& api_key() const { return api_key_; }
  const std::string& base_url() const { return base_url_; }

  // One streamed chat.
  Task<Result<LlmResponse>> invoke(StreamChatRequest request) const;

  bool supports_native_structured_output() const override { return true; }
  Task<Result<std::vector<std::string>>> list_models() override;
  ModelInfo resolve_model_info(const std::string& model) const override { return {model, model, std::nullopt}; }
  Task<Result<std::vector<ModelMetadata>>> list_model_metadata() override;
  std::vector<ModelDiscoveryNotice> take_model_discovery_notices() override { return {}; }
  Task<Result<LlmResponse>> stream_chat(StreamChatRequest request) override { return invoke(std::move(request)); }

  DeepSeekClient(std::string api_key, std::string base_url, net::HttpClient http)
      : api_key_(std::move(api_key)), base_url_(std::move(base_url)), http_(std::move(http)) {}

 private:
  std::string api_key_;
  std::string base_url_;
  net::HttpClient http_;
};

}  // namespace torvel::client
