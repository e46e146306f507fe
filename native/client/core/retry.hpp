// Retry policy: which failures are worth repeating and how (tiers), the
// backoff between attempts, and the retrying send loop every backend uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http.hpp"
#include "runtime/cancel.hpp"
#include "runtime/task.hpp"

namespace torvel::client {

enum class LlmRetryTier { Fast, GatewayTransient };

// "Fast", "GatewayTransient".
std::string_view debug_name(LlmRetryTier tier);

// How many attempts a loop retrying by this tier makes in all: 4 or 12.
inline constexpr std::uint64_t FAST_MAX_ATTEMPTS = 4;
inline constexpr std::uint64_t GATEWAY_TRANSIENT_MAX_ATTEMPTS = 12;
std::uint64_t retry_attempt_limit(LlmRetryTier tier);
// HTTP attempts of send_with_retries.
inline constexpr std::uint64_t SEND_MAX_ATTEMPTS = 4;

// Marks a failure as retryable, and how.
class RetryableLlmError final : public base::ErrorRecord {
 public:
  RetryableLlmError(std::string reason, LlmRetryTier tier) : reason_(std::move(reason)), tier_(tier) {}
  const std::string& reason() const { return reason_; }
  LlmRetryTier tier() const { return tier_; }
  // "retryable LLM error (GatewayTransient): server error status".
  std::string text() const override;

 private:
  std::string reason_;
  LlmRetryTier tier_;
};

// A provider's daily token quota is spent; it resets on a day boundary, so
// retrying cannot help.
class FatalLlmQuotaError final : public base::ErrorRecord {
 public:
  explicit FatalLlmQuotaError(std::string quota) : quota_(std::move(quota)) {}
  const std::string& quota() const { return quota_; }
  std::string text() const override;

 private:
  std::string quota_;
};

// ---- Classification (pure) ----

// A FatalLlmQuotaError under `message` when `body` names a daily quota
// ("-tpd:"), else nothing.
std::optional<base::Error> fatal_daily_quota_error(std::string_view message, std::string_view body);
// `retryable` as the base, `message` over it: both searches find the record.
base::Error retryable_llm_error(std::string_view message, RetryableLlmError retryable);
// `retryable` as a context layer over `error`, then `message`: only the layer
// search finds the record.
base::Error retryable_llm_context(base::Error error, std::string_view message, RetryableLlmError retryable);
// A provider error body: quota, gateway or standard transient marker, or a
// plain (not retryable) error with `message`.
base::Error retryable_llm_error_for_body(std::string_view message, std::string_view body);
// A failed status with its body: quota first, then 5xx and 429, then the body.
base::Error retryable_llm_error_for_status_and_body(std::string_view message, int status, std::string_view body);
// A provider's failure body fit to be quoted in a message: the request's own
// secret values (see secret_values) replaced with "[redacted]", then cut at
// MAX_QUOTED_BODY_BYTES with a marker. Classification reads the body itself.
std::string failure_body_for_message(std::string_view body, std::span<const std::string> secrets);
// The error text of a failed Responses stream event.
base::Error retryable_llm_error_for_responses_failure(std::string_view message, std::string_view text);
// Any of the standard transient markers, ignoring ASCII case.
bool contains_standard_transient_marker(std::string_view text);
// Whether a failed send is worth repeating: an HTTP error of the request, body
// or upgrade kind among the causes, or the header time-out of send_with_retries.
bool is_retryable_send_error(const base::Error& error);
// Whether the cause search finds a FatalLlmQuotaError.
bool is_fatal_llm_quota_error(const base::Error& error);

// ---- Waiting ----

// The tier's backoff after attempt `attempt` (counted from 1) failed, with
// ±10 % jitter from a per-thread generator, in whole milliseconds.
std::chrono::milliseconds retry_backoff_for_tier(LlmRetryTier tier, std::uint64_t attempt);
std::chrono::milliseconds retry_backoff(std::uint64_t attempt);

// Logs the retry and waits its backoff, racing the token (if any) in random
// order. Fails with "{label} cancelled while waiting to retry".
runtime::Task<base::Result<void>> sleep_before_retry_for_tier(std::string_view label, std::uint64_t attempt,
                                                              std::string_view reason, LlmRetryTier tier,
                                                              const runtime::CancellationToken* token = nullptr);
runtime::Task<base::Result<void>> sleep_before_retry(std::string_view label, std::uint64_t attempt,
                                                     std::string_view reason,
                                                     const runtime::CancellationToken* token = nullptr);

// ---- Sending ----

// Makes a fresh request for every attempt.
using RequestBuilder = std::function<net::Request()>;

// Sends the request (at most SEND_MAX_ATTEMPTS times) and waits for response
// headers. 408, 429 and 5xx answers and retryable send errors are repeated
// after the Fast backoff; the last answer, whatever its status, is returned
// unread. `header_timeout` bounds each attempt's wait for the head.
runtime::Task<base::Result<net::Response>> send_with_retries(net::HttpClient client, std::string_view label,
                                                             RequestBuilder build,
                                                             std::optional<std::chrono::nanoseconds> header_timeout,
                                                             const runtime::CancellationToken* token = nullptr);

// A failed answer's body, as the text its error shows: read chunk by chunk,
// keeping at most the first MAX_ERROR_BODY bytes (the chunk that crosses the
// limit is cut and reading stops there), decoded by the charset of its
// Content-Type. A body that cannot be read, or whose reading `token` cancels,
// counts as empty.
inline constexpr std::size_t MAX_ERROR_BODY = net::WHOLE_BODY_LIMIT;
runtime::Task<std::string> read_error_body(net::Response& response, const runtime::CancellationToken* token = nullptr);

namespace detail {
// Replaces every retry wait with a call of `sleep` (given the drawn wait) so
// tests need not wait; an empty function restores real sleeping. C++ only.
void set_retry_sleep_override(std::function<void(std::chrono::milliseconds)> sleep);
}  // namespace detail

}  // namespace torvel::client
