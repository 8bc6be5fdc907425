// Windows only: the log file stays open to other processes (read, write,
// delete), and a logger installed again closes the file it held before.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "common/temp_dir.hpp"
#include "platform/text.hpp"
#include "support/logger.hpp"

namespace {

// Opens the file with the given access and sharing, as another program would;
// true when Windows allows it.
bool can_open(const std::string& path, DWORD access, DWORD share) {
  HANDLE h = CreateFileW(platform::utf8_to_wide(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

TEST(LogFileSharingOnWindows, OthersMayUseTheLiveFileAndAReplacedFileIsClosed) {
  test_support::TempDir dir;
  const std::string first = dir.file("first.log");
  const std::string second = dir.file("second.log");
  ::testing::internal::CaptureStdout();
  support::logger::init(first, 10, 5);
  support::logger::info("t", "into the first file");

  const DWORD all_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const bool shared_while_open = can_open(first, GENERIC_READ | GENERIC_WRITE | DELETE, all_sharing);
  const bool exclusive_while_open = can_open(first, GENERIC_READ, 0);

  support::logger::init(second, 10, 5);
  const bool exclusive_after_replace = can_open(first, GENERIC_READ, 0);
  support::logger::detail::uninstall();
  (void)::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(shared_while_open);
  EXPECT_FALSE(exclusive_while_open);
  EXPECT_TRUE(exclusive_after_replace);
}

}  // namespace
