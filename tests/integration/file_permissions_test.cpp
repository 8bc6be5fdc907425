// File failures that need POSIX permissions or symbolic links: the cache over a
// read-only folder, a rename that fails while the direct write works, and a
// pin whose backup cannot be made. Permission bits do not bind root, so as
// root each case runs in a child process that first becomes "nobody".
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "serial_core/config/config_persist.hpp"
#include "serial_core/detection/scale_cache.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using Level = LogCapture::Level;

constexpr uid_t kNobody = 65534;
constexpr int kCannotDrop = 77;

// Runs `body` in a child process and returns its exit code (0 = every check
// held); nothing when root could not drop its privileges. `dir` is handed to
// the unprivileged user first so that only the permission bits set by the
// test decide.
std::optional<int> run_unprivileged(const fs::path& dir, const std::function<int()>& body) {
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return std::nullopt;
    }
    if (::chown(dir.c_str(), kNobody, kNobody) != 0) return std::nullopt;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(kCannotDrop);
    }
    const int rc = body();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status)) return 1000;
  if (WEXITSTATUS(status) == kCannotDrop) return std::nullopt;
  return WEXITSTATUS(status);
}

// A failed check inside the child: say which and give its number as the exit code.
int failed(int code, const std::string& what) {
  std::fprintf(stderr, "check %d failed: %s\n", code, what.c_str());
  return code;
}

void expect_child_ok(const fs::path& dir, const std::function<int()>& body) {
  const auto rc = run_unprivileged(dir, body);
  if (!rc) GTEST_SKIP() << "running as root and could not switch to an unprivileged user";
  EXPECT_EQ(*rc, 0) << "see the child's message above";
}

TEST(CacheFilePermissions, SaveIntoAReadOnlyFolderLeavesNothingBehind) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / "cache";
  fs::create_directory(folder);
  const std::string path = (folder / "scale_cache.json").string();
  ::chmod(folder.c_str(), 0555);
  expect_child_ok(dir.path(), [&] {
    LogCapture log;
    serial_core::ScaleCache cache(path);
    cache.record_failure("COM5", 100);
    if (cache.failures.size() != 1) return failed(1, "the change must stay in memory");
    if (fs::exists(path) || fs::exists(path + ".tmp")) return failed(2, "nothing may be written");
    if (log.messages(Level::Error) !=
        std::vector<std::string>{"Cache: failed to write temp file: Permission denied (os error 13)"}) {
      return failed(3, "the temp-file error line");
    }
    return 0;
  });
}

TEST(CacheFilePermissions, MissingFolderThatCannotBeCreatedFailsAtTheTempFile) {
  test_support::TempDir dir;
  const fs::path parent = dir.path() / "locked";
  fs::create_directory(parent);
  const std::string path = (parent / "ZeltoCOMService" / "scale_cache.json").string();
  ::chmod(parent.c_str(), 0555);
  expect_child_ok(dir.path(), [&] {
    LogCapture log;
    serial_core::ScaleCache cache(path);
    cache.clear_blacklist();
    if (log.count_prefix(Level::Error, "Cache: failed to write temp file: No such file or directory") != 1) {
      return failed(1, "the temp-file error line");
    }
    return 0;
  });
}

TEST(CacheFilePermissions, FailedRenameWritesTheCacheDirectlyAndKeepsTheTempFile) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / "cache";
  fs::create_directory(folder);
  const std::string path = (folder / "scale_cache.json").string();
  // Both files exist and are writable, but the folder is not: the temp file
  // can be rewritten and the cache written in place, yet no rename can happen.
  test_support::write_file(path, "old cache");
  test_support::write_file(path + ".tmp", "old temp");
  ::chmod(path.c_str(), 0666);
  ::chmod((path + ".tmp").c_str(), 0666);
  ::chmod(folder.c_str(), 0555);
  expect_child_ok(dir.path(), [&] {
    LogCapture log;
    serial_core::ScaleCache cache(path);
    cache.remember("COM3", serial_core::SerialConfig{}, serial_core::ScaleFormat::ContinuousStandard,
                   "cas.legacy", 1700000000);
    serial_core::ScaleCache reread(path);
    reread.load();
    if (reread.scales != cache.scales) return failed(1, "the cache file must hold the new content");
    if (test_support::read_file(path + ".tmp") != test_support::read_file(path)) {
      return failed(2, "the temp file stays beside it with the same text");
    }
    if (log.messages(Level::Error) !=
        std::vector<std::string>{"Cache: failed to rename temp to cache: Permission denied (os error 13)"}) {
      return failed(3, "the rename error line");
    }
    return 0;
  });
}

TEST(ConfigFilePermissions, ReadOnlyFolderKeepsTheConfigWhole) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / "app";
  fs::create_directory(folder);
  const std::string path = (folder / "config.json").string();
  const std::string original = R"({"api_port": 9000})";
  test_support::write_file(path, original);
  ::chmod(path.c_str(), 0666);
  ::chmod(folder.c_str(), 0555);
  expect_child_ok(dir.path(), [&] {
    LogCapture log;
    const bool rewritten = serial_core::persist_fixed_scales(path, {serial_core::FixedScale{"COM3"}},
                                                             serial_core::ConfigFileState::Usable);
    if (rewritten) return failed(1, "must report that the file was not rewritten");
    if (test_support::read_file(path) != original) return failed(2, "the file must stay as it was");
    if (log.count_prefix(Level::Error,
                         "persist_fixed_scales: write " + path + " failed: Permission denied") != 1) {
      return failed(3, "the write error line");
    }
    return 0;
  });
}

TEST(ConfigFilePermissions, FailedBackupWarnsAndTheRewriteGoesOn) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "config.json").string();
  test_support::write_file(path, R"({"api_port": 9000})");
  // A dangling link: the backup path does not exist, yet cannot be created.
  fs::create_symlink(dir.path() / "missing" / "config.json.bak", path + ".bak");
  LogCapture log;
  EXPECT_TRUE(serial_core::persist_fixed_scales(path, {}, serial_core::ConfigFileState::Usable));
  EXPECT_EQ(test_support::read_file(path), "{\n  \"api_port\": 9000,\n  \"fixed_scales\": []\n}");
  EXPECT_EQ(log.messages(Level::Warn),
            std::vector<std::string>{"persist_fixed_scales: backup to " + path +
                                     ".bak failed: No such file or directory (os error 2)"});
}

}  // namespace
