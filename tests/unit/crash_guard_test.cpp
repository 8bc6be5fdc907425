// The crash guard: the state update over time, the state file's two forms, and
// the whole check over a temp Minidump folder with crafted dump files.
#include "serial_core/config/crash_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "platform/environment.hpp"
#include "platform/text.hpp"
#include "serial_core/config/config.hpp"

namespace {

namespace cg = serial_core::crash_guard;
using test_support::LogCapture;
using Level = LogCapture::Level;

// A fixed clock, so every case reads the same however long the suite runs. Dump times and clocks
// are written as offsets from it in hours.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kHour = 3600;
// These are the bytes the warning texts put between a detail and its note. Expectations build the
// exact message with them.
const std::string kDash = "\xE2\x80\x94";

// Builds a listed dump from a name and a Unix-seconds modification time. The third member is left
// value-initialised, so only name and time drive the update cases.
cg::MinidumpFile dump(std::string name, std::uint64_t modified) {
  return {std::move(name), modified, {}};
}

// One step of the state update. `before` is the remembered state, `dumps` is the folder listing
// and `now` is the clock. The rest are the state and the two flags expected afterwards.
struct UpdateCase {
  const char* name;
  cg::CrashState before;
  std::vector<cg::MinidumpFile> dumps;
  std::uint64_t now;
  cg::CrashState after;
  bool recent;
  bool repeated;
};

TEST(CrashStateUpdate, CountsNewDumpsAndForgetsOldOnes) {
  const std::uint64_t t2 = kNow - 2 * kHour;
  const std::uint64_t t3 = kNow - 3 * kHour;
  const std::uint64_t t5 = kNow - 5 * kHour;
  const std::uint64_t t25 = kNow - 25 * kHour;
  // One day in seconds, the window for both flags. A dump aged exactly `day` is still recent, so
  // the bound is inclusive.
  const std::uint64_t day = 86400;
  // The cases give these rules. A dump is a new event when its name is unknown or its time differs
  // from the remembered one. Events older than a day are dropped, but names are kept for 30 days
  // (2592000 s): `old.dmp` at one second past that goes and `kept.dmp` at exactly that stays.
  // `recent` follows today's listed dumps, while `repeated` needs two events left in the day, even
  // with no dump listed.
  const UpdateCase cases[] = {
      {"nothing", {}, {}, kNow, {}, false, false},
      {"first run, one dump two hours old",
       {},
       {dump("a.dmp", t2)},
       kNow,
       {{{"a.dmp", t2}}, {t2}},
       true,
       false},
      {"restart an hour later: same dump, still one event",
       {{{"a.dmp", t2}}, {t2}},
       {dump("a.dmp", t2)},
       kNow + kHour,
       {{{"a.dmp", t2}}, {t2}},
       true,
       false},
      {"two dumps three and five hours old",
       {},
       {dump("a.dmp", t3), dump("b.dmp", t5)},
       kNow,
       {{{"a.dmp", t3}, {"b.dmp", t5}}, {t3, t5}},
       true,
       true},
      {"same name, newer time: a new event",
       {{{"a.dmp", t5}}, {t5}},
       {dump("a.dmp", t2)},
       kNow,
       {{{"a.dmp", t2}}, {t5, t2}},
       true,
       true},
      {"a dump 25 hours old: not recent, its event goes, its name stays",
       {{{"a.dmp", t25}}, {t25}},
       {dump("a.dmp", t25)},
       kNow,
       {{{"a.dmp", t25}}, {}},
       false,
       false},
      {"exactly 24 hours old is still recent",
       {},
       {dump("a.dmp", kNow - day)},
       kNow,
       {{{"a.dmp", kNow - day}}, {kNow - day}},
       true,
       false},
      {"a name is forgotten after 30 days",
       {{{"old.dmp", kNow - 2592001}, {"kept.dmp", kNow - 2592000}}, {}},
       {},
       kNow,
       {{{"kept.dmp", kNow - 2592000}}, {}},
       false,
       false},
      {"state deleted, two recent dumps count again",
       {},
       {dump("a.dmp", t2), dump("b.dmp", t3)},
       kNow,
       {{{"a.dmp", t2}, {"b.dmp", t3}}, {t2, t3}},
       true,
       true},
      {"a dump dated ahead of the clock is recent",
       {},
       {dump("f.dmp", kNow + day)},
       kNow,
       {{{"f.dmp", kNow + day}}, {kNow + day}},
       true,
       false},
      {"old events expire even without dumps", {{}, {t25, t3}}, {}, kNow, {{}, {t3}}, false, false},
      {"two remembered events and no dump left: repeated without recent",
       {{}, {t2, t3}},
       {},
       kNow,
       {{}, {t2, t3}},
       false,
       true},
      {"clock before one day: every dump from 0 on is recent",
       {},
       {dump("z.dmp", 0)},
       1000,
       {{{"z.dmp", 0}}, {0}},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is copied from `before`, so each case starts from its own table row.
    cg::CrashState state = c.before;
    // `update` changes the state in place and returns the flags. Both are compared, because the
    // saved state and the decision must agree.
    const auto flags = state.update(c.dumps, c.now);
    EXPECT_EQ(state.known_dumps, c.after.known_dumps);
    EXPECT_EQ(state.events, c.after.events);
    EXPECT_EQ(flags.recent, c.recent);
    EXPECT_EQ(flags.repeated, c.repeated);
  }
}

// The state file is read in two forms. One is an object with `known_dumps` and `events` in any
// order, with other keys ignored. The other is an array whose events part may be left out. A
// repeated dump name keeps the last value (1 then 5 gives 5). A repeated `events` key, a third
// array item, or any negative, fractional, null or text value makes the whole parse fail.
TEST(CrashStateFile, ReadsBothFormsAndRejectsTheRest) {
  // One known dump dated 5 and two events, 5 and 7. Parsing each accepted text must yield exactly
  // this.
  const cg::CrashState full{{{"a.dmp", 5}}, {5, 7}};
  const struct {
    const char* text;
    std::optional<cg::CrashState> expected;
  } cases[] = {
      {R"({"known_dumps":{"a.dmp":5},"events":[5,7]})", full},
      {R"({"events":[5,7],"known_dumps":{"a.dmp":5},"other":[1]})", full},
      {R"([{"a.dmp":5},[5,7]])", full},
      {R"([{"a.dmp":5}])", cg::CrashState{{{"a.dmp", 5}}, {}}},
      {"{}", cg::CrashState{}},
      {"[]", cg::CrashState{}},
      {R"({"known_dumps":{"a.dmp":1,"a.dmp":5},"events":[5,7]})", full},
      {R"({"events":[1],"events":[5,7]})", std::nullopt},
      {R"([{},[],1])", std::nullopt},
      {R"({"events":[-1]})", std::nullopt},
      {R"({"events":[1.5]})", std::nullopt},
      {R"({"events":null})", std::nullopt},
      {R"({"known_dumps":{"a.dmp":"5"}})", std::nullopt},
      {"\"text\"", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cg::CrashState::parse(c.text), c.expected);
  }
  // Rendering always writes the object form with two-space indents, `known_dumps` before `events`.
  EXPECT_EQ(full.render(),
            "{\n  \"known_dumps\": {\n    \"a.dmp\": 5\n  },\n  \"events\": [\n    5,\n    7\n  ]\n}");
  // Empty parts render as `{}` and `[]` on one line, which is also the file a run with no dumps
  // leaves behind.
  EXPECT_EQ(cg::CrashState{}.render(), "{\n  \"known_dumps\": {},\n  \"events\": []\n}");
  // Rendering and parsing back must round-trip, since each run reads what the previous one wrote.
  EXPECT_EQ(cg::CrashState::parse(full.render()), full);
}

// The state file sits beside the log under the fixed name `crash_state.json`. An empty path or a
// bare root yields no state file at all.
TEST(CrashGuardPaths, StateFileBesideTheLogAndDumpFolderFromSystemRoot) {
  const struct {
    const char* log_path;
    std::optional<std::string> expected;
  } cases[] = {
      {"", std::nullopt},
      {"/", std::nullopt},
      {"service.log", "crash_state.json"},
      {"logs/service.log", "logs/crash_state.json"},
      {"/var/log/zelto/service.log", "/var/log/zelto/crash_state.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_path);
    const auto got = cg::state_file_path(c.log_path);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      // The expectation is turned into a platform path, so separators compare the same on every
      // system.
      EXPECT_EQ(*got, platform::utf8_path(*c.expected));
    }
  }

  // The environment is shared by the whole process, so the old value is saved and put back at the
  // end for other tests.
  const auto saved = platform::get_env("SystemRoot");
  test_support::TempDir dir;
  platform::set_env("SystemRoot", platform::path_utf8(dir.path()));
  // The dump folder is the `Minidump` folder under `SystemRoot`.
  EXPECT_EQ(cg::minidump_dir(), dir.path() / "Minidump");
  platform::set_env("SystemRoot", std::nullopt);
  // With `SystemRoot` unset, the folder falls back to the default system root.
  EXPECT_EQ(cg::minidump_dir(), platform::utf8_path("C:\\Windows") / "Minidump");
  // A value that is no UTF-8 text counts as missing. (Only where the
  // environment can hold such bytes; Windows keeps its values as UTF-16.)
  platform::set_env("SystemRoot", "/tmp/\xFF\xFE");
  // This is checked only when the environment really kept the raw bytes; otherwise there is
  // nothing to test.
  if (platform::get_env("SystemRoot") == std::optional<std::string>("/tmp/\xFF\xFE")) {
    EXPECT_EQ(cg::minidump_dir(), platform::utf8_path("C:\\Windows") / "Minidump");
  }
  // Restoring with `nullopt` removes the variable again when it was not set before.
  platform::set_env("SystemRoot", saved);
}

// A temp "Windows" folder with a Minidump folder and a log folder.
class CrashGuardCheck : public testing::Test {
 protected:
  // `Logs` must exist so the state file can be written beside the log. Level 3 and test devices on
  // are starting values that the mitigation visibly lowers.
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "Logs");
    config_.log_path = platform::path_utf8(dir_.path() / "Logs" / "ZeltoCOMService.log");
    config_.baud_scan_level = 3;
    config_.allow_test_devices = true;
  }

