// Pinning fixed scales into config.json: the rewritten text, the one-time
// backup, broken and missing files, and files rejected at start-up.
#include "serial_core/config/config_persist.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "platform/text.hpp"

namespace {

using serial_core::ConfigFileState;
using serial_core::FixedScale;
using test_support::LogCapture;
using Level = LogCapture::Level;

// Two pins that differ in every setting, on COM3 and COM7.
const std::vector<FixedScale> kTwo = {
    FixedScale{"COM3", 9600, 8, serial_core::Parity::None, serial_core::StopBits::One, "cas.legacy"},
    FixedScale{"COM7", 2400, 7, serial_core::Parity::Even, serial_core::StopBits::Two, "keli.d2008"},
};

// The fixed_scales member as the rewritten file holds it for kTwo. It uses two-space indents and
// sorts the keys inside each scale, and it writes parity and stop bits as text. It has no braces,
// so tests splice it between the other top-level keys.
const std::string kTwoJson =
    "  \"fixed_scales\": [\n"
    "    {\n"
    "      \"baud_rate\": 9600,\n"
    "      \"data_bits\": 8,\n"
    "      \"driver_id\": \"cas.legacy\",\n"
    "      \"parity\": \"None\",\n"
    "      \"port\": \"COM3\",\n"
    "      \"stop_bits\": \"1\"\n"
    "    },\n"
    "    {\n"
    "      \"baud_rate\": 2400,\n"
    "      \"data_bits\": 7,\n"
    "      \"driver_id\": \"keli.d2008\",\n"
    "      \"parity\": \"Even\",\n"
    "      \"port\": \"COM7\",\n"
    "      \"stop_bits\": \"2\"\n"
    "    }\n"
    "  ]";

// Each test gets a fresh temporary directory holding config.json and, beside it, config.json.bak.
// The paths are UTF-8 strings, turned by utf8_path into filesystem paths before each file call.
class PersistFixedScales : public testing::Test {
 protected:
  std::string path() const { return dir_.file("config.json"); }
  std::string backup() const { return path() + ".bak"; }
  std::string file() const { return test_support::read_file(platform::utf8_path(path())); }
  std::string backup_file() const { return test_support::read_file(platform::utf8_path(backup())); }
  bool has_backup() const { return std::filesystem::exists(platform::utf8_path(backup())); }
  void write(std::string_view text) const { test_support::write_file(platform::utf8_path(path()), text); }
  // The exact Info line expected after a rewrite. For example, n = 2 gives "... updated (2 pinned
  // scale(s), backup at <path>.bak)".
  std::string updated(std::size_t n) const {
    return "persist_fixed_scales: " + path() + " updated (" + std::to_string(n) +
           " pinned scale(s), backup at " + backup() + ")";
  }

