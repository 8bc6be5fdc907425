// Time to check a draft against its capture when the frames carry many decimal-comma numbers
// with ", " between them ("1,1, 2,4, 3,7"): twelve frames, every third with a letter after its
// last digit, through the check as the bridge runs it; and the draft's pattern alone over one
// line that does not match, at widths beyond what a draft's 128-byte frames hold.
#include <benchmark/benchmark.h>

#include <boost/regex.hpp>
#include <cstddef>
#include <string>

#include "common/test_frames.hpp"
#include "discovery/draft_check.hpp"
#include "discovery/pipeline.hpp"

namespace {

using test_support::decimal_comma_row;

void BM_CheckDraftWithFramesThatDoNotMatch(benchmark::State& state) {
  const int columns = static_cast<int>(state.range(0));
  std::string built;
  for (int i = 0; i < 20; ++i) built += decimal_comma_row(columns, i % 4) + "\r\n";
  const auto draft = discovery::discover(built, "COM3", "2026_08_14T09_05_07");
  if (!draft) {
    state.SkipWithError("no draft");
    return;
  }
  std::string capture = "x\r\n";
  for (int i = 0; i < 12; ++i) capture += decimal_comma_row(columns, i % 4) + (i % 3 == 2 ? "x\r\n" : "\r\n");
  for (auto _ : state) benchmark::DoNotOptimize(discovery::check_draft(*draft, capture));
}

void BM_PatternOnALineThatDoesNotMatch(benchmark::State& state) {
  const int columns = static_cast<int>(state.range(0));
  discovery::detail::VaryingColumns varying;
  for (int k = 1; k < columns; ++k) varying.numbers.push_back(static_cast<std::size_t>(k));
  const boost::regex re(
      discovery::detail::build_pattern(decimal_comma_row(columns), 0, std::nullopt, varying),
      boost::regex::perl);
  const std::string line = decimal_comma_row(columns) + "x";
  for (auto _ : state) {
    boost::smatch m;
    try {
      benchmark::DoNotOptimize(boost::regex_search(line, m, re));
    } catch (const std::runtime_error&) {
      // The engine gave up on the cost: what the check counts as a frame not read.
    }
  }
}

BENCHMARK(BM_CheckDraftWithFramesThatDoNotMatch)->Arg(8)->Arg(16)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatternOnALineThatDoesNotMatch)->Arg(22)->Arg(32)->Arg(63)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
