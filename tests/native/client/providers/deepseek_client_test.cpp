/*
 * Checks DeepSeekClient against a local FakeServer: effort mapping, where the key and endpoint
 * come from, the shape of a streamed Responses request, and how incomplete, failed, cancelled and
 * HTTP-error answers are reported and classified for retry. Each test first builds a DeepSeekEnv
 * so the variables and the secrets store live in a scratch directory, then client_for aims a
 * loaded client at the server. Scripts must be set before the request is sent. Tests that reuse
 * one client call server.reset before each case so scripts and recorded requests do not carry
 * over.
 */
#include "client/providers/deepseek_client.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "client/core/retry.hpp"
#include "client/env_guard.hpp"
#include "fake_server.hpp"
#include "runtime/runtime.hpp"

using namespace torvel;
using namespace torvel::client;
using base::Json;
using torvel::testing::EnvGuard;
using torvel::testing::FakeServer;
using torvel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Retries of the send loop happen at once.
struct InstantRetries {
  // A no-op pause makes the four attempts the status tests expect run at once; the destructor
  // restores an empty override so later tests pause normally.
  InstantRetries() { client::detail::set_retry_sleep_override([](std::chrono::milliseconds) {}); }
  ~InstantRetries() { client::detail::set_retry_sleep_override({}); }
};

// A scratch HOME, no ambient key, the store in XDG_CONFIG_HOME/ostrel.
struct DeepSeekEnv {
  TempDir tmp;
  EnvGuard env;
  // HOME and XDG_CONFIG_HOME point into the scratch directory so a real user's store is never
  // read, and the key and endpoint variables are cleared so each case starts with nothing
  // configured.
  DeepSeekEnv() {
    env.set("HOME", (tmp.path() / "home").string());
    env.set("XDG_CONFIG_HOME", (tmp.path() / "xdg").string());
    env.set("OSTREL_CONFIG_HOME", std::nullopt);
    env.set("DEEPSEEK_API_KEY", std::nullopt);
    env.set(DEEPSEEK_BASE_URL_ENV, std::nullopt);
  }
  // The directories must exist before the stream can create the file; the text is written as
  // given, so cases can store malformed documents.
  void store(const std::string& text) {
    fs::create_directories(tmp.path() / "xdg" / "ostrel");
    std::ofstream(tmp.path() / "xdg" / "ostrel" / "secrets.json") << text;
  }
};

// Frames one server-sent event: data("{}") yields "data: {}" plus the blank line that ends it.
std::string data(const std::string& json) { return "data: " + json + "\n\n"; }

// Script for one POST to /responses answered as a chunked event stream, one chunk per element; an
// element may also be a control object such as {"silence": true}.
Json sse(std::vector<Json> chunks) {
  return Json{{"method", "POST"}, {"path", "/responses"}, {"headers", {{"Content-Type", "text/event-stream"}}},
              {"chunked", true}, {"chunks", std::move(chunks)}};
}

// SendsTheSharedResponsesRequest shows how these fields go out: the system message as
// instructions, "XHigh" as effort "high", the schema with strict true, and no temperature or
// service_tier at all.
StreamChatRequest chat_request() {
  StreamChatRequest r;
  r.model = "deepseek-chat";
  r.messages = {ChatMessage::system("Answer in JSON."), ChatMessage::user("2+2?")};
  r.reasoning_effort = "XHigh";
  r.service_tier = "flex";
  r.temperature = 0.5;
  r.structured_output = StructuredOutputRequest{"sum", Json::parse(R"({"type":"object"})"), false, false};
  r.idle_timeout = base::Duration{5, 0};
  r.stall_timeout = base::Duration{5, 0};
  return r;
}

// EXPECT_TRUE rather than ASSERT_TRUE because a function returning a value cannot hold an ASSERT;
// a failed load returns nullptr.
std::shared_ptr<DeepSeekClient> client_for(FakeServer& server, EnvGuard& env) {
  env.set("DEEPSEEK_API_KEY", "sk-test");
  env.set(DEEPSEEK_BASE_URL_ENV, server.url("/"));
  auto c = DeepSeekClient::load();
  EXPECT_TRUE(c && *c);
  return c ? *c : nullptr;
}

}  // namespace

