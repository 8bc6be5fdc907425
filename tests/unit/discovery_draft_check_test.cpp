// The draft check: a draft's framer and pattern over a capture, read as the pipeline reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/test_frames.hpp"
#include "discovery/draft_check.hpp"
#include "discovery/pipeline.hpp"

namespace {

using discovery::DraftCheck;
using discovery::Unit;
using test_support::decimal_comma_row;

// Concatenates `count` copies of the frame.
std::string repeat(const std::string& frame, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += frame;
  return out;
}

// Builds a minimal draft: the given framer and a regex decoder whose group 1 is the weight and,
// when `unit_field` is set, group 2 the unit. `weight_column` and `unit` are the values the check
// compares each reading against.
discovery::SynthesizedDriver draft(nlohmann::json framer, const std::string& pattern, bool unit_field,
                                   std::size_t weight_column, Unit unit) {
  nlohmann::json fields = nlohmann::json::array({{{"group", 1}, {"name", "weight"}}});
  if (unit_field) fields.push_back({{"group", 2}, {"name", "unit"}});
  nlohmann::json doc = {{"framer", std::move(framer)},
                        {"decoder", {{"fields", fields}, {"pattern", pattern}, {"type", "regex"}}}};
  return discovery::SynthesizedDriver{"auto.synth.COM3.1", std::move(doc), 0.8, weight_column, unit};
}

// `frames` counts what the framer yields; a line framer drops the first line, while the STX framer
// keeps every block. A frame the pattern matches with the expected unit is `matched`, a match with
// the wrong sign or unit is `misread`, and a frame that does not match is neither. Four of five
// matched with no misreads still reads the capture.
TEST(DiscoveryDraftCheck, CountsFramesReadRightAndMisread) {
  const nlohmann::json line = {{"max_frame_bytes", 128}, {"terminator", "\r\n"}, {"type", "line"}};
  const nlohmann::json stx = {{"end", 3}, {"max_frame_bytes", 128}, {"stx", 2}, {"type", "stx_cr"}};
  // A weight allows a sign separated from its digits by whitespace and one decimal part with a
  // point or a comma.
  const std::string w = R"(([-+]?\s*\d+(?:[.,]\d+)?))";
  // The unit group is case-insensitive, so "KG" reads as kg.
  const std::string u = "((?i:kg|kgs|lb|lbs|g|mg|oz|st|t))";
  struct Case {
    std::string name;
    discovery::SynthesizedDriver draft;
    std::string capture;
    std::size_t frames, matched, misread;
    bool reads;
  };
  // Ten lines alternating a negative and a positive frame. After the first line is dropped, the
  // nine frames hold four negatives, which the pattern with a literal minus reads as positive
  // (four misread). The five positives do not match it at all.
  const std::string ohaus = repeat("-  1.640 kg    N\r\n   1.640 kg    N\r\n", 5);
  const Case cases[] = {
      {"every frame read; the first line is left out",
       draft(line, R"(^\s*GS\s*)" + w + R"(\s*)" + u + R"(\s*$)", true, 1, Unit::kg),
       repeat("GS 12.50 KG\r\n", 10), 9, 9, 0, true},
      {"a sign lost to a literal misreads the negative frames",
       draft(line, R"(^\s*\-\s*(-?\d+(?:[.,]\d+)?)\s*)" + u + R"(\s*N\s*$)", true, 0, Unit::kg), ohaus, 9, 0,
       4, false},
      {"the same frames read with the sign in the weight",
       draft(line, R"(^\s*)" + w + R"(\s*)" + u + R"(\s*N\s*$)", true, 0, Unit::kg), ohaus, 9, 9, 0, true},
      {"another unit than found is a misreading",
       draft(line, R"(^\s*GS\s*)" + w + R"(\s*)" + u + R"(\s*$)", true, 1, Unit::lb),
       repeat("GS 12.50 kg\r\n", 5), 4, 0, 4, false},
      {"a case-sensitive unit matches nothing",
       draft(line, R"(^\s*GS\s*)" + w + R"(\s*(kg|lb)\s*$)", true, 1, Unit::kg), repeat("GS 12.55 KG\r\n", 5),
       4, 0, 0, false},
      {"four of five is enough", draft(line, R"(^\s*GS\s*)" + w + R"(\s*kg\s*$)", false, 1, Unit::kg),
       "x\r\n" + repeat("GS 1.5 kg\r\n", 4) + "GS 1.5 lb\r\n", 5, 4, 0, true},
      {"STX..ETX blocks, whole from the first",
       draft(stx, R"(^\s*)" + w + R"(\s*)" + u + R"(\s*$)", true, 0, Unit::kg),
       repeat("\x02  12.34 kg\x03\r", 5), 5, 5, 0, true},
      {"frames longer than the framer takes are not read",
       draft(line, R"(^\s*)" + w + R"(\s*$)", false, 0, Unit::unknown),
       repeat(std::string(130, ' ') + "1.5\r\n", 3), 2, 0, 0, false},
      {"a pattern the engine refuses reads nothing", draft(line, "(", false, 0, Unit::unknown),
       repeat("1.5\r\n", 5), 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With neither hook nor budget, the check runs over every frame.
    const auto got = discovery::check_draft(c.draft, c.capture);
    EXPECT_EQ(got.frames, c.frames);
    EXPECT_EQ(got.matched, c.matched);
    EXPECT_EQ(got.misread, c.misread);
    EXPECT_EQ(got.reads_capture(), c.reads);
  }
}

// The draft the pipeline builds from rows of `columns` decimal-comma numbers that vary.
discovery::SynthesizedDriver comma_draft(int columns) {
  std::string capture;
  for (int i = 0; i < 20; ++i) capture += decimal_comma_row(columns, i % 4) + "\r\n";
  auto draft = discovery::discover(capture, "COM3", "2026_08_14T09_05_07");
  EXPECT_TRUE(draft.has_value()) << columns;
  return draft.value_or(discovery::SynthesizedDriver{});
}

TEST(DiscoveryDraftCheck, FramesOfAnotherShapeAreNeitherReadNorMisread) {
  // Among the draft's own frames, every third is of another shape. A pattern that could cut
  // a decimal-comma number in two would read a frame one column short as if it were whole.
  struct Case {
    std::string name;
    std::function<std::string(int columns, int seed)> odd;
  };
  const Case cases[] = {
      {"one column fewer", [](int columns, int seed) { return decimal_comma_row(columns - 1, seed); }},
      {"one column more", [](int columns, int seed) { return decimal_comma_row(columns + 1, seed); }},
      {"a letter after the last digit",
       [](int columns, int seed) { return decimal_comma_row(columns, seed) + "x"; }},
  };
  // 24 columns are about all that the draft's 128-byte frames hold.
  for (const int columns : {8, 16, 24}) {
    const auto draft = comma_draft(columns);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", " + std::to_string(columns) + " columns");
      // The leading "x" line is the one the line framer drops, so all twelve rows below are
      // counted as frames.
      std::string capture = "x\r\n";
      for (int i = 0; i < 12; ++i) {
        // Rows 2, 5, 8 and 11 have the odd shape, so 8 of the 12 frames match and the other 4 are
        // neither matched nor misread.
        capture += (i % 3 == 2 ? c.odd(columns, i % 4) : decimal_comma_row(columns, i % 4)) + "\r\n";
      }
      const auto got = discovery::check_draft(draft, capture);
      EXPECT_EQ(got.frames, 12u);
      EXPECT_EQ(got.checked, 12u);
      EXPECT_EQ(got.matched, 8u);
      EXPECT_EQ(got.misread, 0u);
      EXPECT_EQ(got.cut, DraftCheck::Cut::None);
    }
  }
}

