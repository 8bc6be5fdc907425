// The candidate matrix of the port detector: which serial settings are tried, in which order.
#include <array>
#include <span>

#include "serial_core/detection/scale_detector.hpp"

namespace serial_core {

namespace {

// The most common rates first; slow and unusual ones only at the highest level.
constexpr std::array<std::uint32_t, 10> kBaudRates = {9600,  2400, 4800, 19200,  38400,
                                                      57600, 1200, 600,  115200, 300};

std::span<const std::uint32_t> baud_rates_for(std::uint32_t level) {
  const std::size_t count = level <= 1 ? 1 : level == 2 ? 3 : level == 3 ? 4 : level == 4 ? 5 : 10;
  return std::span<const std::uint32_t>(kBaudRates).first(count);
}

struct Framing {
  std::uint8_t data_bits;
  Parity parity;
  StopBits stop_bits;
};

}  // namespace

std::vector<SerialConfig> serial_candidates(std::uint32_t level) {
  // Each block walks every baud rate; within a block, the framings of one rate
  // stay together. 8-None-1 comes first because nearly every scale uses it.
  static const std::vector<std::vector<Framing>> kBlocks = {
      {{8, Parity::None, StopBits::One}},
      {{8, Parity::Even, StopBits::One}, {8, Parity::Odd, StopBits::One}},
      {{8, Parity::None, StopBits::Two}},
      {{7, Parity::Even, StopBits::One}, {7, Parity::Odd, StopBits::One}, {7, Parity::None, StopBits::One}},
  };
  const auto rates = baud_rates_for(level);
  std::vector<SerialConfig> list;
  list.reserve(rates.size() * 7);
  for (const auto& block : kBlocks) {
    for (std::uint32_t baud : rates) {
      for (const Framing& f : block) list.push_back(SerialConfig{baud, f.data_bits, f.parity, f.stop_bits});
    }
  }
  return list;
}

std::vector<SerialConfig> serial_candidate_matrix(std::uint32_t level) {
  return serial_candidates(level);
}

}  // namespace serial_core
