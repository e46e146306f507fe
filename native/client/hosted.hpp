// Routing: the one place that knows every provider. It maps a model name to
// its provider's backend and keeps one backend per provider for the life of
// the client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "client/core/backend.hpp"
#include "client/core/infer.hpp"
#include "runtime/cancel.hpp"

namespace torvel::client {

// A backend builder: a backend, nullptr when the provider is not configured,
// or an error.
using BackendBuilder = std::function<base::Result<std::shared_ptr<LlmBackend>>()>;
using BackendBuilders = std::map<std::string, BackendBuilder, std::less<>>;

// One provider's model catalogue, with the discovery notices its listing left.
struct ModelCatalogue {
  std::vector<ModelMetadata> models;
  std::vector<ModelDiscoveryNotice> notices;
};

// The builders of the five providers, in routing order.
BackendBuilders default_backend_builders();

class HostedClient {
 public:
  HostedClient() : HostedClient(default_backend_builders()) {}
  explicit HostedClient(BackendBuilders builders);

  Task<InferResult<StructuredInferResponse>> infer(std::string model, StructuredInferRequest request, InferOptions options,
                                                  runtime::CancellationToken token);

  // The catalogue of one source ("codex", "grok", ...), from the same cached
  // backend inference uses (built here if no call has built it yet). A
  // failure is classified as an inference failure would be; `token` only
  // informs that classification.
  Task<InferResult<ModelCatalogue>> list_models(std::string source, runtime::CancellationToken token);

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
