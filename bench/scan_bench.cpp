// The time from ScaleManager::start to the first reading of a streaming 9600
// baud CAS scale that sits among three silent ports, with the service's
// default detection settings. One start per iteration; seconds of real time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "platform/environment.hpp"
#include "pty/scale_simulator.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"

namespace {

namespace fs = std::filesystem;

// `scale_at`: 0 puts the scale on COM1 before the silent ports, 3 on COM4 after them.
void first_reading(benchmark::State& state) {
  const auto scale_at = static_cast<int>(state.range(0));
  for (auto _ : state) {
    test_support::TempDir dir;
    const fs::path com_dir = dir.path() / "ports";
    fs::create_directories(com_dir);
    platform::set_env("ZELTO_COM_DIR", com_dir.string());
    platform::set_env("ProgramData", (dir.path() / "programdata").string());

    std::vector<std::unique_ptr<test_support::ScaleSimulator>> ports;
    for (int i = 0; i < 4; ++i) {
      test_support::ScaleSimulator::Options o;
      o.port_name = "COM" + std::to_string(i + 1);
      o.com_dir = com_dir;
      o.weight = 12.5;
      o.rate_hz = 10;
      ports.push_back(std::make_unique<test_support::ScaleSimulator>(o));
      if (i != scale_at) ports.back()->set_silent(true);
    }
    const std::string scale_port = "COM" + std::to_string(scale_at + 1);

    serial_core::ScaleManagerOptions options;
    options.cache_path = (dir.path() / "scale_cache.json").string();
    options.metrics_path = (dir.path() / "scale_metrics.json").string();
    options.metrics_fallback_path = (dir.path() / "scale_metrics_fallback.json").string();
    serial_core::ScaleManager manager(serial_core::Config{}, options);

    const auto start = std::chrono::steady_clock::now();
    manager.start();
    for (;;) {
      const auto scale = manager.get_scale(scale_port);
      if (scale && scale->last_reading.in_range) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    manager.stop();
  }
}

BENCHMARK(first_reading)->Arg(0)->Arg(3)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
