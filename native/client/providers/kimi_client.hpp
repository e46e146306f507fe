// The "kimi" backend: a Chat Completions client with Kimi Code's headers,
// shaping and credentials (an API key, or the Kimi Code OAuth login).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "client/core/backend.hpp"
#include "net/http.hpp"

namespace torvel::client {

// The "kimi" backend: nullptr when no credentials are configured or the
// configuration is broken (logged as a warning).
std::shared_ptr<LlmBackend> build_kimi_backend();

namespace kimi {

// KIMI_API_KEY, else the Kimi Code OAuth file when it exists, else nullptr.
base::Result<std::shared_ptr<BearerTokenProvider>> load_provider();
// Kimi's identification headers plus KIMI_CODE_CUSTOM_HEADERS, later names
// replacing earlier ones.
base::Result<std::vector<net::Header>> default_headers();
// KIMI_CODE_BASE_URL or the Kimi Code API, without trailing "/".
std::string base_url();

}  // namespace kimi
}  // namespace torvel::client
