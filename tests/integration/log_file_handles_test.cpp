// The log file's descriptors: a logger installed again closes the file it held before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/temp_dir.hpp"
#include "support/logger.hpp"

namespace {

namespace fs = std::filesystem;

// How many descriptors of this process refer to `file`.
int open_descriptors_of(const fs::path& file) {
  const fs::path wanted = fs::canonical(file);
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target == wanted) ++count;
  }
  return count;
}

TEST(LogFileHandles, ReplacedAndRotatedFilesAreClosed) {
  test_support::TempDir dir;
  const fs::path first = dir.path() / "first.log";
  const fs::path second = dir.path() / "second.log";
  ::testing::internal::CaptureStdout();

  support::logger::init(first.string(), 10, 5);
  support::logger::info("t", "into the first file");
  const int while_first = open_descriptors_of(first);
  support::logger::init(second.string(), 0, 2);
  support::logger::info("t", "into the second file");  // rotates: the live file moves to second.log.1
  support::logger::info("t", "once more");
  const int first_after = open_descriptors_of(first);
  const int rotated_after = open_descriptors_of(dir.path() / "second.log.1");
  const int second_after = open_descriptors_of(second);
  support::logger::detail::uninstall();
  const int second_after_uninstall = open_descriptors_of(second);

  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(while_first, 1);
  EXPECT_EQ(first_after, 0);
  EXPECT_EQ(rotated_after, 0);
  EXPECT_EQ(second_after, 1);
  EXPECT_EQ(second_after_uninstall, 0);
}

}  // namespace
