// The port detector's candidate matrix: sizes, order and the exact setting words per level.
#include "serial_core/detection/scale_detector.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using serial_core::Parity;
using serial_core::serial_candidate_matrix;
using serial_core::serial_candidates;
using serial_core::SerialConfig;
using serial_core::StopBits;

// Reduces a candidate list to its baud rates, so one comparison checks the rate order across all
// four blocks while ignoring the framing fields.
std::vector<std::uint32_t> bauds_of(const std::vector<SerialConfig>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& c : list) out.push_back(c.baud_rate);
  return out;
}

TEST(SerialCandidates, EachLevelHasItsBaudRatesInEveryBlock) {
  struct Case {
    std::uint32_t level;
    std::vector<std::uint32_t> rates;  // one block's walk
  };
  // The full ten-rate walk, in the order the detector tries the rates from level 5 up, with 9600
  // always first.
  const std::vector<std::uint32_t> all_ten = {9600, 2400, 4800, 19200, 38400, 57600, 1200, 600, 115200, 300};
  // Levels 0 and 1 both give only 9600, and every level from 5 up, including the largest 32-bit
  // value, gives all ten rates, so the table pins the clamping at both ends.
  const Case cases[] = {
      {0, {9600}},
      {1, {9600}},
      {2, {9600, 2400, 4800}},
      {3, {9600, 2400, 4800, 19200}},
      {4, {9600, 2400, 4800, 19200, 38400}},
      {5, all_ten},
      {6, all_ten},
      {4294967295u, all_ten},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    const auto list = serial_candidates(c.level);
    const std::size_t n = c.rates.size();
    // Each rate yields seven configs: one in block 1, two in block 2, one in block 3 and three in
    // block 4. Level 2 with three rates gives 21, and level 5 with ten rates gives 70.
    ASSERT_EQ(list.size(), 7 * n);
    // Block 1 walks the rates once, block 2 twice per rate (Even, Odd), block 3
    // once, block 4 three times per rate (Even, Odd, None).
    std::vector<std::uint32_t> expected = c.rates;
    for (auto r : c.rates) expected.insert(expected.end(), {r, r});
    expected.insert(expected.end(), c.rates.begin(), c.rates.end());
    for (auto r : c.rates) expected.insert(expected.end(), {r, r, r});
    EXPECT_EQ(bauds_of(list), expected);
    // The matrix entry point must produce exactly the same list as serial_candidates at every
    // level.
    EXPECT_EQ(serial_candidate_matrix(c.level), list);
  }
}

TEST(SerialCandidates, LevelOneIsTheSevenFramingsAt9600) {
  const std::vector<SerialConfig> expected = {
      {9600, 8, Parity::None, StopBits::One}, {9600, 8, Parity::Even, StopBits::One},
      {9600, 8, Parity::Odd, StopBits::One},  {9600, 8, Parity::None, StopBits::Two},
      {9600, 7, Parity::Even, StopBits::One}, {9600, 7, Parity::Odd, StopBits::One},
      {9600, 7, Parity::None, StopBits::One},
  };
  EXPECT_EQ(serial_candidates(1), expected);
  // Level 0 must match level 1 exactly rather than yield an empty list.
  EXPECT_EQ(serial_candidates(0), expected);
}

TEST(SerialCandidates, LevelTwoWalksEachBlockOverItsRates) {
  const std::vector<SerialConfig> expected = {
      // Block 1: 8N1 at each rate.
      {9600, 8, Parity::None, StopBits::One},
      {2400, 8, Parity::None, StopBits::One},
      {4800, 8, Parity::None, StopBits::One},
      // Block 2: 8E1 then 8O1 at each rate.
      {9600, 8, Parity::Even, StopBits::One},
      {9600, 8, Parity::Odd, StopBits::One},
      {2400, 8, Parity::Even, StopBits::One},
      {2400, 8, Parity::Odd, StopBits::One},
      {4800, 8, Parity::Even, StopBits::One},
      {4800, 8, Parity::Odd, StopBits::One},
      // Block 3: 8N2 at each rate.
      {9600, 8, Parity::None, StopBits::Two},
      {2400, 8, Parity::None, StopBits::Two},
      {4800, 8, Parity::None, StopBits::Two},
      // Block 4: 7E1, 7O1 then 7N1 at each rate.
      {9600, 7, Parity::Even, StopBits::One},
      {9600, 7, Parity::Odd, StopBits::One},
      {9600, 7, Parity::None, StopBits::One},
      {2400, 7, Parity::Even, StopBits::One},
      {2400, 7, Parity::Odd, StopBits::One},
      {2400, 7, Parity::None, StopBits::One},
      {4800, 7, Parity::Even, StopBits::One},
      {4800, 7, Parity::Odd, StopBits::One},
      {4800, 7, Parity::None, StopBits::One},
  };
  EXPECT_EQ(serial_candidates(2), expected);
}

TEST(SerialCandidates, LevelFiveStartsWithEveryRateAt8None1AndEndsWith7BitsAt300) {
  const auto list = serial_candidates(5);
  // Ten rates times seven framings.
  ASSERT_EQ(list.size(), 70u);
  // The first 14 entries are all ten of block 1 plus the first two rates of block 2, which shows
  // that block 2 pairs Even then Odd at each rate before moving on.
  const std::vector<SerialConfig> head(list.begin(), list.begin() + 14);
  const std::vector<SerialConfig> expected_head = {
      {9600, 8, Parity::None, StopBits::One},   {2400, 8, Parity::None, StopBits::One},
      {4800, 8, Parity::None, StopBits::One},   {19200, 8, Parity::None, StopBits::One},
      {38400, 8, Parity::None, StopBits::One},  {57600, 8, Parity::None, StopBits::One},
      {1200, 8, Parity::None, StopBits::One},   {600, 8, Parity::None, StopBits::One},
      {115200, 8, Parity::None, StopBits::One}, {300, 8, Parity::None, StopBits::One},
      {9600, 8, Parity::Even, StopBits::One},   {9600, 8, Parity::Odd, StopBits::One},
      {2400, 8, Parity::Even, StopBits::One},   {2400, 8, Parity::Odd, StopBits::One},
  };
  EXPECT_EQ(head, expected_head);
  // Block 4 ends on the last rate of the walk, 300, in Even, Odd, None order.
  const std::vector<SerialConfig> tail(list.end() - 3, list.end());
  const std::vector<SerialConfig> expected_tail = {{300, 7, Parity::Even, StopBits::One},
                                                   {300, 7, Parity::Odd, StopBits::One},
                                                   {300, 7, Parity::None, StopBits::One}};
  EXPECT_EQ(tail, expected_tail);
  // Block 1 takes indices 0 to 9 and block 2 takes 10 to 29 (ten rates times two), so block 3
  // starts at 30. Its ten entries put the start of block 4 at 40.
  EXPECT_EQ(list[30], (SerialConfig{9600, 8, Parity::None, StopBits::Two}));  // first of block 3
  EXPECT_EQ(list[40], (SerialConfig{9600, 7, Parity::Even, StopBits::One}));  // first of block 4
}

}  // namespace
