#include "module/envelope.hpp"

#include <array>

#include "base/json_reader.hpp"

namespace torvel::module {
namespace {

constexpr std::array<std::string_view, 8> kFields{"model",   "request",      "reasoning_effort", "service_tier",
                                                  "timeout", "idle_timeout", "stall_timeout",    "validation_retries"};
enum Field { Model, Request, ReasoningEffort, ServiceTier, Timeout, IdleTimeout, StallTimeout, ValidationRetries };

}  // namespace

base::Result<Envelope> read_envelope(std::string_view raw) {
  base::JsonReader r(raw);
  Envelope env;
  std::array<bool, kFields.size()> seen{};
  if (auto b = r.begin_object("struct Request"); !b) return base::fail(b.error());
  while (true) {
    auto key = r.next_key();
    if (!key) return base::fail(key.error());
    if (!*key) break;
    std::size_t idx = 0;
    while (idx < kFields.size() && kFields[idx] != **key) ++idx;
    if (idx == kFields.size()) return base::fail(r.unknown_field(**key, kFields));
    if (seen[idx]) return base::fail(r.duplicate_field(kFields[idx]));
    seen[idx] = true;
    base::Result<void> ok;
    auto store = [&ok](auto result, auto& into) {
      if (result)
        into = std::move(*result);
      else
        ok = base::fail(result.error());
    };
    switch (idx) {
      case Model: store(r.read_string(), env.model); break;
      case Request: store(client::read_structured_infer_request(r), env.request); break;
      case ReasoningEffort: store(r.read_optional_string(), env.reasoning_effort); break;
      case ServiceTier: store(r.read_optional_string(), env.service_tier); break;
      case Timeout: store(r.read_f64(), env.timeout); break;
      case IdleTimeout: store(r.read_f64(), env.idle_timeout); break;
      case StallTimeout: store(r.read_f64(), env.stall_timeout); break;
      case ValidationRetries: store(r.read_u64(), env.validation_retries); break;
    }
    if (!ok) return base::fail(ok.error());
  }
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (i == ReasoningEffort || i == ServiceTier) continue;
    if (!seen[i]) return base::fail(r.missing_field(kFields[i]));
  }
  if (auto f = r.finish(); !f) return base::fail(f.error());
  return env;
}

base::Result<CallSettings> call_settings(const Envelope& env) {
  auto timeout = base::Duration::from_secs_f64(env.timeout);
  auto idle = timeout ? base::Duration::from_secs_f64(env.idle_timeout) : std::nullopt;
  auto stall = idle ? base::Duration::from_secs_f64(env.stall_timeout) : std::nullopt;
  if (!stall) return base::fail("timeouts must be finite and positive");
  CallSettings s;
  s.timeout = *timeout;
  s.options.reasoning_effort = env.reasoning_effort;
  s.options.service_tier = env.service_tier;
  s.options.idle_timeout = *idle;
  s.options.stall_timeout = *stall;
  s.options.validation_retries = env.validation_retries;
  return s;
}

}  // namespace torvel::module
