// Joining a folder and a file name: the separator of each system, and the folder
// texts that need none.
#include "platform/path_join.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PathJoin, JoinsWithTheSystemSeparator) {
  const bool windows = platform::path_separator() == '\\';
  const std::string sep(1, platform::path_separator());
  struct Case {
    std::string folder;
    std::string expected;
  };
  const Case cases[] = {
      {"", "f.json"},
      {"drivers/declarative", "drivers/declarative" + sep + "f.json"},
      {"drivers/", "drivers/f.json"},
      // A backslash separates only on Windows; elsewhere it belongs to the name.
      {"drivers\\", windows ? "drivers\\f.json" : "drivers\\/f.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(platform::join_path(c.folder, "f.json"), c.expected);
  }
}

}  // namespace
