#include "client/providers/grok_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "client/env_guard.hpp"
#include "client/core/retry.hpp"
#include "diagnostics_capture.hpp"
#include "fake_server.hpp"
#include "runtime/runtime.hpp"

using namespace torvel;
using namespace torvel::client;
using namespace torvel::client::grok;
using base::Json;
using torvel::testing::DiagnosticsCapture;
using torvel::testing::EnvGuard;
using torvel::testing::FakeServer;
using torvel::testing::RecordedRequest;
using torvel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Retries of the send loop happen at once.
struct InstantRetries {
  InstantRetries() { client::detail::set_retry_sleep_override([](std::chrono::milliseconds) {}); }
  ~InstantRetries() { client::detail::set_retry_sleep_override({}); }
};

std::string in_secs(std::int64_t secs) { return format_rfc3339({utc_now().secs + secs, 0}); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// GROK_HOME in a scratch directory, the proxy and the issuer on the fake server.
struct GrokEnv {
  TempDir tmp;
  EnvGuard env;
  FakeServer server;
  fs::path home = tmp.path() / "grok";

  GrokEnv() {
    env.set("GROK_HOME", home.string());
    env.set(GROK_BASE_URL_ENV, server.url("/v1/"));
    env.set(XAI_OAUTH_ISSUER_ENV, server.url("/oauth"));
    fs::create_directories(home);
  }
  void store(Json login_overrides = Json::object(), std::string email = "ada@example.com") {
    Json login = {{"key", "tok-1"},          {"auth_mode", "oidc"},        {"user_id", "user-7"},
                  {"email", email},          {"refresh_token", "refresh-1"}, {"expires_at", in_secs(3600)},
                  {"oidc_issuer", server.url("/oauth")}};
    for (auto& [k, v] : login_overrides.items()) login[k] = v;
    std::ofstream(home / "auth.json") << Json{{"login", login}}.dump();
  }
  std::shared_ptr<GrokClient> client() {
    auto c = GrokClient::load();
    EXPECT_TRUE(c && *c) << (c ? "not configured" : c.error().full_text());
    return c ? *c : nullptr;
  }
  void script_refresh(const std::string& token) {
    server.script(Json::array(
        {{{"method", "GET"},
          {"path", "/oauth/.well-known/openid-configuration"},
          {"json", {{"token_endpoint", server.url("/oauth/token")}}}},
         {{"method", "POST"}, {"path", "/oauth/token"}, {"json", {{"access_token", token}, {"expires_in", 3600}}}}}));
  }
  std::vector<RecordedRequest> requests(std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }
};

std::string data(const std::string& json) { return "data: " + json + "\n\n"; }

Json answer(const std::string& text) {
  return Json{{"method", "POST"},
              {"path", "/v1/responses"},
              {"headers", {{"Content-Type", "text/event-stream"}}},
              {"chunked", true},
              {"chunks",
               {data(R"({"type":"response.created","response":{"id":"resp_1"}})"),
                data(Json{{"type", "response.output_text.delta"}, {"delta", text}}.dump()),
                data(R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":11,"output_tokens":3}}})")}}};
}

Json status(int code, std::string body, int times = 1) {
  return Json{{"method", "POST"}, {"path", "/v1/responses"}, {"status", code}, {"body", std::move(body)}, {"times", times}};
}

StreamChatRequest chat_request() {
  StreamChatRequest r;
  r.model = "grok-code-fast-1";
  r.messages = {ChatMessage::system("Answer in JSON."), ChatMessage::user("2+2?")};
  r.temperature = 0.3;
  r.service_tier = "priority";
  r.idle_timeout = base::Duration{5, 0};
  r.stall_timeout = base::Duration{5, 0};
  return r;
}

base::Result<LlmResponse> chat(GrokClient& c, StreamChatRequest r = chat_request()) {
  return runtime::block_on(c.stream_chat(std::move(r)));
}

}  // namespace

TEST(GrokRequestBody, ReasoningSummaryAndIncludeAreGroks) {
  struct Case {
    std::optional<std::string> effort;
    Json reasoning;
  };
  const Case cases[] = {
      {std::nullopt, {{"summary", "concise"}}},
      {"high", {{"effort", "high"}, {"summary", "concise"}}},
  };
  const std::vector<ChatMessage> messages = {ChatMessage::user("hi")};
  const std::optional<std::vector<ToolDefinition>> tools;
  const std::optional<StructuredOutputRequest> structured;
  for (const auto& c : cases) {
    auto built = responses::build_responses_request({"grok-4", messages, tools, c.effort, structured, false, std::nullopt});
    built.include = std::vector<std::string>{"something.else", "more"};
    apply_grok_request_changes(built);
    const Json body = Json::parse(responses::to_json_text(built));
    EXPECT_EQ(body["reasoning"], c.reasoning) << c.effort.value_or("<none>");
    EXPECT_EQ(body["include"], Json::array({"reasoning.encrypted_content"}));
    EXPECT_EQ(body["store"], false);
  }
}

