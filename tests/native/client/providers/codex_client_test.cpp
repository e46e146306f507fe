/*
 * Exercises the Codex chat client end to end against a local fake HTTP server. It covers the text
 * helpers (user agent, HTTP error formatting, sink forwarding), then stream_chat and model
 * discovery driven by scripted server answers. CodexFixture points CODEX_HOME and every endpoint
 * variable at a temp directory and the fake server before creating the client. Each test writes an
 * auth.json with store(), scripts answers in the order the client will ask for them, runs a chat,
 * and inspects the recorded requests and the file on disk. Retry sleeps become no-ops, and the
 * process-wide client version cache is cleared on setup and teardown so one test's cached version
 * never reaches the next.
 */
#include "client/providers/codex_client.hpp"

#include <gtest/gtest.h>

#include "client/env_guard.hpp"
#include "client/core/retry.hpp"
#include "client/providers/codex_discovery.hpp"
#include "client/providers/codex_test_support.hpp"
#include "diagnostics_capture.hpp"
#include "fake_server.hpp"
#include "runtime/runtime.hpp"

using namespace torvel;
using namespace torvel::client;
using namespace torvel::testing::codex;
using torvel::testing::DiagnosticsCapture;
using torvel::testing::EnvGuard;
using torvel::testing::FakeServer;
using torvel::testing::RecordedRequest;
using torvel::testing::TempDir;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Installs a no-op retry sleep for its lifetime and passes an empty override on destruction, so
// retry loops such as the SEND_MAX_ATTEMPTS sends finish without waiting.
struct InstantRetries {
  InstantRetries() { client::detail::set_retry_sleep_override([](std::chrono::milliseconds) {}); }
  ~InstantRetries() { client::detail::set_retry_sleep_override({}); }
};

// Every request built here shares one model and the same idle and stall timeouts; tests that pass
// their own message list keep those settings.
StreamChatRequest chat(std::vector<ChatMessage> messages = {ChatMessage::system("Answer in JSON."),
                                                            ChatMessage::user("2+2?")}) {
  StreamChatRequest r;
  r.model = "gpt-5-codex";
  r.messages = std::move(messages);
  r.idle_timeout = base::Duration{5, 0};
  r.stall_timeout = base::Duration{5, 0};
  return r;
}

// A CodexClient whose every endpoint is the fake server, and its login file.
struct CodexFixture : ::testing::Test {
  FakeServer server;
  TempDir tmp;
  EnvGuard env;
  InstantRetries instant;
  // Initialised from tmp, so tmp must stay declared above this member; the directory matches the
  // CODEX_HOME value set in the constructor.
  fs::path auth = tmp.path() / "codex" / "auth.json";
  std::shared_ptr<CodexClient> client;

  CodexFixture() {
    // These are set before CodexClient::create(), so the client sees the fake server whenever it
    // reads them: sends go under /codex/, the manifest to /models.json, and the token endpoint to
    // the server root, where tests see /oauth/token.
    env.set("CODEX_HOME", (tmp.path() / "codex").string());
    env.set(codex::CODEX_BASE_URL_ENV, server.url("/codex/"));
    env.set(codex::CODEX_MODELS_MANIFEST_URL_ENV, server.url("/models.json"));
    env.set(codex::OPENAI_AUTH_URL_ENV, server.url());
    client = CodexClient::create().value();
    // Clearing here stops a version cached by an earlier test from skipping the manifest fetch;
    // the destructor clears it again for whatever runs next.
    codex::detail::clear_client_version_cache();
  }
  ~CodexFixture() override { codex::detail::clear_client_version_cache(); }

  // Serialises with the library's own writer, so the file is in exactly the format the client
  // parses.
  void store(const codex::AuthDotJson& doc) { write_text(auth, codex::to_json_text(doc).value()); }
  // Reads back what the client persisted, for example the new refresh token after a refresh.
  codex::AuthDotJson stored() { return codex::parse_auth_dot_json(read_text(auth)).value(); }

  // Drives the asynchronous stream_chat to completion on the runtime, so each test body stays
  // synchronous.
  Result<LlmResponse> run(StreamChatRequest request = chat()) {
    return runtime::block_on(client->stream_chat(std::move(request)));
  }
  // One chat may hit both /oauth/token and /codex/responses, so tests count each path separately
  // with this filter.
  std::vector<RecordedRequest> requests_to(std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }
};

}  // namespace

