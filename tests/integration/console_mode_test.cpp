// The real binary in console mode: start-up order, the banner, and every way of stopping it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "platform/os_version.hpp"
#include "pty/scale_simulator.hpp"
#include "pty/service_process.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

using test_support::ServiceProcess;

// The lines of a log text in sorted order. The console and the file are written one after
// the other, the console outside the file's lock (a console that blocks must not hold up
// the file), so two threads logging at once may reach the two in different orders.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// True when every expected message occurs in `all`, in the same order.
bool in_order(const std::vector<std::string>& all, const std::vector<std::string>& expected) {
  auto it = all.begin();
  for (const auto& e : expected) {
    it = std::find(it, all.end(), e);
    if (it == all.end()) return false;
    ++it;
  }
  return true;
}

struct Folder {
  test_support::TempDir dir;
  fs::path exe;
  fs::path cwd;
};

// The binary and config.json in "app/", the process started in "cwd/".
void lay_out(Folder& f, const std::string& config_text) {
  fs::create_directories(f.dir.path() / "app");
  fs::create_directories(f.dir.path() / "cwd");
  f.exe = f.dir.path() / "app" / "ZeltoCOMService";
  fs::copy_file(ZELTO_SERVICE_BINARY, f.exe);
  f.cwd = f.dir.path() / "cwd";
  if (!config_text.empty()) write_file(f.dir.path() / "app" / "config.json", config_text);
}

TEST(ConsoleMode, EveryStopIsACleanStop) {
  const std::string os_text = platform::os_version_text();
  enum class Stop { EndOfInput, EnterLine, PartialLineThenEnd, Sigterm, Sigint };
  const struct {
    std::string name;
    Stop stop;
  } cases[] = {
      {"end of input", Stop::EndOfInput},
      {"a line", Stop::EnterLine},
      {"text without line end, then end of input", Stop::PartialLineThenEnd},
      {"SIGTERM", Stop::Sigterm},
      {"SIGINT", Stop::Sigint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    lay_out(f, R"({"api_port": 18123, "log_path": "logs/service.log"})");
    ServiceProcess p(f.exe, f.cwd, f.dir.path() / "programdata");
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for_stdout("Press Enter to stop...")) << p.stdout_text() << p.stderr_text();
    switch (c.stop) {
      case Stop::EndOfInput:
        p.close_stdin();
        break;
      case Stop::EnterLine:
        p.write_stdin("\n");
        break;
      case Stop::PartialLineThenEnd:
        p.write_stdin("abc");
        p.close_stdin();
        break;
      case Stop::Sigterm:
        p.signal(SIGTERM);
        break;
      case Stop::Sigint:
        p.signal(SIGINT);
        break;
    }
    ASSERT_EQ(p.wait_exit(), std::optional<int>(0)) << p.stdout_text();
    EXPECT_EQ(p.stderr_text(), "Not running as service, starting in console mode...\n");
    // Later start-up steps add records of their own in between; these must
    // all be there, in this order, with the banner first and the stop last.
    const auto m = test_support::log_messages(p.stdout_text());
    const std::vector<std::string> expected = {
        "Config loaded from " + (f.dir.path() / "app" / "config.json").string(),
        "ZeltoCOMService v2.2.0.0 starting...",
        "Build: 2026-08-14, Channel: stable, Commit: 845f894",
        "OS: " + os_text,
        "CH341 mitigation (auto_fix_ch34x): enabled",
        "Fixed scales: none",
        "Effective config: api_port=18123, baud_scan_level=1, allow_test_devices=false, "
        "min_valid_readings=1, "
        "discovery_timeout_ms=2000, discovery_enabled=false, hotplug_interval_secs=10",
        "Service running in console mode",
        "ScaleManager starting...",
        "ScaleManager started",
        "Service fully started. API on port 18123. Press Enter to stop...",
        // The manager's threads are joined before the stop is reported.
        "ScaleManager stopping...",
        "ScaleManager stopped",
        "Service stopped",
    };
    ASSERT_GE(m.size(), expected.size()) << p.stdout_text();
    EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 7),
              std::vector<std::string>(expected.begin(), expected.begin() + 7));
    EXPECT_TRUE(in_order(m, expected)) << p.stdout_text();
    EXPECT_EQ(m.back(), "Service stopped");
    // The relative log path is taken from the working directory of a console run.
    EXPECT_EQ(sorted_lines(read_file(f.cwd / "logs" / "service.log")), sorted_lines(p.stdout_text()));
  }
}

