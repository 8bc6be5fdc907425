// The unit and weight-type detectors: nearest column, counting and confidences.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/test_frames.hpp"
#include "discovery/unit_detector.hpp"
#include "discovery/weight_type_detector.hpp"

namespace {

using discovery::Bytes;
using discovery::DiscoveredWeightType;
using discovery::Unit;
using test_support::aligned_table;

// `weight_column` is given to the detector. `column` is the unit column it reports, or nullopt
// when no single column supplied the unit.
struct UnitCase {
  std::string name;
  std::vector<Bytes> payloads;
  std::size_t weight_column;
  Unit unit;
  double confidence;
  std::optional<std::size_t> column;
};

// In these cases a unit column is taken only after the weight column. "ST" or "g" before it is
// passed over, even when it is the nearer one. Within the chosen column, confidence is the share
// of rows holding the winning unit: 3 kg and 2 lb give 0.6. Letter case is folded before counting.
// With no unit column, unit tokens are counted over every cell: one "kg" among 9 tokens gives 1/9.
TEST(DiscoveryUnitDetector, DetectsTheUnit) {
  const UnitCase cases[] = {
      {"kg in every row", {"1 kg", "2 kg", "3 kg", "4 kg", "5 kg"}, 0, Unit::kg, 1.0, 1},
      {"letter case counts together", {"1 KG", "2 Kg", "3 kg"}, 0, Unit::kg, 1.0, 1},
      {"kgs is kg", {"1 kgs", "2 kgs"}, 0, Unit::kg, 1.0, 1},
      {"lbs is lb", {"1 lbs", "2 LBS"}, 0, Unit::lb, 1.0, 1},
      {"three kg and two lb", {"1 kg", "2 lb", "3 kg", "4 lb", "5 kg"}, 0, Unit::kg, 0.6, 1},
      {"a unit column before the weight is no unit: the one after it is taken",
       {"g 1 x lb", "g 2 y lb", "g 3 z lb"},
       1,
       Unit::lb,
       1.0,
       3},
      {"status letters before the weight are no unit",
       {"ST GS 12.34", "ST GS 12.34"},
       2,
       Unit::unknown,
       0.0,
       std::nullopt},
      {"a letter before the weight only", {"T 1.234", "T 1.234"}, 1, Unit::unknown, 0.0, std::nullopt},
      {"after (distance 1) beats before (distance 2)", {"g 1 lb", "g 2 lb"}, 1, Unit::lb, 1.0, 2},
      {"unit column with non-unit tokens only counts units",
       {"1 kg", "2 x", "3 kg", "4 y"},
       0,
       Unit::kg,
       0.5,
       1},
      {"no unit column: tokens anywhere", {"1 a kg", "2 b c", "3 d e"}, 0, Unit::kg, 1.0 / 9.0, std::nullopt},
      {"no unit token at all", {"1 a", "2 b"}, 0, Unit::unknown, 0.0, std::nullopt},
      {"st and t are units", {"1 t", "2 t"}, 0, Unit::t, 1.0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = discovery::detect_unit(aligned_table(c.payloads), c.weight_column);
    EXPECT_EQ(got.unit, c.unit);
    EXPECT_DOUBLE_EQ(got.confidence, c.confidence);
    EXPECT_EQ(got.column, c.column);
  }
}

// `unit_from_token` accepts only lower-case forms, mapping plurals to their base unit; "KG" and
// the empty string map to unknown, whose name is "unknown".
TEST(DiscoveryUnitDetector, UnitNamesAndTokens) {
  const std::tuple<std::string, Unit, std::string> cases[] = {
      {"kg", Unit::kg, "kg"},
      {"kgs", Unit::kg, "kg"},
      {"lb", Unit::lb, "lb"},
      {"lbs", Unit::lb, "lb"},
      {"g", Unit::g, "g"},
      {"mg", Unit::mg, "mg"},
      {"oz", Unit::oz, "oz"},
      {"st", Unit::st, "st"},
      {"t", Unit::t, "t"},
      {"KG", Unit::unknown, "unknown"},
      {"", Unit::unknown, "unknown"},
  };
  for (const auto& [token, unit, name] : cases) {
    SCOPED_TRACE(token);
    EXPECT_EQ(discovery::unit_from_token(token), unit);
    EXPECT_EQ(discovery::unit_name(unit), name);
  }
  // Pins the integer value of unknown, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(Unit::unknown), 7);
}

struct TypeCase {
  std::string name;
  std::vector<Bytes> payloads;
  std::size_t weight_column;
  DiscoveredWeightType type;
  double confidence;
  std::optional<std::size_t> column;
};

// The label column nearest the weight column is chosen, and confidence is the share of its rows
// carrying the winning type. "GS" four times of five gives 0.8, and "Tara Tara" out of three rows
// gives 2/3, because "TARA" does not count. When gaps are equal the earlier column wins. In "NT x
// 1 GS" the weight is at column 2, so "GS" (distance 1) beats "NT" (distance 2).
TEST(DiscoveryWeightTypeDetector, DetectsTheWeightType) {
  using T = DiscoveredWeightType;
  const TypeCase cases[] = {
      {"GS four times, NT once", {"GS 1", "GS 2", "NT 3", "GS 4", "GS 5"}, 1, T::Gross, 0.8, 0},
      {"Bruto everywhere", {"Bruto 1", "Bruto 2", "Bruto 3"}, 1, T::Gross, 1.0, 0},
      {"lower-case gs is no label", {"gs 1", "gs 2", "gs 3"}, 1, T::Unknown, 0.0, std::nullopt},
      {"no label column", {"1 kg", "2 kg"}, 0, T::Unknown, 0.0, std::nullopt},
      {"Tara is tare", {"Tara 1", "TARA 2", "Tara 3"}, 1, T::Tare, 2.0 / 3.0, 0},
      {"NETO is net", {"1 NETO", "2 NETO"}, 0, T::Net, 1.0, 1},
      {"TW is tare", {"TW 1", "TW 2"}, 1, T::Tare, 1.0, 0},
      {"Lordo is gross", {"Lordo 1", "Lordo 2"}, 1, T::Gross, 1.0, 0},
      {"plain distance: equal gaps keep the earlier", {"NT 1 GS", "NT 2 GS"}, 1, T::Net, 1.0, 0},
      {"plain distance: nearer after wins", {"NT x 1 GS", "NT y 2 GS"}, 2, T::Gross, 1.0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = discovery::detect_weight_type(aligned_table(c.payloads), c.weight_column);
    EXPECT_EQ(got.weight_type, c.type);
    EXPECT_DOUBLE_EQ(got.confidence, c.confidence);
    EXPECT_EQ(got.column, c.column);
  }
  // Unknown gets a descriptive name rather than a bare word.
  EXPECT_EQ(discovery::weight_type_name(T::Unknown), "Unknown (no label observed)");
  EXPECT_EQ(discovery::weight_type_name(T::Gross), "Gross");
}

}  // namespace