// A 502 whose body carries the engine-not-found marker is tiered GatewayTransient, while an HTML
// 502 body gets no tier. is_unauthorized finds a 401 through a context wrapper but not in a plain
// message that only mentions "HTTP 401", so it relies on the structured error rather than the
// text.
TEST(CodexClientText, UserAgentAndHttpErrors) {
  EXPECT_EQ(codex_user_agent(), "codex_cli_rs/0.28.4 (ostrel-acp; linux)");

  const base::Error engine = chatgpt_http_error(502, "upstream: Engine not found");
  EXPECT_EQ(engine.display(), "ChatGPT backend returned HTTP 502 Bad Gateway: upstream: Engine not found");
  EXPECT_EQ(llm_retry_tier(engine), LlmRetryTier::GatewayTransient);
  const base::Error html = chatgpt_http_error(502, "<html>bad gateway</html>");
  EXPECT_EQ(html.display(), "ChatGPT backend returned HTTP 502 Bad Gateway: <html>bad gateway</html>");
  EXPECT_FALSE(llm_retry_tier(html));
  EXPECT_FALSE(is_unauthorized(html));
  EXPECT_TRUE(is_unauthorized(chatgpt_http_error(401, "").context("wrapped")));
  EXPECT_FALSE(is_unauthorized(base::Error::message("HTTP 401")));
}

// The secret sits near the start and the marker after 20,000 filler bytes. The display redacts the
// token and is cut below 8192 + 200 characters with a trailing cut note. The tier is still
// GatewayTransient because classification reads the whole body. The ChatGptHttpError record keeps
// the status and a body without the secret.
TEST(CodexClientText, HttpErrorsHideTheTokenAndCutLongBodiesButClassifyTheWholeBody) {
  const std::vector<std::string> secrets{"at-SECRET"};
  // The marker sits past the cut: the quoted text loses it, the tier keeps it.
  const std::string body = "echo Bearer at-SECRET " + std::string(20'000, 'x') + " Engine not found";
  const base::Error error = chatgpt_http_error(502, body, secrets);
  const std::string shown = error.display();
  EXPECT_TRUE(shown.starts_with("ChatGPT backend returned HTTP 502 Bad Gateway: echo Bearer [redacted] xxx")) << shown;
  EXPECT_EQ(shown.find("SECRET"), std::string::npos);
  EXPECT_TRUE(shown.ends_with("more bytes cut]")) << shown.substr(shown.size() - 60);
  EXPECT_LT(shown.size(), std::size_t{8192 + 200});
  EXPECT_EQ(llm_retry_tier(error), LlmRetryTier::GatewayTransient);
  const auto* record = error.find_cause<ChatGptHttpError>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->body().find("SECRET"), std::string::npos);
  EXPECT_EQ(record->status(), 502);
}

// forward and same are copies sharing one state: the throw on "boom" does not escape the call, and
// afterwards "c" sent through the other copy is dropped too, so got ends at a, b. An empty
// callback gives an empty forwarder.
TEST(CodexClientText, SharedSinkDropsFragmentsAfterAFailure) {
  std::vector<std::string> got;
  auto forward = shared_sink_forwarder([&](std::string_view s) {
    if (s == "boom") throw std::runtime_error("sink failed");
    got.emplace_back(s);
  });
  auto same = forward;
  forward("a");
  same("b");
  forward("boom");
  same("c");
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(shared_sink_forwarder({}));
}

// login(1) is one day old, young enough that no token request is made. sse_answer splits the text
// across two deltas, so streamed matching content shows both deltas were forwarded in order; the
// 11 input tokens come from the completed event.
TEST_F(CodexFixture, FreshLoginIsSentAsItIsWithItsIdentity) {
  store(login(1));
  server.script(sse_answer(R"({"n":4})"));
  std::string streamed;
  auto request = chat();
  request.on_text_delta = [&](std::string_view s) { streamed += s; };
  auto answer = run(std::move(request));
  ASSERT_TRUE(answer) << answer.error().full_text();
  EXPECT_EQ(answer->content, R"({"n":4})");
  EXPECT_EQ(streamed, R"({"n":4})");
  EXPECT_EQ(answer->usage.input_tokens, 11u);

  ASSERT_EQ(server.requests().size(), 1u) << "no token request for a fresh login";
  const auto sent = requests_to("/codex/responses").at(0);
  EXPECT_EQ(sent.header("originator"), "codex_cli_rs");
  EXPECT_EQ(sent.header("accept"), "text/event-stream");
  EXPECT_EQ(sent.header("authorization"), "Bearer old-access");
  EXPECT_EQ(sent.header("chatgpt-account-id"), "acct-1");
  EXPECT_EQ(sent.header("user-agent"), codex_user_agent());
  const json body = json::parse(sent.body);
  EXPECT_EQ(body["model"], "gpt-5-codex");
  // The cache key reuses the session id, and the thread id is a 36-character id distinct from it.
  EXPECT_EQ(body["prompt_cache_key"], sent.header("session-id").value());
  EXPECT_EQ(sent.header("thread-id").value().size(), 36u);
  EXPECT_NE(sent.header("thread-id"), sent.header("session-id"));
}

