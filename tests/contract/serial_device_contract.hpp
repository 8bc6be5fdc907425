// The behaviour every serial device implementation owes its users, written once and run against
// each implementation that exists on the machine: on Linux over a pseudo-terminal, on Windows
// under wine over a COM port mapped to one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace test_support {

/// What the suite writes to the far end of the port, and what the far end sends back for it.
inline constexpr std::string_view kContractRequest = "SEND\r\n";
inline constexpr std::string_view kContractAnswer = "0123456789ABCDEF\r\n";

/// The far end of the port under test: it sends `kContractAnswer` back for every
/// `kContractRequest` written to the port, and nothing else.
class SerialPeer {
 public:
  virtual ~SerialPeer() = default;
  /// The name of the port the peer serves; empty when there is none (the suite then skips).
  [[nodiscard]] virtual std::string port() const = 0;
  /// A plain port name that no device answers to.
  [[nodiscard]] virtual std::string missing_port() const = 0;
  /// Whether a second open of the port fails while it is open. Windows drivers open COM ports
  /// exclusively and the Linux implementation locks the device; wine has no such check for
  /// devices, so under wine the second opener gets in.
  [[nodiscard]] virtual bool refuses_a_second_opener() const { return true; }
};

/// How to make the peer of one test; each platform's fixture file instantiates the suite with its
/// own. The name stands in the test names.
struct SerialPeerKind {
  const char* name;
  std::unique_ptr<SerialPeer> (*make)();
  friend void PrintTo(const SerialPeerKind& kind, std::ostream* out) { *out << kind.name; }
};

class SerialDeviceContract : public ::testing::TestWithParam<SerialPeerKind> {
 protected:
  void SetUp() override;
  [[nodiscard]] const SerialPeer& peer() const { return *peer_; }

 private:
  std::unique_ptr<SerialPeer> peer_;
};

}  // namespace test_support
