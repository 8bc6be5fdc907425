// The driver synthesizer: id, decoder pattern, document and confidence of the draft.
#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/test_frames.hpp"
#include "discovery/synthesizer.hpp"

namespace {

using discovery::AlignedFrames;
using discovery::Bytes;
using discovery::DiscoveredWeightType;
using discovery::FramingStrategy;
using discovery::TerminatorKind;
using discovery::Unit;
using discovery::UnitDetection;
using discovery::WeightExtraction;
using discovery::WeightTypeDetection;
using test_support::aligned_table;

const auto kCrLf = FramingStrategy::terminated(TerminatorKind::CrLf);
// kN is kW without its capture group; the patterns use it for number columns that vary.
const std::string kW = R"(([-+]?+\s*+\d++(?:[.,]\d++)?+))";
const std::string kU = "((?i:kg|kgs|lb|lbs|g|mg|oz|st|t))";
const std::string kN = R"([-+]?+\s*+\d++(?:[.,]\d++)?+)";
constexpr const char* kStamp = "2026_08_14T09_05_07";

TEST(DiscoverySynthesizer, BuildsTheDraftDocument) {
  const auto aligned = aligned_table(std::vector<Bytes>(5, "ST,GS,+0001.50,kg\r\n"));
  // The weight is in column 2 with score 0.6, the unit in column 3 with score 1.0, and a gross
  // label in column 1 with score 1.0.
  const auto draft = discovery::synthesize_driver(
      kCrLf, aligned, WeightExtraction{"+0001.50", 1.5, 2, 0.6}, UnitDetection{3, 1.0, Unit::kg},
      WeightTypeDetection{1, 1.0, DiscoveredWeightType::Gross}, "COM3", kStamp);
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->id, "auto.synth.COM3.2026_08_14T09_05_07");
  // 0.5 × 0.6 + 0.3 × 1.0 + 0.2 × 1.0 = 0.8.
  EXPECT_DOUBLE_EQ(draft->confidence, 0.5 * 0.6 + 0.3 + 0.2);
  // The confidence is stored as a floating number, not an integer.
  ASSERT_TRUE(draft->definition["confidence"].is_number_float());
  EXPECT_EQ(draft->definition["confidence"].get<double>(), draft->confidence);

  auto doc = draft->definition;
  // The confidence is removed before the dump, so the text comparison does not depend on how a
  // double is printed.
  doc.erase("confidence");
  const std::string expected = R"json({
  "brand": "AUTO",
  "candidate_configs": [
    {
      "baud_rate": 9600,
      "data_bits": 8,
      "parity": "None",
      "stop_bits": "1"
    }
  ],
  "checksum": {
    "type": "none"
  },
  "decoder": {
    "fields": [
      {
        "group": 1,
        "name": "weight"
      },
      {
        "group": 2,
        "name": "unit"
      }
    ],
    "pattern": "^\\s*+ST\\s*+,GS\\s*+,([-+]?+\\s*+\\d++(?:[.,]\\d++)?+)\\s*+,((?i:kg|kgs|lb|lbs|g|mg|oz|st|t))\\s*+$",
    "type": "regex"
  },
  "display_name": "Auto-discovered (COM3 / 2026_08_14T09_05_07)",
  "enabled": false,
  "error_handling": {
    "invalid_markers": [],
    "motion_markers": [],
    "overload_markers": [
      "OL",
      "^^^^^^^^"
    ]
  },
  "framer": {
    "max_frame_bytes": 128,
    "terminator": "\r\n",
    "type": "line"
  },
  "id": "auto.synth.COM3.2026_08_14T09_05_07",
  "model": "synth-line",
  "notes": "Auto-synthesized auto.synth.COM3.2026_08_14T09_05_07. port=COM3 ts=2026_08_14T09_05_07 weight_type=Gross unit=kg sample_count=5. Review and promote to VERIFIED only after soak + field-test.",
  "spec_status": "DRAFT",
  "timeouts": {
    "discovery_timeout_ms": 3000,
    "expected_frame_period_ms": 200,
    "read_timeout_ms": 500,
    "silence_timeout_secs": 30
  }
})json";
  // nlohmann::json objects keep their keys sorted, so the dump order is fixed and alphabetical at
  // every level.
  EXPECT_EQ(doc.dump(2), expected);
}