  std::filesystem::path minidump() const { return dir_.path() / "Minidump"; }
  // This is where `state_file_path` puts the state for the log path set in `SetUp`.
  std::filesystem::path state_file() const { return dir_.path() / "Logs" / "crash_state.json"; }

  // Writes a dump file dated `modified` (Unix seconds).
  void add_dump(const std::string& name, const std::string& bytes, std::uint64_t modified) const {
    // The dump folder is created only when a dump is added, so tests without dumps see no folder
    // at all.
    std::filesystem::create_directories(minidump());
    const auto path = minidump() / platform::utf8_path(name);
    test_support::write_file(path, bytes);
    // The time is set after writing, because writing the file moves its modification time to now.
    set_time(path, modified);
  }

  static void set_time(const std::filesystem::path& path, std::uint64_t modified) {
    // Unix seconds go through `sys_seconds`, and `file_clock::from_sys` maps them onto the file
    // clock, whose epoch may differ.
    const std::chrono::sys_seconds at{std::chrono::seconds(modified)};
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(at));
  }

  // A 64-bit kernel dump header with the given bug-check code, padded to `size`.
  static std::string kernel_dump(std::uint32_t code, std::size_t size = 64) {
    // The eight-byte signature comes first, then a filler byte up to `size`. The default 64 bytes
    // leaves room for the code.
    std::string bytes = "PAGEDU64";
    bytes.resize(size, '\x11');
    // The code is stored little-endian at bytes 56 to 59. For example 0xC000021A becomes 1A 02 00
    // C0, so a full header needs 60 bytes and a 59-byte file is one short.
    for (int i = 0; i < 4; ++i) bytes[56 + i] = static_cast<char>((code >> (8 * i)) & 0xFF);
    return bytes;
  }

  // Used where a file time cannot be set, so the check must run against the real clock.
  static std::uint64_t real_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }

  // Runs the check with the given clock and returns only warning messages. `config_` is changed in
  // place by the check.
  std::vector<std::string> warnings(std::uint64_t now) {
    LogCapture log;
    cg::check(config_, minidump(), now);
    return log.messages(Level::Warn);
  }

  // The shared warning text. `detail` goes right after "detected" and is empty when the newest
  // dump yields nothing.
  static std::string crash_warning(const std::string& detail) {
    return "Previous system crash detected" + detail +
           ". Applying aggressive CH34x mitigation for this session: baud_scan_level=1, "
           "allow_test_devices=false.";
  }

  test_support::TempDir dir_;
  serial_core::Config config_;
};

