// Windows only: a save whose file another program holds open without delete sharing, as virus
// scanners, the search indexer and backup tools do for a moment after a file was written. A
// short hold is waited for; a long one fails the save at its rename step.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "platform/file_io.hpp"
#include "platform/text.hpp"
#include "serial_core/config/config_persist.hpp"
#include "serial_core/detection/scale_cache.hpp"

namespace {

using test_support::LogCapture;
using Level = LogCapture::Level;

// Opens the file as such a program does: reading, sharing read and write, not delete.
HANDLE hold(const std::string& path) {
  return CreateFileW(platform::utf8_to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

struct Saver {
  const char* name;
  // Saves over the file at the path; true when the save reported no failure.
  std::function<bool(const std::string&)> save;
};

const Saver kSavers[] = {
    {"write_file_atomically",
     [](const std::string& path) { return platform::write_file_atomically(path, "{\"new\": 1}").ok(); }},
    {"scale cache",
     [](const std::string& path) {
       LogCapture log;
       serial_core::ScaleCache cache(path);
       cache.remember("COM3", serial_core::SerialConfig{}, serial_core::ScaleFormat::ContinuousStandard,
                      "cas.legacy", 1700000000);
       return log.messages(Level::Error).empty();
     }},
    {"config pin",
     [](const std::string& path) {
       LogCapture log;
       const serial_core::FixedScale scale{
           "COM3", 9600, 8, serial_core::Parity::None, serial_core::StopBits::One, "cas.legacy"};
       return serial_core::persist_fixed_scales(path, {scale}, serial_core::ConfigFileState::Usable);
     }},
};

TEST(HeldFileRenameOnWindows, AShortHoldIsWaitedFor) {
  for (const auto& saver : kSavers) {
    SCOPED_TRACE(saver.name);
    test_support::TempDir dir;
    const std::string path = dir.file("saved.json");
    test_support::write_file(platform::utf8_path(path), "{}");

    // The holder has the file before the save starts and lets go about 100 ms later, while
    // the rename is still trying.
    std::promise<bool> held;
    std::thread holder([&] {
      HANDLE handle = hold(path);
      held.set_value(handle != INVALID_HANDLE_VALUE);
      if (handle == INVALID_HANDLE_VALUE) return;
      Sleep(100);
      CloseHandle(handle);
    });
    const bool holding = held.get_future().get();
    const bool saved = holding && saver.save(path);
    holder.join();

    ASSERT_TRUE(holding);
    EXPECT_TRUE(saved);
    EXPECT_NE(test_support::read_file(platform::utf8_path(path)), "{}");
    EXPECT_FALSE(std::filesystem::exists(platform::utf8_path(path + ".tmp")));
  }
}

TEST(HeldFileRenameOnWindows, ALongHoldFailsAtTheRenameStep) {
  test_support::TempDir dir;
  const std::string path = dir.file("saved.json");
  test_support::write_file(platform::utf8_path(path), "old");
  HANDLE handle = hold(path);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  const auto status = platform::write_file_atomically(path, "new");
  CloseHandle(handle);

  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().step, platform::AtomicWriteStep::kRename);
  const int code = status.error().error.code.value();
  EXPECT_TRUE(code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) << status.error().error.message;
  EXPECT_EQ(test_support::read_file(platform::utf8_path(path)), "old");
  EXPECT_FALSE(std::filesystem::exists(platform::utf8_path(path + ".tmp")));
}

}  // namespace
