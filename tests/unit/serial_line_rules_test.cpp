// The data-bit and stop-bit pairs a Windows device control block is given, on open and on
// every single step of a reconfigure.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/serial_device.hpp"

namespace {

using platform::SerialStopBits;
using platform::detail::DcbStopBits;

// What the standard Windows serial driver takes: 1.5 stop bits only with 5 data bits, 2 only
// with 6 to 8 (SetCommState fails with "The parameter is incorrect" otherwise).
bool driver_accepts(std::uint8_t data_bits, DcbStopBits stop_bits) {
  if (data_bits == 5) return stop_bits != DcbStopBits::Two;
  return stop_bits != DcbStopBits::OneAndHalf;
}

std::string name_of(std::uint8_t data_bits, SerialStopBits stop_bits) {
  return std::to_string(data_bits) + (stop_bits == SerialStopBits::Two ? "N2" : "N1");
}

TEST(DcbStopBits, TwoStopBitsAtFiveDataBitsAreOneAndAHalf) {
  const struct {
    std::uint8_t data_bits;
    SerialStopBits stop_bits;
    DcbStopBits expected;
  } cases[] = {
      {5, SerialStopBits::One, DcbStopBits::One}, {5, SerialStopBits::Two, DcbStopBits::OneAndHalf},
      {6, SerialStopBits::Two, DcbStopBits::Two}, {7, SerialStopBits::Two, DcbStopBits::Two},
      {8, SerialStopBits::One, DcbStopBits::One}, {8, SerialStopBits::Two, DcbStopBits::Two},
      {9, SerialStopBits::Two, DcbStopBits::Two},  // taken as 8
      {4, SerialStopBits::Two, DcbStopBits::Two},  // taken as 8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.data_bits, c.stop_bits));
    EXPECT_EQ(platform::detail::dcb_stop_bits(c.data_bits, c.stop_bits), c.expected);
  }
}

// A reconfigure sets the data bits, then the parity, then the stop bits, one SetCommState
// each: from any setting to any other, every block on the way is one the driver takes, and the
// last one holds the new setting.
TEST(DcbStopBits, NoStepOfAReconfigureIsRefused) {
  const std::uint8_t all_data_bits[] = {5, 6, 7, 8};
  const SerialStopBits all_stop_bits[] = {SerialStopBits::One, SerialStopBits::Two};
  for (const auto from_bits : all_data_bits) {
    for (const auto from_stop : all_stop_bits) {
      for (const auto to_bits : all_data_bits) {
        for (const auto to_stop : all_stop_bits) {
          SCOPED_TRACE(name_of(from_bits, from_stop) + " to " + name_of(to_bits, to_stop));
          DcbStopBits stop = platform::detail::dcb_stop_bits(from_bits, from_stop);
          EXPECT_TRUE(driver_accepts(from_bits, stop)) << "open";
          stop = platform::detail::dcb_stop_bits_for_data_bits(to_bits, stop);
          EXPECT_TRUE(driver_accepts(to_bits, stop)) << "data bits step";
          stop = platform::detail::dcb_stop_bits(to_bits, to_stop);
          EXPECT_TRUE(driver_accepts(to_bits, stop)) << "stop bits step";
          EXPECT_EQ(stop == DcbStopBits::One, to_stop == SerialStopBits::One);
        }
      }
    }
  }
}

}  // namespace
