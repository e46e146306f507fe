// Small POSIX file helpers whose failures are IoError records; callers add
// the path as context.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvel::base {

Error io_error(std::string what, int err);
// The whole file ("open" or "read" failures).
Result<std::string> read_file(const std::filesystem::path& path);
// Writes every byte, retrying interrupted and short writes ("write" failure).
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace torvel::base