// login(9) is old enough to trigger a proactive refresh before the send.
TEST_F(CodexFixture, StaleLoginIsRefreshedOnceForManyConcurrentChats) {
  store(login(9));
  json answers = refresh_answers();
  // Holding the first token answer for 300 ms keeps the refresh in flight while the other 19 chats
  // start, so they must wait on it rather than start their own.
  answers[0]["delay_ms"] = 300;  // the others pile up behind the refresh
  server.script(answers);
  // times 20 lets one scripted stream answer serve all twenty sends.
  server.script(sse_answer("{}", 20));

  std::vector<runtime::JoinHandle<Result<LlmResponse>>> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(runtime::spawn(client->stream_chat(chat())));
  for (auto& call : calls) {
    auto joined = runtime::block_on(call.join());
    ASSERT_TRUE(joined && *joined) << (joined ? joined->error().full_text() : "aborted");
  }
  // Two token requests in total, a grant then an exchange as in refresh_answers, instead of a pair
  // per chat.
  EXPECT_EQ(requests_to("/oauth/token").size(), 2u) << "one grant and one exchange";
  const auto sends = requests_to("/codex/responses");
  ASSERT_EQ(sends.size(), 20u);
  for (const auto& s : sends) EXPECT_EQ(s.header("authorization"), "Bearer " + access_token_for("acct-new", "new"));
  EXPECT_EQ(stored().tokens->refresh_token, "new-refresh");
}

// The token endpoint answers 500: the chat still goes out with the old access token, one
// diagnostic is logged, and auth.json stays byte-for-byte unchanged.
TEST_F(CodexFixture, FailedProactiveRefreshSendsTheOldTokens) {
  store(login(9));
  const std::string before = read_text(auth);
  DiagnosticsCapture diags;
  server.script(json{{"method", "POST"}, {"path", "/oauth/token"}, {"status", 500}, {"body", "down"}});
  server.script(sse_answer("{}"));
  ASSERT_TRUE(run());
  EXPECT_EQ(requests_to("/codex/responses").at(0).header("authorization"), "Bearer old-access");
  EXPECT_EQ(diags.with_message("proactive token refresh failed (will retry on 401): token endpoint returned HTTP 500 "
                               "Internal Server Error: down")
                .size(),
            1u);
  EXPECT_EQ(read_text(auth), before);
}

// login(0.01) is 864 seconds old, so no proactive refresh happens. The first send's 401 triggers a
// forced refresh (two token requests), and the resend carries the new token and account.
TEST_F(CodexFixture, UnauthorizedIsAnsweredByOneForcedRefreshAndOneMoreSend) {
  store(login(0.01));
  server.script(json{{"method", "POST"}, {"path", "/codex/responses"}, {"status", 401}, {"body", "token expired"}});
  server.script(refresh_answers());
  server.script(sse_answer("{}"));
  auto answer = run();
  ASSERT_TRUE(answer) << answer.error().full_text();
  const auto sends = requests_to("/codex/responses");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].header("authorization"), "Bearer old-access");
  EXPECT_EQ(sends[1].header("authorization"), "Bearer " + access_token_for("acct-new", "new"));
  EXPECT_EQ(sends[1].header("chatgpt-account-id"), "acct-new");
  // The retry reuses the session and an identical body; only the credentials differ.
  EXPECT_EQ(sends[0].header("session-id"), sends[1].header("session-id"));
  EXPECT_EQ(sends[0].body, sends[1].body);
  EXPECT_EQ(requests_to("/oauth/token").size(), 2u);
}

// times 0 keeps answering 401 for every send, so the count of two shows only one retry follows a
// forced refresh. The display trims the body " denied \n" to "denied".
TEST_F(CodexFixture, ASecondUnauthorizedIsFinal) {
  store(login(0.01));
  server.script(json{{"method", "POST"}, {"path", "/codex/responses"}, {"status", 401}, {"times", 0}, {"body", " denied \n"}});
  server.script(refresh_answers());
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "ChatGPT backend returned HTTP 401 Unauthorized: denied");
  EXPECT_EQ(requests_to("/codex/responses").size(), 2u);
}