TEST(GrokCatalog, ItemsAreMappedLeniently) {
  struct Case {
    const char* name;
    const char* item;
    std::optional<std::string> id;  // nullopt: dropped
    std::optional<std::uint32_t> context_window = std::nullopt;
    ImageInputSupport images = ImageInputSupport::Unknown;
    std::optional<std::string> default_effort = std::nullopt;
    std::vector<std::pair<std::string, std::string>> levels = {};
  };
  const Case cases[] = {
      {"plain id", R"({"id":"grok-4","context_window":8192})", "grok-4", 8192},
      {"first present id key decides", R"({"id":7,"model":"grok-4"})", std::nullopt},
      {"model alone", R"({"model":"grok-3"})", "grok-3"},
      {"modelId in _meta", R"({"_meta":{"modelId":"grok-m"}})", "grok-m"},
      {"id only inside _meta", R"({"_meta":{"id":"grok-x"}})", std::nullopt},
      {"not an object", R"("grok-4")", std::nullopt},
      {"window of 2^32", R"({"id":"a","context_window":4294967296})", "a"},
      {"window of 2^32 - 1", R"({"id":"a","context_length":4294967295})", "a", 4294967295u},
      {"negative window", R"({"id":"a","context_window":-1})", "a"},
      {"float window", R"({"id":"a","context_window":8192.0})", "a"},
      {"window from _meta", R"({"id":"a","_meta":{"totalContextTokens":256000}})", "a", 256000},
      {"wrong-typed first window key decides", R"({"id":"a","context_window":"big","contextWindow":5})", "a"},
      {"image boolean", R"({"id":"a","supports_images":false,"input_modalities":["image"]})", "a", std::nullopt,
       ImageInputSupport::No},
      {"string flag falls back to modalities", R"({"id":"a","supports_images":"yes","input_modalities":["text","image"]})",
       "a", std::nullopt, ImageInputSupport::Yes},
      {"empty modalities", R"({"id":"a","inputModalities":[]})", "a", std::nullopt, ImageInputSupport::No},
      {"modalities not an array", R"({"id":"a","input_modalities":"image"})", "a"},
      {"efforts as plain strings", R"({"id":"a","reasoning_efforts":["low","high"]})", "a"},
      {"presets with a default",
       R"({"id":"a","default_reasoning_effort":"low","reasoningEfforts":[
            {"value":"low"},7,{"effort":"high","description":"Deep","default":true},
            {"value":5,"effort":"skipped"},{"effort":"max","description":3,"default":"true"}]})",
       "a", std::nullopt, ImageInputSupport::Unknown, "high", {{"low", ""}, {"high", "Deep"}, {"max", ""}}},
      {"default effort from _meta", R"({"id":"a","_meta":{"reasoningEffort":"medium"}})", "a", std::nullopt,
       ImageInputSupport::Unknown, "medium"},
      {"non-string default effort", R"({"id":"a","reasoning_effort":1})", "a"},
  };
  for (const auto& c : cases) {
    auto m = model_metadata(Json::parse(c.item));
    if (!c.id) {
      EXPECT_FALSE(m) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->id, *c.id) << c.name;
    EXPECT_EQ(m->context_window, c.context_window) << c.name;
    EXPECT_EQ(m->supports_image_input, c.images) << c.name;
    EXPECT_EQ(m->default_reasoning_effort, c.default_effort) << c.name;
    std::vector<std::pair<std::string, std::string>> levels;
    for (const auto& l : m->reasoning_levels) levels.emplace_back(l.effort, l.description);
    EXPECT_EQ(levels, c.levels) << c.name;
    EXPECT_FALSE(m->pricing) << c.name;
    EXPECT_TRUE(m->service_tiers.empty()) << c.name;
  }

  for (const char* empty : {R"({})", R"({"data":[]})", R"({"data":null,"object":"list"})"}) {
    auto catalog = parse_model_catalog(empty);
    ASSERT_TRUE(catalog) << empty;
    EXPECT_TRUE(catalog->empty()) << empty;
  }
  auto kept = parse_model_catalog(R"({"data":[{"id":"b"},{"id":1},{"model":"a"}]})");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].id, "b");
  EXPECT_EQ((*kept)[1].id, "a");
  EXPECT_FALSE(parse_model_catalog(R"({"data":{}})"));
  EXPECT_FALSE(parse_model_catalog(R"([])"));
}

