/*
 * Tests the OpenAI-compatible model catalog in three layers: parsing a models listing into
 * entries, mapping one entry to ModelMetadata under each CatalogStyle, and the client's HTTP
 * listing path against a FakeServer. The entry helper wraps one JSON object in a listing and
 * parses it, so each mapping case starts from a single object. Most tests are tables that pair
 * input JSON with expected counts, effort lists, pricing, image support or error substrings. The
 * HTTP tests script the fake server, drive the client's coroutines with runtime::block_on, and
 * then inspect the recorded requests, the captured diagnostics or the refresh log written under a
 * temporary config directory.
 */
#include "client/chat/openai_catalog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/ids.hpp"
#include "client/chat/openai_client.hpp"
#include "diagnostics_capture.hpp"
#include "client/env_guard.hpp"
#include "fake_server.hpp"
#include "runtime/runtime.hpp"

namespace torvel::client {
namespace {

using base::Json;
using torvel::testing::DiagnosticsCapture;
using torvel::testing::FakeServer;

// Wraps a single entry object as {"data":[entry]} (the doubled braces are literal braces for fmt),
// parses it and returns the first entry. A parse failure throws with the error's full text, so a
// malformed case fails loudly instead of indexing an empty result.
ModelEntry entry(std::string_view json) {
  auto parsed = parse_models_response(fmt::format(R"({{"data":[{}]}})", json));
  if (!parsed) throw std::runtime_error(parsed.error().full_text());
  return parsed->at(0);
}

// Reduces reasoning_levels to their effort names in order, so a whole ladder can be compared with
// one EXPECT_EQ.
std::vector<std::string> efforts(const ModelMetadata& m) {
  std::vector<std::string> out;
  for (const auto& p : m.reasoning_levels) out.push_back(p.effort);
  return out;
}

// A listing with no data, null data, unknown fields or null supported_parameters still parses. One
// bad entry fails the whole listing: the second entry without `id` gives an error, not a one-entry
// result. The context_length 4294967296 is one past the 32-bit unsigned maximum and is rejected as
// an invalid type.
TEST(ModelsResponse, ParsesListingsAndRejectsBadEntries) {
  struct Case {
    const char* text;
    std::size_t count;
    // A non-null error is a substring that must appear in the failure's full text; count is then
    // ignored.
    const char* error;  // nullptr: parses
  };
  const std::vector<Case> cases = {
      {R"({"data":[]})", 0, nullptr},
      {R"({})", 0, nullptr},
      {R"({"data":null,"object":"list"})", 0, nullptr},
      {R"({"data":[{"id":"a","unknown":{"x":1}},{"id":"b","supported_parameters":null}]})", 2, nullptr},
      {R"({"data":[{"id":"a"},{"name":"no id"}]})", 0, "missing field `id`"},
      {R"({"data":[{"id":"a","context_length":4294967296}]})", 0, "invalid type for `context_length`"},
      {R"({"data":[{"id":"a","supports_reasoning":"yes"}]})", 0, "invalid type for `supports_reasoning`"},
      {R"({"data":{}})", 0, "invalid type for `data`"},
      {R"([1])", 0, "invalid type for `models response`"},
      {R"({"data":[)", 0, "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_models_response(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_NE(parsed.error().full_text().find(c.error), std::string::npos) << parsed.error().full_text();
    } else {
      // The streamed message is built only when the assertion fails, so calling error() there
      // never runs on a successful parse.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().full_text();
      EXPECT_EQ(parsed->size(), c.count) << c.text;
    }
  }
}

// Either "reasoning" or "include_reasoning" in supported_parameters gives the five-level ladder
// with a medium default. The match is case-sensitive, so "Reasoning" gives nothing. A string
// default_parameters.reasoning.effort becomes the default. A non-string effort or a non-object
// reasoning value still enables the ladder but falls back to medium. An array default_parameters
// and Kimi's think_efforts enable nothing under the generic mapping.
TEST(ModelMetadataMapping, GenericReasoningAndDefaults) {
  struct Case {
    const char* entry;
    std::vector<std::string> efforts;
    std::optional<std::string> default_effort;
  };
  const std::vector<std::string> five = {"minimal", "low", "medium", "high", "xhigh"};
  const std::vector<Case> cases = {
      {R"({"id":"m","supported_parameters":["tools","reasoning"]})", five, "medium"},
      {R"({"id":"m","supported_parameters":["include_reasoning"]})", five, "medium"},
      {R"({"id":"m","supported_parameters":["Reasoning"]})", {}, std::nullopt},
      {R"({"id":"m","default_parameters":{"reasoning":{"effort":"low"}}})", five, "low"},
      {R"({"id":"m","default_parameters":{"reasoning":{"effort":3}}})", five, "medium"},
      {R"({"id":"m","default_parameters":{"reasoning":true}})", five, "medium"},
      {R"({"id":"m","default_parameters":["reasoning"]})", {}, std::nullopt},
      {R"({"id":"m","supports_reasoning":true,"think_efforts":{"support":true,"valid_efforts":["x"]}})", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ModelMetadata m = entry(c.entry).to_model_metadata();
    EXPECT_EQ(efforts(m), c.efforts) << c.entry;
    EXPECT_EQ(m.default_reasoning_effort, c.default_effort) << c.entry;
  }
  // The first generic level carries a fixed description as well as its effort name.
  EXPECT_EQ(entry(R"({"id":"m","supported_parameters":["reasoning"]})").to_model_metadata().reasoning_levels[0].description,
            "Basic reasoning with minimal computational effort");
}

// Pricing is parsed from decimal strings, including exponent form such as "1e-5". A non-numeric or
// missing completion price drops pricing entirely, even when the prompt price is valid.
// input_modalities is matched case-insensitively ("Image" counts). An architecture object without
// modalities means No, and no architecture means Unknown. Only the Kimi style lets
// supports_image_in override the modalities.
TEST(ModelMetadataMapping, CommonFieldsPricingAndImages) {
  struct Case {
    const char* entry;
    std::optional<std::pair<double, double>> pricing;
    ImageInputSupport generic_image;
    ImageInputSupport kimi_image;
  };
  const std::vector<Case> cases = {
      {R"({"id":"m","pricing":{"prompt":"0.000002","completion":"1e-5"}})", std::pair{0.000002, 1e-5},
       ImageInputSupport::Unknown, ImageInputSupport::Unknown},
      {R"({"id":"m","pricing":{"prompt":"0.1","completion":"free"}})", std::nullopt, ImageInputSupport::Unknown,
       ImageInputSupport::Unknown},
      {R"({"id":"m","pricing":{"prompt":"0.1"}})", std::nullopt, ImageInputSupport::Unknown, ImageInputSupport::Unknown},
      {R"({"id":"m","architecture":{"input_modalities":["text","Image"]}})", std::nullopt, ImageInputSupport::Yes,
       ImageInputSupport::Yes},
      {R"({"id":"m","architecture":{}})", std::nullopt, ImageInputSupport::No, ImageInputSupport::No},
      {R"({"id":"m","architecture":{"input_modalities":["image"]},"supports_image_in":false})", std::nullopt,
       ImageInputSupport::Yes, ImageInputSupport::No},
      {R"({"id":"m","supports_image_in":true})", std::nullopt, ImageInputSupport::Unknown, ImageInputSupport::Yes},
  };
  for (const auto& c : cases) {
    const ModelEntry e = entry(c.entry);
    // Every case is mapped under all three styles, so DeepSeek must agree with Generic on ids,
    // empty service tiers, pricing and image support.
    for (CatalogStyle style : {CatalogStyle::Generic, CatalogStyle::Kimi, CatalogStyle::DeepSeek}) {
      ModelMetadata m = to_metadata(e, style);
      EXPECT_EQ(m.id, "m");
      EXPECT_TRUE(m.service_tiers.empty());
      ASSERT_EQ(m.pricing.has_value(), c.pricing.has_value()) << c.entry;
      if (c.pricing) {
        EXPECT_DOUBLE_EQ(m.pricing->prompt, c.pricing->first);
        EXPECT_DOUBLE_EQ(m.pricing->completion, c.pricing->second);
      }
      EXPECT_EQ(m.supports_image_input, style == CatalogStyle::Kimi ? c.kimi_image : c.generic_image)
          << c.entry << " style " << static_cast<int>(style);
    }
  }
  // context_length is copied into context_window under the Kimi style as well.
  EXPECT_EQ(to_metadata(entry(R"({"id":"m","context_length":131072})"), CatalogStyle::Kimi).context_window, 131072u);
}

// Kimi reasoning follows think_efforts alone: support false yields no levels even when
// valid_efforts is given. Support true yields the listed efforts in order, each described as "Kimi
// thinking effort: <name>", with default_effort as the default. DeepSeek gets a fixed high/max
// ladder defaulting to high, whatever the entry says.
TEST(ModelMetadataMapping, KimiAndDeepSeekReasoning) {
  ModelMetadata off = entry(R"({"id":"k","think_efforts":{"support":false,"valid_efforts":["low"]}})").to_kimi_model_metadata();
  EXPECT_TRUE(off.reasoning_levels.empty());
  EXPECT_EQ(off.default_reasoning_effort, std::nullopt);

  ModelMetadata on =
      entry(R"({"id":"k","think_efforts":{"support":true,"valid_efforts":["low","high"],"default_effort":"high"}})")
          .to_kimi_model_metadata();
  ASSERT_EQ(on.reasoning_levels.size(), 2u);
  EXPECT_EQ(on.reasoning_levels[0].effort, "low");
  EXPECT_EQ(on.reasoning_levels[0].description, "Kimi thinking effort: low");
  EXPECT_EQ(on.reasoning_levels[1].description, "Kimi thinking effort: high");
  EXPECT_EQ(on.default_reasoning_effort, "high");

  ModelMetadata ds = to_metadata(entry(R"({"id":"deepseek-chat"})"), CatalogStyle::DeepSeek);
  EXPECT_EQ(efforts(ds), (std::vector<std::string>{"high", "max"}));
  EXPECT_EQ(ds.reasoning_levels[1].description, "Maximum reasoning for the hardest problems.");
  EXPECT_EQ(ds.default_reasoning_effort, "high");
  EXPECT_EQ(to_metadata(entry(R"({"id":"x","supported_parameters":["reasoning"]})"), static_cast<CatalogStyle>(1))
                .default_reasoning_effort,
            "medium")
      << "unknown styles map as Generic";
}

// Reads the whole file through rdbuf. A file that cannot be opened gives an empty string, so the
// later comparison fails instead of throwing.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The base URL carries a path, and the request arrives at /api/v1/models, so the client appends
// v1/models to that path. The script answers twice because list_models and list_model_metadata
// each fetch the listing. The Kimi style makes supports_image_in decide image support.
TEST(OpenAiClientCatalog, ListsOverHttp) {
  FakeServer server;
  auto client = OpenAiClient::with_default_headers(server.url("/api/"), "sk-cat", {});
  ASSERT_TRUE(client);
  client->catalog_style = CatalogStyle::Kimi;
  server.script(R"({"path":"/api/v1/models","times":2,"json":{"data":[{"id":"kimi-for-coding","supports_image_in":true},{"id":"b"}]}})");
  auto ids = runtime::block_on(client->list_models());
  ASSERT_TRUE(ids) << ids.error().full_text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"kimi-for-coding", "b"}));
  auto meta = runtime::block_on(client->list_model_metadata());
  ASSERT_TRUE(meta) << meta.error().full_text();
  ASSERT_EQ(meta->size(), 2u);
  EXPECT_EQ((*meta)[0].supports_image_input, ImageInputSupport::Yes);
  auto got = server.requests();
  // One request per call: the id listing and the metadata listing do not share a fetch.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-cat");
}