TEST(DeepSeekResponsesEffort, MapsRequestedEfforts) {
  // Input is trimmed and compared without case; "minimal" becomes "low", "xhigh" and "medium"
  // become "high", and blank or unknown text falls back to "high", while an absent effort stays
  // absent.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {"low", "low"},     {" Minimal ", "low"}, {"MAX", "max"},  {"none", "none"},
      {"xHigh", "high"},            {"medium", "high"}, {"", "high"},         {"high", "high"}, {"turbo", "high"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(deepseek_responses_effort(in), out) << in.value_or("<none>");
}

TEST(DeepSeekClientLoad, KeyAndEndpointSources) {
  struct Case {
    const char* name;
    std::optional<std::string> env_key;
    std::optional<std::string> store;
    std::optional<std::string> base_url_env;
    std::optional<std::string> key;  // nullopt: not configured
    std::string base_url;
  };
  // The environment key beats the store and both are trimmed, a blank environment key falling
  // through to the store. A missing, blank or wrongly shaped stored key yields a successful load
  // with no client. Trailing slashes are cut from the endpoint override, and a blank override
  // keeps the default.
  const Case cases[] = {
      {"environment key, trimmed", "  sk-env \n", R"({"deepseek":{"api_key":"sk-store"}})", std::nullopt, "sk-env",
       "https://api.deepseek.com"},
      {"blank environment key falls back to the store", "   ", R"({"deepseek":{"api_key":" sk-store "}})", std::nullopt,
       "sk-store", "https://api.deepseek.com"},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      {"blank stored key", std::nullopt, R"({"deepseek":{"api_key":"  "}})", std::nullopt, std::nullopt, ""},
      {"broken store counts as none", std::nullopt, R"({"deepseek":{}})", std::nullopt, std::nullopt, ""},
      {"endpoint override without trailing slashes", "k", std::nullopt, "http://127.0.0.1:9/base//", "k",
       "http://127.0.0.1:9/base"},
      {"blank endpoint override ignored", "k", std::nullopt, " ", "k", "https://api.deepseek.com"},
  };
  for (const auto& c : cases) {
    DeepSeekEnv env;
    env.env.set("DEEPSEEK_API_KEY", c.env_key);
    env.env.set(DEEPSEEK_BASE_URL_ENV, c.base_url_env);
    if (c.store) env.store(*c.store);
    auto loaded = DeepSeekClient::load();
    // Every case loads successfully; having no key shows as a null client, not an error.
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().full_text();
    if (!c.key) {
      EXPECT_EQ(*loaded, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(*loaded, nullptr) << c.name;
    EXPECT_EQ((*loaded)->api_key(), *c.key) << c.name;
    EXPECT_EQ((*loaded)->base_url(), c.base_url) << c.name;
    EXPECT_TRUE((*loaded)->supports_native_structured_output());
  }
}

// Plain http to a non-loopback host is refused unless TORVEL_ALLOW_INSECURE_HTTP is set, while
// [::1] and https load without it; only the message prefix up to the semicolon is compared.
TEST(DeepSeekClientLoad, PlainHttpBeyondLoopbackNeedsTheOptIn) {
  struct Case {
    const char* base_url;
    std::optional<std::string> opt_in;
    const char* error;  // nullptr: loads
  };
  const Case cases[] = {
      {"http://192.0.2.1:9", std::nullopt,
       "refusing to send credentials over plain http to 192.0.2.1 (TORVEL_DEEPSEEK_BASE_URL = http://192.0.2.1:9);"},
      {"http://192.0.2.1:9", "1", nullptr},
      {"http://[::1]:9", std::nullopt, nullptr},
      {"https://192.0.2.1", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    DeepSeekEnv env;
    env.env.set("DEEPSEEK_API_KEY", "sk-1");
    env.env.set(DEEPSEEK_BASE_URL_ENV, c.base_url);
    env.env.set("TORVEL_ALLOW_INSECURE_HTTP", c.opt_in);
    auto loaded = DeepSeekClient::load();
    if (c.error) {
      ASSERT_FALSE(loaded) << c.base_url;
      EXPECT_EQ(loaded.error().full_text().substr(0, std::string_view(c.error).size()), c.error);
    } else {
      ASSERT_TRUE(loaded && *loaded) << c.base_url;
      EXPECT_EQ((*loaded)->base_url(), c.base_url);
    }
  }
}

TEST(DeepSeekClientChat, SendsTheSharedResponsesRequest) {
  DeepSeekEnv env;
  FakeServer server;
  auto client = client_for(server, env.env);
  server.script(sse({data(R"({"type":"response.created","response":{"id":"resp_1"}})"),
                     data(R"({"type":"response.output_text.delta","delta":"{\"sum\":"})"),
                     data(R"({"type":"response.output_text.delta","delta":"4}"})"),
                     data(R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":20,"output_tokens":6,"input_tokens_details":{"cached_tokens":4}}}})")}));
  std::string streamed;
  auto request = chat_request();
  request.on_text_delta = [&](std::string_view t) { streamed += t; };
  auto out = runtime::block_on(client->stream_chat(std::move(request)));
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(out->content, R"({"sum":4})");
  EXPECT_EQ(streamed, out->content);
  // 20 input tokens with 4 cached give 16 in the first field and 4 in the fourth; the 6 output
  // tokens fill the second.
  EXPECT_EQ(out->usage, (LlmUsage{16, 6, 0, 4, 0}));
  EXPECT_FALSE(out->tool_calls);

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/responses");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(got[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // The user turn becomes an input_text item, and the request asks for a stream with store false.
  EXPECT_EQ(got[0].body,
            R"({"model":"deepseek-chat","instructions":"Answer in JSON.","input":[)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"2+2?"}]}],)"
            R"("parallel_tool_calls":true,"stream":true,"store":false,"reasoning":{"effort":"high"},)"
            R"("text":{"format":{"type":"json_schema","name":"sum","schema":{"type":"object"},"strict":true}}})");
}

TEST(DeepSeekClientChat, RefusesIncompleteOrCancelledAnswers) {
  const std::string text = data(R"({"type":"response.output_text.delta","delta":"{\"a\""})");
  struct Case {
    const char* name;
    Json script;
    std::string error;
    std::optional<LlmRetryTier> tier;
  };
  // Any incomplete response after text is refused, even if response.completed follows. A budget
  // cut before any output gets no retry tier, a stream ending without response.completed gets
  // Fast, and a response.failed for an overloaded server gets GatewayTransient.
  const std::vector<Case> cases = {
      {"budget hit after text", sse({text, data(R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})")}),
       "DeepSeek Responses output was incomplete; structured output cannot be accepted", std::nullopt},
      {"other incomplete reason, then completed",
       sse({text, data(R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"content_filter"}}})"),
            data(R"({"type":"response.completed"})")}),
       "DeepSeek Responses output was incomplete; structured output cannot be accepted", std::nullopt},
      {"budget hit with nothing",
       sse({data(R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})")}),
       "model exhausted its output token budget before emitting any text or tool calls; not retrying (the same request "
       "would hit the same cap)",
       std::nullopt},
      {"stream without completion", sse({text}), "Responses SSE stream ended before completion marker response.completed",
       LlmRetryTier::Fast},
      {"server overloaded mid-stream",
       sse({data(R"({"type":"response.failed","response":{"error":{"code":"server_is_overloaded","message":"try later"}}})")}),
       "Responses stream failed: server_is_overloaded: try later", LlmRetryTier::GatewayTransient},
  };
  DeepSeekEnv env;
  FakeServer server;
  auto client = client_for(server, env.env);
  for (const auto& c : cases) {
    server.reset();
    server.script(c.script);
    auto out = runtime::block_on(client->stream_chat(chat_request()));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().display(), c.error) << c.name;
    EXPECT_EQ(llm_retry_tier(out.error()), c.tier) << c.name;
  }

  server.reset();
  server.script(sse({text, Json{{"silence", true}}}));
  auto request = chat_request();
  // The token is captured before the request is moved; the expected error shows this copy still
  // cancels the moved request, since the silent server never ends the stream itself.
  request.on_text_delta = [token = request.cancel_token](std::string_view) { token.cancel(); };
  auto cancelled = runtime::block_on(client->stream_chat(std::move(request)));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "DeepSeek Responses request cancelled");
}

