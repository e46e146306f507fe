/*
 * Fetches the model listing of an OpenAI-compatible endpoint and turns it into ModelEntry records
 * and then ModelMetadata. fetch_models_response gets a bearer token, runs the GET as a spawned
 * task joined under a guard, checks the status and hands the body to parse_models_response, which
 * reads each entry with read_entry and the small typed readers. to_metadata picks a mapping by
 * CatalogStyle, and each mapping starts from common_metadata. In OpenRouter mode each step also
 * appends a line to the refresh log through log_line.
 */
#include "client/chat/openai_catalog.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <limits>

#include "base/diagnostics.hpp"
#include "base/json_member.hpp"
#include "base/text.hpp"
#include "client/chat/openai_client.hpp"
#include "client/core/retry.hpp"
#include "client/credentials/openrouter_auth.hpp"
#include "client/core/secret_transport.hpp"
#include "net/error.hpp"
#include "runtime/runtime.hpp"

namespace torvel::client {

using base::Error;
using base::Json;

namespace {

// Per-request timeout. The 20 s join guard below is longer, so a send that honours its own timeout
// normally ends before the guard fires.
constexpr auto MODELS_REQUEST_TIMEOUT = std::chrono::seconds(12);
constexpr std::uint64_t MODELS_SEND_GUARD_SECS = 20;

Error wrong_type(std::string_view name, std::string_view expected) {
  return Error::message(fmt::format("invalid type for `{}`, expected {}", name, expected));
}

// An absent member leaves out unchanged and succeeds; a present member of the wrong type fails
// with the member's name in the message.
base::Result<void> read_string(const Json& obj, std::string_view name, std::optional<std::string>& out) {
  const Json* v = base::member(obj, name);
  if (!v) return {};
  if (!v->is_string()) return base::fail(wrong_type(name, "a string"));
  out = v->get<std::string>();
  return {};
}

// Appends to out, so earlier elements are kept; a single non-string element fails the whole
// member.
base::Result<void> read_strings(const Json& obj, std::string_view name, std::vector<std::string>& out) {
  const Json* v = base::member(obj, name);
  if (!v) return {};
  if (!v->is_array()) return base::fail(wrong_type(name, "a sequence of strings"));
  for (const auto& s : *v) {
    if (!s.is_string()) return base::fail(wrong_type(name, "a sequence of strings"));
    out.push_back(s.get<std::string>());
  }
  return {};
}

base::Result<void> read_bool(const Json& obj, std::string_view name, std::optional<bool>& out) {
  const Json* v = base::member(obj, name);
  if (!v) return {};
  if (!v->is_boolean()) return base::fail(wrong_type(name, "a boolean"));
  out = v->get<bool>();
  return {};
}

// Yields a null pointer when the member is absent, and callers test for that with *arch or
// *pricing.
base::Result<const Json*> read_object(const Json& obj, std::string_view name) {
  const Json* v = base::member(obj, name);
  if (v && !v->is_object()) return base::fail(wrong_type(name, "an object"));
  return v;
}

base::Result<ModelEntry> read_entry(const Json& v) {
  // A non-object element is reported as a type error on "data", because it is the listing that is
  // malformed.
  if (!v.is_object()) return base::fail(wrong_type("data", "a sequence of model entries"));
  ModelEntry e;
  std::optional<std::string> id;
  TORVEL_TRY(read_string(v, "id", id));
  // A missing id fails this entry, and through parse_models_response the whole listing.
  if (!id) return base::fail("missing field `id`");
  e.id = std::move(*id);
  TORVEL_TRY(read_strings(v, "supported_parameters", e.supported_parameters));
  // Kept as any JSON value; to_model_metadata checks later that it is an object before using it.
  if (const Json* d = base::member(v, "default_parameters")) e.default_parameters = *d;

  auto arch = read_object(v, "architecture");
  TORVEL_TRY(arch);
  if (*arch) {
    ModelArchitecture a;
    TORVEL_TRY(read_strings(**arch, "input_modalities", a.input_modalities));
    e.architecture = std::move(a);
  }
  if (const Json* c = base::member(v, "context_length")) {
    // Rejects negatives, fractions and anything above 4294967295, so 4294967296 fails rather than
    // wrapping.
    if (!c->is_number_unsigned() || c->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return base::fail(wrong_type("context_length", "an unsigned 32-bit integer"));
    e.context_length = static_cast<std::uint32_t>(c->get<std::uint64_t>());
  }
  auto pricing = read_object(v, "pricing");
  TORVEL_TRY(pricing);
  if (*pricing) {
    std::optional<std::string> prompt, completion;
    TORVEL_TRY(read_string(**pricing, "prompt", prompt));
    TORVEL_TRY(read_string(**pricing, "completion", completion));
    // A missing price becomes an empty string, which parse_decimal later rejects, so that entry
    // gets no pricing.
    e.pricing = ModelPricingEntry{prompt.value_or(""), completion.value_or("")};
  }
  TORVEL_TRY(read_bool(v, "supports_image_in", e.supports_image_in));
  std::optional<bool> reasoning;
  TORVEL_TRY(read_bool(v, "supports_reasoning", reasoning));
  e.supports_reasoning = reasoning.value_or(false);
  TORVEL_TRY(read_string(v, "supports_thinking_type", e.supports_thinking_type));
  auto think = read_object(v, "think_efforts");
  TORVEL_TRY(think);
  if (*think) {
    KimiThinkEfforts k;
    std::optional<bool> support;
    TORVEL_TRY(read_bool(**think, "support", support));
    k.support = support.value_or(false);
    TORVEL_TRY(read_strings(**think, "valid_efforts", k.valid_efforts));
    TORVEL_TRY(read_string(**think, "default_effort", k.default_effort));
    e.think_efforts = std::move(k);
  }
  return e;
}

// A decimal floating-point number and nothing else.
std::optional<double> parse_decimal(std::string_view text) {
  // A leading '+' is stripped before from_chars; from_chars must then consume the whole text, so
  // "0.000002" gives 2e-6 while "0.5 " fails on the trailing space.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || (text.front() == '-' && text.size() == 1)) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Fields every mapping shares.
ModelMetadata common_metadata(const ModelEntry& e) {
  ModelMetadata m;
  m.id = e.id;
  m.context_window = e.context_length;
  if (e.pricing) {
    auto prompt = parse_decimal(e.pricing->prompt);
    auto completion = parse_decimal(e.pricing->completion);
    // Pricing is set only when both prices parse; if either one fails, the metadata has no pricing
    // at all.
    if (prompt && completion) m.pricing = ModelPricing{*prompt, *completion};
  }
  if (e.architecture) {
    // When an architecture is present the default becomes No, and it turns to Yes if any modality
    // equals "image" ignoring ASCII case, e.g. "Image". When it is absent, the ModelMetadata
    // default is left as it is.
    m.supports_image_input = ImageInputSupport::No;
    for (const auto& modality : e.architecture->input_modalities)
      if (base::ascii_lower(modality) == "image") m.supports_image_input = ImageInputSupport::Yes;
  }
  return m;
}

bool contains_string(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& item : list)
    if (item == s) return true;
  return false;
}

// Does nothing outside OpenRouter mode. The line is moved into the closure, and the append runs
// through runtime::run_blocking.
Task<void> log_line(bool openrouter, std::string line) {
  if (!openrouter) co_return;
  auto append = [line = std::move(line)] { openrouter_auth::append_refresh_log(line); };
  co_await runtime::run_blocking(std::move(append));
}

// Takes all of its arguments by value, because it runs as a spawned task that owns its own copies.
Task<Result<net::Response>> send_models_request(net::HttpClient http, std::string url, std::optional<std::string> token,
                                                bool openrouter) {
  co_await log_line(openrouter, "OpenRouter fetch_models_response: calling req.send()");
  auto request = net::Request::get(url).with_timeout(MODELS_REQUEST_TIMEOUT);
  if (token) request.bearer_auth(*token);
  auto response = co_await http.send(std::move(request));
  // Only the redacted URL goes into the error context.
  if (!response) co_return base::fail(response.error().context(fmt::format("GET {}", net::redact_url(url))));
  co_return std::move(*response);
}

}  // namespace

base::Result<std::vector<ModelEntry>> parse_models_response(std::string_view text) {
  auto doc = base::parse_json(text);
  TORVEL_TRY(doc);
  if (!doc->is_object()) return base::fail(wrong_type("models response", "an object"));
  std::vector<ModelEntry> out;
  const Json* data = base::member(*doc, "data");
  // A listing without "data" is an empty list, not an error.
  if (!data) return out;
  if (!data->is_array()) return base::fail(wrong_type("data", "a sequence of model entries"));
  out.reserve(data->size());
  for (const auto& v : *data) {
    auto entry = read_entry(v);
    TORVEL_TRY(entry);
    out.push_back(std::move(*entry));
  }
  return out;
}

std::vector<ReasoningLevelPreset> generic_reasoning_presets() {
  return {{"minimal", "Basic reasoning with minimal computational effort"},
          {"low", "Light reasoning for simple problems"},
          {"medium", "Balanced reasoning for moderate complexity"},
          {"high", "Deep reasoning for complex problems"},
          {"xhigh", "Extra-high reasoning for the most difficult problems"}};
}

std::vector<ReasoningLevelPreset> deepseek_reasoning_presets() {
  return {{"high", "Deep reasoning (DeepSeek default)."}, {"max", "Maximum reasoning for the hardest problems."}};
}

ModelMetadata ModelEntry::to_model_metadata() const {
  ModelMetadata m = common_metadata(*this);
  // True only when default_parameters is an object that has a "reasoning" member.
  const bool in_defaults = default_parameters && default_parameters->is_object() && default_parameters->contains("reasoning");
  // Reasoning levels are offered when the parameters list "include_reasoning" or "reasoning", or
  // the defaults carry reasoning. The default effort is "medium" unless defaults.reasoning.effort
  // is a string, e.g. {"reasoning":{"effort":"high"}} gives "high".
  if (contains_string(supported_parameters, "include_reasoning") || contains_string(supported_parameters, "reasoning") ||
      in_defaults) {
    m.reasoning_levels = generic_reasoning_presets();
    m.default_reasoning_effort = "medium";
    if (in_defaults) {
      const Json& r = (*default_parameters)["reasoning"];
      if (r.is_object())
        if (auto effort = r.find("effort"); effort != r.end() && effort->is_string())
          m.default_reasoning_effort = effort->get<std::string>();
    }
  }
  return m;
}

ModelMetadata ModelEntry::to_kimi_model_metadata() const {
  ModelMetadata m = common_metadata(*this);
  // Levels come straight from valid_efforts, and only when think_efforts is present with support
  // true. default_effort is copied even when it is empty.
  if (think_efforts && think_efforts->support) {
    for (const auto& effort : think_efforts->valid_efforts)
      m.reasoning_levels.push_back({effort, fmt::format("Kimi thinking effort: {}", effort)});
    m.default_reasoning_effort = think_efforts->default_effort;
  }
  // When supports_image_in is present it overrides the value common_metadata derived from the
  // architecture.
  if (supports_image_in) m.supports_image_input = *supports_image_in ? ImageInputSupport::Yes : ImageInputSupport::No;
  return m;
}

ModelMetadata ModelEntry::to_deepseek_model_metadata() const {
  ModelMetadata m = common_metadata(*this);
  // DeepSeek gets the fixed high/max presets whatever the entry says.
  m.reasoning_levels = deepseek_reasoning_presets();
  m.default_reasoning_effort = "high";
  return m;
}

ModelMetadata to_metadata(const ModelEntry& entry, CatalogStyle style) {
  switch (style) {
    case CatalogStyle::DeepSeek: return entry.to_deepseek_model_metadata();
    case CatalogStyle::Kimi: return entry.to_kimi_model_metadata();
    // Also covers any CatalogStyle byte that is neither DeepSeek nor Kimi.
    default: return entry.to_model_metadata();
  }
}

Task<Result<std::vector<ModelEntry>>> OpenAiClient::fetch_models_response() const {
  const bool openrouter = openrouter_mode();
  const std::string url = openai_endpoint_url(base_url_, "/models");
  const std::string shown_url = net::redact_url(url);
  co_await log_line(openrouter, fmt::format("OpenRouter fetch_models_response: building GET {}", shown_url));

  // The token may be empty when there is no credential; in that case the request goes out without
  // an Authorization header.
  auto token = co_await auth_->bearer_token();
  TORVEL_CO_TRY(token);
  // Header values and the token are gathered so failure_body_for_message can scrub them from any
  // error body that gets logged.
  std::vector<std::string> secrets = secret_values(http_.options().default_headers);
  if (*token) secrets.push_back(**token);

  // The send runs as its own task so this guard holds even if the HTTP
  // client itself stalls.
  auto send = runtime::spawn(send_models_request(http_, url, std::move(*token), openrouter));
  auto joined = co_await send.join(std::chrono::seconds(MODELS_SEND_GUARD_SECS));
  // An empty join means either the task ended abnormally or the guard expired; is_finished tells
  // the two apart.
  if (!joined) {
    if (send.is_finished()) {
      const std::string why = "task ended abnormally";
      co_await log_line(openrouter, fmt::format("OpenRouter fetch_models_response: send task join error: {}", why));
      co_return base::fail(fmt::format("OpenRouter /models send task failed: {}", why));
    }
    co_await log_line(openrouter, "OpenRouter fetch_models_response: send task timed out; aborting task");
    // On timeout the task is aborted so the stalled send does not linger after this call returns.
    send.abort();
    co_return base::fail(fmt::format("GET {} timed out after {}s waiting for req.send task", shown_url, MODELS_SEND_GUARD_SECS));
  }
  // The send itself finished but failed; its error, which already has the redacted GET context, is
  // passed on.
  if (!*joined) co_return base::fail(joined->error());
  net::Response response = std::move(**joined);
  co_await log_line(openrouter, "OpenRouter fetch_models_response: req.send() returned");
  const int status = response.status();
  co_await log_line(openrouter, fmt::format("OpenRouter fetch_models_response: HTTP {}", base::status_text(status)));

  // The full scrubbed body goes only to the warning. The returned error carries just the status,
  // and a body that cannot be read is logged as empty.
  if (status < 200 || status > 299) {
    auto body = co_await response.text();
    const std::string text = body ? std::move(*body) : std::string();
    co_await log_line(openrouter, fmt::format("OpenRouter fetch_models_response: error body length {}", text.size()));
    base::warning(fmt::format("model discovery failed (HTTP {}): {}", base::status_text(status),
                              failure_body_for_message(text, secrets)));
    co_return base::fail(fmt::format("model discovery failed (HTTP {})", base::status_text(status)));
  }

  co_await log_line(openrouter, "OpenRouter fetch_models_response: parsing JSON body");
  auto body = co_await response.text();
  // A failure to read the body is reported under the same parse context as a failure to parse it.
  if (!body) co_return base::fail(body.error().context("failed to parse models response"));
  auto entries = parse_models_response(*body);
  if (!entries) co_return base::fail(entries.error().context("failed to parse models response"));
  co_await log_line(openrouter,
                    fmt::format("OpenRouter fetch_models_response: parsed {} model entries", entries->size()));
  co_return entries;
}

Task<Result<std::vector<std::string>>> OpenAiClient::list_models_impl() const {
  auto entries = co_await fetch_models_response();
  TORVEL_CO_TRY(entries);
  std::vector<std::string> ids;
  ids.reserve(entries->size());
  // Ids are moved out of the entries, which are discarded afterwards.
  for (auto& e : *entries) ids.push_back(std::move(e.id));
  co_return ids;
}

Task<Result<std::vector<ModelMetadata>>> OpenAiClient::list_model_metadata_impl() const {
  const bool openrouter = openrouter_mode();
  co_await log_line(openrouter, "OpenRouter list_model_metadata_impl: start");
  auto entries = co_await fetch_models_response();
  TORVEL_CO_TRY(entries);
  co_await log_line(openrouter, "OpenRouter list_model_metadata_impl: fetched models response");
  std::vector<ModelMetadata> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) out.push_back(to_metadata(e, catalog_style));
  // The count line is logged only for the Generic mapping style.
  if (catalog_style != CatalogStyle::DeepSeek && catalog_style != CatalogStyle::Kimi)
    co_await log_line(openrouter, fmt::format("OpenRouter list_model_metadata_impl: built {} metadata entries", out.size()));
  co_return out;
}

}  // namespace torvel::client
