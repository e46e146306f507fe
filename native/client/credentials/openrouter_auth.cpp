/*
 * Locates the OpenRouter credentials file and appends lines to a refresh log beside it.
 * refresh_log_path derives from auth_path. append_refresh_log goes through try_append and turns
 * any failure into a warning.
 */
#include "client/credentials/openrouter_auth.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <string>
#include <system_error>

#include "base/diagnostics.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"

namespace torvel::client::openrouter_auth {
namespace {

using base::io_error;
using base::write_all;

base::Result<void> try_append(std::string_view line) {
  auto path = refresh_log_path();
  TORVEL_TRY(path);
  const std::filesystem::path dir = path->parent_path();
  std::error_code ec;
  // No error is reported when the directory already exists.
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return base::fail(io_error("create directory", ec.value()).context(fmt::format("creating {}", dir.string())));
  // A FIFO at the log's path would block the open until a reader came.
  auto opened = base::open_regular_file(*path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!opened) return base::fail(opened.error().context(fmt::format("opening {}", path->string())));
  const int fd = *opened;
  std::string record(line);
  record.push_back('\n');
  auto written = write_all(fd, record);
  ::close(fd);
  if (!written) return base::fail(written.error().context(fmt::format("writing {}", path->string())));
  return {};
}

}  // namespace

base::Result<std::filesystem::path> auth_path() {
  // A blank value yields the bare relative name openrouter.json, for which refresh_log_path then
  // fails for lack of a parent.
  if (auto home = base::env_var("OSTREL_CONFIG_HOME")) return std::filesystem::path(*home) / "openrouter.json";
  auto dir = base::user_config_dir();
  if (!dir) return base::fail("could not resolve OS config directory for OpenRouter credentials");
  return *dir / "ostrel" / "openrouter.json";
}

base::Result<std::filesystem::path> refresh_log_path() {
  auto path = auth_path();
  TORVEL_TRY(path);
  if (!path->has_parent_path()) return base::fail("openrouter auth path has no parent directory");
  return path->parent_path() / "openrouter-refresh.log";
}

void append_refresh_log(std::string_view line) {
  if (auto r = try_append(line); !r)
    base::warning(fmt::format("failed to append OpenRouter refresh log: {}", r.error().full_text()));
}

}  // namespace torvel::client::openrouter_auth
