/*
 * Tests read_file, open_regular_file and sync_directory against what can sit at a path: regular
 * files at and over a byte limit, sparse and /proc files, FIFOs, device links, directories and
 * missing paths. Each case builds its object in a fresh scratch directory, then checks either the
 * exact content read or the exact error text.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace torvel::base {
namespace {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable buffer; the
  // destructor removes the directory and everything made in it.
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode writes the text byte for byte, and the temporary stream is closed at the end of the
// statement, before anything reads the file.
void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Whatever sits at a credential path, reading it ends at once with a verdict:
// a FIFO without a writer or an endless device must neither hang nor grow
// memory.
TEST(ReadFile, OnlySmallRegularFilesAreRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::size_t max_bytes;
    const char* content;  // nullptr: fails
    const char* error;
  };
  const std::vector<Case> cases = {
      {"regular", [](const fs::path& p) { spit(p, "{\"a\":1}"); }, MAX_SMALL_FILE_BYTES, "{\"a\":1}", nullptr},
      {"empty", [](const fs::path& p) { spit(p, ""); }, MAX_SMALL_FILE_BYTES, "", nullptr},
      {"exactly the limit", [](const fs::path& p) { spit(p, "abcd"); }, 4, "abcd", nullptr},
      {"one byte over", [](const fs::path& p) { spit(p, "abcde"); }, 4, nullptr, "file is larger than 4 bytes"},
      {"sparse file past the default limit",
       [](const fs::path& p) {
         // Resizing an empty file puts it one byte over the limit without writing data, so the
         // refusal must come from the file's size; the expected text shows the default limit is
         // 1048576 bytes.
         spit(p, "");
         fs::resize_file(p, MAX_SMALL_FILE_BYTES + 1);
       },
       MAX_SMALL_FILE_BYTES, nullptr, "file is larger than 1048576 bytes"},
      {"missing", [](const fs::path&) {}, MAX_SMALL_FILE_BYTES, nullptr, "open: No such file or directory"},
      {"FIFO without writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, MAX_SMALL_FILE_BYTES,
       nullptr, "not a regular file (a FIFO)"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, MAX_SMALL_FILE_BYTES, nullptr,
       "not a regular file (a character device)"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, MAX_SMALL_FILE_BYTES, nullptr,
       "not a regular file (a directory)"},
  };
  // A new ScratchDir per case keeps the shared file name from colliding between cases.
  for (const auto& c : cases) {
    ScratchDir dir;
    const fs::path p = dir.path() / "kimi-code.json";
    c.make(p);
    auto got = read_file(p, c.max_bytes);
    if (c.content) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().full_text();
      EXPECT_EQ(*got, c.content) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().full_text(), c.error) << c.name;
    }
  }
}

TEST(ReadFile, FileGrowingPastTheLimitWhileReadIsRefused) {
  // /proc files report a size of 0 and only show their length when read.
  if (!fs::exists("/proc/self/maps")) GTEST_SKIP() << "needs /proc";
  auto got = read_file("/proc/self/maps", 16);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full_text(), "file is larger than 16 bytes");
}

TEST(OpenRegularFile, WritingToAFifoNeverWaitsForAReader) {
  ScratchDir dir;
  const fs::path fifo = dir.path() / "openrouter-refresh.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // ENXIO is what a non-blocking write-only open of a FIFO with no reader yields, so the call
  // fails at once instead of waiting.
  auto opened = open_regular_file(fifo, O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().full_text(), "open: No such device or address");

  const fs::path plain = dir.path() / "plain.log";
  auto created = open_regular_file(plain, O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_TRUE(created) << created.error().full_text();
  ASSERT_TRUE(write_all(*created, "line\n"));
  ::close(*created);
  std::ifstream in(plain);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "line");
}

TEST(SyncDirectory, SyncsExistingDirectoriesOnly) {
  ScratchDir dir;
  EXPECT_TRUE(sync_directory(dir.path()));
  auto missing = sync_directory(dir.path() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full_text(), "open directory: No such file or directory");
}

}  // namespace
}  // namespace torvel::base
