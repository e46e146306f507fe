// Where the OpenRouter credentials live, and the append-only refresh log
// kept next to them.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace torvel::client::openrouter_auth {

// OSTREL_CONFIG_HOME/openrouter.json whenever the variable is set (even
// blank), else the user's configuration directory/ostrel/openrouter.json.
base::Result<std::filesystem::path> auth_path();
// openrouter-refresh.log in the directory of auth_path().
base::Result<std::filesystem::path> refresh_log_path();
// Appends the line and a newline, creating the directory and file as needed.
// Never fails: a failure becomes a warning event.
void append_refresh_log(std::string_view line);

}  // namespace torvel::client::openrouter_auth
