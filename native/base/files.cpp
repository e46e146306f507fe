/*
 * Wraps POSIX open, fstat, read, write and fsync, retrying EINTR and turning errno failures into
 * IoError records through io_error, while a file of the wrong kind or size gets a plain message.
 * read_file builds on open_regular_file, which opens without blocking and keeps the descriptor
 * only for a regular file, then reads fixed-size chunks under a running size cap. write_all works
 * on a descriptor the caller owns and closes. A successful open_regular_file hands its descriptor
 * to the caller; every failure path of the functions that open one closes it before returning.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>

namespace torvel::base {

namespace {

// Called only after S_ISREG has failed, so the last line covers every remaining file type.
std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

Error too_large(std::size_t max_bytes) {
  return Error::message(fmt::format("file is larger than {} bytes", max_bytes));
}

}  // namespace

Error io_error(std::string what, int err) { return Error::record(IoError(std::move(what), err)); }

Result<int> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do {
    // O_NONBLOCK lets a FIFO with no writer open at once instead of blocking, and the flag stays
    // set on the returned descriptor; the loop retries only when a signal interrupted the call.
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  // A FIFO opened for writing without a reader refuses with ENXIO.
  if (fd < 0) return fail(io_error("open", errno));
  struct stat st {};
  // Checking the open descriptor rather than the path means the kind tested is that of the file
  // actually opened, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return fail(io_error("stat", err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error::message(fmt::format("not a regular file ({})", kind_of(st.st_mode))));
  }
  return fd;
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto opened = open_regular_file(path, O_RDONLY);
  TORVEL_TRY(opened);
  const int fd = *opened;
  struct stat st {};
  // An early rejection by the reported size, e.g. max_bytes 1048576 and st_size 2000000 fails
  // before any read; a failed fstat or a size of 0 skips it and leaves the limit to the running
  // check in the loop.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail(too_large(max_bytes));
  }
  std::string out;
  char buf[16384];
  while (true) {
    // Reads 16 KiB at a time; out.size() never exceeds max_bytes, so the room left, max_bytes -
    // out.size(), cannot wrap, e.g. max 10, 8 held and n 3 gives 3 > 2 and fails.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(io_error("read", err));
    }
    // The size seen by fstat is only a hint: the file may grow while read.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      ::close(fd);
      return fail(too_large(max_bytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// write may accept fewer bytes than asked, so the written prefix is dropped and the rest retried;
// an empty input returns success without calling write.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error("write", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  // An empty path, such as the parent_path() of a bare file name, means the current directory.
  const std::filesystem::path target = dir.empty() ? std::filesystem::path(".") : dir;
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(io_error("open directory", errno));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // errno is saved before close and matters only when fsync failed; EINVAL and ENOTSUP are the
  // errors taken to mean the file system cannot sync a directory.
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return fail(io_error("sync directory", err));
  return {};
}

}  // namespace torvel::base
