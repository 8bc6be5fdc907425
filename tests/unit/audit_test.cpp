// Audit file: short setting texts, status words, record lines and appends on temporary files.
#include "api_server/audit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_server/session_store.hpp"
#include "common/temp_dir.hpp"
#include "platform/text.hpp"
#include "support/logger.hpp"

namespace api_server {
namespace {

using serial_core::SerialConfig;
using test_support::TempDir;

// Settings as a file would give them, odd texts included.
SerialConfig setting(std::uint32_t baud, std::uint8_t data_bits, std::string_view parity,
                     std::string_view stop_bits) {
  // Parity and stop bits are built from text, so the cases can pass empty, lower-case or unknown
  // words that no enum value would hold.
  return SerialConfig{baud, data_bits, serial_core::ParitySetting::from_text(parity),
                      serial_core::StopBitsSetting::from_text(stop_bits)};
}

// Splits on LF only. Empty text gives no lines, and a trailing LF adds no empty line. A last piece
// with no LF is kept with a marker, so a missing final newline fails equality checks.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<no line feed>");
  return lines;
}

TEST(Audit, ShortSettingTextAndStopBits) {
  struct Case {
    SerialConfig config;
    const char* short_text;
    int stop_bits;
  };
  // Each row gives a setting, its short text (data bits, parity initial, stop-bits text) and the
  // numeric stop bits. For example, Odd with "1.5" gives "8O1" and 1, while an unknown stop text
  // "x" shows as written in the text but counts as 1.
  const Case cases[] = {
      {setting(9600, 8, "None", "1"), "8N1", 1},
      {setting(9600, 7, "Even", "1"), "7E1", 1},
      {setting(9600, 8, "None", "2"), "8N2", 2},
      {setting(9600, 8, "Odd", "1.5"), "8O1", 1},
      {setting(9600, 8, "", ""), "8N1", 1},
      {setting(9600, 8, "odd", "x"), "8Ox", 1},
      {setting(9600, 8, "-", "9"), "8-9", 9},
      {setting(9600, 5, "\xC3\xB1one", "2"),
       "5\xC3\xB1"
       "2",
       2},  // a multi-byte initial stays whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.short_text);
    EXPECT_EQ(serial_params_short(c.config), c.short_text);
    const SerialParams params = serial_params_of(c.config);
    EXPECT_EQ(params.baud, 9600u);
    // The cases require parity to hold the whole short text, not only the parity letter.
    EXPECT_EQ(params.parity, c.short_text);
    EXPECT_EQ(params.data_bits, c.config.data_bits);
    EXPECT_EQ(params.stop_bits, c.stop_bits);
  }
}

TEST(Audit, StatusWordsAndTimestamps) {
  // An Active session is reported as COMPLETED, the same word used for Completed.
  EXPECT_EQ(audit_status_word(SessionState::Active), "COMPLETED");
  EXPECT_EQ(audit_status_word(SessionState::Completed), "COMPLETED");
  EXPECT_EQ(audit_status_word(SessionState::Stopped), "STOPPED");
  EXPECT_EQ(audit_status_word(SessionState::TimedOut), "TIMED_OUT");

  const std::chrono::system_clock::time_point leap_evening{std::chrono::seconds(1709251199)};
  EXPECT_EQ(utc_timestamp(leap_evening), "2024-02-29T23:59:59Z");
  // Adding 999 ms leaves the text unchanged, which shows the sub-second part is dropped rather
  // than rounded up to the next second.
  EXPECT_EQ(utc_timestamp(leap_evening + std::chrono::milliseconds(999)), "2024-02-29T23:59:59Z");
  // A timestamp with no argument uses the current time and has the fixed 20-character form
  // YYYY-MM-DDTHH:MM:SSZ.
  EXPECT_EQ(utc_timestamp().size(), 20u);
}

TEST(Audit, RecordIsOneCompactLineWithKeysInOrder) {
  ProbeReport report{"2024-01-02T03:04:05Z",
                     "2024-01-02T03:04:09Z",
                     "0f1e2d3c-4b5a-4697-8877-66554433aa11",
                     "COM3",
                     serial_params_of(setting(9600, 8, "None", "1")),
                     "SICS",
                     83,
                     "FASE_1_AUTO",
                     "COMPLETED"};
  // The record must be a single compact line with its keys in this fixed order, and parity inside
  // params_finales is the short text.
  EXPECT_EQ(report.to_json(),
            R"({"timestamp_inicio":"2024-01-02T03:04:05Z","timestamp_fin":"2024-01-02T03:04:09Z",)"
            R"("session_id":"0f1e2d3c-4b5a-4697-8877-66554433aa11","port":"COM3",)"
            R"("params_finales":{"baud":9600,"parity":"8N1","data_bits":8,"stop_bits":1},)"
            R"("protocolo_detectado":"SICS","confidence":83,"metodo":"FASE_1_AUTO","status":"COMPLETED"})");
}

TEST(Audit, AppendsLinesAndCreatesMissingFolders) {
  TempDir dir;
  // Two folder levels are missing under the temp folder, so append_probe_report has to create them
  // before it writes.
  const std::string path = platform::path_utf8(dir.path() / "nested" / "deeper" / "audit.jsonl");
  ProbeReport first;
  first.port = "COM1";
  ProbeReport second;
  second.port = "COM\xC3\xA9";  // a non-ASCII port name is written as UTF-8

  // An empty optional means success; when it holds a value, that value is the error text.
  EXPECT_FALSE(append_probe_report(first, path).has_value());
  EXPECT_FALSE(append_probe_report(second, path).has_value());
  const auto lines = lines_of(test_support::read_file(platform::utf8_path(path)));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], first.to_json());
  EXPECT_EQ(lines[1], second.to_json());
  EXPECT_EQ(nlohmann::json::parse(lines[1])["port"], "COM\xC3\xA9");
}