TEST(DeepSeekClientChat, ErrorStatusesAreClassifiedWithoutTheBody) {
  InstantRetries instant;
  struct Case {
    int status;
    int times;  // the send loop repeats 5xx and 429 up to four times
    std::string body;
    std::string message;
    std::optional<LlmRetryTier> tier;
    bool quota = false;
  };
  // 503 and 429 are each sent four times and 400 once; only 503 gets a retry tier, and only 429
  // counts as a fatal quota error.
  const Case cases[] = {
      {503, 4, "upstream secret-ish detail", "DeepSeek Responses API failed (HTTP 503 Service Unavailable)",
       LlmRetryTier::GatewayTransient},
      {400, 1, R"({"error":"bad schema"})", "DeepSeek Responses API failed (HTTP 400 Bad Request)", std::nullopt},
      {429, 4, "limit deepseek-tpd:1000 reached", "DeepSeek Responses API failed (HTTP 429 Too Many Requests)",
       std::nullopt, true},
  };
  DeepSeekEnv env;
  FakeServer server;
  auto client = client_for(server, env.env);
  for (const auto& c : cases) {
    server.reset();
    server.script(Json{{"method", "POST"}, {"path", "/responses"}, {"status", c.status}, {"body", c.body}, {"times", c.times}});
    auto out = runtime::block_on(client->stream_chat(chat_request()));
    ASSERT_FALSE(out) << c.status;
    EXPECT_EQ(out.error().display(), c.message) << c.status;
    // The response body must not appear anywhere in the error text.
    EXPECT_EQ(out.error().full_text().find(c.body), std::string::npos) << c.status;
    EXPECT_EQ(llm_retry_tier(out.error()), c.tier) << c.status;
    EXPECT_EQ(is_fatal_llm_quota_error(out.error()), c.quota) << c.status;
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(c.times)) << c.status;
  }
}