// A failed forced refresh ends the chat with a prefixed error instead of resending, and the login
// file is left as it was.
TEST_F(CodexFixture, ForcedRefreshFailureEndsTheChat) {
  store(login(0.01));
  server.script(json{{"method", "POST"}, {"path", "/codex/responses"}, {"status", 401}});
  server.script(json{{"method", "POST"}, {"path", "/oauth/token"}, {"status", 400}, {"body", "invalid_grant"}});
  const std::string before = read_text(auth);
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().full_text(), "forced token refresh failed: token endpoint returned HTTP 400 Bad Request: invalid_grant");
  EXPECT_EQ(read_text(auth), before);
}

// Each case removes or rewrites auth.json and expects an error starting with the given text. The
// file stays untouched, and across all cases no request reaches the server.
TEST_F(CodexFixture, UnusableLoginsFailBeforeSending) {
  // Starts from a valid login and applies one change. "half written" keeps only the first 40
  // bytes, so parsing fails and the message names the file path.
  auto with = [](auto change) {
    codex::AuthDotJson d = login(1);
    change(d);
    return codex::to_json_text(d).value();
  };
  const struct {
    std::string name;
    std::optional<std::string> file;
    std::string message;
  } cases[] = {
      {"missing", std::nullopt, "~/.codex/auth.json not found; run /setup codex to authenticate"},
      {"api key mode", with([](auto& d) { d.auth_mode = "apikey"; }),
       "auth.json has auth_mode=Some(\"apikey\") (need \"chatgpt\" for subscription routing); re-run /setup codex "
       "(apikey-mode auth.json is auto-detected by the OPENAI_API_KEY backend at startup -- restart the server to switch)"},
      {"no mode", with([](auto& d) { d.auth_mode.reset(); }), "auth.json has auth_mode=None (need \"chatgpt\""},
      {"no tokens", with([](auto& d) { d.tokens.reset(); }), "auth.json has no `tokens` block; run /setup codex again"},
      {"empty access token", with([](auto& d) { d.tokens->access_token.clear(); }),
       "auth.json `tokens.access_token` is empty"},
      {"empty account", with([](auto& d) { d.tokens->account_id.clear(); }), "auth.json `tokens.account_id` is empty"},
      {"half written", with([](auto&) {}).substr(0, 40), "parsing " + (tmp.path() / "codex" / "auth.json").string()},
  };
  for (const auto& c : cases) {
    fs::remove(auth);
    if (c.file) write_text(auth, *c.file);
    auto answer = run();
    ASSERT_FALSE(answer) << c.name;
    EXPECT_TRUE(answer.error().display().starts_with(c.message)) << c.name << ": " << answer.error().display();
    if (c.file) EXPECT_EQ(read_text(auth), *c.file) << c.name;
  }
  EXPECT_TRUE(server.requests().empty());
}

// A 502 carrying the gateway marker repeats for every send (times 0), so the client sends
// SEND_MAX_ATTEMPTS times. It then returns the last error with its GatewayTransient tier intact.
TEST_F(CodexFixture, GatewayMarkersMakeA5xxRetryable) {
  store(login(1));
  server.script(json{{"method", "POST"}, {"path", "/codex/responses"}, {"status", 502}, {"times", 0},
                     {"body", "Engine not found"}});
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(llm_retry_tier(answer.error()), LlmRetryTier::GatewayTransient);
  EXPECT_EQ(answer.error().display(), "ChatGPT backend returned HTTP 502 Bad Gateway: Engine not found");
  EXPECT_EQ(requests_to("/codex/responses").size(), SEND_MAX_ATTEMPTS);
}