// With no dump folder there is no crash, but the empty state is still written. That makes a later
// run start from a known file.
TEST_F(CrashGuardCheck, NoDumpFolderChangesNothingButWritesTheState) {
  const auto seen = warnings(kNow);
  EXPECT_EQ(config_.baud_scan_level, 3u);
  EXPECT_TRUE(config_.allow_test_devices);
  EXPECT_FALSE(config_.safe_mode);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(test_support::read_file(state_file()), cg::CrashState{}.render());
}

// `notes.txt` is newer and holds the marker but is not a dump, so it never supplies the detail.
// The second run an hour later sees the same dump: still one event, so no safe mode, yet probing
// is narrowed again.
TEST_F(CrashGuardCheck, OneRecentCrashNarrowsProbingOnEveryRunWithinADay) {
  add_dump("051424-01.dmp", kernel_dump(0xD1) + "..CH341..", kNow - 2 * kHour);
  add_dump("notes.txt", "CH341", kNow);
  for (std::uint64_t now : {kNow, kNow + kHour}) {
    SCOPED_TRACE(now);
    // Reset before each run, because the previous run already lowered them.
    config_.baud_scan_level = 3;
    config_.allow_test_devices = true;
    const auto seen = warnings(now);
    EXPECT_EQ(config_.baud_scan_level, 1u);
    EXPECT_FALSE(config_.allow_test_devices);
    EXPECT_FALSE(config_.safe_mode);
    EXPECT_EQ(seen, std::vector<std::string>{crash_warning(" (BugCheck 0xD1 in 051424-01.dmp) " + kDash +
                                                           " dump references CH341")});
    const auto state = cg::CrashState::parse(test_support::read_file(state_file()));
    ASSERT_TRUE(state.has_value());
    // The event holds the dump's own time, not the clock of either run.
    EXPECT_EQ(state->events, std::vector<std::uint64_t>{kNow - 2 * kHour});
  }
}

