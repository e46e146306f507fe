// The process environment and the user's directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace torvel::base {

// The variable's value when it is set and valid UTF-8 (it may be empty).
std::optional<std::string> env_var(const char* name);
// The value when set, valid UTF-8 and not only white space (returned as set).
std::optional<std::string> env_var_non_blank(const char* name);

// $HOME when set and non-empty, else the password database's entry.
std::optional<std::filesystem::path> home_dir();

// The user's local configuration directory: on macOS
// ~/Library/Application Support; elsewhere $XDG_CONFIG_HOME when it is an
// absolute path, else ~/.config.
std::optional<std::filesystem::path> user_config_dir();

}  // namespace torvel::base
