#include "client/hosted.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/unicode.hpp"
#include "client/providers/codex_client.hpp"
#include "client/providers/deepseek_client.hpp"
#include "client/providers/grok_client.hpp"
#include "client/providers/kimi_client.hpp"
#include "client/providers/meta_client.hpp"
#include "runtime/event.hpp"
#include "runtime/runtime.hpp"

namespace torvel::client {

namespace {

bool is_blank(std::string_view s) { return base::trim_unicode_whitespace(s).empty(); }

}  // namespace

BackendBuilders default_backend_builders() {
  return BackendBuilders{{"codex", []() -> base::Result<std::shared_ptr<LlmBackend>> { return CodexClient::create(); }},
                         {"meta", []() -> base::Result<std::shared_ptr<LlmBackend>> { return MetaClient::load(); }},
                         {"kimi", []() -> base::Result<std::shared_ptr<LlmBackend>> { return build_kimi_backend(); }},
                         {"grok", []() -> base::Result<std::shared_ptr<LlmBackend>> { return grok::build_grok_backend(); }},
                         {"deepseek", []() -> base::Result<std::shared_ptr<LlmBackend>> {
                            auto client = DeepSeekClient::load();
                            TORVEL_TRY(client);
                            return std::shared_ptr<LlmBackend>(std::move(*client));
                          }}};
}

// A build in progress: every call that misses on the source meanwhile waits
// for this one instead of starting its own.
struct HostedClient::PendingBuild {
  runtime::Event done;
  std::optional<InferResult<std::shared_ptr<LlmBackend>>> result;  // written once, before done is set
};

struct HostedClient::Cache {
  explicit Cache(BackendBuilders b) : builders(std::move(b)) {}
  const BackendBuilders builders;
  std::mutex mutex;
  bool poisoned = false;                                                        // guarded by mutex
  std::map<std::string, std::shared_ptr<LlmBackend>, std::less<>> providers;    // guarded by mutex
  std::map<std::string, std::shared_ptr<PendingBuild>, std::less<>> building;  // guarded by mutex
};

HostedClient::HostedClient(BackendBuilders builders) : cache_(std::make_shared<Cache>(std::move(builders))) {}

namespace {

InferError poisoned_error() { return InferError::make(InferErrorKind::Provider, "provider cache poisoned"); }

}  // namespace

// Runs on the blocking pool: builders read files, which may block for as long
// as the file system likes, and must hold up no worker thread and no lookup.
void HostedClient::build(const std::shared_ptr<Cache>& cache, const std::string& source, const BackendBuilder& builder,
                         const std::shared_ptr<PendingBuild>& pending) {
  InferResult<std::shared_ptr<LlmBackend>> outcome = std::shared_ptr<LlmBackend>();
  bool blew_up = false;
  try {
    auto built = builder();
    if (!built)
      outcome = std::unexpected(InferError{std::move(built.error()), InferErrorKind::Authentication});
    else if (!*built)
      outcome = std::unexpected(
          InferError::make(InferErrorKind::Authentication, fmt::format("{} credentials are not configured", source)));
    else
      outcome = std::move(*built);
  } catch (...) {
    // A builder that blew up may have left shared state half-made; refuse
    // the cache from now on rather than guess.
    blew_up = true;
    outcome = std::unexpected(poisoned_error());
  }
  {
    std::lock_guard lock(cache->mutex);
    if (blew_up) cache->poisoned = true;
    if (outcome) cache->providers.emplace(source, *outcome);
    cache->building.erase(source);
    pending->result = std::move(outcome);
  }
  pending->done.set();
}

Task<InferResult<std::shared_ptr<LlmBackend>>> HostedClient::backend_for(std::string source) {
  std::shared_ptr<PendingBuild> pending;
  const BackendBuilder* builder = nullptr;
  {
    std::lock_guard lock(cache_->mutex);
    if (cache_->poisoned) co_return std::unexpected(poisoned_error());
    if (auto it = cache_->providers.find(source); it != cache_->providers.end()) co_return it->second;
    auto known = cache_->builders.find(source);
    if (known == cache_->builders.end())
      co_return std::unexpected(InferError::make(
          InferErrorKind::InvalidRequest,
          fmt::format("unsupported inference provider {}; expected codex, meta, kimi, grok, or deepseek",
                      base::quote_json_string(source))));
    auto [it, first] = cache_->building.try_emplace(source);
    if (first) {
      it->second = std::make_shared<PendingBuild>();
      builder = &known->second;
    }
    pending = it->second;
  }
  if (builder) {
    // The builders table never changes, so the reference stays good for as
    // long as the job holds the cache.
    runtime::post_blocking([cache = cache_, source, builder, pending] { build(cache, source, *builder, pending); });
  }
  co_await pending->done.wait();
  co_return *pending->result;
}

Task<InferResult<StructuredInferResponse>> HostedClient::infer(std::string model, StructuredInferRequest request,
                                                              InferOptions options, runtime::CancellationToken token) {
  const std::size_t sep = model.find("::");
  if (sep == std::string::npos || is_blank(std::string_view(model).substr(sep + 2)))
    co_return std::unexpected(
        InferError::make(InferErrorKind::InvalidRequest, "model must be provider-qualified as <source>::<id>"));
  const std::string source = model.substr(0, sep);
  auto backend = co_await backend_for(source);
  if (!backend) co_return std::unexpected(backend.error());
  std::string model_id = model.substr(sep + 2);
  auto result = co_await infer_structured(std::move(*backend), std::move(model_id), std::move(request),
                                          std::move(options), token);
  if (result) result->model = std::move(model);
  co_return result;
}

Task<InferResult<ModelCatalogue>> HostedClient::list_models(std::string source, runtime::CancellationToken token) {
  auto backend = co_await backend_for(std::move(source));
  if (!backend) co_return std::unexpected(backend.error());
  auto listing = (*backend)->list_model_metadata();
  auto models = co_await std::move(listing);
  if (!models) co_return std::unexpected(classify_error(models.error(), token));
  // Taken after the listing, so they are the notices this listing produced.
  co_return ModelCatalogue{std::move(*models), (*backend)->take_model_discovery_notices()};
}

}  // namespace torvel::client
