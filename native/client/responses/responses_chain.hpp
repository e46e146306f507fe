// Conversation-prefix hashes and the bounded cache that lets a later request
// continue an earlier Codex conversation (same prompt-cache ids, replayed
// reasoning items).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/core/backend.hpp"

namespace torvel::client {

struct CodexPromptCacheIdentity {
  std::string session_id;
  std::string thread_id;

  // Two new random version-4 UUIDs, session id first.
  static CodexPromptCacheIdentity fresh();
  friend bool operator==(const CodexPromptCacheIdentity&, const CodexPromptCacheIdentity&) = default;
};

struct ResponsesContinuation {
  // The assistant message whose preceding prefix was found.
  std::optional<std::size_t> replay_through;
  CodexPromptCacheIdentity identity;
};

// SipHash-1-3 (zero key) over the first n messages: role, content parts,
// tool calls, tool_call_id and name. Reasoning fields are left out so that a
// replayed reasoning item does not change the prefix.
std::uint64_t hash_responses_context(const std::vector<ChatMessage>& messages, std::size_t n);

// Bounded map from prefix hash to value, evicting by first insertion. Not
// synchronised: its owner holds a lock around every call.
template <class V>
class ResponsesChainCache {
 public:
  explicit ResponsesChainCache(std::size_t capacity) : capacity_(capacity) {}

  void insert(std::uint64_t hash, V value) {
    auto it = entries_.find(hash);
    if (it != entries_.end()) {
      // A replaced value keeps its first-insertion place in the order.
      it->second = std::move(value);
      return;
    }
    order_.push_back(hash);
    entries_.emplace(hash, std::move(value));
    while (order_.size() > capacity_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
  }

  const V* find(std::uint64_t hash) const {
    auto it = entries_.find(hash);
    return it == entries_.end() ? nullptr : &it->second;
  }

  std::size_t size() const { return order_.size(); }
  std::size_t capacity() const { return capacity_; }
  // Hashes from the oldest insertion to the newest.
  const std::deque<std::uint64_t>& order() const { return order_; }

 private:
  std::deque<std::uint64_t> order_;
  std::unordered_map<std::uint64_t, V> entries_;
  std::size_t capacity_;
};

// Scans assistant messages from the last one back; the first whose preceding
// prefix is cached gives its index and a copy of the value.
template <class V>
std::optional<std::pair<std::size_t, V>> find_responses_continuation(const std::vector<ChatMessage>& messages,
                                                                     const ResponsesChainCache<V>& cache) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role != "assistant") continue;
    if (const V* v = cache.find(hash_responses_context(messages, i))) return std::pair<std::size_t, V>{i, *v};
  }
  return std::nullopt;
}

// The prompt-cache identities of one Codex client: the cache under its lock,
// held only for one find or insert.
class CodexPromptCacheIdentities {
 public:
  static constexpr std::size_t CAPACITY = 512;

  explicit CodexPromptCacheIdentities(std::size_t capacity = CAPACITY) : cache_(capacity) {}

  // A hit continues that conversation; a miss gives fresh ids (not stored).
  ResponsesContinuation continuation_for(const std::vector<ChatMessage>& messages) const;
  // After a successful chat only: the whole conversation maps to `identity`.
  void remember_prompt_cache_identity(const std::vector<ChatMessage>& messages, const CodexPromptCacheIdentity& identity);

 private:
  mutable std::mutex mutex_;
  ResponsesChainCache<CodexPromptCacheIdentity> cache_;  // guarded by mutex_
};

}  // namespace torvel::client