// varying lists the columns whose values change across frames: number columns by index, and text
// columns with their observed values.
struct PatternCase {
  std::string name;
  Bytes payload;
  std::size_t weight_column;
  std::optional<std::size_t> unit_column;
  discovery::detail::VaryingColumns varying;
  std::string pattern;
};

TEST(DiscoverySynthesizer, BuildsThePattern) {
  // The rules these cases show are as follows. Separators between tokens are written as escaped
  // literals with optional blanks around them. The weight and the unit become groups one and two.
  // Without a unit column the unit is written as plain text. Varying numbers become kN and varying
  // texts an alternation of their escaped values. Valid UTF-8 is left as it is, while other high
  // bytes are written as \x escapes.
  const PatternCase cases[] = {
      {"CAS line keeps its commas",
       "ST,GS,+0001.50,kg",
       2,
       3,
       {},
       R"(^\s*+ST\s*+,GS\s*+,)" + kW + R"(\s*+,)" + kU + R"(\s*+$)"},
      {"parentheses around the unit",
       "12.50 (kg)",
       0,
       1,
       {},
       R"(^\s*+)" + kW + R"(\s*+\()" + kU + R"(\s*+\)\s*+$)"},
      {"no unit column writes tokens literally",
       "ST,GS,+0001.50,kg",
       2,
       std::nullopt,
       {},
       R"(^\s*+ST\s*+,GS\s*+,)" + kW + R"(\s*+,kg\s*+$)"},
      {"colon before a signed weight",
       "WT:+0012.50kg",
       1,
       2,
       {},
       R"(^\s*+WT\s*+:)" + kW + R"(\s*+)" + kU + R"(\s*+$)"},
      {"semicolons and a decimal comma",
       "S;0012,55;kg",
       1,
       2,
       {},
       R"(^\s*+S\s*+;)" + kW + R"(\s*+;)" + kU + R"(\s*+$)"},
      {"a sign apart from its digits is the weight's",
       "-  1.640 kg    N",
       0,
       1,
       {},
       R"(^\s*+)" + kW + R"(\s*+)" + kU + R"(\s*+N\s*+$)"},
      {"a control byte before the end byte",
       "  12.34 kg\x03",
       0,
       1,
       {},
       R"(^\s*+)" + kW + R"(\s*+)" + kU + R"(\s*+\x03\s*+$)"},
      {"a number that varies is no literal",
       "S 1 12.34 kg",
       2,
       3,
       {{1}, {}},
       R"(^\s*+S\s*+)" + kN + R"(\s*+)" + kW + R"(\s*+)" + kU + R"(\s*+$)"},
      {"a text that varies is a choice of its values",
       "US,G.S,+0012.50,kg",
       2,
       3,
       {{}, {{0, {"ST", "US"}}, {1, {"G.S", "N+T"}}}},
       R"(^\s*+(?:ST|US)\s*+,(?:G\.S|N\+T)\s*+,)" + kW + R"(\s*+,)" + kU + R"(\s*+$)"},
      {"special characters are escaped",
       "N.W. 12.5 a+b",
       1,
       std::nullopt,
       {},
       R"(^\s*+N\.W\.\s*+)" + kW + R"(\s*+a\s*+\+\s*+b\s*+$)"},
      {"non-ASCII stays unescaped",
       "\xC3\xA9 12",
       1,
       std::nullopt,
       {},
       "^\\s*+\xC3\xA9\\s*+" + kW + "\\s*+$"},
      {"a leading parenthesis is written",
       "(1.5)",
       0,
       std::nullopt,
       {},
       R"(^\s*+\()" + kW + R"(\s*+\)\s*+$)"},
      {"a byte that is not UTF-8 is written as \\xFF",
       "x\xFF(9",
       1,
       std::nullopt,
       {},
       R"(^\s*+x\xFF\s*+\()" + kW + R"(\s*+$)"},
      {"every separator of a gap is kept",
       "a [(b)] 5",
       2,
       std::nullopt,
       {},
       R"(^\s*+a\s*+\[\(b\s*+\)\]\s*+)" + kW + R"(\s*+$)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pattern =
        discovery::detail::build_pattern(c.payload, c.weight_column, c.unit_column, c.varying);
    EXPECT_EQ(pattern, c.pattern);
    // The pattern reads the payload it was built from, as the system applies patterns.
    EXPECT_TRUE(boost::regex_search(c.payload, boost::regex(pattern, boost::regex::perl)));
  }
}

// Ten number columns that vary, then the weight and its unit. With blanks that may be
// empty between them, a backtracking engine that may cut a digit run anywhere tries every
// way of sharing one long run among the groups before it gives up on a line.
TEST(DiscoverySynthesizer, NumberGroupsNeverShareADigitRun) {
  // Columns 0 to 9 vary as numbers, so the pattern holds ten kN parts before the weight in column
  // 10 and the unit in column 11.
  const discovery::detail::VaryingColumns varying{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}};
  // Every number part is possessive, so a digit run taken by one part cannot be handed back to the
  // next. That is why "12345678910" is read as one number and the line falls short of columns.
  const boost::regex re(discovery::detail::build_pattern("1 2 3 4 5 6 7 8 9 10 12.5 kg", 10, 11, varying),
                        boost::regex::perl);
  // The second line shows that extra blanks, signs set apart from their digits, a decimal comma
  // and an upper-case unit are all accepted.
  const std::pair<std::string, bool> lines[] = {
      {"1 2 3 4 5 6 7 8 9 10 12.5 kg", true},
      {"  -1 +2  - 3 4,5 6 7 8 9 10 11 -  0012.50   KG  ", true},
      // One digit run is one number: never shared out among the columns.
      {"12345678910 12.5 kg", false},
      {"1 2 3 4 5 6 7 8 9 1012.5 kg", false},
      {std::string(90, '7') + " kg", false},
      {std::string(90, '7') + "x", false},
  };
  for (const auto& [line, matches] : lines) {
    SCOPED_TRACE(line);
    // No try: the engine must judge the line, not give up on its cost.
    EXPECT_EQ(boost::regex_search(line, re), matches);
  }
}

