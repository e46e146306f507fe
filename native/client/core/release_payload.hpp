// Dropping what a request body is built from once the body text exists.
#pragma once

#include <vector>

#include "client/core/backend.hpp"

namespace torvel::client {

// Frees the conversation, tools and schema of `request`: a stream may stay
// open for minutes, and reading it needs only the timeouts, sinks and token.
inline void release_request_payload(StreamChatRequest& request) {
  std::vector<ChatMessage>().swap(request.messages);
  request.tools.reset();
  request.structured_output.reset();
}

}  // namespace torvel::client
