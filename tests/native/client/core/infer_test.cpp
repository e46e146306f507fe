/*
 * Tests infer_structured and HostedClient. ScriptedBackend replays queued steps and records each
 * call's messages and structured-output schema. InstantRetries removes backoff sleeps, and
 * request_with, options_with and run build a default "counter" request against model "model-x".
 * The inference tests cover request checks made before any traffic, the schema hint for backends
 * without native support, validation rounds, usage totals, retries of empty completions and of
 * stream failures by tier, cancellation during backoff, error classification and the response's
 * JSON text. The HostedClient tests cover routing by source prefix and a per-source backend cache
 * under concurrent, failing, throwing and hung builders.
 */
#include "client/core/infer.hpp"
#include "client/hosted.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "diagnostics_capture.hpp"
#include "client/core/retry.hpp"
#include "runtime/runtime.hpp"

using namespace torvel;
using namespace torvel::client;
using base::Json;
using namespace std::chrono_literals;

namespace {

// A backend that answers from a script and records what it was asked.
class ScriptedBackend final : public LlmBackend {
 public:
  using Step = std::function<Result<LlmResponse>()>;

  // The native flag is what supports_native_structured_output reports, which decides whether
  // infer_structured adds its own schema message.
  explicit ScriptedBackend(bool native = false) : native_(native) {}

  void then(Step s) { steps_.push_back(std::move(s)); }
  void then_text(std::string text, LlmUsage usage = {}) {
    // Text and usage are captured by value, so the same step can run again when it is the last one
    // and repeats.
    then([text, usage] { return Result<LlmResponse>(LlmResponse{text, std::nullopt, std::nullopt, std::nullopt, usage}); });
  }
  void then_error(base::Error e) {
    then([e] { return Result<LlmResponse>(std::unexpected(e)); });
  }

  // Counts every request received, including one that found the script exhausted.
  std::size_t calls() const {
    std::lock_guard lock(m_);
    return seen_.size();
  }
  std::vector<ChatMessage> messages_of(std::size_t call) const {
    std::lock_guard lock(m_);
    return seen_.at(call);
  }
  // "<name> <compact schema>" of each call's structured-output request, "" for none.
  std::vector<std::string> schemas() const {
    std::lock_guard lock(m_);
    return schemas_;
  }

  bool supports_native_structured_output() const override { return native_; }
  Task<Result<std::vector<std::string>>> list_models() override { co_return std::vector<std::string>{}; }
  ModelInfo resolve_model_info(const std::string& model) const override { return {model, model, std::nullopt}; }
  Task<Result<std::vector<ModelMetadata>>> list_model_metadata() override { co_return std::vector<ModelMetadata>{}; }
  std::vector<ModelDiscoveryNotice> take_model_discovery_notices() override { return {}; }
  // The messages and schema are recorded under the lock before any answer, so even a failed or
  // exhausted call is counted. The step is copied out and run after the lock is released. The last
  // step is never popped, so one queued step answers every later call.
  Task<Result<LlmResponse>> stream_chat(StreamChatRequest request) override {
    Step step;
    {
      std::lock_guard lock(m_);
      seen_.push_back(request.messages);
      // The schema is recorded as "<name> <compact JSON>", or "" when the request carries no
      // structured output.
      schemas_.push_back(request.structured_output ? request.structured_output->schema_name + " " +
                                                         base::dump_compact(request.structured_output->schema)
                                                   : std::string());
      if (steps_.empty()) co_return base::fail("script exhausted");
      step = steps_.front();
      if (steps_.size() > 1) steps_.pop_front();  // the last step repeats
    }
    co_return step();
  }

