// The fast reading of a streamed Responses event: text and reasoning deltas,
// nearly every event of a stream, are read in place with no document built.
// Every other event (created, completed, failed, output items, anything
// malformed or unusual) is left to the variant's decode_stream_event, so its
// meaning and the messages about it stay as they are.
#pragma once

#include <optional>
#include <string_view>

#include "client/core/ondemand_json.hpp"

namespace torvel::client::responses {

enum class DeltaKind { Text, Reasoning };

struct DeltaEvent {
  DeltaKind kind = DeltaKind::Text;
  std::optional<std::string_view> delta;  // valid until the next decode
};

class EventDecoder {
 public:
  // nullopt when the event needs the general reader.
  std::optional<DeltaEvent> decode(std::string_view payload);

 private:
  ondemand_json::Reader reader_;
};

}  // namespace torvel::client::responses
