/*
 * Exercises the Meta client against a fake server that plays both the API-key mint endpoint and
 * the Responses and models endpoints, with an auth file in a temporary directory holding an access
 * token. Each test builds a fresh MetaFixture, scripts the answers the server gives in order, runs
 * a chat, key look-up or catalogue call to completion, then checks the recorded requests and the
 * error text. The path checked is: the access token read from the auth file is sent as a bearer to
 * the mint path, the minted key is cached per access token and sent as a bearer to the other
 * endpoints, and a 401 renews the key once. Cancellation, oversized error bodies and malformed
 * files and listings are covered case by case.
 */
#include "client/providers/meta_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "client/env_guard.hpp"
#include "client/core/retry.hpp"
#include "fake_server.hpp"
#include "runtime/runtime.hpp"

using namespace torvel;
using namespace torvel::client;
using base::Json;
using torvel::testing::FakeServer;
using torvel::testing::RecordedRequest;
using torvel::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Paths the fake server is scripted on and that recorded requests are filtered by.
constexpr const char* MINT_PATH = "/muse-code/key";
constexpr const char* RESPONSES_PATH = "/v1/responses";
constexpr const char* MODELS_PATH = "/v1/models";

// Retries of the send loop happen at once.
struct InstantRetries {
  // The hook is replaced by a no-op so backoff between attempts costs no time, and the destructor
  // passes an empty function to remove the hook again.
  InstantRetries() { client::detail::set_retry_sleep_override([](std::chrono::milliseconds) {}); }
  ~InstantRetries() { client::detail::set_retry_sleep_override({}); }
};

// A mint answer carrying the key as api_key; a positive delay_ms holds the answer back so that
// concurrent look-ups overlap, and zero or less adds no delay member.
Json mint(const std::string& key, double delay_ms = 0) {
  Json r{{"method", "POST"}, {"path", MINT_PATH}, {"json", {{"api_key", key}}}};
  if (delay_ms > 0) r["delay_ms"] = delay_ms;
  return r;
}

Json answer(const std::string& text) {
  // Each server-sent event is written as "data: " plus its JSON and a blank line.
  auto data = [](const Json& event) { return "data: " + event.dump() + "\n\n"; };
  // Three chunks: created, one text delta with the whole text, and completed with usage of 11
  // input and 3 output tokens.
  return Json{{"method", "POST"},
              {"path", RESPONSES_PATH},
              {"headers", {{"Content-Type", "text/event-stream"}}},
              {"chunked", true},
              {"chunks",
               {data({{"type", "response.created"}, {"response", {{"id", "resp_1"}}}}),
                data({{"type", "response.output_text.delta"}, {"delta", text}}),
                data({{"type", "response.completed"},
                      {"response", {{"id", "resp_1"}, {"usage", {{"input_tokens", 11}, {"output_tokens", 3}}}}}})}}};
}

// Scripted for one method, so it queues in order with the answers for that method.
Json status(const char* path, int code, std::string body = "") {
  // Only the models listing is fetched with GET; every other scripted path is answered to a POST.
  const char* method = std::string_view(path) == MODELS_PATH ? "GET" : "POST";
  return Json{{"method", method}, {"path", path}, {"status", code}, {"body", std::move(body)}};
}

// A connection closed without an answer; twice, because libcurl silently
// retries a request once when a reused connection dies before answering.
Json dropped(const char* path) { return Json{{"path", path}, {"reset", true}, {"times", 2}}; }

// The fake server as both Meta endpoints and an auth file with a token.
struct MetaFixture {
  // Declared first, so the sleep hook is set before the client loads and, with members destroyed
  // in reverse order, is removed only after the client and server are gone.
  InstantRetries instant;
  TempDir tmp;
  FakeServer server;
  // The muse directory does not exist until write_auth creates it.
  fs::path auth = tmp.path() / "muse" / "auth.json";
  std::shared_ptr<MetaClient> client;

  MetaFixture() {
    write_token("tok-1");
    // Both endpoint bases point at the same fake server, so one script serves the mint and the API
    // calls.
    auto loaded = MetaClient::load_with_config(auth, server.url("/v1/"), server.url("/"));
    // EXPECT rather than ASSERT because a constructor cannot return early; on failure client stays
    // null.
    EXPECT_TRUE(loaded && *loaded);
    if (loaded) client = *loaded;
  }

