/*
 * Sorts failed LLM calls into fatal daily-quota errors, retryable errors tagged with a tier, or
 * plain errors, and does the waiting and resending that follows. The body, status and stream
 * classifiers test for the quota marker first, so a spent daily quota is never retried.
 * send_with_retries builds a fresh request per attempt, races it against the token and an optional
 * header deadline, and hands each retryable outcome to sleep_before_retry, which waits a jittered
 * backoff from retry_backoff_for_tier. A process-wide sleep override, guarded by a mutex, replaces
 * the real wait whenever it is set.
 */
#include "client/core/retry.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <utility>

#include "base/diagnostics.hpp"
#include "base/duration.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "runtime/race.hpp"
#include "runtime/time.hpp"

namespace torvel::client {

namespace {

// fatal_daily_quota_error widens a match of this marker outward over quota characters, so the
// whole quota name is reported, not just the marker.
constexpr std::string_view kQuotaMarker = "-tpd:";
constexpr std::string_view kHeaderTimeoutText = "request produced no response headers within";

// Any other character, such as a quote, comma or space, ends the quota name on either side.
bool is_quota_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

std::mutex g_override_mutex;
// Set only through detail::set_retry_sleep_override and read only under g_override_mutex.
std::function<void(std::chrono::milliseconds)> g_sleep_override;

// Returns a copy, so the caller runs it outside the lock and a concurrent reset cannot destroy the
// function while it runs.
std::function<void(std::chrono::milliseconds)> sleep_override() {
  std::lock_guard lock(g_override_mutex);
  return g_sleep_override;
}

// Uniform in [0.9, 1.1).
double jitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const double j = 0.9 + 0.2 * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  // Rounding in 0.9 + 0.2 * x can reach 1.1 itself; the clamp keeps the result strictly below it.
  return j < 1.1 ? j : std::nextafter(1.1, 0.0);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  // Saturates at the largest uint64_t instead of wrapping, so a huge multiplier gives a huge wait,
  // never a small one.
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::string duration_text(std::chrono::milliseconds ms) {
  return base::format_duration(base::Duration::from_millis(static_cast<std::uint64_t>(ms.count())));
}

bool is_retryable_http_kind(net::HttpError::Kind kind) {
  using K = net::HttpError::Kind;
  // Every other HTTP error kind counts as not worth repeating.
  return kind == K::Request || kind == K::Body || kind == K::Upgrade;
}

// The cause search, visiting every cause rather than stopping at the first
// HTTP error: a builder error may sit beside a retryable one.
bool has_retryable_http_cause(const base::Error& error) {
  // The error's own base record is tested first, then each cause in turn, recursively.
  if (const auto* http = dynamic_cast<const net::HttpError*>(error.base_record()))
    if (is_retryable_http_kind(http->kind())) return true;
  for (const auto& cause : error.causes())
    if (has_retryable_http_cause(cause)) return true;
  return false;
}

// Every marker-based retry made through this helper uses the GatewayTransient tier.
base::Error transient(std::string_view message, std::string reason) {
  return retryable_llm_error(message, RetryableLlmError(std::move(reason), LlmRetryTier::GatewayTransient));
}

}  // namespace

std::string_view debug_name(LlmRetryTier tier) {
  switch (tier) {
    case LlmRetryTier::Fast:
      return "Fast";
    case LlmRetryTier::GatewayTransient:
      return "GatewayTransient";
  }
  // Reached only for a value outside the enum's two named members.
  return "Fast";
}

std::uint64_t retry_attempt_limit(LlmRetryTier tier) {
  return tier == LlmRetryTier::GatewayTransient ? GATEWAY_TRANSIENT_MAX_ATTEMPTS : FAST_MAX_ATTEMPTS;
}

std::string RetryableLlmError::text() const {
  return "retryable LLM error (" + std::string(debug_name(tier_)) + "): " + reason_;
}

std::string FatalLlmQuotaError::text() const {
  return "provider daily token quota exhausted (" + quota_ +
         "); this quota resets on a day boundary, so retrying cannot recover it -- failing the run instead of "
         "continuing without a model";
}

std::optional<base::Error> fatal_daily_quota_error(std::string_view message, std::string_view body) {
  // Example: in "model-x-tpd:100000 exceeded" the scan back stops at the start, the scan forward
  // at the space, so the quota is "model-x-tpd:100000".
  const auto at = body.find(kQuotaMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = at;
  while (begin > 0 && is_quota_char(body[begin - 1])) --begin;
  std::size_t end = at;
  while (end < body.size() && is_quota_char(body[end])) ++end;
  // The record is the base and `message` a context over it, so the cause search in
  // is_fatal_llm_quota_error finds it.
  return base::Error::record(FatalLlmQuotaError(std::string(body.substr(begin, end - begin))))
      .context(std::string(message));
}

base::Error retryable_llm_error(std::string_view message, RetryableLlmError retryable) {
  return base::Error::record(std::move(retryable)).context(std::string(message));
}

base::Error retryable_llm_context(base::Error error, std::string_view message, RetryableLlmError retryable) {
  return error.context_record(std::move(retryable)).context(std::string(message));
}

bool contains_standard_transient_marker(std::string_view text) {
  // The markers are all lower case, so lowering the text once makes the match ignore ASCII case.
  const std::string lower = base::ascii_lower(text);
  for (std::string_view marker : {"server_error", "server_is_overloaded", "rate_limit_exceeded", "internal server error"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

base::Error retryable_llm_error_for_body(std::string_view message, std::string_view body) {
  if (auto quota = fatal_daily_quota_error(message, body)) return std::move(*quota);
  // Unlike the standard markers, these gateway markers match case-sensitively against the raw
  // body.
  for (std::string_view marker : {"JSON-RPC error -32602", "Job registration failed", "Task submission failed",
                                  "Engine not found"})
    if (body.find(marker) != std::string_view::npos) return transient(message, "gateway transient response body");
  if (contains_standard_transient_marker(body)) return transient(message, "standard transient response body");
  // No record attached: the result is not retryable.
  return base::Error::message(std::string(message));
}

base::Error retryable_llm_error_for_status_and_body(std::string_view message, int status, std::string_view body) {
  if (auto quota = fatal_daily_quota_error(message, body)) return std::move(*quota);
  // Because the quota test comes first, a 429 or 5xx whose body names a daily quota is fatal, not
  // retried.
  if (status >= 500 && status <= 599) return transient(message, "server error status");
  if (status == 429) return transient(message, "rate limited status");
  return retryable_llm_error_for_body(message, body);
}

std::string failure_body_for_message(std::string_view body, std::span<const std::string> secrets) {
  // Redacted before it is cut, so a secret straddling the cut is not left
  // half shown.
  return base::cut_for_message(base::redact_secrets(body, secrets));
}

base::Error retryable_llm_error_for_responses_failure(std::string_view message, std::string_view text) {
  if (auto quota = fatal_daily_quota_error(message, text)) return std::move(*quota);
  if (contains_standard_transient_marker(text)) return transient(message, "Responses stream transient failure");
  return base::Error::message(std::string(message));
}

bool is_retryable_send_error(const base::Error& error) {
  if (has_retryable_http_cause(error)) return true;
  // The header time-out is a plain message made in send_with_retries with this text at its start,
  // so it is recognised by its text.
  return error.display().find(kHeaderTimeoutText) != std::string::npos;
}

bool is_fatal_llm_quota_error(const base::Error& error) { return error.find_cause<FatalLlmQuotaError>() != nullptr; }

std::chrono::milliseconds retry_backoff_for_tier(LlmRetryTier tier, std::uint64_t attempt) {
  // Attempt 0 is treated like attempt 1. Fast, attempt 3: exponent 2, multiplier 4, base 800 ms,
  // waited 720 to 880 ms. GatewayTransient, attempt 6: 32 000 ms; attempt 7: 64 000 exceeds 44
  // 999, so 45 000 ms.
  const std::uint64_t exponent = attempt == 0 ? 0 : attempt - 1;
  const std::uint64_t multiplier =
      exponent >= 64 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{1} << exponent;
  std::uint64_t base_ms;
  if (tier == LlmRetryTier::Fast) {
    // The Fast tier has no cap beyond saturation.
    base_ms = saturating_mul(200, multiplier);
  } else {
    std::uint64_t product;
    base_ms = __builtin_mul_overflow(std::uint64_t{1000}, multiplier, &product) || product > 44'999 ? 45'000 : product;
  }
  const double waited = static_cast<double>(base_ms) * jitter();
  using Rep = std::chrono::milliseconds::rep;
  // Converting a double beyond the rep's range is undefined, so such waits become
  // milliseconds::max().
  if (waited >= static_cast<double>(std::numeric_limits<Rep>::max())) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(static_cast<Rep>(waited));
}

std::chrono::milliseconds retry_backoff(std::uint64_t attempt) {
  return retry_backoff_for_tier(LlmRetryTier::Fast, attempt);
}

runtime::Task<base::Result<void>> sleep_before_retry_for_tier(std::string_view label_view, std::uint64_t attempt,
                                                              std::string_view reason, LlmRetryTier tier,
                                                              const runtime::CancellationToken* token_ptr) {
  // Copied before the first suspension: the caller's texts and token need only
  // live until this coroutine starts.
  const std::string label(label_view);
  std::optional<runtime::CancellationToken> token;
  if (token_ptr) token = *token_ptr;

  const auto wait = retry_backoff_for_tier(tier, attempt);
  base::warning(fmt::format("{} failed ({}); retrying request ({}/{}) in {}", label, reason, attempt,
                            retry_attempt_limit(tier), duration_text(wait)));
  // Captures `label` by reference, which is safe because both live in the coroutine frame.
  auto cancelled_error = [&] { return base::fail(label + " cancelled while waiting to retry"); };

  if (auto sleep = sleep_override()) {
    // The override runs synchronously, and cancellation is checked only once, after it returns.
    sleep(wait);
    if (token && token->is_cancelled()) co_return cancelled_error();
    co_return base::Result<void>{};
  }
  if (!token) {
    // With no token the wait cannot be cut short.
    co_await runtime::sleep_for(wait);
    co_return base::Result<void>{};
  }
  // Random order: when the sleep ends on the wake-up that sees the
  // cancellation, either may win; a retry loop gains nothing from a bias.
  auto cancelled = runtime::cancelled(*token);
  auto slept = runtime::deadline(runtime::deadline_after(wait));
  enum class Branch { Cancelled, Slept };
  auto winner = co_await runtime::race(runtime::RaceOrder::Random, std::move(cancelled), std::move(slept));
  // Branch values follow the order the two awaitables are passed to race: cancelled first, slept
  // second.
  if (runtime::won(winner, Branch::Cancelled)) co_return cancelled_error();
  co_return base::Result<void>{};
}

runtime::Task<base::Result<void>> sleep_before_retry(std::string_view label, std::uint64_t attempt,
                                                     std::string_view reason,
                                                     const runtime::CancellationToken* token) {
  return sleep_before_retry_for_tier(label, attempt, reason, LlmRetryTier::Fast, token);
}

runtime::Task<base::Result<net::Response>> send_with_retries(net::HttpClient client, std::string_view label_view,
                                                             RequestBuilder build,
                                                             std::optional<std::chrono::nanoseconds> header_timeout,
                                                             const runtime::CancellationToken* token_ptr) {
  const std::string label(label_view);
  // Without a caller's token the race below still needs one; this one never fires.
  const runtime::CancellationToken token = token_ptr ? *token_ptr : runtime::CancellationToken();

  // Counted from 1, matching what retry_backoff_for_tier and the log line expect.
  for (std::uint64_t attempt = 1;; ++attempt) {
    // A request built and started on a cancelled token would already be on the
    // wire, credentials and all, before the wait below notices.
    if (token.is_cancelled()) co_return base::fail(label + " was cancelled while sending request");
    // On the last attempt a retryable status is returned as is and a retryable error fails instead
    // of waiting.
    const bool last = attempt >= SEND_MAX_ATTEMPTS;
    // Recomputed per attempt, so each attempt gets the full header time-out from its own start.
    std::optional<runtime::Clock::time_point> deadline;
    if (header_timeout)
      deadline = runtime::deadline_after(std::chrono::duration_cast<runtime::Clock::duration>(*header_timeout));
    // Cancellation is checked first; an answer that has come is kept even when
    // the header time-out passes on the same wake-up.
    auto exchange = client.send_within(build(), token, deadline);
    auto outcome = co_await std::move(exchange);

    if (outcome.stopped == runtime::StopReason::Cancelled)
      co_return base::fail(label + " was cancelled while sending request");

    std::optional<base::Error> failure;
    if (outcome.stopped == runtime::StopReason::Deadline) {
      // Starting with kHeaderTimeoutText is what lets is_retryable_send_error treat this failure
      // as retryable.
      failure = base::Error::message(fmt::format("{} {}", kHeaderTimeoutText, base::format_duration(*header_timeout)));
    } else {
      auto& result = *outcome.value;
      if (!result) {
        failure = std::move(result.error());
      } else {
        const int status = result->status();
        const bool retry_status = status == 408 || status == 429 || (status >= 500 && status <= 599);
        // A non-retryable status, or any status on the last attempt, goes back to the caller with
        // its body unread.
        if (!retry_status || last) co_return std::move(*result);
        {
          // Dropped unread before the wait, closing its exchange.
          net::Response dropped = std::move(*result);
        }
        const std::string reason = "HTTP " + base::status_text(status);
        // send_with_retries always waits by the Fast tier, whatever the caller's tier.
        auto slept = co_await sleep_before_retry(label, attempt, reason, &token);
        TORVEL_CO_TRY(slept);
        continue;
      }
    }
    // Failures that are not retryable end the loop at once, whatever attempt this is.
    if (last || !is_retryable_send_error(*failure)) co_return base::fail(std::move(*failure));
    const std::string reason = failure->full_text();
    auto slept = co_await sleep_before_retry(label, attempt, reason, &token);
    TORVEL_CO_TRY(slept);
  }
}

runtime::Task<std::string> read_error_body(net::Response& response, const runtime::CancellationToken* token) {
  std::string bytes;
  while (bytes.size() < MAX_ERROR_BODY) {
    auto chunk = co_await response.next_chunk(token);
    // A failed or cancelled read yields an empty string, dropping any bytes already gathered.
    if (!chunk) co_return std::string();
    // An empty inner value marks the end of the body.
    if (!*chunk) break;
    // Example: with 10 bytes of room left, a 100-byte chunk adds only its first 10, and the loop
    // then stops.
    bytes.append(std::string_view(**chunk).substr(0, MAX_ERROR_BODY - bytes.size()));
  }
  co_return net::decode_text(bytes, response.headers().get("Content-Type"));
}

namespace detail {

// Held under the same mutex sleep_override reads it with, so setting it races no wait in progress.
void set_retry_sleep_override(std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard lock(g_override_mutex);
  g_sleep_override = std::move(sleep);
}

}  // namespace detail

}  // namespace torvel::client