TEST(GrokClientLoad, ConfigurationSources) {
  {
    GrokEnv g;
    DiagnosticsCapture diagnostics;
    EXPECT_EQ(build_grok_backend(), nullptr) << "no store";
    g.store({{"auth_mode", "api_key"}});
    EXPECT_EQ(build_grok_backend(), nullptr) << "no xAI login";
    EXPECT_TRUE(diagnostics.events().empty());

    std::ofstream(g.home / "auth.json") << "{\"login\": ";
    EXPECT_EQ(build_grok_backend(), nullptr);
    auto warnings = diagnostics.with_message("failed to configure Grok OAuth authentication: parsing Grok OAuth "
                                             "credentials at " +
                                             (g.home / "auth.json").string());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, base::Level::Warning);
  }
  {
    GrokEnv g;
    g.store();
    std::ofstream(g.home / "version.json") << R"({"version":"2.0.1"})";
    auto c = g.client();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->base_url(), g.server.url("/v1"));
    EXPECT_EQ(c->client_version(), "2.0.1");
    EXPECT_FALSE(c->supports_native_structured_output());
    auto info = c->resolve_model_info("grok-4");
    EXPECT_EQ(info.resolved_model, "grok-4");
    EXPECT_EQ(info.provider, "grok");
  }
  {
    GrokEnv g;
    g.env.set(GROK_BASE_URL_ENV, "  ");
    g.env.set(XAI_OAUTH_ISSUER_ENV, std::nullopt);
    g.store({{"oidc_issuer", "https://auth.x.ai/"}});
    auto c = g.client();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->base_url(), "https://cli-chat-proxy.grok.com/v1");
    EXPECT_EQ(c->client_version(), "1.0.5");
  }
}

TEST(GrokClientChat, StreamsWithTheProxysHeaders) {
  GrokEnv g;
  g.store({}, "");
  auto c = g.client();
  g.server.script(answer(R"({"sum":4})"));
  std::string streamed;
  auto request = chat_request();
  request.on_text_delta = [&](std::string_view t) { streamed += t; };
  auto out = chat(*c, std::move(request));
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(out->content, R"({"sum":4})");
  EXPECT_EQ(streamed, out->content);
  EXPECT_EQ(out->usage, (LlmUsage{11, 3, 0, 0, 0}));

  auto sent = g.requests("/v1/responses");
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Accept", "text/event-stream"},
      {"x-grok-model-override", "grok-code-fast-1"},
      {"x-grok-agent-id", "torvel"},
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer tok-1"},
      {"X-XAI-Token-Auth", "xai-grok-cli"},
      {"x-authenticateresponse", "authenticate-response"},
      {"x-grok-client-version", "1.0.5"},
      {"x-grok-client-identifier", "torvel"},
      {"x-grok-client-mode", "headless"},
      {"User-Agent", "torvel/0.28.4"},
      {"x-userid", "user-7"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(r.header(name), value) << name;
  EXPECT_EQ(r.header("x-email"), std::nullopt) << "an empty e-mail is not sent";
  const auto conv = r.header("x-grok-conv-id");
  const auto req = r.header("x-grok-req-id");
  ASSERT_TRUE(conv && req);
  EXPECT_EQ(conv->size(), 36u);
  EXPECT_NE(conv, req);
  EXPECT_EQ(r.header("x-grok-session-id"), conv);

  const Json body = Json::parse(r.body);
  EXPECT_EQ(body["model"], "grok-code-fast-1");
  EXPECT_EQ(body["reasoning"], Json({{"summary", "concise"}}));
  EXPECT_EQ(body["include"], Json::array({"reasoning.encrypted_content"}));
  EXPECT_EQ(body["store"], false);
  EXPECT_FALSE(body.contains("previous_response_id"));
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("service_tier"));
}

TEST(GrokClientChat, EmptyUserIdStillSentAndEmailWhenPresent) {
  GrokEnv g;
  g.store({{"user_id", ""}});
  auto c = g.client();
  g.server.script(answer("{}"));
  ASSERT_TRUE(chat(*c));
  auto r = g.requests("/v1/responses").at(0);
  EXPECT_EQ(r.header("x-userid"), "");
  EXPECT_EQ(r.header("x-email"), "ada@example.com");
}

TEST(GrokClientChat, RetriesKeepTheIdsAndA401RefreshesOnce) {
  InstantRetries instant;
  GrokEnv g;
  g.store();
  auto c = g.client();
  g.server.script(Json::array({status(503, "busy"), status(401, "expired token")}));
  g.script_refresh("tok-2");
  g.server.script(answer("{}"));
  auto out = chat(*c);
  ASSERT_TRUE(out) << out.error().full_text();

  auto sent = g.requests("/v1/responses");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("x-grok-conv-id"), sent[1].header("x-grok-conv-id")) << "a retry keeps the ids";
  EXPECT_EQ(sent[0].header("x-grok-req-id"), sent[1].header("x-grok-req-id"));
  EXPECT_NE(sent[1].header("x-grok-conv-id"), sent[2].header("x-grok-conv-id")) << "the post after a 401 is new";
  EXPECT_NE(sent[1].header("x-grok-req-id"), sent[2].header("x-grok-req-id"));
  EXPECT_EQ(sent[2].header("x-grok-session-id"), sent[2].header("x-grok-conv-id"));
  EXPECT_EQ(sent[1].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[2].header("authorization"), "Bearer tok-2");
  EXPECT_EQ(sent[2].body, sent[0].body);
  ASSERT_EQ(g.requests("/oauth/token").size(), 1u);
  EXPECT_NE(g.requests("/oauth/token")[0].body.find("refresh_token=refresh-1"), std::string::npos);
  EXPECT_EQ(Json::parse(slurp(g.home / "auth.json"))["login"]["key"], "tok-2");
}