  test_support::TempDir dir_;
};

// Compact dump order shows the six keys sorted alphabetically, with parity and stop bits as
// strings.
TEST(FixedScaleSerialize, WritesAllSixKeysSorted) {
  const FixedScale scale{"COM5",      19200, 8, serial_core::Parity::None, serial_core::StopBits::One,
                         "cas.legacy"};
  EXPECT_EQ(
      scale.serialize().dump(),
      R"({"baud_rate":19200,"data_bits":8,"driver_id":"cas.legacy","parity":"None","port":"COM5","stop_bits":"1"})");
}

TEST_F(PersistFixedScales, KeepsOtherKeysSortedAndBacksUpOnce) {
  // The keys are unsorted and log_path holds escaped backslashes. After the pin, the top-level
  // keys come out sorted (api_port, fixed_scales, log_path), the empty list is filled with kTwo,
  // and the backslashes stay escaped.
  const std::string original = R"({"log_path":"C:\\Logs\\z.log","api_port":9000,"fixed_scales":[]})";
  write(original);
  LogCapture log;
  EXPECT_TRUE(serial_core::persist_fixed_scales(path(), kTwo, ConfigFileState::Usable));
  EXPECT_EQ(file(),
            "{\n  \"api_port\": 9000,\n" + kTwoJson + ",\n  \"log_path\": \"C:\\\\Logs\\\\z.log\"\n}");
  // The backup holds the file's bytes exactly as they were before the first rewrite.
  EXPECT_EQ(backup_file(), original);
  // The temporary file written next to the config must not remain after a successful rewrite.
  EXPECT_FALSE(std::filesystem::exists(platform::utf8_path(path() + ".tmp")));
  EXPECT_EQ(log.messages(Level::Info), std::vector<std::string>{updated(2)});
  // One record in all: the Info line, with no warning or error beside it.
  EXPECT_EQ(log.size(), 1u);

  // A later pin rewrites the file but leaves the first backup alone.
  EXPECT_TRUE(serial_core::persist_fixed_scales(path(), {kTwo[1]}, ConfigFileState::Usable));
  // The second call pins COM7 alone, and COM7 is in the rewritten file.
  EXPECT_NE(file().find("\"port\": \"COM7\""), std::string::npos);
  EXPECT_EQ(backup_file(), original);
}

// The pins join the fixed scales that the file holds now: what the user wrote
// there (also since the service started) is kept as it stands, and a pin for
// a port the file already names (in any case) adds nothing.
TEST_F(PersistFixedScales, PinsAreMergedIntoTheFilesFixedScales) {
  // "com3" has only a baud rate, and "COM9" has no pin. Pinning kTwo adds nothing for COM3, since
  // it matches "com3" ignoring case. Only COM7 is appended, giving 3 entries, and the two existing
  // ones keep exactly their keys, with none filled in.
  write(R"({"api_port":9000,"fixed_scales":[{"port":"com3","baud_rate":4800},{"port":"COM9"}]})");
  EXPECT_TRUE(serial_core::persist_fixed_scales(path(), kTwo, ConfigFileState::Usable));
  const auto written = nlohmann::json::parse(file());
  EXPECT_EQ(written["api_port"], 9000);
  const auto& list = written["fixed_scales"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], nlohmann::json::parse(R"({"port":"com3","baud_rate":4800})"));
  EXPECT_EQ(list[1], nlohmann::json::parse(R"({"port":"COM9"})"));
  EXPECT_EQ(list[2], kTwo[1].serialize());
}

TEST_F(PersistFixedScales, BackupAndRewriteKeepTheFilesPermissions) {
  namespace fs = std::filesystem;
  write(R"({"api_port": 9000})");
  // Readable by its owner only; where the system has no such bits the check still holds.
  fs::permissions(platform::utf8_path(path()), fs::perms::owner_read | fs::perms::owner_write);
  // Taken after narrowing the mode. Both the rewritten file and its backup must end with this
  // mode.
  const auto before = fs::status(platform::utf8_path(path())).permissions();
  ASSERT_TRUE(serial_core::persist_fixed_scales(path(), kTwo, ConfigFileState::Usable));
  EXPECT_EQ(fs::status(platform::utf8_path(path())).permissions(), before);
  EXPECT_EQ(fs::status(platform::utf8_path(backup())).permissions(), before);
}

// With no file, the result is an object with only fixed_scales. No backup is made, yet the Info
// line still names the backup path.
TEST_F(PersistFixedScales, NoFileWritesOnlyTheListWithoutBackup) {
  LogCapture log;
  EXPECT_TRUE(serial_core::persist_fixed_scales(path(), kTwo, ConfigFileState::Usable));
  EXPECT_EQ(file(), "{\n" + kTwoJson + "\n}");
  EXPECT_FALSE(has_backup());
  EXPECT_EQ(log.messages(Level::Info), std::vector<std::string>{updated(2)});
}

