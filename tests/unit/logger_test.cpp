// The process logger on temporary folders: line format, levels, rotation and its edge cases.
#include "support/logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "platform/text.hpp"

namespace {

using support::logger::Level;
using test_support::read_file;
using test_support::write_file;

// Splits on LF only. A final fragment without LF gets a visible marker appended, so a missing
// trailing newline fails any comparison. Empty text yields no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The message part of each line of a file.
std::vector<std::string> messages_of(const std::filesystem::path& file) {
  std::vector<std::string> messages;
  for (const auto& line : lines_of(read_file(file))) {
    // The message follows the first "] ", which closes the level tag. A line without it is kept
    // whole, so a malformed line still shows up in a failed comparison.
    const auto at = line.find("] ");
    messages.push_back(at == std::string::npos ? line : line.substr(at + 2));
  }
  return messages;
}

// The logger is process-wide: each test installs it on its own folder and
// removes it again, so other tests see records discarded as before start-up.
// Standard output is captured throughout, which keeps the test log readable.
class LoggerTest : public ::testing::Test {
 protected:
  // Paired with `GetCapturedStdout` in `TearDown`. `take_stdout` restarts the capture each time,
  // so every start has exactly one matching stop.
  void SetUp() override { ::testing::internal::CaptureStdout(); }
  void TearDown() override {
    support::logger::detail::uninstall();
    // Failure messages went to the captured output too: pass them on without
    // the log lines.
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (HasFailure()) {
      // Same timestamp pattern as the line format. Only lines that do not start like a log record
      // are forwarded to standard error.
      const std::regex log_line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[.*)");
      for (const auto& line : lines_of(out)) {
        if (!std::regex_match(line, log_line)) std::cerr << line << '\n';
      }
    }
  }

  // What reached standard output since the last call.
  std::string take_stdout() {
    // Ends the current capture and starts a new one at once, so the next call sees only newer
    // output.
    std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    return out;
  }

  // Two folder levels below the temporary directory that do not exist beforehand, so `init` must
  // create them.
  std::filesystem::path log_file() const { return dir_.path() / "logs" / "nested" / "svc.log"; }
  // Appends ".n" to the full path as text, for example svc.log.3. A path extension would not do
  // this.
  std::filesystem::path numbered(int n) const {
    return platform::utf8_path(platform::path_utf8(log_file()) + "." + std::to_string(n));
  }
  // A size of 0 megabytes makes every record rotate the file, as the rotation tests rely on.
  void init(std::uint32_t max_size_mb, std::uint32_t max_files) {
    support::logger::init(platform::path_utf8(log_file()), max_size_mb, max_files);
  }

  test_support::TempDir dir_;
};

TEST_F(LoggerTest, WritesOneLinePerRecordToStdoutAndFile) {
  init(10, 5);  // the folder does not exist yet: it is created with its parents
  (void)take_stdout();
  support::logger::error("t", "e {}", 1);
  support::logger::warn("t", "w");
  support::logger::info("t", "i");
  support::logger::debug("t", "d");
  // Trace records are written neither by the shorthand nor by `write`, so only four lines appear.
  support::logger::trace("t", "never");
  support::logger::write(Level::Trace, "t", "never either");
  const std::string out = take_stdout();
  const std::string file = read_file(log_file());
  // Standard output and the file receive byte-identical text.
  EXPECT_EQ(out, file);
  const std::regex line_format(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(ERROR|WARN|INFO|DEBUG)\] .*)");
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 4u) << file;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::regex_match(line, line_format));
    // Lines end in a bare LF on every platform.
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
  EXPECT_EQ(messages_of(log_file()), (std::vector<std::string>{"e 1", "w", "i", "d"}));
  EXPECT_NE(lines[0].find(" [ERROR] e 1"), std::string::npos);
  EXPECT_NE(lines[1].find(" [WARN] w"), std::string::npos);
}

