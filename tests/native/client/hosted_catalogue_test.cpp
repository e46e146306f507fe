// HostedClient::list_models: the catalogue and notices of the cached backend.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "client/hosted.hpp"
#include "runtime/runtime.hpp"

namespace torvel::client {
namespace {

// Lists a fixed catalogue, or fails with `failure`; queues one notice per
// listing, as a discovery that fell back would.
class CatalogueBackend final : public LlmBackend {
 public:
  // An empty failure lets listings succeed; any other text becomes the error of every listing.
  explicit CatalogueBackend(std::string failure = {}) : failure_(std::move(failure)) {}
  bool supports_native_structured_output() const override { return false; }
  // Stays empty because the tests expect HostedClient::list_models to return the ids and context
  // windows that come only from list_model_metadata.
  Task<Result<std::vector<std::string>>> list_models() override { co_return std::vector<std::string>{}; }
  ModelInfo resolve_model_info(const std::string& model) const override { return {model, model, std::nullopt}; }
  Task<Result<std::vector<ModelMetadata>>> list_model_metadata() override {
    // Counted before the failure check, so failed listings count too; the count numbers the
    // notice, "listing 1" then "listing 2".
    ++listings;
    if (!failure_.empty()) co_return base::fail(base::Error::message(failure_));
    notices_.push_back({"Test", "listing " + std::to_string(listings.load())});
    ModelMetadata rich = ModelMetadata::id_only("rich");
    rich.context_window = 1000;
    rich.service_tiers.push_back({"flex", "Flex", ""});
    co_return std::vector<ModelMetadata>{rich, ModelMetadata::id_only("plain")};
  }
  // Hands out the queued notices and leaves the queue empty, so each notice is returned once.
  std::vector<ModelDiscoveryNotice> take_model_discovery_notices() override { return std::exchange(notices_, {}); }
  Task<Result<LlmResponse>> stream_chat(StreamChatRequest) override { co_return base::fail("not for chat"); }

  // Atomic and public so the test can read it after the listings ran.
  std::atomic<int> listings{0};

 private:
  std::string failure_;
  std::vector<ModelDiscoveryNotice> notices_;
};

TEST(HostedCatalogue, ListsFromTheCachedBackendAndDrainsItsNotices) {
  auto backend = std::make_shared<CatalogueBackend>();
  int built = 0;
  BackendBuilders builders{{"kimi", [&]() -> base::Result<std::shared_ptr<LlmBackend>> {
                              ++built;
                              // Copies the test's pointer, so the test keeps a handle on the same
                              // backend HostedClient uses.
                              return std::shared_ptr<LlmBackend>(backend);
                            }}};
  HostedClient hosted(std::move(builders));
  // The builder must run only once over two rounds (built == 1) while the backend lists twice, and
  // each round sees only its own listing's notice.
  for (int round = 1; round <= 2; ++round) {
    auto r = runtime::block_on(hosted.list_models("kimi", {}));
    ASSERT_TRUE(r) << r.error().full_text();
    ASSERT_EQ(r->models.size(), 2u);
    EXPECT_EQ(r->models[0].id, "rich");
    EXPECT_EQ(r->models[0].context_window, 1000u);
    EXPECT_EQ(r->models[1].id, "plain");
    ASSERT_EQ(r->notices.size(), 1u) << "each listing hands out its own notice, once";
    EXPECT_EQ(r->notices[0].message, "listing " + std::to_string(round));
  }
  EXPECT_EQ(built, 1);
  EXPECT_EQ(backend->listings, 2);
  // HostedClient drained every notice, so none is left in the backend.
  EXPECT_TRUE(backend->take_model_discovery_notices().empty());
}

TEST(HostedCatalogue, FailuresAreClassified) {
  struct Case {
    std::string source;
    std::string failure;
    InferErrorKind kind;
    std::string message;
  };
  // An unknown source gives InvalidRequest. A builder returning a null backend gives
  // Authentication, naming the source. For listing failures the text picks the kind: HTTP 401
  // gives Authentication, 429 gives RateLimited, anything else Provider.
  const std::vector<Case> cases = {
      {"nowhere", "", InferErrorKind::InvalidRequest,
       "unsupported inference provider \"nowhere\"; expected codex, meta, kimi, grok, or deepseek"},
      {"absent", "", InferErrorKind::Authentication, "absent credentials are not configured"},
      {"kimi", "model discovery failed (HTTP 401 Unauthorized)", InferErrorKind::Authentication,
       "model discovery failed (HTTP 401 Unauthorized)"},
      {"kimi", "model discovery failed (HTTP 429 Too Many Requests)", InferErrorKind::RateLimited,
       "model discovery failed (HTTP 429 Too Many Requests)"},
      {"kimi", "failed to parse models response", InferErrorKind::Provider, "failed to parse models response"},
  };
  for (const auto& c : cases) {
    BackendBuilders builders{
        {"kimi", [&]() -> base::Result<std::shared_ptr<LlmBackend>> {
           return std::shared_ptr<LlmBackend>(std::make_shared<CatalogueBackend>(c.failure));
         }},
        {"absent", []() -> base::Result<std::shared_ptr<LlmBackend>> { return std::shared_ptr<LlmBackend>(); }}};
    HostedClient hosted(std::move(builders));
    auto r = runtime::block_on(hosted.list_models(c.source, {}));
    ASSERT_FALSE(r) << c.source << " " << c.failure;
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(HostedCatalogue, AFailureWhileCancelledIsCancelled) {
  BackendBuilders builders{{"kimi", []() -> base::Result<std::shared_ptr<LlmBackend>> {
                              return std::shared_ptr<LlmBackend>(std::make_shared<CatalogueBackend>("connection reset"));
                            }}};
  HostedClient hosted(std::move(builders));
  runtime::CancellationToken token;
  // Cancelled before the call, so the backend's "connection reset" is reported as Cancelled
  // instead of Provider.
  token.cancel();
  auto r = runtime::block_on(hosted.list_models("kimi", token));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InferErrorKind::Cancelled);
}

}  // namespace
}  // namespace torvel::client
