// The fast reading of a Chat Completions chunk: the common shapes (choices
// carrying content, reasoning and a finish reason) are read in place with no
// document built; every other chunk (tool calls, usage, anything malformed or
// unusual) is left to parse_chat_completion_chunk, so what a chunk means and
// every message about a bad one stay as they are.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "client/core/ondemand_json.hpp"

namespace torvel::client {

struct ChunkChoiceView {
  std::optional<std::string_view> content;
  std::optional<std::string_view> reasoning;  // "reasoning_content", else "reasoning"
  std::optional<std::string_view> finish_reason;
};

class ChunkDecoder {
 public:
  // The choices of `payload`, valid until the next call; nullptr when the
  // chunk needs the general reader.
  const std::vector<ChunkChoiceView>* decode(std::string_view payload);

 private:
  bool read_choice(ondemand_json::od::value value, ChunkChoiceView& out);
  bool read_delta(ondemand_json::od::value value, ChunkChoiceView& out);

  ondemand_json::Reader reader_;
  std::vector<ChunkChoiceView> choices_;
};

}  // namespace torvel::client