 private:
  bool native_;
  // Mutable so the const accessors can lock. The HostedClient tests reach one backend from several
  // threads.
  mutable std::mutex m_;
  std::deque<Step> steps_;
  std::vector<std::vector<ChatMessage>> seen_;
  std::vector<std::string> schemas_;
};

const char* kSchema = R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"],"additionalProperties":false})";

// By default the request has one user message "count" and the "counter" schema, which requires an
// integer n.
StructuredInferRequest request_with(std::vector<InferMessage> messages = {{InferRole::User, "count"}},
                                    std::string schema_name = "counter", Json schema = Json::parse(kSchema)) {
  return StructuredInferRequest{std::move(messages), std::move(schema_name), std::move(schema)};
}

// What every attempt of a request_with() call must carry, retries included.
const char* kSentSchema =
    R"(counter {"additionalProperties":false,"properties":{"n":{"type":"integer"}},"required":["n"],"type":"object"})";

// Reasoning effort and timeouts are fixed; only the number of validation retries varies between
// tests.
InferOptions options_with(std::uint64_t validation_retries = 0) {
  InferOptions o;
  o.reasoning_effort = "high";
  o.idle_timeout = base::Duration{5, 0};
  o.stall_timeout = base::Duration{5, 0};
  o.validation_retries = validation_retries;
  return o;
}

// Always infers against "model-x", which successful results echo back as their model.
InferResult<StructuredInferResponse> run(std::shared_ptr<ScriptedBackend> backend, StructuredInferRequest req,
                                         InferOptions opts, runtime::CancellationToken token = {}) {
  return runtime::block_on(infer_structured(backend, "model-x", std::move(req), std::move(opts), std::move(token)));
}

// A retryable error at the GatewayTransient tier, the tier that allows the most retries below.
base::Error gateway_error() {
  return retryable_llm_error("provider answered 503", RetryableLlmError("server error status", LlmRetryTier::GatewayTransient));
}

// Retry waits take no time in these tests.
struct InstantRetries {
  // The override is cleared on destruction, so later tests get real backoff again; the
  // cancellation test depends on a real wait.
  InstantRetries() { detail::set_retry_sleep_override([](std::chrono::milliseconds) {}); }
  ~InstantRetries() { detail::set_retry_sleep_override({}); }
};

}  // namespace

// The checks run in this order, and the first failure is reported as InvalidRequest before the
// backend is ever called. A whitespace-only model is rejected. Empty content is reported with its
// index, as in messages[1]. A blank schema name, or a schema that is an array or a bool, is
// rejected. {"type":5} passes the object check but fails schema compilation.
TEST(InferLoop, PreparationChecksInOrder) {
  struct Case {
    std::string model;
    StructuredInferRequest request;
    std::string message;
  } cases[] = {
      {" ", request_with(), "model must be non-empty"},
      {"m", request_with({}), "messages must contain at least one system or user message"},
      {"m", request_with({{InferRole::System, "a"}, {InferRole::User, ""}}), "messages[1].content must be non-empty"},
      {"m", request_with({{InferRole::User, "a"}}, "   "), "schema_name must be non-empty and schema must be an object"},
      {"m", request_with({{InferRole::User, "a"}}, "s", Json::array()), "schema_name must be non-empty and schema must be an object"},
      {"m", request_with({{InferRole::User, "a"}}, "s", Json(true)), "schema_name must be non-empty and schema must be an object"},
      {"m", request_with({{InferRole::User, "a"}}, "s", Json{{"type", 5}}), "compiling structured-output schema"},
  };
  for (auto& c : cases) {
    auto backend = std::make_shared<ScriptedBackend>();
    auto r = runtime::block_on(infer_structured(backend, c.model, c.request, options_with(), {}));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, InferErrorKind::InvalidRequest);
    EXPECT_EQ(r.error().display(), c.message);
    EXPECT_EQ(backend->calls(), 0u) << "no traffic before the checks pass";
  }
}

// A user message of " " passes the checks: only empty content is refused. Without native support,
// one extra user message is appended after the given ones, holding the schema as compact JSON with
// sorted keys. With native support, the messages go out unchanged.
TEST(InferLoop, SchemaMessageOnlyForBackendsWithoutNativeSupport) {
  for (bool native : {false, true}) {
    auto backend = std::make_shared<ScriptedBackend>(native);
    backend->then_text(R"({"n": 1})");
    auto r = run(backend, request_with({{InferRole::System, "sys"}, {InferRole::User, " "}}), options_with());
    ASSERT_TRUE(r) << r.error().full_text();
    auto msgs = backend->messages_of(0);
    ASSERT_EQ(msgs.size(), native ? 2u : 3u);
    EXPECT_EQ(msgs[0].role, "system");
    EXPECT_EQ(msgs[1].content_text(), " ");
    if (!native) {
      EXPECT_EQ(msgs[2].role, "user");
      EXPECT_EQ(msgs[2].content_text(),
                R"(Return only JSON matching this JSON Schema: {"additionalProperties":false,"properties":{"n":{"type":"integer"}},"required":["n"],"type":"object"})");
    }
  }
}