// The hook is consulted before each frame, and a false answer stops the check; `kNoCheckBudget`
// lifts the time limit.
TEST(DiscoveryDraftCheck, TheCallerMayStopTheCheckBetweenFrames) {
  const nlohmann::json line = {{"max_frame_bytes", 128}, {"terminator", "\r\n"}, {"type", "line"}};
  const auto gs = draft(line, R"(^\s*GS\s*([-+]?\s*\d+(?:[.,]\d+)?)\s*kg\s*$)", false, 1, Unit::kg);
  // Ten lines minus the dropped first give nine frames.
  const std::string capture = repeat("GS 12.50 kg\r\n", 10);  // nine frames checked
  constexpr auto kForever = discovery::kNoCheckBudget;
  struct Case {
    std::string name;
    std::size_t go_on;  // calls answered true before the first false
    std::chrono::nanoseconds budget;
    std::size_t calls, checked;
    DraftCheck::Cut cut;
  };
  const Case cases[] = {
      {"called before every frame", 100, kForever, 9, 9, DraftCheck::Cut::None},
      {"a stop before the first frame", 0, kForever, 1, 0, DraftCheck::Cut::Stopped},
      {"a stop after four frames", 4, kForever, 5, 4, DraftCheck::Cut::Stopped},
      {"a stop before the last frame", 8, kForever, 9, 8, DraftCheck::Cut::Stopped},
      {"no time at all", 100, std::chrono::nanoseconds::zero(), 1, 0, DraftCheck::Cut::OutOfTime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = 0;
    const auto got = discovery::check_draft(
        gs, capture, [&] { return calls++ < c.go_on; }, c.budget);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(got.frames, 9u);
    EXPECT_EQ(got.checked, c.checked);
    // Every frame fits the pattern, so each frame checked is also matched.
    EXPECT_EQ(got.matched, c.checked);
    EXPECT_EQ(got.cut, c.cut);
    // Frames read right before the cut prove nothing of the rest.
    EXPECT_EQ(got.reads_capture(), c.cut == DraftCheck::Cut::None);
  }
  // Without a caller's hook the check runs to its end.
  const auto whole = discovery::check_draft(gs, capture);
  EXPECT_EQ(whole.checked, 9u);
  EXPECT_TRUE(whole.reads_capture());
}

}  // namespace