// Numbers with a decimal comma and ", " between them, every one varying, the weight first.
// The blank after a separator may be missing, so "2,4, 3,7" could also be read as the four
// numbers 2, 4, 3 and 7: an engine allowed to do so reads a line a column short as whole,
// and tries every way of cutting its numbers before it gives up on a line that does not match.
TEST(DiscoverySynthesizer, DecimalCommaNumbersAreNeverCutIntoColumns) {
  using test_support::decimal_comma_row;
  // Three widths of row, each built with the weight in column 0.
  for (const int columns : {22, 32, 63}) {
    SCOPED_TRACE(columns);
    discovery::detail::VaryingColumns varying;
    // Every column except the weight in column 0 varies as a number.
    for (int k = 1; k < columns; ++k) varying.numbers.push_back(static_cast<std::size_t>(k));
    // The pattern is built from the row whose digits are 1, with no unit column.
    const boost::regex re(
        discovery::detail::build_pattern(decimal_comma_row(columns, 1), 0, std::nullopt, varying),
        boost::regex::perl);
    // The row with digit 7 must match as well, so the number parts are not tied to the digits they
    // were built from.
    const std::pair<std::string, bool> lines[] = {
        {decimal_comma_row(columns, 1), true},                 // the row itself
        {decimal_comma_row(columns, 7), true},                 // other digits
        {decimal_comma_row(columns - 1, 1), false},            // a column short
        {decimal_comma_row(columns + 1, 1), false},            // a column more
        {decimal_comma_row(columns, 1) + "x", false},          // a letter after the last digit
        {decimal_comma_row(columns - 1, 1) + ", 5,x", false},  // a letter for the last digit
    };
    for (const auto& [line, matches] : lines) {
      SCOPED_TRACE(line);
      boost::smatch m;
      // No try: the engine must judge the line, not give up on its cost.
      const bool matched = boost::regex_search(line, m, re);
      EXPECT_EQ(matched, matches);
      if (matched) {
        // The weight group must hold exactly the row's first three bytes, so the first number is
        // read whole and not cut at its comma.
        EXPECT_EQ(m[1].str(), line.substr(0, 3));
      }
    }
  }
}