  void write_auth(const std::string& bytes) {
    fs::create_directories(auth.parent_path());
    // Truncation makes shorter contents fully replace longer ones, and binary mode keeps the byte
    // count exact for the size-limit case.
    std::ofstream(auth, std::ios::binary | std::ios::trunc) << bytes;
  }
  void write_token(const std::string& token) {
    write_auth(Json{{"providers", {{"meta", {{"access_token", token}}}}}}.dump());
  }

  std::vector<RecordedRequest> requests_to(std::string_view path) {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }

  // Runs the chat coroutine to completion on the calling thread.
  Result<LlmResponse> chat(StreamChatRequest request) { return runtime::block_on(client->stream_chat(std::move(request))); }
};

// Temperature and service tier are set only to show they are dropped from the request body; the 5
// s timeouts bound any hang.
StreamChatRequest chat_request() {
  StreamChatRequest r;
  r.model = "muse-spark-1";
  r.messages = {ChatMessage::system("Answer in JSON."), ChatMessage::user("2+2?")};
  r.reasoning_effort = "high";
  r.service_tier = "flex";
  r.temperature = 0.5;
  r.idle_timeout = base::Duration{5, 0};
  r.stall_timeout = base::Duration{5, 0};
  return r;
}

// One entry per request, nullopt when the header is absent, so a missing header differs from an
// empty one.
std::vector<std::optional<std::string>> authorizations(const std::vector<RecordedRequest>& requests) {
  std::vector<std::optional<std::string>> out;
  for (const auto& r : requests) out.push_back(r.header("Authorization"));
  return out;
}

using Bearers = std::vector<std::optional<std::string>>;

}  // namespace

TEST(MetaClientChat, MintsAKeyAndStreamsTheSharedResponsesRequest) {
  MetaFixture f;
  f.server.script(Json::array({mint("mk-1"), answer(R"({"sum":4})")}));
  std::string streamed;
  auto request = chat_request();
  request.on_text_delta = [&](std::string_view t) { streamed += t; };
  auto out = f.chat(std::move(request));
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(out->content, R"({"sum":4})");
  EXPECT_EQ(streamed, out->content);
  // Usage comes from the completed event: 11 input and 3 output tokens, the remaining fields zero.
  EXPECT_EQ(out->usage, (LlmUsage{11, 3, 0, 0, 0}));

  auto got = f.server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, MINT_PATH);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok-1");
  // The mint is a POST with the access token as bearer and the body {"onboard":false}.
  EXPECT_EQ(Json::parse(got[0].body), Json::parse(R"({"onboard":false})"));

  EXPECT_EQ(got[1].path, RESPONSES_PATH);
  EXPECT_EQ(got[1].header("Authorization"), "Bearer mk-1");
  EXPECT_EQ(got[1].header("Accept"), "text/event-stream");
  // The shared body unchanged: no temperature, no service tier, nothing stored.
  EXPECT_EQ(got[1].body,
            R"({"model":"muse-spark-1","instructions":"Answer in JSON.","input":[)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"2+2?"}]}],)"
            R"("parallel_tool_calls":true,"stream":true,"store":false,"reasoning":{"effort":"high"}})");

  // Structured output is not native for this client, and the model is attributed to the meta
  // provider.
  EXPECT_FALSE(f.client->supports_native_structured_output());
  EXPECT_EQ(f.client->resolve_model_info("muse-spark-1").provider, "meta");
}