TEST(GrokClientChat, FailedStatusesAreClassified) {
  InstantRetries instant;
  struct Case {
    const char* name;
    std::vector<Json> script;
    bool refresh;
    std::string display;
    std::optional<LlmRetryTier> tier;
  };
  const Case cases[] = {
      {"401 twice", {status(401, "first"), status(401, "still no")}, true,
       "Grok Responses API failed (HTTP 401 Unauthorized): still no", std::nullopt},
      {"bad request", {status(400, "bad schema")}, false, "Grok Responses API failed (HTTP 400 Bad Request): bad schema",
       std::nullopt},
      {"rate limited", {status(429, "slow down", 4)}, false,
       "Grok Responses API failed (HTTP 429 Too Many Requests): slow down", LlmRetryTier::GatewayTransient},
      {"overloaded body", {status(400, "error: server_is_overloaded")}, false,
       "Grok Responses API failed (HTTP 400 Bad Request): error: server_is_overloaded", LlmRetryTier::GatewayTransient},
  };
  for (const auto& c : cases) {
    GrokEnv g;
    g.store();
    auto client = g.client();
    for (const auto& s : c.script) g.server.script(s);
    if (c.refresh) g.script_refresh("tok-2");
    auto out = chat(*client);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().display(), c.display) << c.name;
    EXPECT_EQ(llm_retry_tier(out.error()), c.tier) << c.name << ": " << out.error().full_text();
    EXPECT_EQ(g.requests("/oauth/token").size(), c.refresh ? 1u : 0u) << c.name;
  }
}

TEST(GrokClientChat, CredentialFailuresEndTheChat) {
  GrokEnv g;
  g.store({{"expires_at", in_secs(-5)}});
  auto c = g.client();
  g.server.script(Json::array(
      {{{"method", "GET"},
        {"path", "/oauth/.well-known/openid-configuration"},
        {"json", {{"token_endpoint", g.server.url("/oauth/token")}}}},
       {{"method", "POST"}, {"path", "/oauth/token"}, {"status", 400}, {"json", {{"error", "invalid_grant"}}}}}));
  auto out = chat(*c);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), UNAVAILABLE);
  EXPECT_TRUE(g.requests("/v1/responses").empty());
}

TEST(GrokClientCatalog, ListsModelsAndRefreshesOn401) {
  GrokEnv g;
  g.store();
  auto c = g.client();
  g.server.script(Json{{"method", "GET"}, {"path", "/v1/models"}, {"status", 401}, {"body", "no"}});
  g.script_refresh("tok-2");
  g.server.script(Json{{"method", "GET"},
                       {"path", "/v1/models"},
                       {"json", Json::parse(R"({"data":[{"id":"grok-4"},{"id":3},{"model":"grok-code-fast-1"}]})")}});
  auto ids = runtime::block_on(c->list_models());
  ASSERT_TRUE(ids) << ids.error().full_text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"grok-4", "grok-code-fast-1"}));
  auto sent = g.requests("/v1/models");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer tok-2");
  EXPECT_EQ(sent[1].header("x-grok-client-mode"), "headless");

  struct Case {
    Json script;
    std::string display;
  };
  const Case failures[] = {
      {{{"status", 500}, {"body", "down"}}, "Grok model discovery failed (HTTP 500 Internal Server Error): down"},
      {{{"body", "<html>"}}, "parsing Grok model catalog"},
      {{{"json", {{"data", "none"}}}}, "parsing Grok model catalog"},
      // One more reset than the retry loop needs: libcurl itself resends a GET
      // once when a kept-alive connection turns out to be dead.
      {{{"reset", true}, {"times", 3}}, "discovering Grok models"},
  };
  for (const auto& f : failures) {
    Json s = f.script;
    s["method"] = "GET";
    s["path"] = "/v1/models";
    g.server.script(s);
    auto listed = runtime::block_on(c->list_model_metadata());
    ASSERT_FALSE(listed) << f.display;
    EXPECT_EQ(listed.error().display(), f.display) << listed.error().full_text();
  }
}