TEST(LoggerFormat, LineTemplateAndLevelNames) {
  const struct {
    Level level;
    std::string expected;
  } cases[] = {
      {Level::Error, "2026-08-14 09:05:03.042 [ERROR] m"},
      {Level::Warn, "2026-08-14 09:05:03.042 [WARN] m"},
      {Level::Info, "2026-08-14 09:05:03.042 [INFO] m"},
      {Level::Debug, "2026-08-14 09:05:03.042 [DEBUG] m"},
      {Level::Trace, "2026-08-14 09:05:03.042 [TRACE] m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The template is the timestamp, a space, the upper-case level name in brackets, a space, then
    // the message. Trace has a name even though it is never written.
    EXPECT_EQ(support::logger::detail::format_line("2026-08-14 09:05:03.042", c.level, "m"), c.expected);
  }
  // The timestamp is 23 characters, matching the prefix in the line format.
  EXPECT_TRUE(std::regex_match(support::logger::detail::local_timestamp_now(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
}

TEST_F(LoggerTest, RecordsBeforeInitAreDiscardedUnlessCaptured) {
  support::logger::detail::uninstall();
  (void)take_stdout();
  support::logger::info("t", "lost");
  // The capture keeps the warn and error records made after it exists, but not the trace one. The
  // earlier info record is simply dropped.
  support::logger::DeferredCapture capture;
  support::logger::warn("serial_core::config", "kept {}", 1);
  support::logger::trace("t", "trace is never kept");
  support::logger::error("serial_core::config", "kept {}", 2);
  EXPECT_EQ(take_stdout(), "");
  EXPECT_FALSE(std::filesystem::exists(log_file()));
  ASSERT_EQ(capture.records().size(), 2u);

  // Creating the logger does not replay the capture by itself. The replayed records land where
  // `replay` is called, after "first after init".
  init(10, 5);
  support::logger::info("t", "first after init");
  capture.replay();
  support::logger::info("t", "after replay");
  EXPECT_EQ(messages_of(log_file()),
            (std::vector<std::string>{"first after init", "kept 1", "kept 2", "after replay"}));
  EXPECT_NE(read_file(log_file()).find("[WARN] kept 1"), std::string::npos);
}

// At size 0, each record first moves the live file to .1 and shifts the others up. With 5 files
// and 8 records, r8 is live, .1 to .5 hold r7 to r3, and r1 and r2 are gone. A limit of 0 files
// behaves like 1.
TEST_F(LoggerTest, RotatesEveryRecordAtSizeZero) {
  struct Case {
    std::string name;
    std::uint32_t max_files;
    int records;
    std::vector<std::string> expected;  // current file first, then .1, .2, ...; "" an empty file
  };
  const Case cases[] = {
      {"five files keep the six newest lines", 5, 8, {"r8", "r7", "r6", "r5", "r4", "r3"}},
      {"zero files still keep one rotated file", 0, 3, {"r3", "r2"}},
      {"one file", 1, 3, {"r3", "r2"}},
      {"the first record moves the empty new file aside", 5, 1, {"r1", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is reused across rows, so earlier files are removed first.
    std::filesystem::remove_all(dir_.path() / "logs");
    init(0, c.max_files);
    for (int i = 1; i <= c.records; ++i) support::logger::info("t", "r{}", i);
    EXPECT_EQ(messages_of(log_file()), std::vector<std::string>{c.expected[0]});
    for (std::size_t n = 1; n < c.expected.size(); ++n) {
      SCOPED_TRACE(n);
      const auto file = numbered(static_cast<int>(n));
      if (c.expected[n].empty()) {
        EXPECT_TRUE(std::filesystem::exists(file));
        EXPECT_EQ(read_file(file), "");
      } else {
        EXPECT_EQ(messages_of(file), std::vector<std::string>{c.expected[n]});
      }
    }
    // The first number past the expected ones must be absent, which bounds how many files rotation
    // keeps.
    EXPECT_FALSE(std::filesystem::exists(numbered(static_cast<int>(c.expected.size()))));
    support::logger::detail::uninstall();
  }
}

// Rotation shifts each existing numbered file up by one and does not close gaps: .3 becomes .4 and
// .2 stays absent.
TEST_F(LoggerTest, RotationSkipsGapsInTheNumberedFiles) {
  std::filesystem::create_directories(log_file().parent_path());
  write_file(log_file(), "old live\n");
  write_file(numbered(3), "old three\n");
  init(0, 5);
  support::logger::info("t", "new");
  EXPECT_EQ(messages_of(log_file()), std::vector<std::string>{"new"});
  EXPECT_EQ(read_file(numbered(1)), "old live\n");
  EXPECT_FALSE(std::filesystem::exists(numbered(2)));
  EXPECT_FALSE(std::filesystem::exists(numbered(3)));
  EXPECT_EQ(read_file(numbered(4)), "old three\n");
  EXPECT_FALSE(std::filesystem::exists(numbered(5)));
}

TEST_F(LoggerTest, RotatesWhenTheFileReachesTheSizeLimit) {
  init(1, 2);
  const std::string payload(1000, 'x');
  // Each line is 23 + 8 + 4 + 1 + 1000 + 1 = 1037 bytes. At the 1048576-byte limit, a file rotates
  // after 1012 lines (1049444 bytes). So .2 holds records 0000 to 1011, .1 holds 1012 to 2023, and
  // the live file holds 2024 to 2199.
  for (int i = 0; i < 2200; ++i) support::logger::info("t", "{:04} {}", i, payload);
  constexpr std::uintmax_t kLimit = 1048576;
  // Every line has the same length because the index is zero-padded to four digits.
  const std::uintmax_t line = read_file(log_file()).find('\n') + 1;
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    const auto size = std::filesystem::file_size(numbered(n));
    EXPECT_GE(size, kLimit);
    EXPECT_LT(size, kLimit + line);  // at most one line beyond the limit
    EXPECT_EQ(size % line, 0u);      // whole lines only
  }
  EXPECT_FALSE(std::filesystem::exists(numbered(3)));
  // Nothing lost between the files: the newest lines are contiguous.
  const auto older = messages_of(numbered(1));
  const auto newer = messages_of(log_file());
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(newer.empty());
  // The last record in .1 and the first in the live file must be consecutive.
  EXPECT_EQ(std::stoi(older.back().substr(0, 4)) + 1, std::stoi(newer.front().substr(0, 4)));
  EXPECT_EQ(newer.back().substr(0, 4), "2199");
}

// When the live file cannot be moved aside, or cannot take the place of
// numbered file 1, the numbered files must survive and the live file keeps
// every line; rotation is retried only after 100 more records.
TEST_F(LoggerTest, FailedRotationKeepsAppendingAndRetriesLater) {
  const struct {
    std::string name;
    // The ".rotating" row blocks the step that moves the live file aside. The ".1" row blocks its
    // move into numbered file 1.
    std::string blocker;  // suffix of the log path where a non-empty folder stands in the way
    std::uint32_t max_files;
    std::vector<std::string> numbered_before;  // .1, .2, ... before the first record
    std::vector<std::string> numbered_after;   // .2, .3, ... after the retry
  } cases[] = {
      {"the live file cannot be moved aside", ".rotating", 2, {"one\n", "two\n"}, {"one\n"}},
      {"numbered file 1 cannot be replaced", ".1", 1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "logs");
    std::filesystem::create_directories(log_file().parent_path());
    for (std::size_t n = 0; n < c.numbered_before.size(); ++n) {
      write_file(numbered(static_cast<int>(n + 1)), c.numbered_before[n]);
    }
    const auto blocker = platform::utf8_path(platform::path_utf8(log_file()) + c.blocker);
    std::filesystem::create_directories(blocker / "x");
    init(0, c.max_files);
    // The rotation fails, but r1 is still appended to the live file.
    support::logger::info("t", "r1");  // the failed rotation
    // Removing the blocker does not trigger a retry. Records r2 to r101 keep appending, giving 101
    // lines.
    std::filesystem::remove_all(blocker);
    for (int i = 2; i <= 101; ++i) support::logger::info("t", "r{}", i);
    for (std::size_t n = 0; n < c.numbered_before.size(); ++n) {
      EXPECT_EQ(read_file(numbered(static_cast<int>(n + 1))), c.numbered_before[n]);
    }
    EXPECT_EQ(messages_of(log_file()).size(), 101u);

    support::logger::info("t", "r102");  // the retry
    EXPECT_EQ(messages_of(log_file()), std::vector<std::string>{"r102"});
    // On retry, all 101 lines move to .1 together. In the first row, old .1 becomes .2 and old .2
    // is dropped because the limit is 2 files.
    EXPECT_EQ(messages_of(numbered(1)).size(), 101u);
    for (std::size_t n = 0; n < c.numbered_after.size(); ++n) {
      EXPECT_EQ(read_file(numbered(static_cast<int>(n + 2))), c.numbered_after[n]);
    }
    EXPECT_FALSE(std::filesystem::exists(numbered(static_cast<int>(c.numbered_after.size() + 2))));
    support::logger::detail::uninstall();
  }
}

TEST_F(LoggerTest, UnopenableFileStillPrintsToStdout) {
  // The log path is a folder, so the file cannot be opened.
  std::filesystem::create_directories(log_file());
  init(10, 5);
  (void)take_stdout();
  support::logger::info("t", "still printed");
  const std::string out = take_stdout();
  // Standard output still gets the record, and the folder in the way is left in place.
  EXPECT_NE(out.find("[INFO] still printed\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(log_file()));
}

TEST_F(LoggerTest, EventTextsAreLoggedEvenWithNul) {
  init(10, 5);
  support::logger::log_event(Level::Info, "Zelto COM Service started");
  support::logger::log_event(Level::Warn, std::string_view("with\0nul", 8));
  const std::string file = read_file(log_file());
  EXPECT_NE(file.find("[INFO] Zelto COM Service started\n"), std::string::npos);
  // The search uses an explicit length of 16 so the embedded NUL is part of what must match.
  EXPECT_NE(file.find(std::string("[WARN] with\0nul\n", 16)), std::string::npos);
}

TEST_F(LoggerTest, LinesOfManyThreadsNeverInterleave) {
  init(10, 5);
  constexpr int kThreads = 4;
  constexpr int kRecords = 300;
  {
    // Each `jthread` joins when the block ends, so every record is written before the file is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kRecords; ++i)
          support::logger::info("t", "thread {} record {} {}", t, i, std::string(64, 'p'));
      });
    }
  }
  // Each line must match in full, so any interleaving of two records fails it, as would a merged
  // or split line.
  const std::regex line_format(R"(.{23} \[INFO\] thread \d record \d+ p{64})");
  const auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, line_format)) << line;
}

}  // namespace
