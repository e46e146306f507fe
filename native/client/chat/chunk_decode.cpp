/*
 * Reads the common shapes of a streamed Chat Completions chunk with the on-demand JSON reader and
 * returns only their content, reasoning and finish reason. decode walks the root object and calls
 * read_choice for each element of "choices", and read_choice calls read_delta for the "delta"
 * member. A failed read, a repeated known member, a non-null "usage" or "tool_calls", or anything
 * after the root makes decode return nullptr so the caller can fall back. choices_ is cleared at
 * the start of each decode, so its views last only until the next call.
 */
#include "client/chat/chunk_decode.hpp"

namespace torvel::client {

namespace {

using namespace ondemand_json;

// Members seen so far in one object; a repeated one goes to the general
// reader, where the last occurrence wins.
class Seen {
 public:
  // Returns true only the first time a bit is set in this object: first(2) followed by first(2)
  // gives true, then false.
  bool first(unsigned bit) {
    if (bits_ & bit) return false;
    bits_ |= bit;
    return true;
  }

 private:
  unsigned bits_ = 0;
};

}  // namespace

// Each known key has its own bit, so a second "content" fails the delta instead of overwriting it.
bool ChunkDecoder::read_delta(od::value value, ChunkChoiceView& out) {
  od::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  Seen seen;
  std::optional<std::string_view> reasoning_content, reasoning;
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    od::value member;
    if (field.value().get(member) != simdjson::SUCCESS) return false;
    bool ok;
    if (key == "content")
      ok = seen.first(1) && read_nullable_string(member, out.content);
    else if (key == "reasoning_content")
      ok = seen.first(2) && read_nullable_string(member, reasoning_content);
    else if (key == "reasoning")
      ok = seen.first(4) && read_nullable_string(member, reasoning);
    else if (key == "tool_calls")
      ok = seen.first(8) && read_null(member);
    else
      ok = validate(member, 3);
    if (!ok) return false;
  }
  // reasoning_content takes precedence whenever it was read into a value; "reasoning" is used only
  // when it was not.
  out.reasoning = reasoning_content ? reasoning_content : reasoning;
  return true;
}

bool ChunkDecoder::read_choice(od::value value, ChunkChoiceView& out) {
  od::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  Seen seen;
  bool delta = false;
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    od::value member;
    if (field.value().get(member) != simdjson::SUCCESS) return false;
    bool ok;
    if (key == "delta")
      ok = seen.first(1) && (delta = read_delta(member, out));
    else if (key == "finish_reason")
      ok = seen.first(2) && read_nullable_string(member, out.finish_reason);
    else if (key == "usage")
      ok = seen.first(4) && read_null(member);
    else
      ok = validate(member, 2);
    if (!ok) return false;
  }
  // A missing or null delta is an error the general reader words.
  return delta;
}

const std::vector<ChunkChoiceView>* ChunkDecoder::decode(std::string_view payload) {
  // Cleared before any parsing, so even a failed call drops the views from the previous payload.
  choices_.clear();
  od::document doc;
  if (!reader_.start(payload, doc)) return nullptr;
  od::object root;
  if (doc.get_object().get(root) != simdjson::SUCCESS) return nullptr;
  Seen seen;
  for (auto field : root) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return nullptr;
    od::value member;
    if (field.value().get(member) != simdjson::SUCCESS) return nullptr;
    bool ok = true;
    if (key == "choices") {
      if (!seen.first(1)) return nullptr;
      od::json_type type;
      if (member.type().get(type) != simdjson::SUCCESS) return nullptr;
      // A null "choices" leaves the vector empty, and the chunk still decodes.
      if (type == od::json_type::null) {
        ok = read_null(member);
      } else {
        od::array array;
        if (member.get_array().get(array) != simdjson::SUCCESS) return nullptr;
        for (auto element : array) {
          od::value item;
          if (element.get(item) != simdjson::SUCCESS) return nullptr;
          // The slot is appended before it is read so read_choice fills it in place; a failure
          // returns nullptr and the partial vector is never handed out.
          ChunkChoiceView& choice = choices_.emplace_back();
          if (!read_choice(item, choice)) return nullptr;
        }
      }
    } else if (key == "usage") {
      ok = seen.first(2) && read_null(member);
    } else {
      ok = validate(member, 1);
    }
    if (!ok) return nullptr;
  }
  // Rejects any trailing content after the root object.
  if (!at_end(doc)) return nullptr;
  return &choices_;
}

}  // namespace torvel::client