// Each case gets a fresh capture, server and keyless client, and only the leading part of the
// error text is compared. The cases cover an HTTP status with its reason phrase, a non-JSON body,
// an entry missing `id`, and a reset connection, where only the "GET " prefix is fixed.
TEST(OpenAiClientCatalog, FailuresAreNamed) {
  struct Case {
    const char* name;
    const char* script;
    std::string full_text;  // starts with
  };
  const std::vector<Case> cases = {
      {"unauthorized", R"({"path":"/v1/models","status":401,"body":"bad key"})", "model discovery failed (HTTP 401 Unauthorized)"},
      {"not a listing", R"({"path":"/v1/models","body":"<html>"})", "failed to parse models response: expected value"},
      {"entry without id", R"({"path":"/v1/models","json":{"data":[{"object":"model"}]}})",
       "failed to parse models response: missing field `id`"},
      {"reset", R"({"path":"/v1/models","reset":true})", "GET "},
  };
  for (const auto& c : cases) {
    DiagnosticsCapture diagnostics;
    FakeServer server;
    auto client = OpenAiClient::with_default_headers(server.url(), std::nullopt, {});
    ASSERT_TRUE(client);
    server.script(c.script);
    auto ids = runtime::block_on(client->list_models());
    ASSERT_FALSE(ids) << c.name;
    EXPECT_EQ(ids.error().full_text().substr(0, c.full_text.size()), c.full_text) << ids.error().full_text();
    // Only the 401 case also checks that exactly one diagnostic carries the status line followed
    // by the response body.
    if (std::string_view(c.name) == "unauthorized")
      EXPECT_EQ(diagnostics.with_message("model discovery failed (HTTP 401 Unauthorized): bad key").size(), 1u);
  }
}