// Three answers after one slow mint: two concurrent chats and one later chat all share the single
// mk-1 key.
TEST(MetaClientChat, MintsOncePerAccessToken) {
  MetaFixture f;
  // The mint answers slowly so both first requests are waiting for it together.
  f.server.script(Json::array({mint("mk-1", 300), answer("a"), answer("b"), answer("c")}));
  auto first = runtime::spawn(f.client->stream_chat(chat_request()));
  auto second = runtime::spawn(f.client->stream_chat(chat_request()));
  for (auto* handle : {&first, &second}) {
    auto joined = runtime::block_on(handle->join());
    ASSERT_TRUE(joined && *joined) << (joined ? (*joined).error().full_text() : "aborted");
  }
  ASSERT_TRUE(f.chat(chat_request()));
  EXPECT_EQ(f.requests_to(MINT_PATH).size(), 1u) << "an unchanged auth file reuses the key";

  // A new token in the auth file is noticed on the next chat and causes a second mint with that
  // token, after which mk-2 is used.
  f.write_token("tok-2");
  f.server.script(Json::array({mint("mk-2"), answer("d")}));
  ASSERT_TRUE(f.chat(chat_request()));
  EXPECT_EQ(authorizations(f.requests_to(MINT_PATH)), (Bearers{"Bearer tok-1", "Bearer tok-2"}));
  EXPECT_EQ(authorizations(f.requests_to(RESPONSES_PATH)),
            (Bearers{"Bearer mk-1", "Bearer mk-1", "Bearer mk-1", "Bearer mk-2"}));
}

// After a 401 the key is minted again from the same access token and the Responses request is sent
// once more; a second 401 ends the chat with an error that is not retryable.
TEST(MetaClientChat, RejectedKeyIsRenewedOnce) {
  struct Case {
    const char* name;
    Json second_answer;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"401 then a stream", answer("ok"), ""},
      {"401 twice is final", status(RESPONSES_PATH, 401, "bad key"), "Meta Responses API failed (HTTP 401 Unauthorized)"},
  };
  for (const auto& c : cases) {
    MetaFixture f;
    // Order of answers: first key, a 401 for it, second key, then the case's answer.
    f.server.script(
        Json::array({mint("mk-1"), status(RESPONSES_PATH, 401, "expired"), mint("mk-2"), c.second_answer}));
    auto out = f.chat(chat_request());
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().full_text();
      EXPECT_EQ(out->content, "ok");
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().display(), c.error) << c.name;
      EXPECT_FALSE(llm_retry_tier(out.error())) << c.name;
    }
    EXPECT_EQ(authorizations(f.requests_to(MINT_PATH)), (Bearers{"Bearer tok-1", "Bearer tok-1"})) << c.name;
    EXPECT_EQ(authorizations(f.requests_to(RESPONSES_PATH)), (Bearers{"Bearer mk-1", "Bearer mk-2"})) << c.name;
  }
}

// Every case fails at the mint, so no Responses request is sent and nothing is cached; of these
// cases only the 500 is marked retryable.
TEST(MetaClientChat, MintFailures) {
  struct Case {
    const char* name;
    Json script;
    std::string error;
    bool retryable = false;
  };
  const Case cases[] = {
      {"server error", status(MINT_PATH, 500, "<html>oops</html>"),
       "Meta API-key minting failed (HTTP 500 Internal Server Error)", true},
      {"forbidden", status(MINT_PATH, 403, "no"), "Meta API-key minting failed (HTTP 403 Forbidden)"},
      {"redirect is not followed",
       Json{{"path", MINT_PATH}, {"status", 302}, {"headers", {{"Location", "/elsewhere"}}}},
       "Meta API-key minting failed (HTTP 302 Found)"},
      {"HTML instead of JSON", Json{{"path", MINT_PATH}, {"body", "<html>login</html>"}}, "parsing Meta API-key response"},
      {"empty body", Json{{"path", MINT_PATH}, {"body", ""}}, "parsing Meta API-key response"},
      {"no answer at all", dropped(MINT_PATH), "minting Meta API key"},
      {"no key", Json{{"path", MINT_PATH}, {"json", {{"id", 1}}}}, "Meta API-key response did not contain api_key"},
      {"null key", Json{{"path", MINT_PATH}, {"json", {{"api_key", nullptr}}}},
       "Meta API-key response did not contain api_key"},
      {"blank key", mint(" \t "), "Meta API-key response did not contain api_key"},
  };
  for (const auto& c : cases) {
    MetaFixture f;
    f.server.script(c.script);
    auto out = f.chat(chat_request());
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().display(), c.error) << c.name << ": " << out.error().full_text();
    EXPECT_EQ(llm_retry_tier(out.error()).has_value(), c.retryable) << c.name;
    // Checked as non-empty rather than as exactly one, since the retryable cases may reach the
    // mint more than once.
    EXPECT_FALSE(f.requests_to(MINT_PATH).empty()) << c.name;
    EXPECT_TRUE(f.requests_to(RESPONSES_PATH).empty()) << c.name;
    EXPECT_EQ(runtime::block_on(f.client->auth().cached_key()), std::nullopt) << c.name;
  }
}

