// The real binary in console mode with a simulated scale on its COM map: the
// first scan pass finds and attaches it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/temp_dir.hpp"
#include "pty/scale_simulator.hpp"
#include "pty/service_process.hpp"

namespace {

namespace fs = std::filesystem;

// The service is started with ZELTO_COM_DIR set to the temporary ports folder, which is also the
// simulator's com_dir, so its COM map holds only the simulated COM3; the config sets
// hotplug_interval_secs to 1.
TEST(ServiceScan, BinaryAttachesASimulatedScale) {
  test_support::TempDir dir;
  const fs::path app = dir.path() / "app";
  const fs::path com_dir = dir.path() / "ports";
  fs::create_directories(app);
  fs::create_directories(com_dir);
  // The binary is copied next to config.json, and the folder holding both is passed as the
  // service's working folder.
  fs::copy_file(ZELTO_SERVICE_BINARY, app / "ZeltoCOMService");
  test_support::write_file(
      app / "config.json",
      R"({"api_port": 18471, "log_path": "logs/service.log", "hotplug_interval_secs": 1})");

  test_support::ScaleSimulator::Options o;
  o.port_name = "COM3";
  o.com_dir = com_dir;
  o.weight = 3.25;
  o.rate_hz = 20;
  test_support::ScaleSimulator scale(o);

  // The third argument is the program-data root; the cache check at the end reads beneath
  // app/programdata.
  test_support::ServiceProcess service(app / "ZeltoCOMService", app, app / "programdata",
                                       {{"ZELTO_COM_DIR", com_dir.string()}});
  // ASSERT stops the test here, so the detection checks below never run on output from an
  // unfinished scan; the captured stdout is printed on failure.
  ASSERT_TRUE(service.wait_for_stdout("Scan complete: 1 scale(s) active")) << service.stdout_text();
  const std::string out = service.stdout_text();
  EXPECT_NE(out.find("Detected scale on COM3 at 9600 baud via driver cas.legacy"), std::string::npos);
  EXPECT_NE(out.find("Port COM3 transferred from detector for continuous reading"), std::string::npos);
  // The newline is written only after the prompt has appeared, and exit code 0 then shows that the
  // service stopped on it.
  ASSERT_TRUE(service.wait_for_stdout("Press Enter to stop...")) << service.stdout_text();
  service.write_stdin("\n");
  // If wait_exit yields an empty optional, the comparison with optional 0 fails as well.
  EXPECT_EQ(service.wait_exit(), std::optional<int>(0)) << service.stdout_text() << service.stderr_text();
  // The detection is remembered beside the other program data.
  EXPECT_NE(
      test_support::read_file(app / "programdata" / "ZeltoCOMService" / "scale_cache.json").find("\"COM3\""),
      std::string::npos);
}

}  // namespace