// The single invalid answer repeats, so two validation retries make three calls. The third call
// carries the original user message, then each failed answer replayed as an assistant message,
// each followed by a user message that lists the schema errors by JSON pointer (here /n). With
// zero retries, an answer that is not JSON fails after one call.
TEST(InferLoop, ValidationRoundsShowTheModelItsErrors) {
  auto backend = std::make_shared<ScriptedBackend>(true);
  backend->then_text(R"({"n": "one"})", LlmUsage{10, 1, 0, 0, 0});
  auto r = run(backend, request_with(), options_with(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(backend->calls(), 3u);
  EXPECT_EQ(r.error().kind, InferErrorKind::StructuredOutput);
  EXPECT_TRUE(r.error().display().starts_with("structured output validation failed: [StructuredOutputSchemaError { "))
      << r.error().display();
  auto third = backend->messages_of(2);
  ASSERT_EQ(third.size(), 5u);
  const char* roles[] = {"user", "assistant", "user", "assistant", "user"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(third[i].role, roles[i]);
  EXPECT_EQ(third[1].content_text(), R"({"n": "one"})") << "the answer is replayed verbatim";
  EXPECT_TRUE(third[2].content_text().starts_with("Your previous response failed JSON Schema validation:\n- /n: "));
  for (const auto& sent : backend->schemas()) EXPECT_EQ(sent, kSentSchema) << "every round sends the schema";

  auto once = std::make_shared<ScriptedBackend>(true);
  once->then_text("not json");
  auto r0 = run(once, request_with(), options_with(0));
  ASSERT_FALSE(r0);
  EXPECT_EQ(once->calls(), 1u);
  EXPECT_TRUE(r0.error().display().find("response is not valid JSON: ") != std::string::npos);
}

// An empty completion is retried without using a validation round, and its usage is dropped. The
// invalid answer uses the one round and its usage is kept, so the totals are 1+10, 2+20, 3+30,
// 4+40 and 5+50.
TEST(InferLoop, SuccessSumsUsageOfKeptResponsesOnly) {
  InstantRetries instant;
  auto backend = std::make_shared<ScriptedBackend>(true);
  backend->then_text("  \n", LlmUsage{100, 100, 100, 100, 100});  // empty: retried, usage discarded
  backend->then_text(R"({"n":"x"})", LlmUsage{1, 2, 3, 4, 5});    // invalid: kept
  backend->then_text(R"({"n":7})", LlmUsage{10, 20, 30, 40, 50});
  auto r = run(backend, request_with(), options_with(1));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(backend->calls(), 3u);
  EXPECT_EQ(r->output, Json::parse(R"({"n":7})"));
  EXPECT_EQ(r->usage, (LlmUsage{11, 22, 33, 44, 55}));
  EXPECT_EQ(r->model, "model-x");
  EXPECT_EQ(r->reasoning_effort, "high");
  EXPECT_EQ(r->service_tier, std::nullopt);

  // "[]" is valid JSON but fails the object schema, so it uses the validation round. Adding 5 to
  // the maximum input count stays at the maximum instead of wrapping around.
  auto saturating = std::make_shared<ScriptedBackend>(true);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  saturating->then_text("[]", LlmUsage{max, 0, 0, 0, 0});
  saturating->then_text(R"({"n":1})", LlmUsage{5, 0, 0, 0, 0});
  auto s = run(saturating, request_with(), options_with(1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->usage.input_tokens, max);
}

// The single "" step repeats. Three empty retries are logged with attempt numbers out of 4. The
// fourth empty answer goes to validation, where it fails as StructuredOutput because it is not
// JSON.
TEST(InferLoop, EmptyCompletionsAreRetriedThreeTimes) {
  InstantRetries instant;
  torvel::testing::DiagnosticsCapture diagnostics;
  auto backend = std::make_shared<ScriptedBackend>(true);
  backend->then_text("");
  auto r = run(backend, request_with(), options_with(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(backend->calls(), 4u) << "the fourth empty completion is judged like any answer";
  EXPECT_EQ(r.error().kind, InferErrorKind::StructuredOutput);
  auto events = diagnostics.with_message("retrying empty LLM completion with no visible output");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].level, base::Level::Warning);
  EXPECT_EQ(*events[2].field("attempt"), "3");
  EXPECT_EQ(*events[2].field("max_attempts"), "4");
  EXPECT_EQ(*events[2].field("operation"), "bare structured inference");
}

// GatewayTransient allows 11 retries (12 calls) and Fast allows 3 (4 calls). An error with no
// retry record, a fatal daily quota even inside a retryable layer, and an exhausted output budget
// are each tried only once. Each retry logs one warning, hence calls minus one.
TEST(InferLoop, StreamFailuresAreRetriedByTier) {
  InstantRetries instant;
  struct Case {
    const char* name;
    std::function<base::Error()> error;
    std::size_t failures;
    std::size_t expected_calls;
    std::optional<InferErrorKind> kind;  // nullopt: success
  } cases[] = {
      {"gateway, 11 failures then success", gateway_error, 11, 12, std::nullopt},
      {"gateway, always failing", gateway_error, 100, 12, InferErrorKind::Transport},
      {"incomplete stream (Fast)", [] { return base::Error::record(IncompleteStreamError("chat completions SSE", "[DONE]")); }, 100, 4, InferErrorKind::Provider},
      {"no retry record", [] { return base::Error::message("bad request"); }, 100, 1, InferErrorKind::Provider},
      {"daily quota inside a retryable layer",
       [] {
         // The retryable layer is added on top of the quota error, yet the quota still prevents
         // any retry and classifies as RateLimited.
         return fatal_daily_quota_error("quota", "model-x-tpd:100")
             ->context_record(RetryableLlmError("server error status", LlmRetryTier::GatewayTransient));
       },
       100, 1, InferErrorKind::RateLimited},
      {"output budget", [] { return base::Error::record(OutputBudgetExhaustedError{}); }, 100, 1, InferErrorKind::Provider},
  };
  for (const auto& c : cases) {
    torvel::testing::DiagnosticsCapture diagnostics;
    auto backend = std::make_shared<ScriptedBackend>(true);
    // At most 20 errors are queued. With fewer than 20 failures a success follows. With 100, the
    // last error repeats for every later call, so the call never succeeds.
    for (std::size_t i = 0; i < std::min<std::size_t>(c.failures, 20); ++i) backend->then_error(c.error());
    if (c.failures < 20) backend->then_text(R"({"n":1})");
    auto r = run(backend, request_with(), options_with());
    EXPECT_EQ(backend->calls(), c.expected_calls) << c.name;
    for (const auto& sent : backend->schemas()) EXPECT_EQ(sent, kSentSchema) << c.name << ": every attempt sends it";
    if (!c.kind) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, *c.kind) << c.name << ": " << r.error().full_text();
    EXPECT_EQ(diagnostics.with_message("retrying transient LLM stream failure with no visible output").size(),
              c.expected_calls - 1)
        << c.name;
  }
}

// The answer is valid JSON but carries an engaged, empty tool-call list, and that alone makes it
// fail as Provider.
TEST(InferLoop, ToolCallsAreRefused) {
  auto backend = std::make_shared<ScriptedBackend>(true);
  backend->then([] { return Result<LlmResponse>(LlmResponse{R"({"n":1})", std::vector<ToolCall>{}, {}, {}, {}}); });
  auto r = run(backend, request_with(), options_with());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InferErrorKind::Provider);
  EXPECT_EQ(r.error().display(), "inference backend returned tool calls even though no tools were supplied");
}

// InstantRetries is not used, so the gateway error starts a real backoff. The token is cancelled
// 100ms in, and returning within 700ms shows that the wait itself is cut short, with no second
// call.
TEST(InferLoop, CancellingDuringARetryWaitEndsAtOnce) {
  auto backend = std::make_shared<ScriptedBackend>(true);
  backend->then_error(gateway_error());  // real backoff: about a second
  runtime::CancellationToken token;
  // The token is captured by copy; this test relies on the copy and the original sharing one
  // cancellation state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  auto r = run(backend, request_with(), options_with(), token);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 700ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InferErrorKind::Cancelled);
  EXPECT_EQ(r.error().display(), "bare structured inference cancelled while waiting to retry");
  EXPECT_EQ(backend->calls(), 1u);
}

// Authentication markers such as "401", "unauthorized" and "auth.json" match in any letter case
// and anywhere in the chain, context layers included. Context length wins over rate limit when
// both appear. A retryable 429 or a daily quota is RateLimited. A 503 record is Transport only as
// the base error; as a context layer it gives Provider.
TEST(ClassifyError, MarkersAndRecords) {
  const runtime::CancellationToken live;
  struct Case {
    const char* name;
    base::Error error;
    InferErrorKind kind;
  } cases[] = {
      {"401 in any case", base::Error::message("provider said Http 401").context("posting"), InferErrorKind::Authentication},
      {"capitalised marker", base::Error::message("UNAUTHORIZED"), InferErrorKind::Authentication},
      {"auth.json", base::Error::message("reading /x/auth.json"), InferErrorKind::Authentication},
      {"context before rate", base::Error::message("rate limit: context length exceeded"), InferErrorKind::ContextLength},
      {"retryable 429", retryable_llm_error_for_status_and_body("request failed", 429, "busy"), InferErrorKind::RateLimited},
      {"quota", *fatal_daily_quota_error("failed", "x-tpd:5"), InferErrorKind::RateLimited},
      {"retryable 503 as base", gateway_error(), InferErrorKind::Transport},
      {"retryable 503 as context layer",
       retryable_llm_context(base::Error::message("provider answered 503"), "request failed",
                             RetryableLlmError("server error status", LlmRetryTier::GatewayTransient)),
       InferErrorKind::Provider},
      {"plain 400", base::Error::message("HTTP 400 Bad Request"), InferErrorKind::Provider},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error(c.error, live).kind, c.kind) << c.name;

  // A cancelled token overrides every other kind but keeps the error's message.
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  auto e = classify_error(base::Error::message("unauthorized"), cancelled);
  EXPECT_EQ(e.kind, InferErrorKind::Cancelled);
  EXPECT_EQ(e.display(), "unauthorized");
}

// Keys come out in the fixed order model, reasoning_effort, service_tier, output, usage. Keys
// inside output are sorted, and a missing effort is written as null.
TEST(InferResponse, CompactJsonInFixedOrder) {
  StructuredInferResponse r{"deepseek::m", std::nullopt, "flex", Json::parse(R"({"b":1,"a":{"d":2,"c":3}})"),
                            LlmUsage{1, 2, 3, 4, 5}};
  EXPECT_EQ(*to_json_text(r),
            R"({"model":"deepseek::m","reasoning_effort":null,"service_tier":"flex","output":{"a":{"c":3,"d":2},"b":1},"usage":{"input_tokens":1,"output_tokens":2,"thought_tokens":3,"cached_read_tokens":4,"cached_write_tokens":5}})");
  r.output = Json(std::string("\xff"));
  EXPECT_FALSE(to_json_text(r)) << "text that is not UTF-8 cannot be written";
}

namespace {

// One counting builder serves five sources, and its sleep keeps a build in progress long enough
// for concurrent callers to overlap. Until configured it returns a null backend without error.
// "broken" returns a builder error and "explodes" throws.
struct CountingBuilders {
  std::atomic<int> built{0};
  std::atomic<bool> configured{false};
  BackendBuilders table() {
    BackendBuilders b;
    for (const char* source : {"codex", "meta", "kimi", "grok", "deepseek"})
      b[source] = [this]() -> base::Result<std::shared_ptr<LlmBackend>> {
        ++built;
        std::this_thread::sleep_for(20ms);  // widen the window for concurrent misses
        if (!configured) return std::shared_ptr<LlmBackend>();
        auto backend = std::make_shared<ScriptedBackend>(true);
        backend->then_text(R"({"n":1})");
        return std::shared_ptr<LlmBackend>(backend);
      };
    b["broken"] = []() -> base::Result<std::shared_ptr<LlmBackend>> {
      return base::fail(base::Error::message("no such file").context("reading meta auth file"));
    };
    b["explodes"] = []() -> base::Result<std::shared_ptr<LlmBackend>> { throw std::runtime_error("boom"); };
    return b;
  }
};

}  // namespace

// The text before the first "::" picks the source, and the whole model name is passed on, so
// "meta::a::b" comes back unchanged. A null backend gives an Authentication error and is not
// cached, so each call rebuilds. Once configured, one build serves later calls, for three builds
// in total. A builder error also maps to Authentication and keeps its full context chain.
TEST(HostedClient, RoutesByPrefixAndCachesBackends) {
  CountingBuilders counting;
  HostedClient hosted(counting.table());
  auto infer = [&](std::string model) {
    return runtime::block_on(hosted.infer(model, request_with(), options_with(), {}));
  };

  auto missing = infer("meta::x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, InferErrorKind::Authentication);
  EXPECT_EQ(missing.error().display(), "meta credentials are not configured");
  EXPECT_EQ(counting.built, 1);
  EXPECT_FALSE(infer("meta::x"));
  EXPECT_EQ(counting.built, 2) << "an unconfigured source is tried again";

  counting.configured = true;
  auto ok = infer("meta::a::b");
  ASSERT_TRUE(ok) << ok.error().full_text();
  EXPECT_EQ(ok->model, "meta::a::b");
  EXPECT_TRUE(infer("meta::y"));
  EXPECT_EQ(counting.built, 3) << "a built backend is reused";

  auto broken = infer("broken::m");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, InferErrorKind::Authentication);
  EXPECT_EQ(broken.error().full_text(), "reading meta auth file: no such file");
}

// Eight threads miss the cache for the same source together; all of them succeed, yet the builder
// runs once.
TEST(HostedClient, ConcurrentMissesBuildOnce) {
  CountingBuilders counting;
  counting.configured = true;
  HostedClient hosted(counting.table());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (runtime::block_on(hosted.infer("kimi::m", request_with(), options_with(), {}))) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(counting.built, 1);
}

// After one builder throws, every later call fails with "provider cache poisoned", including calls
// for codex, a source whose builder works.
TEST(HostedClient, ABuilderThatBlowsUpPoisonsTheCache) {
  CountingBuilders counting;
  counting.configured = true;
  HostedClient hosted(counting.table());
  for (const char* model : {"explodes::m", "codex::m", "codex::m"}) {
    auto r = runtime::block_on(hosted.infer(model, request_with(), options_with(), {}));
    ASSERT_FALSE(r) << model;
    EXPECT_EQ(r.error().kind, InferErrorKind::Provider);
    EXPECT_EQ(r.error().display(), "provider cache poisoned");
  }
}

// A builder stuck in a file read (a FIFO at a credential path) must hold up
// neither the caller's deadline nor calls for other sources; when it does
// finish, its backend is kept even though every caller has left.
TEST(HostedClient, AHungBuildHoldsUpNoDeadlineAndNoOtherSource) {
  // The kimi builder records its thread name and then blocks until open is set, standing in for a
  // read that never returns.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> kimi_builds{0};
  std::string build_thread;
  BackendBuilders builders;
  builders["kimi"] = [&]() -> base::Result<std::shared_ptr<LlmBackend>> {
    ++kimi_builds;
    char name[32] = {};
    // The thread name shows where builds run; the test expects a dedicated blocking thread rather
    // than the caller's.
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lock(m);
    build_thread = name;
    cv.wait(lock, [&] { return open; });
    auto backend = std::make_shared<ScriptedBackend>(true);
    backend->then_text(R"({"n":2})");
    return std::shared_ptr<LlmBackend>(backend);
  };
  builders["deepseek"] = []() -> base::Result<std::shared_ptr<LlmBackend>> {
    auto backend = std::make_shared<ScriptedBackend>(true);
    backend->then_text(R"({"n":1})");
    return std::shared_ptr<LlmBackend>(backend);
  };
  HostedClient hosted(std::move(builders));
  // timeout_after wraps the result in an outer value that is empty when the deadline passes; the
  // inner value is the inference result.
  auto call = [&](std::string model, runtime::Clock::duration limit) {
    return runtime::block_on(runtime::timeout_after(limit, hosted.infer(model, request_with(), options_with(), {})));
  };

  // Each call gives up after 100ms while the build stays blocked. Later calls join the pending
  // build rather than starting another, which the final count of one confirms.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(call("kimi::m", 100ms).has_value()) << "the deadline passes mid-build";
  auto other = call("deepseek::m", 30s);
  ASSERT_TRUE(other && *other) << "another source is served while the build hangs";
  EXPECT_EQ((*other)->output, Json::parse(R"({"n":1})"));

  while (kimi_builds == 0) std::this_thread::sleep_for(1ms);
  {
    // open is set under the same mutex the builder waits on, so the wait predicate cannot miss it
    // before notify_all.
    std::lock_guard lock(m);
    open = true;
    EXPECT_EQ(build_thread, "torvel-blocking");
  }
  cv.notify_all();
  // This call is served by the backend from the build that started earlier, which was kept after
  // every earlier caller had timed out.
  auto late = call("kimi::m", 30s);
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->output, Json::parse(R"({"n":2})"));
  EXPECT_EQ(kimi_builds, 1) << "calls that missed together share one build";
}
