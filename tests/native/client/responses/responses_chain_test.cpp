/*
 * Checks the prefix hashing, cache and look-up that let a Responses conversation be continued. The
 * hash of the first n messages covers their roles, content parts, tool calls, tool_call_id and
 * name but not reasoning; the cache evicts the oldest first insertion; the continuation search
 * looks up prefixes that end just before an assistant message, latest first. The last test checks
 * that Codex prompt-cache identities are reused only after a prefix has been remembered.
 */
#include "client/responses/responses_chain.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/siphash.hpp"

using namespace torvel::client;

namespace {

ChatMessage assistant_with_reasoning(std::string text, std::string reasoning_id) {
  ChatMessage m = ChatMessage::assistant(std::move(text));
  // Carries both a reasoning item and reasoning text, which the hash must ignore.
  m.codex_reasoning = CodexReasoningItem{std::move(reasoning_id), {}, {}, "enc"};
  m.reasoning_content = "thinking";
  return m;
}

std::vector<ChatMessage> conversation() {
  // Indexes: 0 system, 1 user, 2 assistant tool call, 3 tool result, 4 assistant with reasoning, 5
  // user.
  ChatMessage tool_call = ChatMessage::assistant("");
  tool_call.content.clear();
  tool_call.tool_calls = std::vector<ToolCall>{{"call_1", "function", {"lookup", R"({"q":"x"})"}}};
  ChatMessage tool_result;
  tool_result.role = "tool";
  tool_result.content.push_back(ChatContentPart::text("42"));
  tool_result.tool_call_id = "call_1";
  tool_result.name = "lookup";
  return {ChatMessage::system("be brief"), ChatMessage::user("question"), tool_call, tool_result,
          assistant_with_reasoning("answer", "rs_1"), ChatMessage::user("follow-up")};
}

}  // namespace

TEST(HashResponsesContext, HashesTheDocumentedByteLayout) {
  ChatMessage user = ChatMessage::user("hi");
  user.content.push_back(ChatContentPart::image_url("data:x"));
  user.name = "ann";
  using namespace std::string_literals;
  // Layout: the count n as eight little-endian bytes; each string ends with 0xFF; each part starts
  // with a tag, 0 for text and 1 for an image; the tool-call count takes eight bytes; optional
  // fields take a 0 when absent or a 1 followed by the string.
  const std::string bytes = "\x01\0\0\0\0\0\0\0"s           // n
                            "user\xFF"s                     // role
                            "\0hi\xFF"s                     // text part
                            "\x01" "data:x\xFF"s            // image part
                            "\0\0\0\0\0\0\0\0"s             // no tool calls
                            "\0"s                           // no tool_call_id
                            "\x01" "ann\xFF"s;              // name
  // The SipHash 1-3 variant, so the test pins both the byte layout and the hash function.
  auto h = torvel::base::SipHasher::sip13();
  h.write(bytes);
  EXPECT_EQ(hash_responses_context({user}, 1), h.finish());
}

TEST(HashResponsesContext, ChangesWithContentButNotReasoning) {
  const auto base = conversation();
  const std::uint64_t reference = hash_responses_context(base, base.size());

  struct Case {
    const char* name;
    void (*edit)(std::vector<ChatMessage>&);
    bool changes;
  };
  const Case cases[] = {
      {"one character of an early message", [](auto& m) { m[1].content[0] = ChatContentPart::text("questioN"); }, true},
      {"an added content part", [](auto& m) { m[1].content.push_back(ChatContentPart::text("")); }, true},
      {"text part becomes image", [](auto& m) { m[1].content[0] = ChatContentPart::image_url("question"); }, true},
      {"tool call arguments", [](auto& m) { (*m[2].tool_calls)[0].function.arguments = "{}"; }, true},
      {"empty vs absent tool calls", [](auto& m) { m[4].tool_calls.emplace(); }, false},
      {"tool_call_id", [](auto& m) { m[3].tool_call_id = "call_2"; }, true},
      {"name removed", [](auto& m) { m[3].name.reset(); }, true},
      {"role", [](auto& m) { m[0].role = "developer"; }, true},
      {"reasoning item replaced", [](auto& m) { m[4].codex_reasoning->id = "rs_other"; }, false},
      {"reasoning item dropped", [](auto& m) { m[4].codex_reasoning.reset(); }, false},
      {"reasoning text dropped", [](auto& m) { m[4].reasoning_content.reset(); }, false},
  };
  for (const auto& c : cases) {
    auto edited = base;
    c.edit(edited);
    EXPECT_EQ(hash_responses_context(edited, edited.size()) != reference, c.changes) << c.name;
  }
  // Part boundaries are marked, so moving text between parts is seen.
  std::vector<ChatMessage> split = {ChatMessage::user("ab")};
  split[0].content = {ChatContentPart::text("a"), ChatContentPart::text("b")};
  EXPECT_NE(hash_responses_context(split, 1), hash_responses_context({ChatMessage::user("ab")}, 1));
  // Only the first n messages count, and n itself is hashed.
  EXPECT_EQ(hash_responses_context(base, 2), hash_responses_context({base[0], base[1]}, 2));
  EXPECT_NE(hash_responses_context(base, 0), hash_responses_context(base, 1));
}

