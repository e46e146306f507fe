// Small POSIX file helpers whose failures are IoError records (or plain
// messages for a file of the wrong kind or size); callers add the path as
// context.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvel::base {

// Credential and configuration files are a few kilobytes; a file past this
// is not one of them.
inline constexpr std::size_t MAX_SMALL_FILE_BYTES = std::size_t{1} << 20;

Error io_error(std::string what, int err);

// Opens `path` with `flags` (plus O_NONBLOCK and O_CLOEXEC) and `mode`, and
// keeps the descriptor only if it is a regular file. Opening never waits: a
// FIFO without a writer, a device or a socket at the path fails at once
// instead of hanging the thread or streaming forever.
Result<int> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode = 0);

// The whole of a regular file of at most `max_bytes` ("open", "read", "not a
// regular file" and "larger than" failures).
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = MAX_SMALL_FILE_BYTES);

// Writes every byte, retrying interrupted and short writes ("write" failure).
Result<void> write_all(int fd, std::string_view bytes);

// Makes a rename or create inside `dir` durable ("open directory" or "sync
// directory" failures). File systems that cannot sync a directory count as
// done.
Result<void> sync_directory(const std::filesystem::path& dir);

}  // namespace torvel::base