// A unit group is written only when the unit column lies after the weight and exists in the frame.
// Otherwise the fields list holds the weight alone, and any unit text stays literal.
TEST(DiscoverySynthesizer, DecoderFieldsFollowThePattern) {
  struct Case {
    std::string name;
    Bytes frame;
    std::size_t weight_column;
    std::optional<std::size_t> unit_column;
    nlohmann::json fields;
    std::string pattern;
  };
  const Case cases[] = {
      {"unit after weight", "12.5 kg\r\n", 0, 1,
       nlohmann::json::parse(R"([{"group":1,"name":"weight"},{"group":2,"name":"unit"}])"),
       R"(^\s*+)" + kW + R"(\s*+)" + kU + R"(\s*+$)"},
      {"a unit before the weight is no unit", "kg 12.5\r\n", 1, 0,
       nlohmann::json::parse(R"([{"group":1,"name":"weight"}])"), R"(^\s*+kg\s*+)" + kW + R"(\s*+$)"},
      {"unit column beyond the last frame", "12.5\r\n", 0, 1,
       nlohmann::json::parse(R"([{"group":1,"name":"weight"}])"), R"(^\s*+)" + kW + R"(\s*+$)"},
      {"no unit column", "12.5 kg\r\n", 0, std::nullopt,
       nlohmann::json::parse(R"([{"group":1,"name":"weight"}])"), R"(^\s*+)" + kW + R"(\s*+kg\s*+$)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a one-frame table, so that frame is the one the pattern is built from.
    const auto draft = discovery::synthesize_driver(
        kCrLf, aligned_table({c.frame}), WeightExtraction{"12.5", 12.5, c.weight_column, 1.0},
        UnitDetection{c.unit_column, 1.0, Unit::kg}, WeightTypeDetection{}, "COM3", kStamp);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->definition["decoder"]["fields"], c.fields);
    EXPECT_EQ(draft->definition["decoder"]["pattern"], c.pattern);
  }
}

// sanitize_id_part keeps ASCII letters and digits. It writes "_" for every other ASCII byte, for
// each valid UTF-8 character and for each maximal invalid subpart. So "\xC0\x80" gives two and a
// cut-off three-byte sequence gives one; an empty input stays empty.
TEST(DiscoverySynthesizer, IdsAndNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"COM3", "COM3"},
      {"/dev/ttyUSB0", "_dev_ttyUSB0"},
      {"a b", "a_b"},
      {"P\xC3\xA9", "P_"},
      {"\xE2\x82\xAC"
       "1",
       "_1"},
      {"\xF0\x9F\x98\x80", "_"},
      // Invalid sequences: one "_" for each maximal invalid subpart, as a decoder replaces them.
      {"A\xC0\x80Z", "A__Z"},
      {"\xE2\x82Z", "_Z"},
      {"\xF0\x9F\x98", "_"},
      {"x.y_z", "x_y_z"},
      {"", ""},
  };
  for (const auto& [text, id] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(discovery::sanitize_id_part(text), id);
  }

  // The space, the slash and the two-byte character each become one "_", giving "COM_3__".
  const std::string port = "COM 3/\xC3\xA9";
  const auto draft =
      discovery::synthesize_driver(kCrLf, aligned_table({"1.5\r\n"}), WeightExtraction{"1.5", 1.5, 0, 1.0},
                                   UnitDetection{}, WeightTypeDetection{}, port, kStamp);
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->id, "auto.synth.COM_3__.2026_08_14T09_05_07");
  // The display name and the notes keep the port exactly as given, not sanitized.
  EXPECT_EQ(draft->definition["display_name"], "Auto-discovered (" + port + " / " + kStamp + ")");
  const std::string notes = draft->definition["notes"];
  EXPECT_NE(notes.find("port=" + port + " ts="), std::string::npos);
  // With no unit or type detection, the notes report both as unknown and count the single frame.
  EXPECT_NE(notes.find("weight_type=Unknown (no label observed) unit=unknown sample_count=1."),
            std::string::npos);
}