TEST(DeepSeekClientModels, ListsTheCatalogueIdsOnly) {
  DeepSeekEnv env;
  FakeServer server;
  auto client = client_for(server, env.env);
  // times is 2 since list_models and list_model_metadata each fetch /v1/models, as the two
  // recorded requests confirm.
  server.script(Json{{"method", "GET"},
                     {"path", "/v1/models"},
                     {"json", Json::parse(R"({"object":"list","data":[{"id":"deepseek-chat","object":"model","owned_by":"deepseek"},{"id":"deepseek-reasoner","object":"model"}]})")},
                     {"times", 2}});
  auto ids = runtime::block_on(client->list_models());
  ASSERT_TRUE(ids) << ids.error().full_text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"deepseek-chat", "deepseek-reasoner"}));
  auto meta = runtime::block_on(client->list_model_metadata());
  ASSERT_TRUE(meta) << meta.error().full_text();
  ASSERT_EQ(meta->size(), 2u);
  EXPECT_EQ((*meta)[1].id, "deepseek-reasoner");
  // The catalogue carries only ids, so metadata leaves window, pricing and reasoning levels empty
  // and image support Unknown.
  EXPECT_FALSE((*meta)[1].context_window);
  EXPECT_FALSE((*meta)[1].pricing);
  EXPECT_TRUE((*meta)[1].reasoning_levels.empty());
  EXPECT_EQ((*meta)[1].supports_image_input, ImageInputSupport::Unknown);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer sk-test");
  // No discovery notices arise, and a model name resolves to itself with no provider.
  EXPECT_TRUE(client->take_model_discovery_notices().empty());
  EXPECT_EQ(client->resolve_model_info("deepseek-chat").resolved_model, "deepseek-chat");
  EXPECT_FALSE(client->resolve_model_info("deepseek-chat").provider);
}
