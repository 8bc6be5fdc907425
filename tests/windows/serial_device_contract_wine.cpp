// The serial device contract against the Windows implementation under wine: the port is a COM
// port mapped to a pseudo-terminal whose far end answers the request. tests/e2e/win_serial_device_contract.sh
// starts that far end and names the ports; without it the suite skips.
#include <memory>
#include <string>

#include "contract/serial_device_contract.hpp"
#include "platform/environment.hpp"

namespace {

using test_support::SerialDeviceContract;

class MappedComPeer : public test_support::SerialPeer {
 public:
  [[nodiscard]] std::string port() const override {
    return platform::get_env("ZELTO_TEST_CONTRACT_COM_PORT").value_or("");
  }
  [[nodiscard]] std::string missing_port() const override {
    return platform::get_env("ZELTO_TEST_MISSING_COM_PORT").value_or("COM251");
  }
  // Wine opens a COM port as a plain Unix device: no share check, so no busy port.
  [[nodiscard]] bool refuses_a_second_opener() const override { return false; }
};

std::unique_ptr<test_support::SerialPeer> make_mapped_com_peer() {
  return std::make_unique<MappedComPeer>();
}

INSTANTIATE_TEST_SUITE_P(WineCom, SerialDeviceContract,
                         ::testing::Values(test_support::SerialPeerKind{"mapped_com",
                                                                        &make_mapped_com_peer}));

}  // namespace