TEST(Audit, ALineCutShortEarlierDoesNotSwallowTheNextRecord) {
  TempDir dir;
  const std::string path = dir.file("audit.jsonl");
  ProbeReport whole;
  whole.port = "COM1";
  // The file is seeded with a whole record followed by a fragment with no trailing LF, as if an
  // earlier write had stopped partway.
  test_support::write_file(platform::utf8_path(path), whole.to_json() + "\n{\"timestamp_inicio\":\"20");
  ProbeReport next;
  next.port = "COM2";
  EXPECT_FALSE(append_probe_report(next, path).has_value());
  const auto lines = lines_of(test_support::read_file(platform::utf8_path(path)));
  // Three lines come back and the middle one has no marker, so the append put an LF after the
  // fragment and started its record on a new line instead of joining the two.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], whole.to_json());
  EXPECT_EQ(lines[1], "{\"timestamp_inicio\":\"20");
  EXPECT_EQ(lines[2], next.to_json());
}

// Workers that finish together append at the same moment: every record stays a line of its own,
// with no blank lines between them.
TEST(Audit, ConcurrentAppendsGiveOneLineEachWithoutBlankLines) {
  constexpr int kWorkers = 20;
  constexpr int kRounds = 20;
  // Each of the 20 rounds uses a fresh folder, which gives the race between the appends more
  // chances to show.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const std::string path = dir.file("audit.jsonl");
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&, i] {
        ProbeReport report;
        report.port = "COM" + std::to_string(i + 1);
        // Each thread counts itself ready, then spins until all 20 have started, so the appends
        // begin as close together as possible.
        ++ready;
        while (ready.load() < kWorkers) std::this_thread::yield();
        EXPECT_FALSE(append_probe_report(report, path).has_value());
      });
    }
    for (auto& t : workers) t.join();
    const auto lines = lines_of(test_support::read_file(platform::utf8_path(path)));
    // Twenty lines, none empty, and twenty distinct ports together show that no record was lost,
    // merged with another or split.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWorkers));
    std::set<std::string> ports;
    for (const auto& line : lines) {
      ASSERT_FALSE(line.empty());
      ports.insert(nlohmann::json::parse(line)["port"].get<std::string>());
    }
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(kWorkers));
  }
}

