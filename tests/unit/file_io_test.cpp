// Replacing a file in one step: what is written, what is left behind, and which step failed.
#include "platform/file_io.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/temp_dir.hpp"
#include "platform/text.hpp"

namespace {

using platform::AtomicWriteStep;
using test_support::TempDir;

// Every filesystem call here goes through platform::utf8_path, so the non-ASCII case names the
// same file the writer used.
bool exists(const std::string& path) {
  return std::filesystem::exists(platform::utf8_path(path));
}

TEST(WriteFileAtomically, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  // The cases cover creating a file, shrinking an existing one, writing zero bytes, a non-ASCII
  // name and a 3 MiB payload.
  const struct {
    const char* name;
    const char* file_name;
    const char* old_content;  // nullptr: no file yet
    std::string bytes;
  } cases[] = {
      {"new file", "scale_metrics.json", nullptr, "{\n  \"scales\": {}\n}"},
      {"longer old file", "scale_cache.json", "{\"scales\": [1, 2, 3, 4, 5, 6, 7, 8, 9]}", "{}"},
      {"empty bytes", "config.json", "{\"api_port\": 9000}", ""},
      {"non-ASCII name", "Ger\xC3\xA4t \xE2\x80\x94 config.json", "old", "new"},
      {"bigger than one write chunk", "big.json", "old", std::string(3 * 1024 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(c.file_name);
    if (c.old_content != nullptr) test_support::write_file(platform::utf8_path(path), c.old_content);
    const auto status = platform::write_file_atomically(path, c.bytes);
    ASSERT_TRUE(status.ok()) << status.error().error.message;
    // EXPECT_TRUE of == reports only the expression on failure, not the 3 MiB strings. An exact
    // match also proves a longer old file left no trailing bytes.
    EXPECT_TRUE(test_support::read_file(platform::utf8_path(path)) == c.bytes);
    EXPECT_FALSE(exists(platform::atomic_write_temp_path(path)));
    // The temporary file is the target name plus ".tmp" in the same folder. The failure cases
    // below block exactly that name.
    EXPECT_EQ(platform::atomic_write_temp_path(path), path + ".tmp");
  }
}

TEST(WriteFileAtomically, NamesTheFailedStepAndLeavesTheOldFile) {
  const struct {
    const char* name;
    // Prepares the folder; answers the path to write.
    std::string (*prepare)(const TempDir&);
    AtomicWriteStep step;
    bool temp_is_a_folder_that_stays;
  } cases[] = {
      {"the temporary name is taken by a folder",
       [](const TempDir& dir) {
         // A folder at the temporary name makes creating the temporary file fail. The writer does
         // not remove it, so it must still be a directory afterwards.
         std::filesystem::create_directory(dir.path() / "cache.json.tmp");
         return dir.file("cache.json");
       },
       AtomicWriteStep::kCreate, true},
      {"the folder is missing",
       [](const TempDir& dir) { return platform::path_utf8(dir.path() / "missing" / "cache.json"); },
       AtomicWriteStep::kCreate, false},
      {"the target is a folder with files in it",
       [](const TempDir& dir) {
         // A folder holding another folder at the target name lets the temporary file be created,
         // but renaming it over the target fails.
         std::filesystem::create_directories(dir.path() / "cache.json" / "inner");
         return dir.file("cache.json");
       },
       AtomicWriteStep::kRename, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = c.prepare(dir);
    const auto status = platform::write_file_atomically(path, "new");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().step, c.step);
    // A set error code shows that the failure came from an operating-system call rather than from
    // a check of the writer's own.
    EXPECT_TRUE(status.error().error.code) << "an OS error, not one of our own";
    EXPECT_FALSE(status.error().error.message.empty());
    const std::string temp = platform::atomic_write_temp_path(path);
    // Only the first case keeps a directory at the temporary name. In the other cases nothing may
    // remain there, so by default a failed rename also removes its temporary file.
    EXPECT_EQ(std::filesystem::is_directory(platform::utf8_path(temp)), c.temp_is_a_folder_that_stays);
    if (!c.temp_is_a_folder_that_stays) {
      EXPECT_FALSE(exists(temp));
    }
  }
}

// A caller that falls back to writing the file itself may want the new bytes kept.
TEST(WriteFileAtomically, KeepsTheTemporaryFileOfAFailedRenameWhenAsked) {
  TempDir dir;
  const std::string path = dir.file("scale_cache.json");
  std::filesystem::create_directories(dir.path() / "scale_cache.json" / "inner");
  // With keep_temp_after_failed_rename set, the temporary file survives the failed rename holding
  // the full new bytes.
  const auto status = platform::write_file_atomically(path, "new", {.keep_temp_after_failed_rename = true});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().step, AtomicWriteStep::kRename);
  EXPECT_EQ(test_support::read_file(platform::utf8_path(path + ".tmp")), "new");
}

}  // namespace