// Two dumps in the window turn on safe mode. `B.DMP` counts, so the extension is matched
// regardless of case. Neither dump has a header or marker, so the first warning has no detail.
TEST_F(CrashGuardCheck, TwoCrashesWithinADaySwitchOnSafeMode) {
  add_dump("a.dmp", "plain", kNow - 3 * kHour);
  add_dump("B.DMP", "plain", kNow - 5 * kHour);
  const auto seen = warnings(kNow);
  EXPECT_TRUE(config_.safe_mode);
  EXPECT_EQ(config_.baud_scan_level, 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      crash_warning(""),
                      "Safe mode activated due to repeated crashes (2 in the last 24h). Probing disabled " +
                          kDash + " only fixed/pinned scales will be attached."}));
}

// Only the newest recent dump is examined. `older.dmp` has both a header and the marker, yet never
// shows in the detail.
TEST_F(CrashGuardCheck, DetailTextOfTheNewestRecentDump) {
  std::string utf16_odd = "x";  // the UTF-16LE letters start at byte 1
  // Each letter is followed by a zero byte, starting at odd offset 1. The search must therefore
  // also look at odd offsets for the two-byte form.
  for (char ch : std::string("CH341")) utf16_odd += std::string{ch, '\0'};
  const struct {
    const char* name;
    std::string bytes;
    std::string detail;
  } cases[] = {
      {"header only", kernel_dump(0x0000009F), " (BugCheck 0x9F in newest.dmp)"},
      {"header code with all bytes", kernel_dump(0xC000021A), " (BugCheck 0xC000021A in newest.dmp)"},
      {"header, 59 bytes: too short", kernel_dump(0xD1, 59), ""},
      {"CH341 in UTF-16LE at an odd offset", utf16_odd, " " + kDash + " dump references CH341"},
      {"CH341 split differently is not found", "CH34 1 C\0H\0\x33", ""},
      {"CH341 exactly", "CH341", " " + kDash + " dump references CH341"},
      {"neither", std::string(100, 'x'), ""},
      {"empty file", "", ""},
  };
  // A fresh folder per case, so dumps from one case never reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const auto folder = dir.path() / "Minidump";
    std::filesystem::create_directories(folder);
    test_support::write_file(folder / "older.dmp", kernel_dump(0x1) + "CH341");
    set_time(folder / "older.dmp", kNow - 2 * kHour);
    test_support::write_file(folder / "newest.dmp", c.bytes);
    set_time(folder / "newest.dmp", kNow - kHour);
    serial_core::Config config;
    // An empty log path gives no state file, so nothing is persisted between cases.
    config.log_path = "";
    LogCapture log;
    cg::check(config, folder, kNow);
    // Both dumps are recent, so a safe-mode warning follows. Only the first warning carries the
    // detail.
    EXPECT_EQ(log.messages(Level::Warn).at(0), crash_warning(c.detail));
  }
}