// A key with surrounding spaces is kept byte for byte, whereas a key of only blanks is rejected as
// missing in MintFailures.
TEST(MetaClientChat, KeyIsUsedExactlyAsMinted) {
  MetaFixture f;
  f.server.script(mint(" mk-1 "));
  auto key = runtime::block_on(f.client->auth().api_key());
  ASSERT_TRUE(key) << key.error().full_text();
  EXPECT_EQ(*key, " mk-1 ");
  auto cached = runtime::block_on(f.client->auth().cached_key());
  ASSERT_TRUE(cached);
  // The cache pairs the key with the access token it was minted from, which is how a changed auth
  // file is detected.
  EXPECT_EQ(cached->access_token, "tok-1");
  EXPECT_EQ(cached->api_key, " mk-1 ");
}

// The auth file is rewritten after the client has loaded; each fault is found when the chat reads
// the file, before any request reaches the server.
TEST(MetaClientChat, AuthFileChangedAfterConstruction) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"token removed", R"({"providers":{"meta":{}}})", "Meta auth file has no providers.meta.access_token"},
      {"blank token", R"({"providers":{"meta":{"access_token":" "}}})",
       "Meta auth file has no providers.meta.access_token"},
      {"not JSON", "{\"providers\":", "parsing Meta auth file"},
      {"too large", std::string(META_AUTH_FILE_LIMIT + 1, ' '), "Meta auth file is too large"},
  };
  for (const auto& c : cases) {
    MetaFixture f;
    f.write_auth(c.bytes);
    auto out = f.chat(chat_request());
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().display(), c.error) << c.name;
    EXPECT_TRUE(f.server.requests().empty()) << c.name;
  }
  MetaFixture f;
  // With the file gone the error names the full path that could not be read.
  fs::remove(f.auth);
  auto out = f.chat(chat_request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "reading Meta auth file " + f.auth.string());
}

// Cancelling one look-up ends only that look-up, whether it is minting or waiting for the key
// lock.
TEST(MetaClientChat, CancellationEndsKeyWaitsAtOnce) {
  MetaFixture f;
  // The first look-up hangs in the mint; the second waits for the key lock.
  f.server.script(Json{{"path", MINT_PATH}, {"silence", true}});
  runtime::CancellationToken minting, waiting;
  auto first = runtime::spawn(f.client->auth().api_key_for(minting));
  // The pause lets the first look-up take the key lock and reach the silent mint before the second
  // starts.
  std::this_thread::sleep_for(200ms);
  auto second = runtime::spawn(f.client->auth().api_key_for(waiting));
  std::this_thread::sleep_for(100ms);

  waiting.cancel();
  auto waited = runtime::block_on(second.join());
  ASSERT_TRUE(waited);
  ASSERT_FALSE(*waited);
  EXPECT_EQ(waited->error().display(), "Meta Responses request was cancelled while acquiring an API key");
  EXPECT_FALSE(first.is_finished()) << "the first look-up is still minting";

  minting.cancel();
  auto minted = runtime::block_on(first.join());
  ASSERT_TRUE(minted);
  ASSERT_FALSE(*minted);
  EXPECT_EQ(minted->error().display(), "Meta Responses request was cancelled while acquiring an API key");

  // The lock was released and the cache left empty: the next chat mints.
  f.server.script(Json::array({mint("mk-1"), answer("ok")}));
  auto out = f.chat(chat_request());
  ASSERT_TRUE(out) << out.error().full_text();
  // Two mint requests in all: the one that never answered and the new one.
  EXPECT_EQ(f.requests_to(MINT_PATH).size(), 2u);

  // A chat whose token is already cancelled never reads the file or mints.
  auto request = chat_request();
  request.cancel_token.cancel();
  // A changed token would force a mint if the file were read, so the unchanged mint count below
  // shows it was not.
  f.write_token("tok-2");
  auto cancelled = f.chat(std::move(request));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "Meta Responses request was cancelled while acquiring an API key");
  EXPECT_EQ(f.requests_to(MINT_PATH).size(), 2u);
}