TEST(Audit, FailuresGiveTheirErrorTexts) {
  TempDir dir;
  const std::string blocker = dir.file("plain-file");
  test_support::write_file(platform::utf8_path(blocker), "x");
  ProbeReport report;

  // An empty path is not treated as an error: no error text comes back.
  EXPECT_FALSE(append_probe_report(report, "").has_value());

  // A regular file sits where a folder is needed, so creating the parent folders fails, and the
  // error text starts with create_dir_all( followed by that folder's path.
  const auto under_file =
      append_probe_report(report, platform::path_utf8(dir.path() / "plain-file" / "sub" / "a.jsonl"));
  ASSERT_TRUE(under_file.has_value());
  EXPECT_EQ(under_file->rfind(
                "create_dir_all(" + platform::path_utf8(dir.path() / "plain-file" / "sub") + "): ", 0),
            0u)
      << *under_file;

  // The path names an existing folder, so folder creation succeeds and opening it as a file fails,
  // and the error text starts with open( and the path.
  const auto folder = append_probe_report(report, platform::path_utf8(dir.path()));
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->rfind("open(" + platform::path_utf8(dir.path()) + "): ", 0), 0u) << *folder;
}

/// Captures the process logger's output in a temporary folder for one test.
class EmitTest : public ::testing::Test {
 protected:
  // Each test installs the logger in its own temp folder and removes it in TearDown, so log text
  // from one test cannot reach another.
  void SetUp() override { support::logger::init(platform::path_utf8(dir_.path() / "service.log"), 10, 1); }
  void TearDown() override { support::logger::detail::uninstall(); }

  std::string log_text() {
    // The flush comes first so that records the logger still holds reach the file before it is
    // read.
    support::logger::flush();
    return test_support::read_file(dir_.path() / "service.log");
  }
  [[nodiscard]] std::string audit_path() const {
    // The Logs folder is not created in SetUp; only an emit that actually writes makes it.
    return platform::path_utf8(dir_.path() / "Logs" / "audit.jsonl");
  }
  // ordered_json keeps the keys in file order, which the key-order check needs; a plain json would
  // sort them.
  std::vector<nlohmann::ordered_json> records() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : lines_of(test_support::read_file(platform::utf8_path(audit_path())))) {
      out.push_back(nlohmann::ordered_json::parse(line));
    }
    return out;
  }

  TempDir dir_;
  SessionStore store_;
};

