/*
 * Computes the prefix hashes that key the Codex continuation cache, and guards that cache with a
 * mutex. Each string is followed by 0xFF, a byte valid UTF-8 never contains. Each content part or
 * optional field is preceded by a tag byte, so bytes moved between adjacent fields change the
 * hashed input.
 */
#include "client/responses/responses_chain.hpp"

#include "base/ids.hpp"
#include "base/siphash.hpp"

namespace torvel::client {
namespace {

constexpr std::uint8_t END = 0xFF;

void write_terminated(base::SipHasher& h, std::string_view bytes) {
  h.write(bytes);
  h.write_u8(END);
}

void write_optional(base::SipHasher& h, const std::optional<std::string>& value) {
  if (!value) {
    h.write_u8(0);
    return;
  }
  h.write_u8(1);
  write_terminated(h, *value);
}

}  // namespace

CodexPromptCacheIdentity CodexPromptCacheIdentity::fresh() {
  std::string session = base::new_uuid_v4();
  return CodexPromptCacheIdentity{std::move(session), base::new_uuid_v4()};
}

std::uint64_t hash_responses_context(const std::vector<ChatMessage>& messages, std::size_t n) {
  auto h = base::SipHasher::sip13();
  // n is hashed first even when it exceeds messages.size(). The loop stops at whichever bound is
  // smaller.
  h.write_u64_le(n);
  for (std::size_t i = 0; i < n && i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    write_terminated(h, m.role);
    for (const auto& part : m.content) {
      if (const std::string* text = part.as_text()) {
        h.write_u8(0);
        write_terminated(h, *text);
      } else {
        h.write_u8(1);
        write_terminated(h, std::get<ChatContentPart::ImageUrl>(part.part).url);
      }
    }
    // The call count comes before the calls, so a missing tool_calls list and an empty one hash
    // the same.
    h.write_u64_le(m.tool_calls ? m.tool_calls->size() : 0);
    if (m.tool_calls)
      for (const ToolCall& call : *m.tool_calls) {
        write_terminated(h, call.id);
        write_terminated(h, call.type);
        write_terminated(h, call.function.name);
        write_terminated(h, call.function.arguments);
      }
    write_optional(h, m.tool_call_id);
    write_optional(h, m.name);
  }
  return h.finish();
}

}  // namespace torvel::client

namespace torvel::client {

ResponsesContinuation CodexPromptCacheIdentities::continuation_for(const std::vector<ChatMessage>& messages) const {
  {
    std::lock_guard lock(mutex_);
    // The lock covers only the lookup. On a miss, fresh ids are made outside the lock and nothing
    // is stored.
    if (auto hit = find_responses_continuation(messages, cache_))
      return ResponsesContinuation{hit->first, std::move(hit->second)};
  }
  return ResponsesContinuation{std::nullopt, CodexPromptCacheIdentity::fresh()};
}

void CodexPromptCacheIdentities::remember_prompt_cache_identity(const std::vector<ChatMessage>& messages,
                                                               const CodexPromptCacheIdentity& identity) {
  // Hashes the whole conversation before locking. A request sent with 4 messages is stored under
  // the hash of those 4, and the next request, with its assistant reply at index 4, finds it with
  // replay_through 4.
  const std::uint64_t hash = hash_responses_context(messages, messages.size());
  std::lock_guard lock(mutex_);
  cache_.insert(hash, identity);
}

}  // namespace torvel::client