// The detail falls back to the bare name in parentheses when the newest dump cannot be opened.
TEST_F(CrashGuardCheck, UnreadableNewestDumpIsNamedOnly) {
  // A folder named like a dump counts, and cannot be read as a file.
  // Windows cannot set a folder's time through the standard library, so the
  // folder keeps its creation time and the check runs at the real time.
  std::filesystem::create_directories(minidump() / "folder.dmp");
  const auto seen = warnings(real_now());
  EXPECT_EQ(seen, std::vector<std::string>{crash_warning(" (folder.dmp)")});
}

// A dump 25 hours old is outside the window even with the marker, so nothing changes. The missing
// folder makes saving fail, which is logged exactly once at debug level with the target path.
TEST_F(CrashGuardCheck, OldDumpAndUnwritableStateOnlyLogDebug) {
  add_dump("old.dmp", "CH341", kNow - 25 * kHour);
  config_.log_path = platform::path_utf8(dir_.path() / "missing" / "ZeltoCOMService.log");
  LogCapture log;
  cg::check(config_, minidump(), kNow);
  EXPECT_EQ(config_.baud_scan_level, 3u);
  EXPECT_FALSE(config_.safe_mode);
  EXPECT_TRUE(log.messages(Level::Warn).empty());
  const std::string where = platform::path_utf8(dir_.path() / "missing" / "crash_state.json");
  EXPECT_EQ(log.count_prefix(Level::Debug, "crash_guard: could not persist state to " + where + ": "), 1u);
}

// A state file that does not parse is treated as empty. Both dumps then count as new events and
// turn on safe mode, and the bad file is overwritten with a valid state holding both names.
TEST_F(CrashGuardCheck, DeletedStateCountsRecentDumpsAgainAndBadStateIsReplaced) {
  add_dump("a.dmp", "x", kNow - kHour);
  add_dump("b.dmp", "x", kNow - 2 * kHour);
  test_support::write_file(state_file(), "not json");
  (void)warnings(kNow);
  EXPECT_TRUE(config_.safe_mode);
  const auto state = cg::CrashState::parse(test_support::read_file(state_file()));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->known_dumps.size(), 2u);
}

TEST_F(CrashGuardCheck, ReadsTheDumpFolderFromSystemRoot) {
  // The one-argument check takes the folder from the environment and the real clock.
  add_dump("now.dmp", kernel_dump(0x7E), real_now());
  const auto saved = platform::get_env("SystemRoot");
  platform::set_env("SystemRoot", platform::path_utf8(dir_.path()));
  LogCapture log;
  cg::check(config_);
  // Restored right after the call, before any assertion can return early.
  platform::set_env("SystemRoot", saved);
  EXPECT_EQ(config_.baud_scan_level, 1u);
  EXPECT_EQ(log.messages(Level::Warn),
            std::vector<std::string>{crash_warning(" (BugCheck 0x7E in now.dmp)")});
}

}  // namespace

namespace {

// A dump folder that is there but cannot be listed hides the crash history:
// that is said, not taken for a clean history. An entry that cannot be read
// is passed over and the rest of the folder still counts.
TEST_F(CrashGuardCheck, AnUnlistableFolderIsReportedAndAnUnreadableEntrySkipped) {
  // A plain file where the folder should be makes listing fail. That is reported as a warning and
  // not treated as having no crashes.
  test_support::write_file(minidump(), "a file where the folder belongs");
  auto seen = warnings(kNow);
  ASSERT_EQ(seen.size(), 1u);
  // `rfind` from position 0 returning 0 means the message starts with that prefix.
  EXPECT_EQ(seen[0].rfind("crash_guard: cannot list ", 0), 0u) << seen[0];
  EXPECT_NE(seen[0].find("; earlier crashes cannot be checked"), std::string::npos);
  EXPECT_FALSE(config_.safe_mode);

  // The file is removed so `add_dump` can create the real folder.
  std::filesystem::remove(minidump());
  add_dump("a.dmp", "plain", kNow - 3 * kHour);
  add_dump("c.dmp", "plain", kNow - 4 * kHour);
  std::error_code ec;
  // The error code absorbs a failure where links cannot be made. Either way two readable dumps
  // remain, and the dangling entry is not remembered.
  std::filesystem::create_symlink(minidump() / "nowhere", minidump() / "b.dmp", ec);  // dangling
  seen = warnings(kNow);
  EXPECT_TRUE(config_.safe_mode);  // both readable dumps counted
  const auto state = cg::CrashState::parse(test_support::read_file(state_file()));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->known_dumps.size(), 2u);
}

}  // namespace