// Timeline: the chat mints mk-1 and its Responses request gets a 401 only after 400 ms; at 200 ms
// the token changes and the holder takes the key lock on a mint that never answers; at about 700
// ms the chat is still waiting on that lock.
TEST(MetaClientChat, CancellationWhileForgettingARejectedKey) {
  MetaFixture f;
  // The chat's 401 arrives while another look-up holds the key lock, minting
  // for a new login that never answers.
  f.server.script(Json::array({mint("mk-1"), Json{{"path", MINT_PATH}, {"silence", true}},
                               Json{{"method", "POST"}, {"path", RESPONSES_PATH}, {"status", 401}, {"delay_ms", 400}}}));
  auto request = chat_request();
  // A copy kept for cancelling the request after it has been moved into the chat.
  const runtime::CancellationToken chat_token = request.cancel_token;
  auto chat = runtime::spawn(f.client->stream_chat(std::move(request)));
  std::this_thread::sleep_for(200ms);
  f.write_token("tok-2");
  runtime::CancellationToken other;
  auto holder = runtime::spawn(f.client->auth().api_key_for(other));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(chat.is_finished()) << "the chat waits for the key lock to forget its key";

  chat_token.cancel();
  auto out = runtime::block_on(chat.join());
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  // The plain cancelled message, not the key-acquisition one, because the key had been acquired.
  EXPECT_EQ(out->error().display(), "Meta Responses request was cancelled");
  other.cancel();
  runtime::block_on(holder.join());
  auto cached = runtime::block_on(f.client->auth().cached_key());
  ASSERT_TRUE(cached) << "the rejected key was not forgotten";
  // Forgetting the rejected key needed the lock, so a cancelled wait leaves mk-1 cached.
  EXPECT_EQ(cached->api_key, "mk-1");
}

TEST(MetaClientChat, ErrorBodyIsBounded) {
  // "server_error" in a body makes a 400 retryable, so whether the classifier
  // saw it shows which part of the body was kept.
  const std::string marker = R"({"error":{"code":"server_error"}})";
  // With a 33-byte marker, six pads reach 98,337 bytes, past the 65,536-byte limit, while the
  // marker sits at the start.
  const std::string pad(16384, 'x');
  struct Case {
    const char* name;
    Json chunks;
    bool marker_seen;
  };
  // Straddling case: 65,530 bytes of padding plus the 33-byte marker ends at 65,563, so the marker
  // is split by the limit. Trickling case: the marker plus four pads already exceeds the limit, so
  // reading stops before the silent chunk. Last case: one-byte chunks every 1.5 s leave the body
  // unfinished at 3 s, and the marker is dropped with it.
  const Case cases[] = {
      {"marker inside the first 65,536 bytes", Json::array({marker, pad, pad, pad, pad, pad, pad}), true},
      {"marker past the limit is cut off", Json::array({std::string(65536, 'y'), marker}), false},
      {"marker straddling the limit is cut", Json::array({std::string(65530, 'y'), marker}), false},
      {"trickling body is read only up to the limit",
       Json::array({marker, Json{{"data", pad}, {"delay_ms", 100}, {"repeat", 1}}, Json{{"data", pad}, {"delay_ms", 100}},
                    Json{{"data", pad}, {"delay_ms", 100}}, Json{{"data", pad}, {"delay_ms", 100}},
                    Json{{"silence", true}}}),
       true},
      {"body still arriving after 3 s counts as empty",
       Json::array({marker, Json{{"data", "z"}, {"delay_ms", 1500}}, Json{{"data", "z"}, {"delay_ms", 1500}},
                    Json{{"data", "z"}, {"delay_ms", 1500}}}),
       false},
  };
  for (const auto& c : cases) {
    MetaFixture f;
    f.server.script(Json::array(
        {mint("mk-1"), Json{{"path", RESPONSES_PATH}, {"status", 400}, {"chunked", true}, {"chunks", c.chunks}}}));
    auto out = f.chat(chat_request());
    ASSERT_FALSE(out) << c.name;
    // The displayed message is the same in every case; only the retry tier shows what the
    // classifier saw.
    EXPECT_EQ(out.error().display(), "Meta Responses API failed (HTTP 400 Bad Request)") << c.name;
    EXPECT_EQ(llm_retry_tier(out.error()).has_value(), c.marker_seen) << c.name;
  }
}

