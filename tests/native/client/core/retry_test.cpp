/*
 * Exercises the client retry layer: the text of its error records and tier names, how statuses,
 * bodies and stream failures are sorted into quota, retryable or plain errors, the jittered
 * backoff of each tier, the warning logged before each retry, and send_with_retries against a
 * local fake server. Tests that build a RecordedWaits collect each wait through the retry sleep
 * override instead of sleeping it. The two tests without it sleep for real and cancel from a
 * second thread. Tables pair inputs with expected results, and SCOPED_TRACE tags each row so a
 * failure names it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "client/core/retry.hpp"
#include "diagnostics_capture.hpp"
#include "fake_server.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"

namespace torvel::client {
namespace {

using namespace std::chrono_literals;
using net::HttpError;
using Kind = net::HttpError::Kind;

constexpr const char* kRetryWarning = "{} failed ({}); retrying request ({}/{}) in {}";

// Records every retry wait instead of sleeping it.
class RecordedWaits {
 public:
  RecordedWaits() {
    // The override captures this, so the object must outlive every retry made while it is
    // installed. Building a second one replaces the first override.
    detail::set_retry_sleep_override([this](std::chrono::milliseconds d) {
      // Locked because the override and waits() can be reached from different threads.
      std::lock_guard lock(m_);
      waits_.push_back(d);
    });
  }
  // An empty function removes the override, so retries made after this object is gone sleep for
  // real.
  ~RecordedWaits() { detail::set_retry_sleep_override({}); }
  // Returns a copy taken under the lock, so callers can read it while more waits are recorded.
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(m_);
    return waits_;
  }

 private:
  std::mutex m_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Builds by hand the warning text expected from a retry. The wait goes through
// base::format_duration, so a test must pass the exact recorded wait, not an estimate, for the
// strings to match.
std::string retry_warning(std::string_view label, std::string_view reason, std::uint64_t attempt,
                          std::uint64_t limit, std::chrono::milliseconds wait) {
  return std::string(label) + " failed (" + std::string(reason) + "); retrying request (" +
         std::to_string(attempt) + "/" + std::to_string(limit) + ") in " +
         base::format_duration(std::chrono::nanoseconds(wait));
}

TEST(RetryRecords, TextsAndTierNames) {
  EXPECT_EQ(debug_name(LlmRetryTier::Fast), "Fast");
  EXPECT_EQ(debug_name(LlmRetryTier::GatewayTransient), "GatewayTransient");
  // Fast allows 4 attempts and GatewayTransient 12. These are the limits that appear as "(n/4)"
  // and "(n/12)" in the retry warnings below.
  EXPECT_EQ(retry_attempt_limit(LlmRetryTier::Fast), 4u);
  EXPECT_EQ(retry_attempt_limit(LlmRetryTier::GatewayTransient), 12u);
  EXPECT_EQ(RetryableLlmError("server error status", LlmRetryTier::GatewayTransient).text(),
            "retryable LLM error (GatewayTransient): server error status");
  EXPECT_EQ(RetryableLlmError("stream cut", LlmRetryTier::Fast).text(), "retryable LLM error (Fast): stream cut");
  // The quota record carries the token it was given and states that retrying cannot help.
  EXPECT_EQ(FatalLlmQuotaError("model-x-tpd:100000").text(),
            "provider daily token quota exhausted (model-x-tpd:100000); this quota resets on a day boundary, so "
            "retrying cannot recover it -- failing the run instead of continuing without a model");
}

// The rows show how the token is cut: it runs back from the case-sensitive "-tpd:" marker,
// stopping at "/" but not at "." or "_", and forward over the digits, stopping at "," or a quote.
// The marker alone still counts, and the first marker in the body wins.
TEST(Classification, DailyQuotaTokenIsCutOutOfTheBody) {
  const struct {
    std::string_view body;
    std::optional<std::string> quota;
  } rows[] = {
      {"limit for model-x-tpd:100000 reached", "model-x-tpd:100000"},
      {"-tpd:", "-tpd:"},
      {"daily-tpd:50000", "daily-tpd:50000"},
      {"org/acct_1.model-tpd:5, try tomorrow", "acct_1.model-tpd:5"},
      {"{\"error\":\"x-tpd:7\"}", "x-tpd:7"},
      {"first a-tpd:1 then b-tpd:2", "a-tpd:1"},
      {"model-TPD:100 (marker is case-sensitive)", std::nullopt},
      {"tokens per day exceeded", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    // The quota record is a cause under the given message, so display() shows only the message,
    // while full_text() joins the message and the record text with ": ".
    auto e = fatal_daily_quota_error("request failed", row.body);
    ASSERT_EQ(e.has_value(), row.quota.has_value());
    if (!e) continue;
    EXPECT_EQ(e->display(), "request failed");
    const auto* q = e->find_cause<FatalLlmQuotaError>();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->quota(), *row.quota);
    EXPECT_TRUE(is_fatal_llm_quota_error(*e));
    EXPECT_EQ(e->full_text(), "request failed: " + FatalLlmQuotaError(*row.quota).text());
  }
}

// What a classification should yield.
struct Expect {
  // Quota expects a FatalLlmQuotaError, Retryable a RetryableLlmError of the GatewayTransient
  // tier, and Plain neither, with nothing added to the text.
  enum { Quota, Retryable, Plain } what;
  std::string detail;  // the quota or the retryable reason
};

void expect_classified(const base::Error& e, std::string_view message, const Expect& want) {
  EXPECT_EQ(e.display(), message);
  switch (want.what) {
    case Expect::Quota: {
      ASSERT_TRUE(is_fatal_llm_quota_error(e)) << e.full_text();
      EXPECT_EQ(e.find_cause<FatalLlmQuotaError>()->quota(), want.detail);
      // A quota error must not also be marked retryable, or a retry loop would keep going against
      // a quota that only resets on a day boundary.
      EXPECT_EQ(e.find_layer<RetryableLlmError>(), nullptr);
      break;
    }
    case Expect::Retryable: {
      // Both searches find a record made by these functions.
      const auto* by_cause = e.find_cause<RetryableLlmError>();
      const auto* by_layer = e.find_layer<RetryableLlmError>();
      ASSERT_NE(by_cause, nullptr) << e.full_text();
      ASSERT_NE(by_layer, nullptr);
      EXPECT_EQ(by_cause->reason(), want.detail);
      // Each classifier in these tables that yields a retryable record uses the GatewayTransient
      // tier, never Fast.
      EXPECT_EQ(by_cause->tier(), LlmRetryTier::GatewayTransient);
      // The exact text shows the record sits directly under the message, with no other layer
      // between them.
      EXPECT_EQ(e.full_text(), std::string(message) + ": retryable LLM error (GatewayTransient): " + want.detail);
      break;
    }
    case Expect::Plain:
      EXPECT_EQ(e.find_cause<RetryableLlmError>(), nullptr) << e.full_text();
      EXPECT_FALSE(is_fatal_llm_quota_error(e));
      // A plain result is just the message, with no record added as a cause or as a layer.
      EXPECT_EQ(e.full_text(), message);
      break;
  }
}

// The rows show the order of checks. A quota marker wins over any status, so 429 and 503 with
// "-tpd:" yield quota errors. Next, 500 to 599 count as server errors, while 499 and 600 do not,
// and 429 counts as rate limiting. The standard body markers match regardless of case
// ("Server_Error", "RATE_LIMIT_EXCEEDED"). The gateway markers are case-sensitive, so "job
// registration failed" stays plain.
TEST(Classification, StatusAndBody) {
  const struct {
    int status;
    std::string_view body;
    Expect want;
  } rows[] = {
      {429, "{\"error\":\"daily-tpd:50000 exceeded\"}", {Expect::Quota, "daily-tpd:50000"}},
      {503, "x-tpd:1", {Expect::Quota, "x-tpd:1"}},
      {500, "", {Expect::Retryable, "server error status"}},
      {503, "oops", {Expect::Retryable, "server error status"}},
      {599, "", {Expect::Retryable, "server error status"}},
      {429, "slow down", {Expect::Retryable, "rate limited status"}},
      {400, "Server_Error", {Expect::Retryable, "standard transient response body"}},
      {400, "Internal Server Error", {Expect::Retryable, "standard transient response body"}},
      {400, "RATE_LIMIT_EXCEEDED", {Expect::Retryable, "standard transient response body"}},
      {404, "server_is_overloaded", {Expect::Retryable, "standard transient response body"}},
      {400, "JSON-RPC error -32602: bad params", {Expect::Retryable, "gateway transient response body"}},
      {400, "Job registration failed", {Expect::Retryable, "gateway transient response body"}},
      {400, "Task submission failed", {Expect::Retryable, "gateway transient response body"}},
      {404, "Engine not found", {Expect::Retryable, "gateway transient response body"}},
      {400, "job registration failed", {Expect::Plain, ""}},
      {400, "bad request", {Expect::Plain, ""}},
      {600, "", {Expect::Plain, ""}},
      {499, "", {Expect::Plain, ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + std::string(row.body));
    expect_classified(retryable_llm_error_for_status_and_body("provider answered", row.status, row.body),
                      "provider answered", row.want);
  }
  // The body alone follows the same rules without the status steps.
  expect_classified(retryable_llm_error_for_body("m", "Engine not found"), "m",
                    {Expect::Retryable, "gateway transient response body"});
  // With no status step, "server error" on its own matches no marker and stays plain.
  expect_classified(retryable_llm_error_for_body("m", "server error"), "m", {Expect::Plain, ""});
}

// Stream failure text uses the quota marker and the case-insensitive standard markers, but not the
// gateway markers. The retryable reason names the stream, not the body.
TEST(Classification, ResponsesStreamFailure) {
  const struct {
    std::string_view text;
    Expect want;
  } rows[] = {
      {"An error occurred: server_error", {Expect::Retryable, "Responses stream transient failure"}},
      {"Rate_Limit_Exceeded", {Expect::Retryable, "Responses stream transient failure"}},
      {"quota gpt-tpd:900 used up", {Expect::Quota, "gpt-tpd:900"}},
      {"Engine not found", {Expect::Plain, ""}},  // gateway markers are for bodies only
      {"invalid prompt", {Expect::Plain, ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    expect_classified(retryable_llm_error_for_responses_failure("stream failed", row.text), "stream failed", row.want);
  }
}

// Attached as a context layer, the record sits between the outer message and the wrapped error. So
// full_text() shows it before "reading body", and the cause search, which looks only at causes,
// misses it.
TEST(Classification, RecordAttachedAsContextIsSeenByTheLayerSearchOnly) {
  auto e = retryable_llm_context(base::Error::message("connection reset").context("reading body"), "stream failed",
                                 RetryableLlmError("stream cut", LlmRetryTier::Fast));
  EXPECT_EQ(e.display(), "stream failed");
  EXPECT_EQ(e.full_text(), "stream failed: retryable LLM error (Fast): stream cut: reading body: connection reset");
  EXPECT_EQ(e.find_cause<RetryableLlmError>(), nullptr);
  ASSERT_NE(e.find_layer<RetryableLlmError>(), nullptr);
  EXPECT_EQ(e.find_layer<RetryableLlmError>()->tier(), LlmRetryTier::Fast);
  // Made as the base instead, the cause search sees it too, under further layers.
  auto based = retryable_llm_error("503", RetryableLlmError("server error status", LlmRetryTier::GatewayTransient))
                   .context("outer");
  // Made with retryable_llm_error, the record is the base of the error, so both searches still
  // find it under the added "outer" context.
  EXPECT_NE(based.find_cause<RetryableLlmError>(), nullptr);
  EXPECT_NE(based.find_layer<RetryableLlmError>(), nullptr);
}

// Builds an HTTP error of the given kind with a fixed URL and detail, so the kind is the only
// thing that varies between rows.
base::Error http_failure(Kind kind) { return net::http_error(HttpError::Fields::of(kind, "http://h/x"), "detail"); }

// Request, Body and Upgrade failures are retryable, and are found through context layers and among
// several causes; one retryable cause beside a Builder failure is enough. The header time-out
// counts only as the outermost message; wrapped in a context, it does not.
TEST(Classification, RetryableSendErrorsByKindAndHeaderTimeout) {
  const struct {
    const char* name;
    base::Error error;
    bool retryable;
  } rows[] = {
      {"request", http_failure(Kind::Request), true},
      {"body", http_failure(Kind::Body), true},
      {"upgrade", http_failure(Kind::Upgrade), true},
      {"builder", http_failure(Kind::Builder), false},
      {"redirect", http_failure(Kind::Redirect), false},
      {"status", http_failure(Kind::Status), false},
      {"decode", http_failure(Kind::Decode), false},
      {"request under context layers", http_failure(Kind::Request).context("sending").context("posting"), true},
      {"request as a deeper cause",
       base::Error::record_with_causes(base::MessageRecord("wrapper"), {http_failure(Kind::Body)}), true},
      {"builder beside request",
       base::Error::record_with_causes(base::MessageRecord("both"),
                                       {http_failure(Kind::Builder), http_failure(Kind::Request)}),
       true},
      {"header time-out outermost", base::Error::message("request produced no response headers within 30s"), true},
      {"header time-out under a context",
       base::Error::message("request produced no response headers within 30s").context("posting"), false},
      {"plain", base::Error::message("bad request"), false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_retryable_send_error(row.error), row.retryable) << row.name;
}

// Fast starts at 200 ms for attempts 0 and 1 and doubles from there. Attempt 10 has a base of
// 200·2^9 = 102400 ms, and ±10 % gives [92160, 112640). GatewayTransient starts at 1000 ms and is
// capped at 45000 ms: attempt 6 gives 32000 ms, and attempt 7 onward gives 45000, so [40500,
// 49500).
TEST(Backoff, WaitsLieInTheJitteredRangeOfEachAttempt) {
  const struct {
    LlmRetryTier tier;
    std::uint64_t attempt;
    std::int64_t lo, hi;  // [lo, hi) in ms
  } rows[] = {
      {LlmRetryTier::Fast, 0, 180, 220},
      {LlmRetryTier::Fast, 1, 180, 220},
      {LlmRetryTier::Fast, 2, 360, 440},
      {LlmRetryTier::Fast, 3, 720, 880},
      {LlmRetryTier::Fast, 10, 92'160, 112'640},
      {LlmRetryTier::GatewayTransient, 0, 900, 1100},
      {LlmRetryTier::GatewayTransient, 1, 900, 1100},
      {LlmRetryTier::GatewayTransient, 6, 28'800, 35'200},
      {LlmRetryTier::GatewayTransient, 7, 40'500, 49'500},
      {LlmRetryTier::GatewayTransient, 12, 40'500, 49'500},
      {LlmRetryTier::GatewayTransient, 64, 40'500, 49'500},
      {LlmRetryTier::GatewayTransient, 1'000, 40'500, 49'500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(debug_name(row.tier)) + " attempt " + std::to_string(row.attempt));
    // Both start on the wrong end, so the first sample sets both the least and the most seen.
    std::int64_t least = row.hi, most = row.lo;
    for (int i = 0; i < 500; ++i) {
      // Fast is called through retry_backoff, without a tier, which checks that the untiered call
      // uses the Fast schedule.
      const auto ms = (row.tier == LlmRetryTier::Fast ? retry_backoff(row.attempt)
                                                      : retry_backoff_for_tier(row.tier, row.attempt))
                          .count();
      ASSERT_GE(ms, row.lo);
      ASSERT_LT(ms, row.hi);
      least = std::min(least, ms);
      most = std::max(most, ms);
    }
    // Jittered on both sides of the base.
    const std::int64_t base = (row.lo + row.hi) / 2;
    // With 500 samples, a backoff that returned the bare base or jittered only one way would fail
    // one of these two checks.
    EXPECT_LT(least, base);
    EXPECT_GT(most, base);
  }
}

TEST(Backoff, FastSaturatesInsteadOfOverflowing) {
  // For attempt 60, the doubling would reach 200·2^59 ≈ 1.15e20 ms, past the int64 limit of about
  // 9.2e18. From there on, the largest duration is returned instead of a wrapped value.
  for (std::uint64_t attempt : {60ull, 64ull, 65ull, 1'000ull, ~0ull}) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(retry_backoff(attempt), std::chrono::milliseconds::max());
  }
  // Just below the limit it is still an ordinary doubling.
  const auto ms = retry_backoff(50).count();
  // Attempt 50 gives 200·2^49 ≈ 1.13e17 ms, which still fits. The ±1 allows for rounding when the
  // double bounds are cut to integers.
  const double base = 200.0 * static_cast<double>(1ull << 49);
  EXPECT_GE(ms, static_cast<std::int64_t>(base * 0.9) - 1);
  EXPECT_LT(ms, static_cast<std::int64_t>(base * 1.1) + 1);
}

TEST(SleepBeforeRetry, LogsTheWaitItTakes) {
  testing::DiagnosticsCapture diagnostics;
  // With the override installed, the calls below return without sleeping, but each still logs its
  // warning and records its wait.
  RecordedWaits waits;
  const struct {
    std::uint64_t attempt;
    LlmRetryTier tier;
    std::uint64_t limit;
  } rows[] = {{2, LlmRetryTier::Fast, 4}, {3, LlmRetryTier::GatewayTransient, 12}};
  for (const auto& row : rows) {
    auto r = runtime::block_on(
        sleep_before_retry_for_tier("posting Meta Responses API request", row.attempt, "HTTP 503 Service Unavailable",
                                    row.tier));
    EXPECT_TRUE(r.has_value());
  }
  // The call without a tier uses Fast, so its warning shows the limit 4.
  auto r = runtime::block_on(sleep_before_retry("fetching models", 1, "timed out"));
  EXPECT_TRUE(r.has_value());

  const auto recorded = waits.waits();
  ASSERT_EQ(recorded.size(), 3u);
  const auto events = diagnostics.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.level, base::Level::Warning);
  EXPECT_EQ(events[0].message,
            retry_warning("posting Meta Responses API request", "HTTP 503 Service Unavailable", 2, 4, recorded[0]));
  EXPECT_EQ(events[1].message,
            retry_warning("posting Meta Responses API request", "HTTP 503 Service Unavailable", 3, 12, recorded[1]));
  EXPECT_EQ(events[2].message, retry_warning("fetching models", "timed out", 1, 4, recorded[2]));
  // GatewayTransient attempt 3 is 1000·2^2 = 4000 ms, and -10 % gives the 3600 ms lower bound.
  EXPECT_GE(recorded[1], 3600ms);  // GatewayTransient attempt 3: 4 s ± 10 %
}

TEST(SleepBeforeRetry, RealWaitEndsOnItsOwnOrAtOnceOnCancellation) {
  // No token: the (Fast, attempt 1) wait of about 200 ms is slept in full.
  auto began = runtime::Clock::now();
  // No override here, so the Fast attempt-1 wait of 200 ms ± 10 % is slept, and at least 180 ms
  // must pass.
  EXPECT_TRUE(runtime::block_on(sleep_before_retry("op", 1, "r")).has_value());
  EXPECT_GE(runtime::Clock::now() - began, 180ms);

  // A GatewayTransient wait of 40 s or more, cancelled after 20 ms.
  runtime::CancellationToken token;
  // The thread cancels a copy of the token, and the wait below sees it, so the copy and the
  // original share their cancel state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  began = runtime::Clock::now();
  // Attempt 9 of GatewayTransient is 1000·2^8 ms, capped at 45000 ms, so at least 40500 ms.
  // Finishing in under 10 s shows that cancellation cut the wait short.
  auto r = runtime::block_on(sleep_before_retry_for_tier("posting x", 9, "r", LlmRetryTier::GatewayTransient, &token));
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full_text(), "posting x cancelled while waiting to retry");
  EXPECT_LT(runtime::Clock::now() - began, 10s);

  // Already cancelled: fails without waiting, also with the sleeper replaced.
  auto again = runtime::block_on(sleep_before_retry("posting x", 1, "r", &token));
  // The token is still cancelled, so this call fails before sleeping.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "posting x cancelled while waiting to retry");
  // Even with the sleep override installed, the cancelled token is reported, so the check does not
  // depend on the real sleep.
  RecordedWaits instant;
  auto replaced = runtime::block_on(sleep_before_retry("posting y", 1, "r", &token));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().display(), "posting y cancelled while waiting to retry");
}

// ---- send_with_retries over loopback ----

using torvel::testing::FakeServer;

net::HttpClient client() {
  auto c = net::HttpClient::build();
  // Throws instead of returning an error, so a client that cannot be built stops the test at once.
  if (!c) throw std::runtime_error(c.error().full_text());
  return *c;
}

// The result of a send, together with how many times the request builder was called.
struct Sent {
  base::Result<net::Response> result;
  int builds;
};

Sent send(std::string url, std::optional<std::chrono::nanoseconds> header_timeout = std::nullopt,
          const runtime::CancellationToken* token = nullptr) {
  // Shared so that every copy of the builder lambda adds to the same counter.
  auto builds = std::make_shared<std::atomic<int>>(0);
  RequestBuilder build = [url, builds] {
    ++*builds;
    // Each built request carries its build number, so the server's log shows that each attempt got
    // a request built afresh.
    return net::Request::post(url).header("X-Attempt", std::to_string(builds->load()));
  };
  auto result = runtime::block_on(send_with_retries(client(), "posting test request", build, header_timeout, token));
  return Sent{std::move(result), builds->load()};
}

// Each row has its own capture and recorder, and reset() clears the server, so counts and messages
// belong to that row alone. With four attempts at most, a repeated 503 gives three waits, and the
// fourth response is returned as it is.
TEST(SendWithRetries, RetryableStatusesAreRepeatedUpToFourAttempts) {
  FakeServer server;
  const struct {
    const char* name;
    const char* script;
    int final_status;
    std::vector<std::string> reasons;  // of the waits, in order
  } rows[] = {
      {"503 every time: the fourth 503 is returned",
       R"({"path": "/v1/x", "status": 503, "times": 4})", 503,
       {"HTTP 503 Service Unavailable", "HTTP 503 Service Unavailable", "HTTP 503 Service Unavailable"}},
      {"408, 429, 500, then 200",
       R"([{"path": "/v1/x", "status": 408}, {"path": "/v1/x", "status": 429},
           {"path": "/v1/x", "status": 500}, {"path": "/v1/x", "status": 200, "body": "ok"}])",
       200, {"HTTP 408 Request Timeout", "HTTP 429 Too Many Requests", "HTTP 500 Internal Server Error"}},
      {"404 is returned at once", R"({"path": "/v1/x", "status": 404})", 404, {}},
      {"200 at once", R"({"path": "/v1/x", "status": 200})", 200, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.reset();
    server.script(row.script);
    testing::DiagnosticsCapture diagnostics;
    RecordedWaits waits;
    auto sent = send(server.url("/v1/x"));
    ASSERT_TRUE(sent.result.has_value()) << sent.result.error().full_text();
    EXPECT_EQ(sent.result->status(), row.final_status);
    const auto requests = server.requests();
    // One request per attempt: one more request than there were waits.
    ASSERT_EQ(requests.size(), row.reasons.size() + 1);
    // A fresh request for every attempt.
    for (std::size_t i = 0; i < requests.size(); ++i)
      EXPECT_EQ(requests[i].header("X-Attempt"), std::to_string(i + 1));
    EXPECT_EQ(sent.builds, static_cast<int>(requests.size()));
    const auto recorded = waits.waits();
    // Only warnings are kept, because the HTTP layer logs debug events of its own to the same
    // capture.
    std::vector<base::DiagnosticEvent> events;  // the HTTP layer's own debug events aside
    for (auto& e : diagnostics.events())
      if (e.level == base::Level::Warning) events.push_back(e);
    ASSERT_EQ(recorded.size(), row.reasons.size());
    ASSERT_EQ(events.size(), row.reasons.size());
    for (std::size_t i = 0; i < row.reasons.size(); ++i) {
      EXPECT_EQ(events[i].message, retry_warning("posting test request", row.reasons[i], i + 1, 4, recorded[i]));
      // The attempt number in the warning is i + 1, and Fast attempt i + 1 has a base of 200·2^i
      // ms. Its lower bound, 180·2^i, is 180 << i.
      EXPECT_GE(recorded[i], std::chrono::milliseconds(180 << i));  // Fast backoff of attempt i + 1
    }
  }
}

TEST(SendWithRetries, FailedSendsAreRetriedByKind) {
  FakeServer server;
  RecordedWaits waits;

  // A connection reset before any answer is a request error: retried.
  server.script(R"([{"path": "/v1/x", "reset": true}, {"path": "/v1/x", "status": 200, "body": "ok"}])");
  // The reset makes the first attempt fail as a Request error, so the second build succeeds, and
  // builds is 2.
  auto recovered = send(server.url("/v1/x"));
  ASSERT_TRUE(recovered.result.has_value()) << recovered.result.error().full_text();
  EXPECT_EQ(recovered.result->status(), 200);
  EXPECT_EQ(recovered.builds, 2);

  // Nobody listening: four attempts, then the last connect error unchanged.
  const std::string refused = "http://127.0.0.1:" + std::to_string(torvel::testing::closed_port()) + "/v1/x";
  auto failed = send(refused);
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.builds, 4);
  const auto* http = failed.result.error().find_cause<HttpError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->kind(), Kind::Request);
  EXPECT_TRUE(http->is_connect());
  EXPECT_EQ(failed.result.error().display(), "error sending request for url (" + refused + ")");

  // A request that cannot be built is not retried.
  const auto before = waits.waits().size();
  // A CR LF inside a header value makes the build fail with kind Builder. That kind is not
  // retryable, so no wait is added.
  RequestBuilder bad = [&] { return net::Request::post(server.url("/v1/x")).header("X-Bad", "a\r\nb: c"); };
  auto unbuildable = runtime::block_on(send_with_retries(client(), "posting test request", bad, std::nullopt));
  ASSERT_FALSE(unbuildable.has_value());
  EXPECT_EQ(unbuildable.error().find_cause<HttpError>()->kind(), Kind::Builder);
  EXPECT_EQ(waits.waits().size(), before);
}

TEST(SendWithRetries, HeaderTimeoutFailsTheAttemptAndIsRetried) {
  FakeServer server;
  RecordedWaits waits;
  // The server never answers, so each attempt reaches the header time-out.
  server.script(R"({"path": "/v1/x", "silence": true, "times": 0})");
  auto sent = send(server.url("/v1/x"), 50ms);
  ASSERT_FALSE(sent.result.has_value());
  // The last time-out error is returned as the whole text after four attempts and three waits,
  // with nothing added around it.
  EXPECT_EQ(sent.result.error().full_text(), "request produced no response headers within 50ms");
  EXPECT_EQ(sent.builds, 4);
  EXPECT_EQ(waits.waits().size(), 3u);
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(SendWithRetries, CancellationEndsTheLoopAtOnceAndWinsOverTheTimeout) {
  FakeServer server;
  server.script(R"({"path": "/v1/x", "silence": true, "times": 0})");

  // Cancelled while waiting for headers.
  runtime::CancellationToken token;
  // Cancels after 50 ms, while the first attempt is still waiting for headers that never come.
  std::thread canceller([token] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  const auto began = runtime::Clock::now();
  auto sent = send(server.url("/v1/x"), std::nullopt, &token);
  canceller.join();
  ASSERT_FALSE(sent.result.has_value());
  // Cancellation during a send has its own text ("was cancelled while sending request"), unlike
  // the "cancelled while waiting to retry" text of a cancelled wait. Only one request was built.
  EXPECT_EQ(sent.result.error().full_text(), "posting test request was cancelled while sending request");
  EXPECT_EQ(sent.builds, 1);
  EXPECT_LT(runtime::Clock::now() - began, 10s);

  // Cancelled before, with a header time-out that has passed as well.
  auto both = send(server.url("/v1/x"), 0ns, &token);
  ASSERT_FALSE(both.result.has_value());
  // The token is already cancelled and the 0 ns time-out has already passed. The cancellation is
  // reported, not the time-out.
  EXPECT_EQ(both.result.error().full_text(), "posting test request was cancelled while sending request");

  // Cancelled during the wait between attempts.
  server.reset();
  // No override is installed, so the Fast wait of 180–220 ms after the first 503 is slept for
  // real. The 100 ms cancel falls inside that wait and ends the loop with the wait's text.
  server.script(R"({"path": "/v1/x", "status": 503, "times": 0})");
  runtime::CancellationToken during_wait;
  std::thread later([during_wait] {
    std::this_thread::sleep_for(100ms);
    during_wait.cancel();
  });
  auto waited = send(server.url("/v1/x"), std::nullopt, &during_wait);
  later.join();
  ASSERT_FALSE(waited.result.has_value());
  EXPECT_EQ(waited.result.error().full_text(), "posting test request cancelled while waiting to retry");
}

}  // namespace
}  // namespace torvel::client
