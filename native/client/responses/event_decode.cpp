/*
 * Reads a streamed Responses event in place and accepts it only when it is a text or reasoning
 * delta of a plain shape. Anything else gives nullopt, which sends the payload to the general
 * decoder. The seen bits reject a repeated type, delta, item or response member. item and response
 * must pass read_null, and every other member must pass validate.
 */
#include "client/responses/event_decode.hpp"

namespace torvel::client::responses {

using namespace ondemand_json;

std::optional<DeltaEvent> EventDecoder::decode(std::string_view payload) {
  od::document doc;
  if (!reader_.start(payload, doc)) return std::nullopt;
  od::object root;
  if (doc.get_object().get(root) != simdjson::SUCCESS) return std::nullopt;
  unsigned seen = 0;
  std::optional<std::string_view> type;
  DeltaEvent out;
  for (auto field : root) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return std::nullopt;
    od::value member;
    if (field.value().get(member) != simdjson::SUCCESS) return std::nullopt;
    unsigned bit = 0;
    bool ok;
    if (key == "type")
      bit = 1, ok = read_nullable_string(member, type);
    else if (key == "delta")
      bit = 2, ok = read_nullable_string(member, out.delta);
    else if (key == "item" || key == "response")
      bit = key == "item" ? 4 : 8, ok = read_null(member);
    else
      ok = validate(member, 1);
    // A repeated member goes to the general reader, where the last one wins.
    if (!ok || (seen & bit)) return std::nullopt;
    seen |= bit;
  }
  if (!at_end(doc) || !type) return std::nullopt;
  // Only these three types count as deltas, and the two reasoning types share
  // DeltaKind::Reasoning.
  if (*type == "response.output_text.delta")
    out.kind = DeltaKind::Text;
  else if (*type == "response.reasoning_text.delta" || *type == "response.reasoning_summary_text.delta")
    out.kind = DeltaKind::Reasoning;
  else
    return std::nullopt;
  return out;
}

}  // namespace torvel::client::responses