// The 401 body echoes both the bearer key and the value of the extra header added with its flag
// set to true. The warning must show each of them as [redacted], and no captured event may contain
// the key.
TEST(OpenAiClientCatalog, FailureWarningHidesTheRequestsSecrets) {
  DiagnosticsCapture diagnostics;
  FakeServer server;
  auto client = OpenAiClient::with_default_headers(server.url(), "sk-list", {{"X-Gateway-Key", "gw-1", true}});
  ASSERT_TRUE(client);
  server.script(R"({"path":"/v1/models","status":401,"body":"got Bearer sk-list and gw-1"})");
  ASSERT_FALSE(runtime::block_on(client->list_models()));
  EXPECT_EQ(diagnostics.with_message("model discovery failed (HTTP 401 Unauthorized): got Bearer [redacted] and [redacted]").size(),
            1u);
  for (const auto& e : diagnostics.events()) EXPECT_EQ(e.message.find("sk-list"), std::string::npos) << e.message;
}

// EnvGuard restores the environment afterwards, and the config home points at a fresh UUID-named
// temp directory, so runs never read each other's refresh log.
TEST(OpenAiClientCatalog, OpenRouterModeWritesTheRefreshLog) {
  torvel::testing::EnvGuard env;
  const auto dir = std::filesystem::temp_directory_path() / ("or-log-" + base::new_uuid_v4());
  env.set("OSTREL_CONFIG_HOME", dir.string());
  FakeServer server;
  // The host test looks at the whole base URL, so a path naming the host is enough here.
  auto client = OpenAiClient::with_default_headers(server.url("/openrouter.ai/api/v1"), "k", {});
  ASSERT_TRUE(client);
  // openrouter_mode is decided when the client is built, from the base URL alone.
  EXPECT_TRUE(client->openrouter_mode());
  server.script(R"({"path":"/openrouter.ai/api/v1/models","json":{"data":[{"id":"a"}]}})");
  auto meta = runtime::block_on(client->list_model_metadata());
  ASSERT_TRUE(meta) << meta.error().full_text();
  const std::string url = server.url("/openrouter.ai/api/v1/models");
  const std::string log = slurp(dir / "openrouter-refresh.log");
  // The first log line is skipped. The rest must be exactly this start-to-finish trace of one
  // fetch, with the full request URL and counts of parsed entries and built metadata.
  EXPECT_EQ(log.substr(log.find('\n') + 1),  // after the client's own settings line
            "OpenRouter list_model_metadata_impl: start\n"
            "OpenRouter fetch_models_response: building GET " + url + "\n"
            "OpenRouter fetch_models_response: calling req.send()\n"
            "OpenRouter fetch_models_response: req.send() returned\n"
            "OpenRouter fetch_models_response: HTTP 200 OK\n"
            "OpenRouter fetch_models_response: parsing JSON body\n"
            "OpenRouter fetch_models_response: parsed 1 model entries\n"
            "OpenRouter list_model_metadata_impl: fetched models response\n"
            "OpenRouter list_model_metadata_impl: built 1 metadata entries\n");
  // The log must never record the authorization header.
  EXPECT_EQ(log.find("Authorization"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torvel::client
