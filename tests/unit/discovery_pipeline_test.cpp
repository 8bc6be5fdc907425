// The discovery pipeline end to end: realistic captures to draft drivers, and the capture time stamp.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/test_frames.hpp"
#include "discovery/pipeline.hpp"

namespace {

using discovery::Bytes;
using test_support::noise_bytes;

// The weight group: an optional sign, blanks, digits and an optional point or comma fraction.
// Every part is possessive, so nothing is given back when a match fails.
const std::string kW = R"(([-+]?+\s*+\d++(?:[.,]\d++)?+))";
// The unit group: a case-insensitive choice of unit names.
const std::string kU = "((?i:kg|kgs|lb|lbs|g|mg|oz|st|t))";
// A fixed stamp, so the id, display name and notes are the same on every run.
constexpr const char* kStamp = "2026_08_14T09_05_07";

// Writes head + weight + tail for each weight, repeating the whole list rounds times.
Bytes frames(const std::string& head, const std::vector<std::string>& weights, const std::string& tail,
             int rounds) {
  Bytes out;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& w : weights) out += head + w + tail;
  }
  return out;
}

const std::vector<std::string> kWeights = {"+0001.50", "+0001.55", "+0001.52", "+0001.60", "+0001.58"};
// Range part of the five weights above: spread 0.10 over their mean 1.55.
const double kRange = 0.10 / 1.55 * 0.4;

// When found is false, the remaining fields are not read.
struct DiscoverCase {
  std::string name;
  Bytes capture;
  bool found;
  nlohmann::json framer;
  std::string pattern;
  std::string model;
  double confidence;
};

TEST(DiscoveryPipeline, DiscoversDraftsFromCaptures) {
  // Twenty lines of 19 bytes, 380 bytes in all, so the 128-byte analysis step is reached more than
  // once.
  const Bytes cas = frames("ST,GS,", kWeights, ",kg\r\n", 4);
  // Draft confidence is 0.5 × weight score + 0.3 × unit score + 0.2 × type score. The STX case has
  // no type term and the LF case has neither unit nor type term. The LF range term comes from
  // weights 12.4 to 13.0: spread 0.6 over mean 63.5 / 5 = 12.7.
  const DiscoverCase cases[] = {
      {"CAS-like CR LF stream",
       cas,
       true,
       {{"max_frame_bytes", 128}, {"terminator", "\r\n"}, {"type", "line"}},
       R"(^\s*+ST\s*+,GS\s*+,)" + kW + R"(\s*+,)" + kU + R"(\s*+$)",
       "synth-line",
       0.5 * (kRange + 0.30 + 0.2 + 0.1) + 0.3 * 1.0 + 0.2 * 1.0},
      {"STX..ETX stream with an idle LF between blocks",
       frames("\x02", kWeights, " kg\x03\n", 6),
       true,
       {{"end", 3}, {"max_frame_bytes", 128}, {"stx", 2}, {"type", "stx_cr"}},
       R"(^\s*+)" + kW + R"(\s*+)" + kU + R"(\s*+$)",
       "synth-stx",
       0.5 * (kRange + 0.30 + 0.2 + 0.1) + 0.3 * 1.0},
      {"LF lines without unit or label",
       frames("", {"12.5", "12.7", "12.4", "12.9", "13.0"}, "\n", 6),
       true,
       {{"max_frame_bytes", 128}, {"terminator", "\n"}, {"type", "line"}},
       R"(^\s*+)" + kW + R"(\s*+$)",
       "synth-line",
       0.5 * (0.6 / 12.7 * 0.4 + 0.2 + 0.1)},
      {"the CAS stream followed by noise gives the same draft",
       cas + noise_bytes(4096, 3),
       true,
       {{"max_frame_bytes", 128}, {"terminator", "\r\n"}, {"type", "line"}},
       R"(^\s*+ST\s*+,GS\s*+,)" + kW + R"(\s*+,)" + kU + R"(\s*+$)",
       "synth-line",
       0.5 * (kRange + 0.30 + 0.2 + 0.1) + 0.3 * 1.0 + 0.2 * 1.0},
      {"empty capture", "", false, {}, "", "", 0},
      {"127 bytes are never analysed", cas.substr(0, 127), false, {}, "", "", 0},
      {"binary noise", noise_bytes(64 * 1024, 11), false, {}, "", "", 0},
      {"one repeated byte", Bytes(4096, 'A'), false, {}, "", "", 0},
      {"framed text without numbers",
       frames("hello ", {"world", "there", "folks"}, "\r\n", 10),
       false,
       {},
       "",
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port name and the stamp both go into the id.
    const auto draft = discovery::discover(c.capture, "COM3", kStamp);
    ASSERT_EQ(draft.has_value(), c.found);
    if (!draft) continue;
    EXPECT_EQ(draft->id, "auto.synth.COM3.2026_08_14T09_05_07");
    EXPECT_EQ(draft->definition["framer"], c.framer);
    EXPECT_EQ(draft->definition["decoder"]["pattern"], c.pattern);
    EXPECT_EQ(draft->definition["model"], c.model);
    EXPECT_NEAR(draft->confidence, c.confidence, 1e-9);
    // The stored confidence must be the draft's exact value, not merely a close one.
    EXPECT_EQ(draft->definition["confidence"].get<double>(), draft->confidence);
  }
}

TEST(DiscoveryPipeline, NoiseBeforeTrafficLeavesTheWindow) {
  // Noise without line ends or STX is never framed; once the window has slid
  // past it (40960 bytes: a whole number of analysis steps) the CAS traffic
  // alone is analysed and gives the draft of the clean stream.
  Bytes junk = noise_bytes(40960, 5);
  for (auto& c : junk) {
    if (c == '\r' || c == '\n' || c == '\x02') c = '#';
  }
  const Bytes cas = frames("ST,GS,", kWeights, ",kg\r\n", 1000);
  // Port and stamp are the same in both calls, so the whole definitions, ids included, can be
  // compared.
  const auto draft = discovery::discover(junk + cas, "COM3", kStamp);
  const auto clean = discovery::discover(cas, "COM3", kStamp);
  ASSERT_TRUE(draft && clean);
  EXPECT_EQ(draft->definition, clean->definition);
}

// Times are written in UTC with seconds truncated, so 999 ms still gives 07; the epoch and a leap
// day are covered too.
TEST(DiscoveryPipeline, TimestampIsUtcWithUnderscores) {
  using namespace std::chrono;
  const std::pair<system_clock::time_point, std::string> cases[] = {
      {sys_days{year{2026} / 8 / 14} + 9h + 5min + 7s + 999ms, "2026_08_14T09_05_07"},
      {system_clock::time_point{}, "1970_01_01T00_00_00"},
      {sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s, "2024_02_29T23_59_59"},
  };
  for (const auto& [when, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(discovery::discovery_timestamp(when), text);
  }
}

}  // namespace
