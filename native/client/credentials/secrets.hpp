// The setup secrets store of the ostrel tool family: secrets.json in its
// configuration home, read only (a setup step writes it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvel::client {

struct DeepSeekAuth {
  std::string api_key;
};

struct OpenRouterAuth {
  std::string api_key;
};

struct BedrockAuth {
  std::string bearer_token;
  std::optional<std::string> region;
  std::optional<std::string> default_model;
};

struct SetupSecrets {
  std::optional<DeepSeekAuth> deepseek;
  std::optional<OpenRouterAuth> openrouter;
  std::optional<BedrockAuth> bedrock;
};

// Unknown members are ignored, absent and null entries are nothing, and an
// entry without its required member fails with "missing field `{}`".
base::Result<SetupSecrets> parse_setup_secrets(std::string_view text);

namespace secrets {

// OSTREL_CONFIG_HOME when set and not blank, else the user's configuration
// directory joined with "ostrel".
base::Result<std::filesystem::path> config_home();

// Nothing when secrets.json cannot even be looked at (absent, unreadable
// directory); errors "reading {}" and "parsing {}" otherwise.
base::Result<std::optional<SetupSecrets>> read();

}  // namespace secrets
}  // namespace torvel::client