TEST_F(EmitTest, RecordsHowEachRunEnded) {
  struct Case {
    const char* name;
    SessionState state;
    std::optional<SerialConfig> final_config;
    std::optional<std::string> protocol;
    int confidence;
    const char* expected_params;
    const char* expected_protocol;
    const char* expected_status;
  };
  // When no setting is reached, the params are all zero with an empty parity text. A missing
  // protocol is written as UNKNOWN, and Active is still reported as COMPLETED.
  const Case cases[] = {
      {"detected SICS", SessionState::Completed, setting(9600, 8, "None", "1"), "SICS", 83,
       R"({"baud":9600,"parity":"8N1","data_bits":8,"stop_bits":1})", "SICS", "COMPLETED"},
      {"generic score", SessionState::Completed, setting(4800, 7, "Even", "2"), std::nullopt, 100,
       R"({"baud":4800,"parity":"7E2","data_bits":7,"stop_bits":2})", "UNKNOWN", "COMPLETED"},
      {"stopped before any setting", SessionState::Stopped, std::nullopt, std::nullopt, 0,
       R"({"baud":0,"parity":"","data_bits":0,"stop_bits":0})", "UNKNOWN", "STOPPED"},
      {"stopped while detecting", SessionState::Stopped, setting(19200, 8, "Odd", "1"), "OHAUS", 78,
       R"({"baud":19200,"parity":"8O1","data_bits":8,"stop_bits":1})", "OHAUS", "STOPPED"},
      {"timed out", SessionState::TimedOut, setting(2400, 8, "None", "1"), std::nullopt, 12,
       R"({"baud":2400,"parity":"8N1","data_bits":8,"stop_bits":1})", "UNKNOWN", "TIMED_OUT"},
      {"still active", SessionState::Active, setting(1200, 8, "None", "1"), std::nullopt, 0,
       R"({"baud":1200,"parity":"8N1","data_bits":8,"stop_bits":1})", "UNKNOWN", "COMPLETED"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const auto t0 = SessionStore::Clock::now();
    // Every session gets a 5 s timeout from t0, which the TimedOut branch relies on; an Active
    // case takes no branch and stays active.
    auto session = store_.create("COM3", std::chrono::seconds(5), t0);
    if (c.state == SessionState::Completed) {
      ASSERT_TRUE(store_.complete(session->id()));
    } else if (c.state == SessionState::Stopped) {
      ASSERT_TRUE(store_.stop(session->id()));
    } else if (c.state == SessionState::TimedOut) {
      // Expiring at exactly t0 + 5 s counts as stale, and only this session, the one still active,
      // times out.
      ASSERT_EQ(store_.expire_stale(t0 + std::chrono::seconds(5)), 1u);
    }
    // The confidence is narrowed to uint8_t; every case value, 100 at most, fits.
    emit_probe_report(*session, "COM3", "2024-05-06T07:08:09Z", c.final_config, c.protocol,
                      static_cast<std::uint8_t>(c.confidence), audit_path());
    // The expected id text comes from the session itself, so the record is checked against the
    // same formatting.
    ids.push_back(session_id_text(session->id()));
  }
  const auto written = records();
  ASSERT_EQ(written.size(), std::size(cases));
  const std::vector<std::string> key_order = {
      "timestamp_inicio",    "timestamp_fin", "session_id", "port",  "params_finales",
      "protocolo_detectado", "confidence",    "metodo",     "status"};
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& record = written[i];
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, key_order);
    EXPECT_EQ(record["timestamp_inicio"], "2024-05-06T07:08:09Z");
    // timestamp_fin is taken when the emit runs, so only its length is checked.
    EXPECT_EQ(record["timestamp_fin"].get<std::string>().size(), 20u);
    EXPECT_EQ(record["session_id"], ids[i]);
    EXPECT_EQ(record["port"], "COM3");
    EXPECT_EQ(record["params_finales"].dump(), cases[i].expected_params);
    EXPECT_EQ(record["protocolo_detectado"], cases[i].expected_protocol);
    EXPECT_EQ(record["confidence"], cases[i].confidence);
    EXPECT_EQ(record["metodo"], "FASE_1_AUTO");
    EXPECT_EQ(record["status"], cases[i].expected_status);
  }
  // None of these emits failed, so no warning may appear in the log.
  EXPECT_EQ(log_text().find("audit emit failed"), std::string::npos);
}

TEST_F(EmitTest, AnEmptyPathWritesAndLogsNothing) {
  auto session = store_.create("COM3", std::chrono::seconds(5));
  // With an empty audit path nothing is written at all: no log line and no Logs folder.
  emit_probe_report(*session, "COM3", utc_timestamp(), std::nullopt, std::nullopt, 0, "");
  EXPECT_EQ(log_text(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Logs"));
}

TEST_F(EmitTest, AFailureIsLoggedAsAWarningAndGoesNoFurther) {
  test_support::write_file(dir_.path() / "blocker", "x");
  const std::string path = platform::path_utf8(dir_.path() / "blocker" / "audit.jsonl");
  auto session = store_.create("COM3", std::chrono::seconds(5));
  emit_probe_report(*session, "COM3", utc_timestamp(), std::nullopt, std::nullopt, 0, path);
  const std::string log = log_text();
  // A failed emit leaves only a warning that carries the create_dir_all error text;
  // emit_probe_report returns nothing for the caller to check.
  EXPECT_NE(log.find("[WARN] audit emit failed (non-fatal): create_dir_all(" +
                     platform::path_utf8(dir_.path() / "blocker") + "): "),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace api_server
