// The DeepSeek entry of the setup secrets store.
#pragma once

#include <optional>

#include "client/credentials/secrets.hpp"

namespace torvel::client::deepseek_auth {

// Never fails: an unreadable store is a warning and counts as no entry.
std::optional<DeepSeekAuth> read();

}  // namespace torvel::client::deepseek_auth