// The second message list extends the first by the assistant reply plus a user correction, so the
// client treats it as a continuation and reuses session-id and thread-id.
TEST_F(CodexFixture, AValidationRoundContinuesTheConversation) {
  store(login(1));
  server.script(sse_answer(R"({"n":"four"})"));
  server.script(sse_answer(R"({"n":4})"));
  auto first_messages = chat().messages;
  ASSERT_TRUE(run(chat(first_messages)));
  auto second_messages = first_messages;
  second_messages.push_back(ChatMessage::assistant(R"({"n":"four"})"));
  second_messages.push_back(ChatMessage::user("n must be an integer"));
  ASSERT_TRUE(run(chat(second_messages)));

  const auto sends = requests_to("/codex/responses");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].header("session-id"), sends[1].header("session-id"));
  EXPECT_EQ(sends[0].header("thread-id"), sends[1].header("thread-id"));

  // A conversation that failed leaves nothing to continue from.
  auto other = std::vector<ChatMessage>{ChatMessage::system("other"), ChatMessage::user("u")};
  // The first chat of this conversation fails with 400, so nothing is recorded for it, and its
  // continuation gets a fresh session-id (later[3] differs from later[2]).
  server.script(json{{"method", "POST"}, {"path", "/codex/responses"}, {"status", 400}, {"body", "bad"}});
  server.script(sse_answer("{}"));
  ASSERT_FALSE(run(chat(other)));
  auto continued = other;
  continued.push_back(ChatMessage::assistant("{}"));
  continued.push_back(ChatMessage::user("again"));
  ASSERT_TRUE(run(chat(continued)));
  const auto later = requests_to("/codex/responses");
  ASSERT_EQ(later.size(), 4u);
  EXPECT_NE(later[2].header("session-id"), later[3].header("session-id"));
}

// The manifest never answers, so discovery times out and falls back to 0.144.0, which is sent as
// client_version. Models come back in descending priority (3 before 2). The notice is drained on
// the first take, and the diagnostic records a 2-second timeout.
TEST_F(CodexFixture, DiscoveryFallsBackToTheFixedVersionWithANotice) {
  store(login(1));
  DiagnosticsCapture diags;
  server.script(json{{"path", "/models.json"}, {"silence", true}});
  server.script(json{{"path", "/codex/models"},
                     {"json", {{"models", {{{"slug", "gpt-5-codex"}, {"visibility", "list"}, {"priority", 2}},
                                           {{"slug", "gpt-5.1-codex"}, {"visibility", "list"}, {"priority", 3}}}}}}});
  auto models = runtime::block_on(client->list_models());
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, (std::vector<std::string>{"gpt-5.1-codex", "gpt-5-codex"}));
  EXPECT_EQ(requests_to("/codex/models").at(0).query, "client_version=0.144.0");
  auto notices = client->take_model_discovery_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].provider, "Codex");
  EXPECT_EQ(notices[0].message, "Timed out fetching Codex models manifest; using fallback client_version 0.144.0.");
  EXPECT_TRUE(client->take_model_discovery_notices().empty());
  auto timed_out = diags.with_message("timed out fetching Codex models manifest; using fallback client_version");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(*timed_out[0].field("timeout_secs"), "2");
}

// With no login, discovery returns the single fallback model without any request.
TEST_F(CodexFixture, DiscoveryNeverFails) {
  // No login: the fallback model, and nothing is asked.
  auto none = runtime::block_on(client->list_model_metadata());
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ((*none)[0].id, "gpt-5-codex");
  EXPECT_TRUE(server.requests().empty());

  store(login(1));
  // A cached version skips the manifest fetch and raises no notice; a listing with only hidden
  // models still falls back to gpt-5-codex.
  codex::store_codex_compat_client_version("0.70.0");
  server.script(json{{"path", "/codex/models"}, {"json", {{"models", {{{"slug", "hidden"}, {"visibility", "hide"}}}}}}});
  auto empty = runtime::block_on(client->list_models());
  EXPECT_EQ(empty.value(), std::vector<std::string>{"gpt-5-codex"});
  EXPECT_EQ(requests_to("/codex/models").at(0).query, "client_version=0.70.0");
  EXPECT_TRUE(requests_to("/models.json").empty());
  EXPECT_TRUE(client->take_model_discovery_notices().empty());
}

// login(9) starts a proactive refresh that gets a 302, which is not followed, so the refresh fails
// and auth.json is unchanged. The send then gets a 307 that is surfaced as an HTTP error with an
// empty body. The other server receives nothing.
TEST_F(CodexFixture, RequestsCarryingTheLoginNeverFollowARedirect) {
  FakeServer elsewhere;
  store(login(9));
  const std::string before = read_text(auth);
  server.script(json{{"method", "POST"}, {"path", "/oauth/token"}, {"status", 302},
                     {"headers", {{"Location", elsewhere.url("/oauth/token")}}}});
  server.script(json{{"method", "POST"}, {"path", "/codex/responses"}, {"status", 307},
                     {"headers", {{"Location", elsewhere.url("/codex/responses")}}}});
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "ChatGPT backend returned HTTP 307 Temporary Redirect: ");
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(read_text(auth), before);
}
