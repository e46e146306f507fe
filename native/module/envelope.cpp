/*
 * Reads the infer envelope and turns its numbers into call settings. read_envelope hands
 * read_record_fields a table of eight field handlers, and each one writes one Envelope member
 * through store. call_settings then converts the three second counts into Durations, and it fails
 * unless all three convert.
 */
#include "module/envelope.hpp"

#include <array>

#include "base/json_reader.hpp"
#include "base/json_record.hpp"

namespace torvel::module {
namespace {

// Stores a read value, or passes its error on.
template <class T, class Into>
base::Result<void> store(base::Result<T> read, Into& into) {
  // The error is returned before the value is dereferenced, so a failed read never touches `into`.
  TORVEL_TRY(read);
  into = std::move(*read);
  return {};
}

}  // namespace

base::Result<Envelope> read_envelope(std::string_view raw) {
  base::JsonReader r(raw);
  Envelope env;
  // The handlers capture env by reference and must not outlive this call. The boolean is false
  // only for the two optional string members.
  const std::array<base::RecordField, 8> fields{{
      {"model", true, [&](base::JsonReader& in) { return store(in.read_string(), env.model); }},
      {"request", true, [&](base::JsonReader& in) { return store(client::read_structured_infer_request(in), env.request); }},
      {"reasoning_effort", false, [&](base::JsonReader& in) { return store(in.read_optional_string(), env.reasoning_effort); }},
      {"service_tier", false, [&](base::JsonReader& in) { return store(in.read_optional_string(), env.service_tier); }},
      {"timeout", true, [&](base::JsonReader& in) { return store(in.read_f64(), env.timeout); }},
      {"idle_timeout", true, [&](base::JsonReader& in) { return store(in.read_f64(), env.idle_timeout); }},
      {"stall_timeout", true, [&](base::JsonReader& in) { return store(in.read_f64(), env.stall_timeout); }},
      {"validation_retries", true, [&](base::JsonReader& in) { return store(in.read_u64(), env.validation_retries); }},
  }};
  TORVEL_TRY(r.begin_object("struct Request"));
  TORVEL_TRY(base::read_record_fields(r, fields));
  // finish runs only after every field has been read, and its error still returns before env does.
  TORVEL_TRY(r.finish());
  return env;
}

base::Result<CallSettings> call_settings(const Envelope& env) {
  auto timeout = base::Duration::from_secs_f64(env.timeout);
  // Each conversion runs only when the one before it succeeded. A single check of stall therefore
  // covers all three: a timeout of 0 leaves idle and stall empty, and the call fails.
  auto idle = timeout ? base::Duration::from_secs_f64(env.idle_timeout) : std::nullopt;
  auto stall = idle ? base::Duration::from_secs_f64(env.stall_timeout) : std::nullopt;
  if (!stall) return base::fail("timeouts must be finite and positive");
  CallSettings s;
  s.timeout = *timeout;
  s.options.reasoning_effort = env.reasoning_effort;
  s.options.service_tier = env.service_tier;
  s.options.idle_timeout = *idle;
  s.options.stall_timeout = *stall;
  // The retry count passes through as read, with no range check here.
  s.options.validation_retries = env.validation_retries;
  return s;
}

}  // namespace torvel::module
