// A config.json that exists but cannot be queried is not treated as missing:
// the run uses defaults, and a later pin leaves the file alone.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_dir.hpp"
#include "serial_core/config/config.hpp"
#include "serial_core/config/config_persist.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ConfigUnqueryable, LinkLoopIsNotMissingAndIsNotRewritten) {
  test_support::TempDir dir;
  const fs::path config = dir.path() / "config.json";
  fs::create_symlink("config.json", config);  // a link to itself: stat fails with ELOOP

  const serial_core::Config loaded = serial_core::Config::load(config.string());
  EXPECT_TRUE(loaded.load_failed);
  EXPECT_EQ(loaded.api_port, 8080);

  serial_core::FixedScale pin;
  pin.port = "COM7";
  EXPECT_FALSE(serial_core::persist_fixed_scales(loaded, {pin}));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(config)));
  EXPECT_EQ(fs::read_symlink(config), fs::path("config.json"));
}

TEST(ConfigUnqueryable, AMissingFolderIsJustMissing) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "plain", "x");
  // A path below a regular file, and one in a folder that does not exist.
  for (const auto& p : {dir.path() / "plain" / "config.json", dir.path() / "absent" / "config.json"}) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(serial_core::Config::load(p.string()).load_failed);
  }
}

}  // namespace
