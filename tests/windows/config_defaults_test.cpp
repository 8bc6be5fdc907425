// Windows only: the default paths of the configuration stay exactly as written.
#include <gtest/gtest.h>

#include "serial_core/config/config.hpp"

namespace {

TEST(ConfigDefaultsOnWindows, PathsAreTheProgramDataPathsAsWritten) {
  const serial_core::Config config;
  EXPECT_EQ(config.log_path, "C:\\ProgramData\\ZeltoCOMService\\Logs\\ZeltoCOMService.log");
  EXPECT_EQ(config.audit_jsonl_path, "C:\\ProgramData\\ZeltoCOMService\\Logs\\audit.jsonl");
  EXPECT_EQ(config.discovery_declarative_dir, "drivers/declarative");
}

}  // namespace
