// A running API server over a scale manager whose scan pass attaches test scales, with a
// fixed wall clock, for tests that talk to the API over loopback HTTP.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_server/api_server.hpp"
#include "common/http_client.hpp"
#include "common/temp_dir.hpp"
#include "serial_core/config/config.hpp"
#include "serial_core/scale_manager/managed_scale.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"

namespace api_test {

using Clock = std::chrono::system_clock;

/// 2026-12-14T09:05:07.500Z: the fixed "now" of every test manager.
Clock::time_point fixed_now();

/// COM3: connected, 12.34 kg stable in range, reading 1000 ms old, a CAS line as raw.
serial_core::ManagedScale connected_scale();
/// COM7: disconnected, synthesized driver, empty unit, a weight that is not finite.
serial_core::ManagedScale disconnected_scale();

/// A request's raw text: "METHOD URL HTTP/1.1", Host 127.0.0.1, closing, plus `extra` lines.
std::string request(const std::string& method, const std::string& url, const std::string& extra = "",
                    const std::string& body = "");

/// Everything a test needs: the temp folder, the manager (started, holding `scales`) and
/// the started API server on a port of the system's choice.
class ApiEnv {
 public:
  explicit ApiEnv(std::vector<serial_core::ManagedScale> scales = {connected_scale(), disconnected_scale()});
  ~ApiEnv();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::optional<test_support::HttpReply> exchange(const std::string& raw) const {
    return test_support::http_exchange(port_, raw);
  }

  test_support::TempDir dir;
  std::shared_ptr<serial_core::Config> config;
  std::shared_ptr<serial_core::ScaleManager> manager;
  std::unique_ptr<api_server::ApiServer> api;
  /// Added to the fixed "now" by the manager's clock.
  std::shared_ptr<std::atomic<std::int64_t>> clock_offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);

 private:
  std::uint16_t port_ = 0;
};

}  // namespace api_test
