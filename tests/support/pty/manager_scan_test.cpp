// The scan tests' fixture: folders, environment and log of the test's own.
#include "manager_scan_test.hpp"

#include "common/manager_options.hpp"

namespace test_support {

namespace fs = std::filesystem;

// The comma expression creates the ports folder before com_env_ exports its path, which works only
// because dir_ and com_dir_ are declared ahead of both ScopedEnv members.
ManagerScanTest::ManagerScanTest()
    : com_dir_((fs::create_directories(dir_.path() / "ports"), dir_.path() / "ports")),
      com_env_("ZELTO_COM_DIR", com_dir_.string()),
      data_env_("ProgramData", (dir_.path() / "programdata").string()) {
  // Set here so that any manager built later by make_manager sees these paths; a test may still
  // change config_ before that call.
  config_.log_path = dir_.file("logs/service.log");
  config_.audit_jsonl_path = dir_.file("logs/audit.jsonl");
  config_.discovery_declarative_dir = dir_.file("drafts");
  config_.config_path = dir_.file("config.json");
}

// The manager goes first so its threads stop using the ports before the simulators close their
// PTYs.
ManagerScanTest::~ManagerScanTest() {
  manager_.reset();
  sims_.clear();
}

ScaleSimulator& ManagerScanTest::add_scale(const std::string& port, FrameFormat format, double weight) {
  ScaleSimulator::Options o;
  o.port_name = port;
  o.com_dir = com_dir_;
  o.format = format;
  o.weight = weight;
  o.rate_hz = 50;
  // Each simulator is held by unique_ptr, so the returned reference stays valid as sims_ grows.
  sims_.push_back(std::make_unique<ScaleSimulator>(o));
  return *sims_.back();
}

serial_core::ScaleManagerOptions ManagerScanTest::options() const {
  return manager_options_in(dir_);
}

// The new manager is built before the old one, if any, is destroyed, so for a moment both exist.
serial_core::ScaleManager& ManagerScanTest::make_manager() {
  manager_ = std::make_unique<serial_core::ScaleManager>(config_, options());
  return *manager_;
}

}  // namespace test_support
