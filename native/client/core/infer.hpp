// Structured inference: the request and response records, the inference
// loop and error classification. Routing lives in client/hosted.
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
#include "client/core/backend.hpp"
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

}  // namespace torvel::client