// Of this listing only muse-spark-1 and muse-spark-2 are returned, in listing order: the lite
// model, a numeric id, a bare string, an entry with only a name and muse-spark-x are all left out.
TEST(MetaClientCatalog, ListsMuseSparkModels) {
  MetaFixture f;
  // The mint and the listing are scripted separately since they are answered to different methods.
  f.server.script(mint("mk-1"));
  f.server.script(Json{{"path", MODELS_PATH},
                       {"json", Json::parse(R"({"object":"list","data":[{"id":"muse-spark-1","context":5},)"
                                            R"({"id":"muse-lite-2"},{"id":7},"muse-spark-x",{"name":"muse-spark-3"},)"
                                            R"({"id":"muse-spark-2"}]})")}});
  auto ids = runtime::block_on(f.client->list_models());
  ASSERT_TRUE(ids) << ids.error().full_text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"muse-spark-1", "muse-spark-2"}));
  auto got = f.requests_to(MODELS_PATH);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer mk-1");

  // No second mint is scripted, so the metadata call reuses the cached mk-1.
  f.server.script(Json{{"path", MODELS_PATH}, {"json", Json::parse(R"({"object":"list"})")}});
  auto metadata = runtime::block_on(f.client->list_model_metadata());
  ASSERT_TRUE(metadata) << metadata.error().full_text();
  EXPECT_TRUE(metadata->empty()) << "no data member is an empty catalogue";
}

// A 401 from the listing renews the key once and retries; other failures end at once, and the
// mints column counts mint requests, including the fixture's first.
TEST(MetaClientCatalog, RenewalAndFailures) {
  struct Case {
    const char* name;
    Json script;
    std::string error;  // empty: success
    std::size_t mints;
  };
  const Json listing{{"path", MODELS_PATH}, {"json", Json::parse(R"({"data":[{"id":"muse-spark-1"}]})")}};
  const Case cases[] = {
      {"401, then the listing with a new key", Json::array({status(MODELS_PATH, 401), mint("mk-2"), listing}), "", 2},
      {"401 twice", Json::array({status(MODELS_PATH, 401), mint("mk-2"), status(MODELS_PATH, 401)}),
       "Meta model discovery failed (HTTP 401 Unauthorized)", 2},
      {"server error is not retried here", status(MODELS_PATH, 503), "Meta model discovery failed (HTTP 503 Service Unavailable)", 1},
      {"listing not JSON", Json{{"path", MODELS_PATH}, {"body", "<html>"}}, "parsing Meta model catalog", 1},
      {"data not a list", Json{{"path", MODELS_PATH}, {"json", {{"data", "muse-spark-1"}}}}, "parsing Meta model catalog",
       1},
      {"connection dropped", dropped(MODELS_PATH), "discovering Meta models", 1},
      {"connection dropped after renewal",
       Json::array({status(MODELS_PATH, 401), mint("mk-2"), dropped(MODELS_PATH)}),
       "discovering Meta models after API-key renewal", 2},
  };
  for (const auto& c : cases) {
    MetaFixture f;
    // Every case starts with mk-1 minted for the first listing request.
    f.server.script(mint("mk-1"));
    f.server.script(c.script);
    auto out = runtime::block_on(f.client->discover_models());
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().full_text();
      ASSERT_EQ(out->size(), 1u);
      EXPECT_EQ((*out)[0].id, "muse-spark-1");
      // Only the success case checks bearers: the old key, then the renewed one.
      EXPECT_EQ(authorizations(f.requests_to(MODELS_PATH)), (Bearers{"Bearer mk-1", "Bearer mk-2"}));
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().display(), c.error) << c.name << ": " << out.error().full_text();
    }
    EXPECT_EQ(f.requests_to(MINT_PATH).size(), c.mints) << c.name;
  }
}
