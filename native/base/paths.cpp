/*
 * Looks up environment variables, accepting only valid UTF-8 values, and works out the home and
 * configuration directories, falling back from the environment to the password database.
 */
#include "base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace torvel::base {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not valid UTF-8 is treated like an unset variable.
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_var_non_blank(const char* name) {
  auto v = env_var(name);
  if (!v || trim_unicode_whitespace(*v).empty()) return std::nullopt;
  return v;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // Success alone is not enough: getpwuid_r returns 0 with a null result when no entry exists, and
  // an empty directory is refused too.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> user_config_dir() {
#if defined(__APPLE__)
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
#else
  // The XDG base-directory rules ignore a relative value.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::filesystem::path(x);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
#endif
}

}  // namespace torvel::base
