// Windows only: the cache's default path, and a cache file held open without delete sharing (as a virus
// scanner or backup tool may hold it) refuses the rename over it, and the
// cache then writes the file directly.
#include <gtest/gtest.h>
#include <windows.h>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "platform/text.hpp"
#include "serial_core/detection/scale_cache.hpp"

namespace {

using test_support::LogCapture;
using Level = LogCapture::Level;

TEST(CacheRenameOnWindows, HeldCacheFileIsWrittenDirectlyAndTheTempFileStays) {
  test_support::TempDir dir;
  const std::string path = dir.file("scale_cache.json");
  test_support::write_file(platform::utf8_path(path), "old cache");
  HANDLE holder =
      CreateFileW(platform::utf8_to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  LogCapture log;
  serial_core::ScaleCache cache(path);
  cache.remember("COM3", serial_core::SerialConfig{}, serial_core::ScaleFormat::ContinuousStandard,
                 "cas.legacy", 1700000000);
  CloseHandle(holder);

  serial_core::ScaleCache reread(path);
  reread.load();
  EXPECT_EQ(reread.scales, cache.scales);
  EXPECT_EQ(test_support::read_file(platform::utf8_path(path + ".tmp")),
            test_support::read_file(platform::utf8_path(path)));
  EXPECT_EQ(log.count_prefix(Level::Error, "Cache: failed to rename temp to cache: "), 1u);
}

TEST(CacheRenameOnWindows, DefaultPathIsTheProgramDataFileAsWritten) {
  EXPECT_EQ(serial_core::ScaleCache::default_path(), "C:\\ProgramData\\ZeltoCOMService\\scale_cache.json");
  EXPECT_EQ(serial_core::ScaleCache().path, serial_core::ScaleCache::default_path());
}

}  // namespace