// The first scan pass probes silent ports at the widest scan level for far longer than the
// bound below; every way of stopping the console run must cut it short and end cleanly.
TEST(ConsoleMode, AStopDuringTheFirstScanPassEndsTheRunPromptly) {
  using namespace std::chrono_literals;
  // Generous for a loaded machine; the uncut pass over these ports takes most of a minute.
  constexpr auto kStopBound = 10s;
  enum class Stop { EnterLine, EndOfInput, Sigint, Sigterm };
  const struct {
    std::string name;
    Stop stop;
    std::chrono::milliseconds into_probing;  // how long after the first probe began
  } cases[] = {
      {"a line", Stop::EnterLine, 300ms},
      {"end of input", Stop::EndOfInput, 1500ms},
      {"SIGINT", Stop::Sigint, 800ms},
      {"SIGTERM", Stop::Sigterm, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    const fs::path com_dir = f.dir.path() / "ports";
    fs::create_directories(com_dir);
    std::vector<std::unique_ptr<test_support::ScaleSimulator>> silent;
    for (const char* port : {"COM3", "COM4", "COM5"}) {
      test_support::ScaleSimulator::Options o;
      o.port_name = port;
      o.com_dir = com_dir;
      o.rate_hz = 0;
      silent.push_back(std::make_unique<test_support::ScaleSimulator>(o));
    }
    lay_out(f, R"({"api_port": )" + std::to_string(test_support::free_loopback_port()) +
                   R"(, "log_path": "service.log", "baud_scan_level": 3})");
    ServiceProcess p(f.exe, f.cwd, f.dir.path() / "programdata", {{"ZELTO_COM_DIR", com_dir.string()}});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for_stdout("Probing COM")) << p.stdout_text();
    std::this_thread::sleep_for(c.into_probing);
    switch (c.stop) {
      case Stop::EnterLine:
        p.write_stdin("\n");
        break;
      case Stop::EndOfInput:
        p.close_stdin();
        break;
      case Stop::Sigint:
        p.signal(SIGINT);
        break;
      case Stop::Sigterm:
        p.signal(SIGTERM);
        break;
    }
    ASSERT_EQ(p.wait_exit(kStopBound), std::optional<int>(0)) << p.stdout_text();
    const auto m = test_support::log_messages(p.stdout_text());
    EXPECT_TRUE(
        in_order(m, {"Service running in console mode", "ScaleManager starting...", "Performing scan...",
                     "ScaleManager stopping...", "ScaleManager stopped", "Service stopped"}))
        << p.stdout_text();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), "Service stopped");
    // A run stopped before it served never starts the API.
    EXPECT_EQ(
        std::count_if(m.begin(), m.end(),
                      [](const std::string& line) { return line.rfind("Service fully started", 0) == 0; }),
        0)
        << p.stdout_text();
  }
}

TEST(ConsoleMode, ConfigProblemsReachTheLogFirst) {
  const struct {
    std::string name;
    std::string config;  // empty: no file
    std::string first_message_start;
  } cases[] = {
      {"no file", "", "Config file not found: "},
      {"a typo", R"({"api_port": 9000,})",
       "Failed to parse config: key must be a string at line 1 column 19"},
      {"a duplicate key", R"({"api_port": 1, "api_port": 2})",
       "Failed to parse config: duplicate field `api_port`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    lay_out(f, c.config);
    ServiceProcess p(f.exe, f.cwd, f.dir.path() / "programdata");
    ASSERT_TRUE(p.started());
    p.close_stdin();
    ASSERT_EQ(p.wait_exit(), std::optional<int>(0));
    const auto m = test_support::log_messages(p.stdout_text());
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0].rfind(c.first_message_start, 0), 0u) << m[0];
    EXPECT_NE(p.stdout_text().find("api_port=8080"), std::string::npos);
    EXPECT_EQ(m.back(), "Service stopped");
    // Defaults apply, so the log goes below the program-data stand-in.
    EXPECT_EQ(sorted_lines(read_file(f.dir.path() / "programdata" / "ZeltoCOMService" / "Logs" /
                                     "ZeltoCOMService.log")),
              sorted_lines(p.stdout_text()));
  }
}

// An executable folder whose name is not UTF-8 cannot name the configuration
// file as text: the bare name is looked up in the working directory instead.
TEST(ConsoleMode, ConfigBesideAnExecutableInANonUnicodeFolderIsTheBareName) {
  Folder f;
  const fs::path app = f.dir.path() / "app\xff";
  fs::create_directories(app);
  fs::create_directories(f.dir.path() / "cwd");
  f.exe = app / "ZeltoCOMService";
  fs::copy_file(ZELTO_SERVICE_BINARY, f.exe);
  f.cwd = f.dir.path() / "cwd";
  write_file(app / "config.json", R"({"api_port": 18128})");
  write_file(f.cwd / "config.json", R"({"api_port": 18127, "log_path": "service.log"})");
  ServiceProcess p(f.exe, f.cwd, f.dir.path() / "programdata");
  ASSERT_TRUE(p.started());
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(), std::optional<int>(0));
  const auto m = test_support::log_messages(p.stdout_text());
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0], "Config loaded from config.json");
  EXPECT_NE(p.stdout_text().find("api_port=18127,"), std::string::npos) << p.stdout_text();
}

// The crash guard runs at every start, after the banner and before the
// console-mode line, and its warning reaches the log.
TEST(ConsoleMode, CrashGuardRunsRightAfterTheBanner) {
  Folder f;
  lay_out(f, "");
  const fs::path windows = f.dir.path() / "windows";
  fs::create_directories(windows / "Minidump");
  write_file(windows / "Minidump" / "121426-01.dmp", std::string("dump text naming CH341 inside"));
  ServiceProcess p(f.exe, f.cwd, f.dir.path() / "programdata", {{"SystemRoot", windows.string()}});
  ASSERT_TRUE(p.started());
  p.close_stdin();
  ASSERT_EQ(p.wait_exit(), std::optional<int>(0));
  const auto m = test_support::log_messages(p.stdout_text());
  const std::string warning =
      "Previous system crash detected — dump references CH341. Applying aggressive CH34x "
      "mitigation for this session: baud_scan_level=1, allow_test_devices=false.";
  EXPECT_TRUE(in_order(m, {"CH341 mitigation (auto_fix_ch34x): enabled", warning,
                           "Service running in console mode", "Service stopped"}))
      << p.stdout_text();
  // Its state file lies beside the log file.
  EXPECT_TRUE(fs::exists(f.dir.path() / "programdata" / "ZeltoCOMService" / "Logs" / "crash_state.json"));
}

}  // namespace
