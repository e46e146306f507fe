// The "codex" backend: the ChatGPT backend that serves the Codex command-line
// client, spoken to over the Responses API with the subscription login kept
// in the Codex client's auth.json.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "client/core/backend.hpp"
#include "client/providers/codex_auth.hpp"
#include "client/responses/responses_chain.hpp"
#include "net/http.hpp"
#include "runtime/lock.hpp"

namespace torvel::client {

inline constexpr std::string_view CODEX_ORIGINATOR = "codex_cli_rs";

// "codex_cli_rs/0.28.4 (ostrel-acp; linux)", with the OS this was built for.
std::string codex_user_agent();

struct ChatGptCredentials {
  std::string access_token;
  std::string account_id;
};

// A non-2xx answer of the ChatGPT backend.
class ChatGptHttpError final : public base::ErrorRecord {
 public:
  ChatGptHttpError(int status, std::string body) : status_(status), body_(std::move(body)) {}
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // "ChatGPT backend returned HTTP 401 Unauthorized: {body}".
  std::string text() const override;

 private:
  int status_;
  std::string body_;
};

// Retryable (GatewayTransient) only when the body carries a known transient
// marker; the status alone never makes it so. The body is classified as it
// came; the message and the record quote it with `secrets` (the request's
// own credentials) redacted and long bodies cut.
base::Error chatgpt_http_error(int status, std::string_view body, std::span<const std::string> secrets = {});
// Whether the first ChatGptHttpError among the causes is a 401.
bool is_unauthorized(const base::Error& error);

// A sink shared by the sends of one chat. A sink that threw once is not
// called again.
std::function<void(std::string_view)> shared_sink_forwarder(std::function<void(std::string_view)> sink);

class CodexClient final : public LlmBackend {
 public:
  struct Endpoints {
    std::string responses_url;
    std::string models_url;
    std::string manifest_url;
    std::string token_url;
  };
  // The deployment endpoints, with the TORVEL_* overrides applied.
  static Endpoints endpoints_from_env();
  // Always a backend (credentials are read per request), unless the HTTP
  // client cannot be built.
  static base::Result<std::shared_ptr<CodexClient>> create();

  CodexClient(std::filesystem::path auth_path, Endpoints endpoints, net::HttpClient http)
      : auth_path_(std::move(auth_path)), endpoints_(std::move(endpoints)), http_(std::move(http)) {}

  const std::filesystem::path& auth_path() const { return auth_path_; }
  const Endpoints& endpoints() const { return endpoints_; }

  bool supports_native_structured_output() const override { return false; }
  Task<Result<std::vector<std::string>>> list_models() override;
  ModelInfo resolve_model_info(const std::string& model) const override { return {model, model, std::nullopt}; }
  Task<Result<std::vector<ModelMetadata>>> list_model_metadata() override;
  std::vector<ModelDiscoveryNotice> take_model_discovery_notices() override;
  Task<Result<LlmResponse>> stream_chat(StreamChatRequest request) override;

  // The stored login, refreshed first when stale.
  Task<Result<ChatGptCredentials>> load_credentials();
  // A refresh whatever the login's age, after the server rejected it.
  Task<Result<ChatGptCredentials>> force_refresh();
  ResponsesContinuation continuation_for(const std::vector<ChatMessage>& messages) const {
    return identities_.continuation_for(messages);
  }
  void remember_prompt_cache_identity(const std::vector<ChatMessage>& messages, const CodexPromptCacheIdentity& id) {
    identities_.remember_prompt_cache_identity(messages, id);
  }
  // One POST of `body` (with retries of the send) and its streamed answer.
  // `sinks` supplies the timeouts, the token and the forwarding sinks.
  Task<Result<LlmResponse>> send_responses_request(const ChatGptCredentials& credentials,
                                                   const CodexPromptCacheIdentity& identity, const std::string& body,
                                                   const StreamChatRequest& sinks) const;

 private:
  Task<Result<std::vector<ModelMetadata>>> list_model_metadata_impl();
  // Reads auth.json on the blocking pool.
  Task<Result<std::optional<codex::AuthDotJson>>> read_auth() const;

  std::filesystem::path auth_path_;
  Endpoints endpoints_;
  net::HttpClient http_;
  runtime::AsyncMutex refresh_lock_;
  std::mutex notices_mutex_;
  std::vector<ModelDiscoveryNotice> notices_;  // guarded by notices_mutex_
  CodexPromptCacheIdentities identities_;
};

}  // namespace torvel::client