// Confidence is 0.5 × weight + 0.3 × unit + 0.2 × type: the weak draft gives 0.2 + 0.06 + 0 =
// 0.26, and STX..CR gives 0.2 × 0.5 = 0.1. Line framers record their terminator text, start-end
// framers record the stx and end byte values, and the model name follows the framer kind.
TEST(DiscoverySynthesizer, ConfidenceAndFramer) {
  struct Case {
    std::string name;
    FramingStrategy strategy;
    double weight, unit, type, confidence;
    nlohmann::json framer;
    std::string model;
  };
  const Case cases[] = {
      {"written draft",
       kCrLf,
       0.6,
       1.0,
       0.0,
       0.6,
       {{"max_frame_bytes", 128}, {"terminator", "\r\n"}, {"type", "line"}},
       "synth-line"},
      {"weak draft",
       FramingStrategy::terminated(TerminatorKind::Cr),
       0.4,
       0.2,
       0.0,
       0.26,
       {{"max_frame_bytes", 128}, {"terminator", "\r"}, {"type", "line"}},
       "synth-line"},
      {"LF",
       FramingStrategy::terminated(TerminatorKind::Lf),
       1.0,
       0.0,
       0.0,
       0.5,
       {{"max_frame_bytes", 128}, {"terminator", "\n"}, {"type", "line"}},
       "synth-line"},
      {"STX..ETX",
       FramingStrategy::start_end(0x02, 0x03),
       1.0,
       1.0,
       1.0,
       1.0,
       {{"end", 3}, {"max_frame_bytes", 128}, {"stx", 2}, {"type", "stx_cr"}},
       "synth-stx"},
      {"STX..CR",
       FramingStrategy::start_end(0x02, 0x0D),
       0.0,
       0.0,
       0.5,
       0.1,
       {{"end", 13}, {"max_frame_bytes", 128}, {"stx", 2}, {"type", "stx_cr"}},
       "synth-stx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto draft = discovery::synthesize_driver(
        c.strategy, aligned_table({"1.5 kg\r\n"}), WeightExtraction{"1.5", 1.5, 0, c.weight},
        UnitDetection{1, c.unit, Unit::kg},
        WeightTypeDetection{std::nullopt, c.type, DiscoveredWeightType::Unknown}, "COM3", kStamp);
    ASSERT_TRUE(draft);
    EXPECT_NEAR(draft->confidence, c.confidence, 1e-12);
    EXPECT_EQ(draft->definition["framer"], c.framer);
    EXPECT_EQ(draft->definition["model"], c.model);
  }
}

// No draft is made from an empty table, or when the last frame has no cell in the weight column.
TEST(DiscoverySynthesizer, NothingWithoutAWeightToken) {
  // The weight is in column 1, which the last frame "a\r\n" does not have.
  const WeightExtraction weight{"1.5", 1.5, 1, 1.0};
  EXPECT_FALSE(discovery::synthesize_driver(kCrLf, AlignedFrames{}, weight, UnitDetection{},
                                            WeightTypeDetection{}, "COM3", kStamp));
  EXPECT_FALSE(discovery::synthesize_driver(kCrLf, aligned_table({"a 1.5\r\n", "a\r\n"}), weight,
                                            UnitDetection{}, WeightTypeDetection{}, "COM3", kStamp));
}

}  // namespace
