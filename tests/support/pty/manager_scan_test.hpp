// The fixture of the tests that run the real scale manager with its threads over simulated
// scales: a COM map folder, program data, cache, metrics, logs and drafts of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/all_threads_log.hpp"
#include "common/eventually.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"
#include "scale_simulator.hpp"
#include "serial_core/config/config.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"

namespace test_support {

/// `ZELTO_COM_DIR` and `ProgramData` point into the test's folder for its life, and every
/// path of `config_` that the manager writes lies there too. The manager is stopped before
/// the scales go, and both before the log.
class ManagerScanTest : public ::testing::Test {
 protected:
  ManagerScanTest();
  ~ManagerScanTest() override;

  /// A scale streaming 50 frames a second, linked into the COM map folder as `port`.
  ScaleSimulator& add_scale(const std::string& port, FrameFormat format = FrameFormat::Cas,
                            double weight = 12.34);
  /// The manager's options: its files in the test's folder.
  [[nodiscard]] serial_core::ScaleManagerOptions options() const;
  /// A manager over `config_` as it now stands (not started).
  serial_core::ScaleManager& make_manager();
  /// Waits until `done` holds; false when the patience ran out. These waits mostly read the
  /// log file, so they poll slowly.
  static bool eventually(const std::function<bool()>& done) {
    return test_support::eventually(done, kPatience, std::chrono::milliseconds(20));
  }

  /// Drops the manager and the scales of a table row before the next one.
  void reset() {
    manager_.reset();
    sims_.clear();
  }

  /// The started manager's copy of the scale on `port`, if any.
  [[nodiscard]] std::optional<serial_core::ManagedScale> scale(const std::string& port) const {
    return manager_->get_scale(port);
  }
  [[nodiscard]] bool connected(const std::string& port) const {
    const auto s = scale(port);
    return s && s->status == "connected";
  }
  /// A look at the state: `look` runs under the state lock.
  template <class Look>
  auto with_state(Look look) const {
    auto state = manager_->lock_state_for_api("unused");
    EXPECT_TRUE(state.has_value());
    return look(**state);
  }
  /// The port handle the state holds for `port` (empty when none).
  [[nodiscard]] serial_core::SharedPort handle(const std::string& port) const {
    return with_state([&](serial_core::ScaleManagerState& s) {
      const auto found = s.ports.find(port);
      return found == s.ports.end() ? serial_core::SharedPort{} : found->second;
    });
  }

  TempDir dir_;
  std::filesystem::path com_dir_;
  ScopedEnv com_env_;
  ScopedEnv data_env_;
  AllThreadsLog log_;
  serial_core::Config config_;
  std::vector<std::unique_ptr<ScaleSimulator>> sims_;
  std::unique_ptr<serial_core::ScaleManager> manager_;
};

}  // namespace test_support
