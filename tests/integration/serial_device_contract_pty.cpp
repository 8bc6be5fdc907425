// The serial device contract against the Linux implementation: the port is a pseudo-terminal
// linked into a temporary COM map folder, its far end a simulated scale that answers the request.
#include <memory>
#include <string>

#include "contract/serial_device_contract.hpp"
#include "pty/scale_simulator.hpp"

namespace {

using test_support::SerialDeviceContract;

class PtyPeer : public test_support::SerialPeer {
 public:
  PtyPeer() : sim_(options()) {
    sim_.respond(std::string(test_support::kContractRequest), std::string(test_support::kContractAnswer));
    sim_.export_com_dir();
  }
  [[nodiscard]] std::string port() const override { return sim_.port_name(); }
  [[nodiscard]] std::string missing_port() const override { return "COM9"; }

 private:
  static test_support::ScaleSimulator::Options options() {
    test_support::ScaleSimulator::Options o;
    o.port_name = "COM7";
    o.rate_hz = 0;
    o.check_line_settings = false;
    return o;
  }
  test_support::ScaleSimulator sim_;
};

std::unique_ptr<test_support::SerialPeer> make_pty_peer() {
  return std::make_unique<PtyPeer>();
}

INSTANTIATE_TEST_SUITE_P(Pty, SerialDeviceContract,
                         ::testing::Values(test_support::SerialPeerKind{"pty", &make_pty_peer}));

}  // namespace