// Eviction follows first insertion: replacing a live key keeps its place, while a key evicted and
// inserted again counts as new.
TEST(ResponsesChainCache, EvictsByFirstInsertion) {
  ResponsesChainCache<int> cache(2);
  cache.insert(1, 10);  // A
  cache.insert(2, 20);  // B
  cache.insert(3, 30);  // C evicts A
  EXPECT_EQ(cache.find(1), nullptr);
  EXPECT_EQ(cache.order(), (std::deque<std::uint64_t>{2, 3}));
  // Key 1 was evicted earlier, so it goes to the back and the oldest entry, key 2, is dropped.
  cache.insert(1, 11);  // A again evicts B
  EXPECT_EQ(cache.find(2), nullptr);
  EXPECT_EQ(cache.order(), (std::deque<std::uint64_t>{3, 1}));

  cache.insert(3, 31);  // replacing keeps C oldest
  EXPECT_EQ(*cache.find(3), 31);
  EXPECT_EQ(cache.order(), (std::deque<std::uint64_t>{3, 1}));
  cache.insert(4, 40);
  EXPECT_EQ(cache.find(3), nullptr);
  EXPECT_EQ(*cache.find(1), 11);
  EXPECT_EQ(cache.size(), 2u);
}

// Only prefix lengths equal to an assistant's index are looked up, here 4 and 2, from the latest;
// a hit pairs that length with the cached value.
TEST(FindResponsesContinuation, ScansAssistantMessagesFromTheEnd) {
  const auto messages = conversation();  // assistants at 2 and 4
  struct Case {
    const char* name;
    std::vector<std::size_t> known_prefixes;
    std::optional<std::size_t> found;
  };
  const Case cases[] = {
      {"nothing known", {}, std::nullopt},
      {"latest assistant's prefix known", {4, 2}, 4},
      {"only an earlier prefix known", {2}, 2},
      {"a non-assistant boundary is never looked up", {3, 5}, std::nullopt},
  };
  for (const auto& c : cases) {
    ResponsesChainCache<int> cache(8);
    for (std::size_t n : c.known_prefixes) cache.insert(hash_responses_context(messages, n), static_cast<int>(n));
    auto hit = find_responses_continuation(messages, cache);
    ASSERT_EQ(hit.has_value(), c.found.has_value()) << c.name;
    if (hit) {
      EXPECT_EQ(hit->first, *c.found) << c.name;
      EXPECT_EQ(hit->second, static_cast<int>(*c.found)) << c.name;
    }
  }
  ResponsesChainCache<int> cache(8);
  // The empty prefix is cached, yet with no assistant message it is never looked up.
  cache.insert(hash_responses_context({}, 0), 0);
  EXPECT_FALSE(find_responses_continuation({}, cache));
  EXPECT_FALSE(find_responses_continuation({ChatMessage::user("x")}, cache));
}

// With nothing remembered, a conversation gets fresh version-4 UUIDs for session and thread and no
// replay point.
TEST(CodexPromptCacheIdentities, ContinuesRememberedConversations) {
  CodexPromptCacheIdentities identities;
  std::vector<ChatMessage> turn1 = {ChatMessage::system("s"), ChatMessage::user("u1")};

  auto first = identities.continuation_for(turn1);
  EXPECT_FALSE(first.replay_through);
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first.identity.session_id, uuid));
  EXPECT_TRUE(std::regex_match(first.identity.thread_id, uuid));
  EXPECT_NE(first.identity.session_id, first.identity.thread_id);

  // A failed chat stores nothing: the same prefix starts over.
  auto retry = identities.continuation_for(turn1);
  EXPECT_NE(retry.identity, first.identity);

  // Remembering a turn maps its prefix to the identity; a later conversation that extends that
  // prefix through an assistant reply reuses the identity and replays from message 2, the
  // remembered prefix's length.
  identities.remember_prompt_cache_identity(turn1, first.identity);
  auto turn2 = turn1;
  turn2.push_back(assistant_with_reasoning("a1", "rs_1"));
  turn2.push_back(ChatMessage::user("u2"));
  auto second = identities.continuation_for(turn2);
  EXPECT_EQ(second.replay_through, std::optional<std::size_t>(2));
  EXPECT_EQ(second.identity, first.identity);
}
