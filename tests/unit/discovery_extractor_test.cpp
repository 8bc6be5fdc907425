// The weight extractor: column scores, tie-breaks, the last-frame read and the number parser.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/test_frames.hpp"
#include "discovery/extractor.hpp"

namespace {

using discovery::Bytes;
using test_support::aligned_table;

// One expected outcome of extract_weight on a table built from the payloads. When column is empty,
// the remaining fields are never read, because the loop moves on once it has checked that no
// answer came.
struct ExtractCase {
  std::string name;
  std::vector<Bytes> payloads;
  std::optional<std::size_t> column;  // nothing: no answer
  double confidence;
  std::string raw;
  double value;
};

TEST(DiscoveryExtractor, ChoosesTheWeightColumn) {
  // The payloads 1.20, 1.25, 1.25, 1.30, 1.20 have a spread of 0.10 and a mean of 1.24, so the
  // range term is 0.1 / 1.24 * 0.4. The 0.30 is the proximity score of a unit one place after the
  // weight. The 0.2 and 0.1 are two further terms that the counter cases below do not earn.
  const double moving = 0.1 / 1.24 * 0.4 + 0.30 + 0.2 + 0.1;
  // Taken together, the cases show several rules. The range term is capped at 0.4: the counter's 4
  // / 3 is cut to one. The mean is taken as an absolute value and never below one. A column stays
  // with four of five rows parsing but is dropped with three. The raw token always comes from the
  // last frame, so an unparsable or missing last cell gives no answer.
  const ExtractCase cases[] = {
      {"moving weight with unit right after",
       {"1.20 kg", "1.25 kg", "1.25 kg", "1.30 kg", "1.20 kg"},
       0,
       moving,
       "1.20",
       1.2},
      {"counter beats a steady weight",
       {"0.50 kg 1", "0.50 kg 2", "0.50 kg 3", "0.50 kg 4", "0.50 kg 5"},
       2,
       0.4 + 0.21,
       "5",
       5.0},
      {"unit three places before scores 0.03",
       {"kg a b 1.5", "kg a b 1.5", "kg a b 1.5", "kg a b 1.5"},
       3,
       0.03 + 0.2 + 0.1,
       "1.5",
       1.5},
      {"equal scores keep the lower column", {"1.5 1.5", "1.5 1.5", "1.5 1.5"}, 0, 0.2 + 0.1, "1.5", 1.5},
      {"four of five rows parse",
       {"1.5", "OL", "1.6", "1.7", "1.5"},
       0,
       0.2 / 1.575 * 0.4 + 0.2 + 0.1,
       "1.5",
       1.5},
      {"three of five rows parse", {"1.5", "OL", "UR", "1.7", "1.5"}, std::nullopt, 0, "", 0},
      {"OL in the last frame", {"1.5", "1.6", "1.7", "1.5", "OL"}, std::nullopt, 0, "", 0},
      {"last frame lacks the column", {"a 1.5", "a 1.6", "a 1.7", "a 1.5", "a"}, std::nullopt, 0, "", 0},
      {"negative weights use the absolute mean",
       {"-10.0", "-12.0", "-11.0", "-10.0"},
       0,
       2.0 / 10.75 * 0.4 + 0.2 + 0.1,
       "-10.0",
       -10.0},
      {"small mean divides by one", {"0.1", "0.3", "0.2"}, 0, 0.2 * 0.4 + 0.2 + 0.1, "0.2", 0.2},
      {"two values: change is 0.1", {"1", "3"}, 0, std::min(2.0 / 2.0, 1.0) * 0.4 + 0.1, "3", 3.0},
      {"fixed step counter", {"5", "6", "7"}, 0, std::min(2.0 / 6.0, 1.0) * 0.4, "7", 7.0},
      {"decimal comma",
       {"12,5 kg", "12,6 kg", "12,5 kg"},
       0,
       0.1 / (37.6 / 3) * 0.4 + 0.3 + 0.2 + 0.1,
       "12,5",
       12.5},
      {"no numeric column", {"a", "b", "c"}, std::nullopt, 0, "", 0},
      {"no rows", {}, std::nullopt, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = discovery::extract_weight(aligned_table(c.payloads));
    // A fatal check: on a mismatch the whole test returns here rather than dereferencing an empty
    // result.
    ASSERT_EQ(got.has_value(), c.column.has_value());
    if (!got) continue;
    EXPECT_EQ(got->column, *c.column);
    // The confidence is a sum of floating terms, so it is compared within 1e-12 rather than
    // exactly.
    EXPECT_NEAR(got->confidence, c.confidence, 1e-12);
    EXPECT_EQ(got->raw, c.raw);
    EXPECT_DOUBLE_EQ(got->value, c.value);
  }
}

TEST(DiscoveryExtractor, NonFiniteTokensAreNoWeights) {
  // "nan" and "inf" are numbers to the text conversion, but a NaN or infinite
  // weight would make the draft's confidence NaN; they count as not parsing.
  const Bytes huge(400, '9');
  // In the first case the NaN row is skipped like OL. The other four values, 1.0, 1.2, 1.3 and
  // 1.1, have a spread of 0.3 and a mean of 1.15.
  const ExtractCase cases[] = {
      {"nan among weights", {"1.0", "nan", "1.2", "1.3", "1.1"}, 0, 0.3 / 1.15 * 0.4 + 0.2 + 0.1, "1.1", 1.1},
      {"inf in the last frame", {"1.0", "1.2", "1.3", "1.1", "inf"}, std::nullopt, 0, "", 0},
      {"overflowing digits in the last frame", {"1.0", "1.2", "1.3", "1.1", huge}, std::nullopt, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = discovery::extract_weight(aligned_table(c.payloads));
    ASSERT_EQ(got.has_value(), c.column.has_value());
    if (!got) continue;
    // This is checked apart from the value, so a NaN or infinite confidence is reported on its own
    // terms.
    EXPECT_TRUE(std::isfinite(got->confidence));
    EXPECT_NEAR(got->confidence, c.confidence, 1e-12);
    EXPECT_DOUBLE_EQ(got->value, c.value);
  }
}

// parse_weight_value accepts a decimal comma, a sign, leading zeros, a point at either end of the
// digits, and exponents. It yields infinity on overflow and zero on underflow. It rejects blanks
// at either end, more than one comma, hex, a bare sign or point, and any text other than the
// infinity and NaN spellings.
TEST(DiscoveryExtractor, ParsesWeightValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"12,5", 12.5},
      {"+0001.50", 1.5},
      {"5.", 5.0},
      {".5", 0.5},
      {"-3", -3.0},
      {"1,2,3", std::nullopt},
      {"", std::nullopt},
      {"OL", std::nullopt},
      {"UNDER", std::nullopt},
      {"----", std::nullopt},
      {"---", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"1e", std::nullopt},
      {"INF", inf},
      {"-Infinity", -inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"0.001e400", inf},
      {"abc", std::nullopt},
      {"1-2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [token, value] : cases) {
    SCOPED_TRACE(token);
    EXPECT_EQ(discovery::parse_weight_value(token), value);
  }
  // NaN is checked on its own because a NaN inside an optional never compares equal, so the table
  // above cannot hold it.
  const auto nan = discovery::parse_weight_value("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// unit_distance counts a unit k places after the column as k and k places before it as 2k: column
// 3 with unit 2 gives 2, and column 3 with unit 0 gives 6. unit_proximity_score maps distances 0
// and 1 to 0.30 and falls to 0.03 at 5 and 6.
TEST(DiscoveryExtractor, UnitDistanceAndProximity) {
  struct Case {
    std::size_t column, unit, distance;
    double score;
  };
  const Case cases[] = {
      {3, 2, 2, 0.21}, {3, 5, 2, 0.21}, {3, 0, 6, 0.03}, {0, 1, 1, 0.30},
      {0, 3, 3, 0.15}, {0, 4, 4, 0.09}, {0, 5, 5, 0.03}, {2, 2, 0, 0.30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.column << " to " << c.unit);
    EXPECT_EQ(discovery::unit_distance(c.column, c.unit), c.distance);
    EXPECT_DOUBLE_EQ(discovery::unit_proximity_score(c.distance), c.score);
  }
}

}  // namespace
