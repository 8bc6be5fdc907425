// What a parsed reading should hold, for the tables of the parser and driver tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serial_core/drivers/scale_reading.hpp"

namespace test_support {

/// The fields every parse is checked on; `raw` and `format` are checked where they matter.
struct ReadingWant {
  double weight;
  std::string unit;
  bool stable;
  bool in_range;
  serial_core::WeightType type;
};

/// A reading when one is wanted, none otherwise, with the wanted fields.
inline void expect_reading(const std::optional<serial_core::ScaleReading>& got,
                           const std::optional<ReadingWant>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_DOUBLE_EQ(got->weight, want->weight);
  EXPECT_EQ(got->unit, want->unit);
  EXPECT_EQ(got->stable, want->stable);
  EXPECT_EQ(got->in_range, want->in_range);
  EXPECT_EQ(got->weight_type, want->type);
}

}  // namespace test_support
