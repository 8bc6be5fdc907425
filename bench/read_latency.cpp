// Read latency through the real scale manager: simulated scales on PTYs send
// 10 lines a second each; the time from the last byte of a line written to
// the reading visible through ScaleManager::get_scale, with and without a
// silent port beside them. Prints p50, p99 and the largest latency.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "pty/scale_simulator.hpp"
#include "serial_core/scale_manager/scale_manager.hpp"
#include "support/lock_or_recover.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Four simulators stream lines; the silent port, when asked for, is a fifth simulator that no
// thread writes to.
constexpr int kStreamingScales = 4;
// 4 × 260 gives 1,040 timed lines per run.
constexpr int kLinesPerScale = 260;  // over 1,000 lines in all
constexpr auto kLinePeriod = 100ms;

// Latencies of the lines seen in time, in milliseconds; `missed` counts lines whose reading never
// showed up within the polling window.
struct Figures {
  std::vector<double> latencies_ms;
  int missed = 0;
};

// Takes the vector by value so the sort leaves the caller's order alone; rounds to the nearest
// rank, e.g. p 0.99 over 1,040 values picks index 0.99 × 1039 + 0.5 = 1029. The vector must not be
// empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

// Opens the port at 9600 8N1 (exiting the process if it cannot) and puts the scale and its shared
// port handle into the manager's state under the same port key, as a connected "cas.legacy" scale.
void attach(serial_core::StateMutex& state, const std::string& port) {
  const serial_core::SerialConfig config{9600, 8, serial_core::Parity::None, serial_core::StopBits::One};
  auto handle = std::make_shared<support::PoisonMutex<serial_core::SerialPort>>();
  if (const auto opened = handle->lock()->open(port, config); !opened) {
    std::fprintf(stderr, "cannot open %s: %s\n", port.c_str(), opened.error().message.c_str());
    std::exit(1);
  }
  serial_core::ManagedScale scale;
  scale.port = port;
  scale.config = config;
  scale.driver_id = "cas.legacy";
  scale.status = "connected";
  auto s = support::lock_or_recover(state);
  s->scales[port] = scale;
  s->ports[port] = handle;
}

// Each simulator shares the temporary COM directory with the manager through ZELTO_COM_DIR; ports
// are named COM3 onward.
Figures run(bool with_silent_port) {
  test_support::TempDir data;
  test_support::TempDir com_dir;
  ::setenv("ZELTO_COM_DIR", com_dir.path().c_str(), 1);
  std::vector<std::unique_ptr<test_support::ScaleSimulator>> sims;
  std::vector<std::string> ports;
  const int count = kStreamingScales + (with_silent_port ? 1 : 0);
  for (int i = 0; i < count; ++i) {
    test_support::ScaleSimulator::Options o;
    o.port_name = "COM" + std::to_string(i + 3);
    o.com_dir = com_dir.path();
    o.rate_hz = 0;  // the bench writes the lines itself, to know when
    sims.push_back(std::make_unique<test_support::ScaleSimulator>(o));
    ports.push_back(o.port_name);
  }

  serial_core::ScaleManagerOptions options;
  options.cache_path = data.file("scale_cache.json");
  options.metrics_path = data.file("scale_metrics.json");
  // The scan pass attaches every simulator port directly, the silent one included, instead of
  // detecting them; the hot-plug loop only idles until the manager stops.
  options.bodies.scan_pass = [ports](const serial_core::Config&,
                                     const std::shared_ptr<serial_core::StateMutex>& state,
                                     const serial_core::SharedFlag&, const serial_core::SharedFlag&) {
    for (const auto& port : ports) attach(*state, port);
  };
  options.bodies.hotplug_loop = [](const serial_core::LoopContext& c) {
    while (c.running->load()) c.sleep_while_running(100ms);
  };
  serial_core::ScaleManager manager(serial_core::Config{}, options);
  manager.start();
  std::this_thread::sleep_for(300ms);  // the read loop starts its readers

  Figures figures;
  std::mutex figures_mutex;
  std::vector<std::thread> streams;
  for (int i = 0; i < kStreamingScales; ++i) {
    streams.emplace_back([&, i] {
      auto& sim = *sims[static_cast<std::size_t>(i)];
      const std::string port = ports[static_cast<std::size_t>(i)];
      // Staggered, so the scales do not all send at the same instant.
      std::this_thread::sleep_for(kLinePeriod * i / kStreamingScales);
      auto next = Clock::now();
      for (int n = 1; n <= kLinesPerScale; ++n) {
        // n + 0.25 is exact in binary and prints exactly with two decimals, so the == test below
        // can match, and each line's weight differs from the line before.
        const double weight = n + 0.25;
        char line[64];
        std::snprintf(line, sizeof line, "ST,GS,+%7.2fkg\r\n", weight);
        sim.write_raw(line);
        const auto written = Clock::now();
        bool seen = false;
        // Polls every 200 µs for up to 95 ms, leaving 5 ms before the next line is due; the
        // latency is only as fine as that polling step.
        while (Clock::now() - written < kLinePeriod - 5ms) {
          const auto s = manager.get_scale(port);
          if (s && s->last_reading.weight == weight) {
            const auto latency = std::chrono::duration<double, std::milli>(Clock::now() - written).count();
            std::lock_guard lock(figures_mutex);
            figures.latencies_ms.push_back(latency);
            seen = true;
            break;
          }
          std::this_thread::sleep_for(200us);
        }
        if (!seen) {
          std::lock_guard lock(figures_mutex);
          ++figures.missed;
        }
        // Advancing an absolute deadline keeps the 10-per-second rate however long the polling
        // took.
        next += kLinePeriod;
        std::this_thread::sleep_until(next);
      }
    });
  }
  for (auto& t : streams) t.join();
  manager.stop();
  return figures;
}

void report(const char* name, const Figures& f) {
  // This check also keeps `percentile` away from an empty vector.
  if (f.latencies_ms.empty()) {
    std::printf("%-28s no line seen (%d missed)\n", name, f.missed);
    return;
  }
  std::printf("%-28s lines %zu  missed %d  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", name,
              f.latencies_ms.size(), f.missed, percentile(f.latencies_ms, 0.50),
              percentile(f.latencies_ms, 0.99),
              *std::max_element(f.latencies_ms.begin(), f.latencies_ms.end()));
}

}  // namespace

int main() {
  report("4 scales + 1 silent port", run(true));
  report("4 scales", run(false));
  return 0;
}
