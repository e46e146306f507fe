// Structured inference: the request and response records, the inference
// loop, error classification and the provider router.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "client/llm_client_types.hpp"
#include "runtime/cancel.hpp"

namespace torvel::client {

enum class InferRole { System, User };

struct InferMessage {
  InferRole role;
  std::string content;
};

struct StructuredInferRequest {
  std::vector<InferMessage> messages;
  std::string schema_name;
  base::Json schema;
};

// Reads the request strictly: every member required, unknown and duplicate
// members rejected.
base::Result<StructuredInferRequest> read_structured_infer_request(base::JsonReader& reader);

struct InferOptions {
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  base::Duration idle_timeout;
  base::Duration stall_timeout;
  std::uint64_t validation_retries = 0;
};

struct StructuredInferResponse {
  std::string model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  base::Json output;
  LlmUsage usage;
};

// Compact JSON with members in the order model, reasoning_effort,
// service_tier, output, usage.
base::Result<std::string> to_json_text(const StructuredInferResponse& response);

enum class InferErrorKind { InvalidRequest, Cancelled, Authentication, RateLimited, ContextLength, Transport, StructuredOutput, Provider };

std::string_view infer_error_kind_name(InferErrorKind kind);

struct InferError {
  base::Error error;
  InferErrorKind kind;

  static InferError make(InferErrorKind kind, std::string message) { return {base::Error::message(std::move(message)), kind}; }
  std::string display() const { return error.display(); }
  std::string full_text() const { return error.full_text(); }
};

template <class T>
using InferResult = std::expected<T, InferError>;

InferError classify_error(const base::Error& error, const runtime::CancellationToken& token);

// Converts the request messages into the backend conversation, checking them.
InferResult<std::vector<ChatMessage>> convert_messages(const std::vector<InferMessage>& messages);

Task<InferResult<StructuredInferResponse>> infer_structured(std::shared_ptr<LlmBackend> backend, std::string model_id,
                                                           StructuredInferRequest request, InferOptions options,
                                                           runtime::CancellationToken token);

// A backend builder: a backend, nullptr when the provider is not configured,
// or an error.
using BackendBuilder = std::function<base::Result<std::shared_ptr<LlmBackend>>()>;
using BackendBuilders = std::map<std::string, BackendBuilder, std::less<>>;

// The builders of the five providers, in routing order.
BackendBuilders default_backend_builders();

class HostedClient {
 public:
  HostedClient() : HostedClient(default_backend_builders()) {}
  explicit HostedClient(BackendBuilders builders);

  Task<InferResult<StructuredInferResponse>> infer(std::string model, StructuredInferRequest request, InferOptions options,
                                                  runtime::CancellationToken token);

 private:
  struct Cache;
  struct PendingBuild;
  static void build(const std::shared_ptr<Cache>& cache, const std::string& source, const BackendBuilder& builder,
                    const std::shared_ptr<PendingBuild>& pending);
  // The cached backend for a source. A miss builds it on the blocking pool,
  // once however many calls miss together; a call whose wait is cancelled
  // (deadline, close) leaves at once while the build runs on.
  Task<InferResult<std::shared_ptr<LlmBackend>>> backend_for(std::string source);

  // Shared with builds in progress, which may outlive this object.
  std::shared_ptr<Cache> cache_;
};

}  // namespace torvel::client