// A file that cannot be read as a JSON object at pin time is the user's
// still: it is left as it is (no backup, no rewrite), and the pin stays in
// memory with a warning.
TEST_F(PersistFixedScales, UnusableContentIsLeftAsItIs) {
  // Each case gives the reason text that the warning must start with. The byte-order mark and "{}
  // {}" fail as JSON, while "[9000, 30]" and "42" are valid JSON but not objects. Byte B0 is not
  // UTF-8, and a number for fixed_scales fails the list check.
  const struct {
    const char* name;
    std::string text;
    std::string why;
  } cases[] = {
      {"not JSON", "{\"api_port\": 9000,", "it is not valid JSON ("},
      {"byte-order mark", "\xEF\xBB\xBF{\"api_port\":9000}", "it is not valid JSON ("},
      {"text after the value", "{} {}", "it is not valid JSON ("},
      {"array form", "[9000, 30]", "it is not a JSON object"},
      {"a number", "42", "it is not a JSON object"},
      {"not UTF-8", "{\"log_path\":\"\xB0\"}", "it is not UTF-8 text"},
      {"fixed_scales not a list", "{\"fixed_scales\": 3}", "its fixed_scales is not a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes over the same file. Because none of them makes a backup, has_backup stays
    // false from one case to the next.
    write(c.text);
    LogCapture log;
    EXPECT_FALSE(serial_core::persist_fixed_scales(path(), kTwo, ConfigFileState::Usable));
    EXPECT_EQ(file(), c.text);
    EXPECT_FALSE(has_backup());
    const auto warns = log.messages(Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    const std::string prefix = "persist_fixed_scales: " + path() + " left unchanged because " + c.why;
    // rfind with position 0 is a starts-with check. For JSON errors the parser's detail follows
    // the "(".
    EXPECT_EQ(warns[0].rfind(prefix, 0), 0u) << warns[0];
    // "2" is the size of kTwo. The pins are reported kept even though the file is left alone.
    EXPECT_NE(warns[0].find("2 pinned scale(s) kept in memory"), std::string::npos);
  }
}

TEST_F(PersistFixedScales, GenericValuesSurviveAsTheReaderUnderstoodThem) {
  write(R"({"zeta":{"b":[1,{"y":true,"x":null}],"a":"\u00e9\t"},"api_port":1,"api_port":2,"w":1.50,"v":1e3,)"
        R"("u":-7,"t":18446744073709551615})");
  // An empty pin list still rewrites the file and still writes an empty fixed_scales.
  ASSERT_TRUE(serial_core::persist_fixed_scales(path(), {}, ConfigFileState::Usable));
  EXPECT_EQ(file(),
            "{\n"
            "  \"api_port\": 2,\n"
            "  \"fixed_scales\": [],\n"
            "  \"t\": 18446744073709551615,\n"
            "  \"u\": -7,\n"
            "  \"v\": 1000.0,\n"
            "  \"w\": 1.5,\n"
            "  \"zeta\": {\n"
            "    \"a\": \"\xC3\xA9\\t\",\n"
            "    \"b\": [\n"
            "      1,\n"
            "      {\n"
            "        \"x\": null,\n"
            "        \"y\": true\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST_F(PersistFixedScales, FileRejectedAtStartUpIsLeftAlone) {
  // The content here would pass the pin-time checks. The RejectedAtStartup state alone is what
  // blocks the rewrite, with no backup.
  const std::string original = R"({"api_port": 9000, "fixed_scales": [{"port": "COM1"}], "log_path": 5})";
  write(original);
  LogCapture log;
  EXPECT_FALSE(serial_core::persist_fixed_scales(path(), kTwo, ConfigFileState::RejectedAtStartup));
  EXPECT_EQ(file(), original);
  EXPECT_FALSE(has_backup());
  EXPECT_EQ(log.messages(Level::Warn),
            std::vector<std::string>{"persist_fixed_scales: " + path() +
                                     " was not rewritten because it could not be read at start-up; 2 pinned "
                                     "scale(s) kept in memory for this run"});
  EXPECT_EQ(log.size(), 1u);

  // The overload for the running configuration passes the same fact on.
  serial_core::Config config;
  config.config_path = path();
  config.load_failed = true;
  EXPECT_FALSE(serial_core::persist_fixed_scales(config, kTwo));
  EXPECT_EQ(file(), original);
  config.load_failed = false;
  // With load_failed cleared, the same file is rewritten, and its first backup is made from
  // original.
  EXPECT_TRUE(serial_core::persist_fixed_scales(config, kTwo));
  EXPECT_EQ(backup_file(), original);
  // With no config path there is nothing to write, so the call returns false.
  config.config_path.reset();
  EXPECT_FALSE(serial_core::persist_fixed_scales(config, kTwo));
}

TEST_F(PersistFixedScales, FailedWriteKeepsTheOldFile) {
  const std::string original = R"({"api_port": 9000})";
  write(original);
  // A folder where the temporary file should go: the new text cannot be written.
  std::filesystem::create_directory(platform::utf8_path(path() + ".tmp"));
  LogCapture log;
  // The call fails, the old text is kept whole, one Error line starts with the write prefix, and
  // no "updated" Info line follows.
  EXPECT_FALSE(serial_core::persist_fixed_scales(path(), kTwo, ConfigFileState::Usable));
  EXPECT_EQ(file(), original);
  EXPECT_EQ(log.count_prefix(Level::Error, "persist_fixed_scales: write " + path() + " failed: "), 1u);
  EXPECT_TRUE(log.messages(Level::Info).empty());
}

}  // namespace
